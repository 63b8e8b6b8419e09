// Buffered text output to a file descriptor under the CR LF convention:
// every LF written is stored as CR LF, every other byte as it is.
//
// Output is gathered in a block and written with as few system calls as
// possible; a stream made line-flushed (standard error) is written out at
// every line end. The first write error is kept and later writes are
// dropped, so the caller checks once, after flushing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

struct OutStream {
    int fd = -1;
    bool lineFlush = false;
    bool owned = false; // close the descriptor when the stream is closed
    int error = 0;      // errno of the first failed write, or 0
    std::vector<char> block;
    std::size_t used = 0;
};

void attachOutput(OutStream& out, int fd, bool owned, bool lineFlush);

void putText(OutStream& out, std::string_view text);
void putSpaces(OutStream& out, std::int64_t count);
void putNumber(OutStream& out, std::int64_t value);
// A line end, then a flush when the stream is line-flushed.
void endLine(OutStream& out);

// Room for size bytes in the block, to be filled by the caller with bytes
// that hold no line feed but a final CR LF, or null when that cannot be had
// (the size exceeds the block, or a write has failed).
char* reserveRaw(OutStream& out, std::size_t size);
// Takes the size bytes filled at the room that reserveRaw gave.
void commitRaw(OutStream& out, std::size_t size);

// Writes out what is pending; false when any write so far has failed.
bool flushOutput(OutStream& out);
// Flushes and, for an owned descriptor, closes it; false on any error.
bool closeOutput(OutStream& out);

// The process's standard error, unit-buffered. Its errors are ignored.
OutStream& standardError();
