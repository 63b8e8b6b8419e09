// Buffered text output to a file descriptor under the CR LF convention:
// every LF written is stored as CR LF, every other byte as it is.
//
// Output is gathered in a block and written with as few system calls as
// possible; a stream made line-flushed (standard error) is written out at
// every line end. The first write error is kept and later writes are
// dropped, so the caller checks once, after flushing. A counting stream
// writes nothing and only counts, so that the length of an output can be
// known before a byte of it is written.
#pragma once

#include "config/memory.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

struct OutStream {
    int fd = -1;
    bool lineFlush = false;
    bool owned = false;    // close the descriptor when the stream is closed
    bool counting = false; // count the bytes instead of writing them
    int error = 0;         // errno of the first failed write, or 0
    char* block = nullptr;
    std::size_t capacity = 0;
    std::size_t used = 0;
    std::int64_t written = 0; // bytes written (or counted) so far
    // Where set, nothing more is written once it is nonzero: the bytes
    // being written came from memory that no longer holds them.
    const std::atomic<int>* sourceLost = nullptr;
    Chunk storage;
};

// Gives the stream its block, unless it has one; the only allocation a
// stream makes, so that writing can be made ready before any file is open.
void reserveOutput(OutStream& out);

// Writes to fd from now on; the block is kept, or made.
void attachOutput(OutStream& out, int fd, bool owned, bool lineFlush);

// Counts what would be written from now on, from zero.
void countOutput(OutStream& out);

void putText(OutStream& out, std::string_view text);
// Bytes written as they are, without the line feed conversion; a run longer
// than the block is written from where it lies, without a copy.
void putBytes(OutStream& out, const char* data, std::size_t size);

// The slow path of outputRoom: writes out the block first.
char* makeRoom(OutStream& out, std::size_t size);
// Room for size bytes after those pending, the block written out first when
// they do not fit there; null when the block cannot hold that many. Bytes
// put there are written as they are, without the line feed conversion,
// once handed over with commitOutput.
inline char* outputRoom(OutStream& out, std::size_t size) {
    return out.used + size <= out.capacity ? out.block + out.used : makeRoom(out, size);
}
inline void commitOutput(OutStream& out, std::size_t size) {
    out.used += size;
}
// A line end, then a flush when the stream is line-flushed.
void endLine(OutStream& out);

// Writes out what is pending; false when any write so far has failed.
bool flushOutput(OutStream& out);
// Flushes and, for an owned descriptor, closes it; false on any error.
bool closeOutput(OutStream& out);

// The process's standard error, unit-buffered, in a block of its own that
// needs no allocation. Its errors are ignored.
OutStream& standardError();
