// A large input mapped instead of read: its bytes are the page cache's own,
// so a run neither copies them nor clears fresh memory for them, which on
// a million lines was a tenth of a run on many CPUs and a sixth of a cold
// one. The texts borrow those bytes until the output is written, so they
// must not change meanwhile:
// - where the output is the input's own file, the bytes are first given
//   pages of their own (copyMappedInput);
// - a page the kernel cannot give (the file truncated, or unreadable)
//   raises SIGBUS, which puts zeros in place of the mapping and marks the
//   bytes lost;
// - a file whose name leads elsewhere, or whose size, modification or
//   change time moved, was changed by someone else: its bytes are not the
//   ones loaded.
// A run whose bytes were lost or changed fails before its output counts.
// One input is mapped at a time, for the process.
#pragma once

#include "config/instream.h"

#include <atomic>
#include <sys/stat.h>

// Maps the regular file that in reads from, file being the status of it
// and name its name for the run, and hands all of its bytes to in; false,
// with in as it was, where it cannot be mapped (the caller reads it then).
bool mapInput(InStream& in, const char* name, const struct stat& file);

bool inputMapped();

// True while the mapped bytes are the file's as they were mapped, and
// while nothing is mapped.
bool mappedInputIntact();

// A mark that turns nonzero once the mapped bytes start to be lost, for a
// writer to stop at before writing any of the zeros that replace them;
// null while nothing is mapped from the file.
const std::atomic<int>* mappedInputLoss();

// Puts the mapped bytes in pages of their own, where they stay whatever
// happens to the file; false, with errno set, when there is no memory for
// it or the bytes were lost first.
bool copyMappedInput();

// Unmaps the input, undoing its pages' mappings on up to threads threads
// first.
void unmapInput(unsigned threads = 1);
