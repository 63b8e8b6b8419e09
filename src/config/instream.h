// Line input from a file descriptor under the CR LF text convention.
//
// Every byte read is kept, in chunks that never move, and a line is handed
// out as a view into them: reading a file copies none of its lines, and
// the lists made from it borrow their texts from these chunks, which the
// loader hands over to them. The chunks grow from small to a size that huge
// pages can back; a line that spans two is moved into the later one. A line
// longer than the limit fails the stream as soon as that is known, without
// reading on.
#pragma once

#include "config/chunk.h"

#include <cstddef>
#include <string_view>
#include <vector>

inline constexpr std::size_t maxLineLength = 8190;

struct InStream {
    int fd = -1;
    bool eof = false;  // the end of the input has been read
    bool fail = false; // no further line will be delivered
    bool bad = false;  // a read failed; error holds its errno
    int error = 0;
    long long lineNumber = 0;   // lines delivered, or met when over-long
    long long overLongLine = 0; // number of the first over-long line, or 0
    // Lines cut short by a NUL byte with more bytes after it: how many, the
    // first and the last.
    long long cutLines = 0;
    long long firstCutLine = 0;
    long long lastCutLine = 0;
    // Set by the reader: lines whose data a load does not keep, cut short
    // or dropped with more than whitespace in them, and the first of them.
    long long lostLines = 0;
    long long firstLostLine = 0;
    std::vector<Chunk> chunks; // every byte read; the last one is being filled
    char* next = nullptr;      // the first byte not yet handed out
    char* end = nullptr;       // the end of the bytes read
    char* room = nullptr;      // the end of the last chunk
};

// Opens name for reading only; on failure the stream is not usable.
void openInput(InStream& in, const char* name);

// Reads from an already open descriptor, which the stream does not close.
void attachInput(InStream& in, int fd);

void closeInput(InStream& in);

inline bool usable(const InStream& in) {
    return !in.fail && !in.bad;
}

// Reads a regular file of at least minimum bytes whole, into one chunk of
// its size; true when all of it lies between in.next and in.end, with eof
// set. Otherwise (anything but a regular file, a smaller one, one that grew
// while it was read, a read error) the stream goes on line by line.
bool readWhole(InStream& in, std::size_t minimum);

// Next line without its line end: a CR right before the LF is removed and a
// Ctrl-Z that is the last byte of the input is ignored; the line text ends
// at its first NUL byte. The view stays valid while the stream's chunks
// live. A line whose NUL byte has more bytes after it is counted in
// cutLines. Returns false, with fail set, at the end of the input (which
// yields no line), on a read error, or on a line longer than maxLineLength
// bytes (NUL bytes included).
bool readLine(InStream& in, std::string_view& line);
