// Where the output goes: standard output; a file that is not regular,
// written directly; a regular file, replaced all at once by a temporary
// file beside it that has been given the old file's identity; or, where
// that identity cannot be given or the file must keep its inode, the same
// file written in place.
#pragma once

#include "driver/identity.h"
#include "driver/resolve.h"
#include "driver/signals.h"
#include "output/outstream.h"

#include <functional>
#include <string>
#include <sys/stat.h>

enum class TargetMode { standardOutput, direct, regularFile };

struct OutputTarget {
    OutStream stream;
    const char* name = nullptr; // outputName, or null for standard output
    TargetMode mode = TargetMode::standardOutput;
    ResolvedName resolved;
    int fileFd = -1;      // the regular file, open for writing
    bool existed = false; // it existed before the run
    struct stat old {};   // and was this file
    bool created = false; // the in-place write created it, and removes it on failure
    bool tempMade = false;
    char tempName[24] = {};
    std::string tempPath; // the temporary file as a path, for messages
    IdentityRoom room;
    HeldSignals held;

    OutputTarget() = default;
    OutputTarget(const OutputTarget&) = delete;
    OutputTarget& operator=(const OutputTarget&) = delete;
    ~OutputTarget();
};

enum class TargetResult { ok, openFailed, writeFailed };

struct TargetFailure {
    int error = 0;     // why the output could not be written, or 0
    int damage = 0;    // why a failed in-place write could not be undone, or 0
    int tempError = 0; // why the temporary file tempPath could not be removed, or 0
};

// Finds and opens what name leads to (standard output for a null name),
// without changing anything. Everything the target needs is allocated
// here, so that running out of memory later can never leave a file
// half-made.
TargetResult openTarget(OutputTarget& target, const char* name);

// True when the target is an existing regular file, the same as file.
bool targetIsFile(const OutputTarget& target, const struct stat& file);

// Puts the output into a stream; it may be called twice, once to count.
using WriteOutput = std::function<void(OutStream&)>;

// Writes the output to the target and makes it durable: a file replaced
// whole, or written in place, or not changed at all.
TargetResult writeTarget(OutputTarget& target, const WriteOutput& write, TargetFailure& failure);

// Removes what a run that ends early leaves: the temporary file, a file
// created in place, held signals, open descriptors.
void releaseTarget(OutputTarget& target);
