// Line input from a file descriptor under the CR LF text convention.
//
// Every byte read is kept, in blocks that never move, and a line is handed
// out as a view into them: reading a file copies none of its lines, and
// the lists made from it borrow their texts from these blocks, which the
// load hands over to them. The blocks grow from small to a size that huge
// pages can back; a line that spans two is moved into the later one. A line
// longer than the limit fails the stream as soon as that is known, without
// reading on.
#pragma once

#include "config/memory.h"

#include <cstddef>
#include <string_view>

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
    // Every byte read, the last block being filled: 64 KiB first, which
    // most configurations fit in, doubling up to 16 MiB, which huge pages
    // back.
    Blocks blocks{std::size_t(1) << 16, std::size_t(16) << 20};
    char* next = nullptr; // the first byte not yet handed out
    char* end = nullptr;  // the end of the bytes read
    char* room = nullptr; // the end of the last block
};

// Opens name for reading only; on failure the stream is not usable.
void openInput(InStream& in, const char* name);

// Reads from an already open descriptor, which the stream does not close.
void attachInput(InStream& in, int fd);

void closeInput(InStream& in);

// Reads the bytes from from to to, which stay where they are and are not
// the stream's to keep: a part of an input read whole.
void attachBytes(InStream& in, char* from, char* to);

inline bool usable(const InStream& in) {
    return !in.fail && !in.bad;
}

// Reads a regular file of at least minimum bytes whole, into one block of
// its size, in pieces side by side on up to threads threads; true when all
// of it lies between in.next and in.end, with eof set. Otherwise (anything
// but a regular file, a smaller one, one that grew while it was read, a
// read error) the stream goes on line by line. A stream that was handed
// all of its bytes at once holds them already.
bool readWhole(InStream& in, std::size_t minimum, unsigned threads = 1);

// Next line without its line end: a CR right before the LF is removed and a
// Ctrl-Z that is the last byte of the input is ignored; the line text ends
// at its first NUL byte. The view stays valid while the stream's blocks
// live. A line whose NUL byte has more bytes after it is counted in
// cutLines. Returns false, with fail set, at the end of the input (which
// yields no line), on a read error, or on a line longer than maxLineLength
// bytes (NUL bytes included).
bool readLine(InStream& in, std::string_view& line);
