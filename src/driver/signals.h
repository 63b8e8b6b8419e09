// The signals that clean up: while a replacement's temporary file exists,
// every signal whose default would end the process removes it first, then
// ends the process as it would have ended.
#pragma once

#include <csignal>

// Makes each such signal remove the pending temporary file; a signal that
// whoever started us ignores stays ignored. Called once, before the first
// temporary file is made, so that a run that makes none installs nothing.
void installCleanupSignals();

// Turns a file size limit into a write error (EFBIG) instead of a signal.
void ignoreFileSizeSignal();

// The temporary file a signal must remove: name in directory, or none for
// a null name. Signals are held while it changes hands.
void setPendingTemp(int directory, const char* name);

// Removes the pending temporary file; 0, or the errno of unlinkat.
int removePendingTemp();

// The cleanup signals held off, as while a file is written in place,
// which no signal may leave half-made.
struct HeldSignals {
    sigset_t old;
    bool held = false;
};
void holdSignals(HeldSignals& held);
void releaseSignals(HeldSignals& held);
