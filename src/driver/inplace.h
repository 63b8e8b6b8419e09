// Writing a regular file in place, for the files that cannot be replaced.
// It cannot be all or nothing, but it comes close: everything that could
// stop it short is checked or reserved before the first byte, and a write
// that still fails in the middle puts the old bytes back. Only a power
// loss, or a second failure while putting them back, can leave the file
// half-written.
#pragma once

#include "output/outstream.h"

#include <cstdint>
#include <memory>

struct InPlaceWrite {
    int fd = -1; // the file, open for writing; not closed here
    std::int64_t oldLength = 0;
    std::unique_ptr<char[]> oldBytes;
};

struct InPlaceFailure {
    int error = 0;  // why the write failed, or 0
    int damage = 0; // why the old bytes could not be put back, or 0
};

// Makes the write of newLength bytes safe to begin: checks the length
// against the file size limit and the free space, keeps the old bytes,
// read from readFd (-1 where the file may not be read: readError says why;
// a file that is not empty is then not written), and reserves the growth.
// Returns 0, or the errno that makes the write impossible, with the file
// as it was.
int prepareInPlace(InPlaceWrite& write, int readFd, int readError, std::int64_t newLength);

// Ends a write of newLength bytes through stream, which began at offset 0:
// flushes, truncates and syncs. Where any of that fails, the old bytes of
// those written are put back and the old length restored.
InPlaceFailure finishInPlace(InPlaceWrite& write, OutStream& stream, std::int64_t newLength);
