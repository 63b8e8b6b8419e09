// Where the output goes: standard output; a file that is not regular,
// written directly; a regular file, replaced all at once by a temporary
// file beside it that has been given the old file's identity; or, where
// that identity cannot be given or the file cannot be replaced, the same
// file rewritten in place.
#pragma once

#include "output/outstream.h"

#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/stat.h>

enum class TargetMode { standardOutput, direct, replacing, inPlace };

struct OutputTarget {
    OutStream stream;
    const char* name = nullptr; // outputName, or null for standard output
    TargetMode mode = TargetMode::standardOutput;
    std::string finalPath; // name with its symbolic links followed
    std::string directory; // the directory of finalPath, as written there
    std::string tempPath;  // the temporary file, while it exists
    bool existed = false;  // finalPath named a regular file before the run
    struct stat old {};    // that file
    int fileFd = -1;       // that file, or the one created in place, for writing
    bool created = false;  // fileFd was created by the in-place write
    bool signalsHeld = false;
    sigset_t heldMask{};
    std::unique_ptr<char[]> attributes; // room to compare extended attributes

    OutputTarget() = default;
    OutputTarget(const OutputTarget&) = delete;
    OutputTarget& operator=(const OutputTarget&) = delete;
    ~OutputTarget();
};

enum class TargetResult {
    ok,
    openFailed,  // nothing was changed
    writeFailed, // error holds the errno; nothing was changed, but where
                 // an in-place write failed after its first byte
    writeAgain,  // the file could not be replaced: write it in place
};

// Makes the target ready for the output of a run. Everything the target
// needs is allocated here, before any file is opened, so that running out
// of memory can never leave a file half-made.
TargetResult openTarget(OutputTarget& target, const char* name);

// True when the length of the output must be known before it is written,
// as for an in-place write.
inline bool targetNeedsLength(const OutputTarget& target) {
    return target.mode == TargetMode::inPlace;
}

// Checks that length bytes may be written in place and reserves them, so
// that a full disk, a quota or a size limit fails before the file is
// touched; then holds the terminating signals until the write is whole.
TargetResult beginInPlace(OutputTarget& target, std::int64_t length, int& error);

// Writes out, syncs and closes the stream, and puts the temporary file in
// place. On failure nothing of the temporary file is left behind.
TargetResult finishTarget(OutputTarget& target, int& error);

// Removes what a run that ends early leaves: the temporary file, a file
// created in place, held signals, open descriptors.
void releaseTarget(OutputTarget& target);

// Makes every signal whose default is to end the process remove the
// temporary file first, and turns a file size limit into a write error.
void installTargetSignals();
