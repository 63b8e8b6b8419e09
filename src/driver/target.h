// Where the output goes: standard output, a file written directly, or a
// regular file replaced all at once through a temporary file beside it.
#pragma once

#include "output/outstream.h"

#include <string>

struct OutputTarget {
    OutStream stream;
    const char* name = nullptr; // outputName, or null for standard output
    bool replacing = false;     // writing a temporary file to rename over name
    std::string realPath;       // name with its links resolved, when replacing
    std::string tempPath;
};

enum class TargetResult {
    ok,
    openFailed,  // nothing was changed
    writeFailed, // error holds the errno
    writeAgain,  // the file cannot be replaced; write it directly instead
};

// Makes stream ready for the output of a run. For a regular file, or a name
// that does not exist yet, the stream writes a new temporary file in the
// directory of the real file; for anything else it writes name directly.
TargetResult openTarget(OutputTarget& target, const char* name);

// Opens name for writing, truncated, as the fallback where a file cannot be
// replaced.
TargetResult openTargetDirect(OutputTarget& target);

// Writes out, syncs and closes the stream, then puts the temporary file in
// place. On failure nothing of the temporary file is left behind.
TargetResult finishTarget(OutputTarget& target, int& error);

// Removes a temporary file on SIGINT, SIGTERM and SIGHUP, and turns a file
// size limit into a write error instead of a crash.
void installTargetSignals();
