// Line input from a file descriptor under the CR LF text convention.
//
// The file is read in large blocks; a line that lies wholly in the block is
// handed out as a view into it, so most lines cost no copy at all. A line
// that spans blocks is gathered into a side buffer. A line longer than the
// limit fails the stream as soon as that is known, without reading on.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::size_t maxLineLength = 8190;

struct InStream {
    int fd = -1;
    bool eof = false;  // the end of the input has been met
    bool fail = false; // no further line will be delivered
    bool bad = false;  // a read failed; error holds its errno
    int error = 0;
    long long lineNumber = 0;   // lines delivered, or met when over-long
    long long overLongLine = 0; // number of the first over-long line, or 0
    std::vector<char> block;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string spill; // a line that spans blocks
};

// Opens name for reading only; on failure the stream is not usable.
void openInput(InStream& in, const char* name);

// Reads from an already open descriptor, which the stream does not close.
void attachInput(InStream& in, int fd);

void closeInput(InStream& in);

inline bool usable(const InStream& in) {
    return !in.fail && !in.bad;
}

// Next line without its line end: a CR right before the LF is removed and a
// Ctrl-Z that is the last byte of the input is ignored. The view stays valid
// until the next read. Returns false, with fail set, at the end of the input
// (which yields no line), on a read error, or on a line longer than
// maxLineLength bytes.
bool readLine(InStream& in, std::string_view& line);
