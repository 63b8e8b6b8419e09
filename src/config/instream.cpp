// Block reader with explicit text-mode conversion. A read error or an
// over-long line ends the stream with its cause recorded, so that the caller
// can refuse to write a partial result.
#include "config/instream.h"

#include "order/threads.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// No read asks for more, so that an over-long line is found before much
// more of a large file has been read.
constexpr std::size_t largestRead = std::size_t(4) << 20;
constexpr char ctrlZ = 0x1a;

void startStream(InStream& in, int fd) {
    in = InStream{};
    in.fd = fd;
    if (fd < 0) {
        in.fail = true;
        in.error = errno;
    }
}

// A new block of at least size bytes, holding the bytes not yet handed
// out.
void newBlock(InStream& in, std::size_t size) {
    std::size_t keep = static_cast<std::size_t>(in.end - in.next);
    char* bytes = addBlock(in.blocks, size);
    if (keep)
        std::memcpy(bytes, in.next, keep);
    in.next = bytes;
    in.end = bytes + keep;
    in.room = bytes + in.blocks.lastSize;
}

// Reads more bytes after the ones read; false at the end of the input or
// on an error.
bool readMore(InStream& in) {
    std::size_t pending = static_cast<std::size_t>(in.end - in.next);
    if (in.room == in.end)
        newBlock(in, pending + in.blocks.first);
    for (;;) {
        std::size_t want = std::min(static_cast<std::size_t>(in.room - in.end), largestRead);
        ssize_t n = ::read(in.fd, in.end, want);
        if (n > 0) {
            in.end += n;
            return true;
        }
        if (n == 0) {
            in.eof = true;
            return false;
        }
        if (errno != EINTR) {
            in.bad = in.fail = true;
            in.error = errno;
            return false;
        }
    }
}

// A piece of the file to read, and how much of it was read.
struct Piece {
    std::size_t from;
    std::size_t size;
    std::size_t read = 0;
};

// Reads the piece's bytes from offset start on into bytes, up to the end
// of the file or an error, which reading on in turn meets again.
void readPiece(int fd, off_t start, char* bytes, Piece& piece) {
    while (piece.read < piece.size) {
        ssize_t n = ::pread(fd, bytes + piece.from + piece.read, piece.size - piece.read,
                            start + static_cast<off_t>(piece.from + piece.read));
        if (n > 0)
            piece.read += static_cast<std::size_t>(n);
        else if (n == 0 || errno != EINTR)
            return;
    }
}

// Reads the file's size bytes after the stream's offset in pieces side by
// side: the page cache's copy and the first touch of the block's pages
// took a fifth of a run on 15 CPUs, on one thread. The stream then holds
// the bytes up to the first piece that came short, and goes on reading
// after them in turn, as if it had read them itself: a file that shrank or
// failed there is then met as on one thread. False, with the error
// recorded, where the stream cannot be moved there.
bool readPieces(InStream& in, std::size_t size, unsigned threads) {
    off_t start = ::lseek(in.fd, 0, SEEK_CUR);
    if (start < 0)
        return true; // read in turn, as any file is
    // Pieces of whole huge pages, so that no two threads touch one first.
    constexpr std::size_t unit = std::size_t(2) << 20;
    std::size_t share = std::max(unit, (size / threads + unit - 1) / unit * unit);
    std::vector<Piece> pieces;
    for (std::size_t from = 0; from < size; from += share)
        pieces.push_back(Piece{from, std::min(share, size - from)});
    char* bytes = in.end;
    shareWork(threads, pieces.size(),
              [&](std::size_t i) { readPiece(in.fd, start, bytes, pieces[i]); });
    std::size_t good = 0;
    for (const Piece& piece : pieces) {
        good += piece.read;
        if (piece.read < piece.size)
            break;
    }
    in.end += good;
    if (::lseek(in.fd, start + static_cast<off_t>(good), SEEK_SET) < 0) {
        in.bad = in.fail = true;
        in.error = errno;
        return false;
    }
    return true;
}

} // namespace

bool readWhole(InStream& in, std::size_t minimum, unsigned threads) {
    // Bytes handed over whole, as a mapped file's, need no reading.
    if (in.eof && usable(in) && in.blocks.chunks.empty())
        return static_cast<std::size_t>(in.end - in.next) >= minimum;
    struct stat st;
    if (!usable(in) || !in.blocks.chunks.empty() || ::fstat(in.fd, &st) != 0 ||
        !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) < minimum)
        return false;
    // One byte more than the file, for the read that sees its end.
    auto size = static_cast<std::size_t>(st.st_size);
    newBlock(in, size + 1);
    if (threads > 1 && !readPieces(in, size, threads))
        return false;
    while (in.end < in.room) {
        if (!readMore(in))
            return in.eof;
    }
    return false;
}

namespace {

// Fails the stream on the line just counted.
bool overLong(InStream& in) {
    in.fail = true;
    in.overLongLine = in.lineNumber;
    return false;
}

// Hands out the line [from, from + length), cut at a NUL byte, and moves on
// to after.
bool deliver(InStream& in, const char* from, std::size_t length, char* after,
             std::string_view& line) {
    ++in.lineNumber;
    if (length > maxLineLength)
        return overLong(in);
    const void* nul = std::memchr(from, '\0', length);
    std::size_t text =
        nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - from) : length;
    if (text + 1 < length) {
        if (in.cutLines++ == 0)
            in.firstCutLine = in.lineNumber;
        in.lastCutLine = in.lineNumber;
    }
    line = std::string_view(from, text);
    in.next = after;
    return true;
}

} // namespace

void openInput(InStream& in, const char* name) {
    startStream(in, ::open(name, O_RDONLY | O_CLOEXEC));
}

void attachInput(InStream& in, int fd) {
    startStream(in, fd);
}

void attachBytes(InStream& in, char* from, char* to) {
    startStream(in, -1);
    in.fail = false;
    in.error = 0;
    in.next = from;
    in.end = in.room = to;
    in.eof = true; // nothing to read: the bytes are there
}

void closeInput(InStream& in) {
    if (in.fd >= 0)
        ::close(in.fd);
    in.fd = -1;
}

bool readLine(InStream& in, std::string_view& line) {
    if (!usable(in)) {
        in.fail = true;
        return false;
    }
    for (;;) {
        std::size_t pending = static_cast<std::size_t>(in.end - in.next);
        if (const void* found = pending ? std::memchr(in.next, '\n', pending) : nullptr) {
            char* lf = static_cast<char*>(const_cast<void*>(found));
            std::size_t length = static_cast<std::size_t>(lf - in.next);
            if (length > 0 && lf[-1] == '\r')
                --length;
            return deliver(in, in.next, length, lf + 1, line);
        }
        // No line feed yet. The line is too long once it holds more than
        // the limit, unless its last byte may still go: a CR before a LF,
        // or a Ctrl-Z at the end of the input.
        char last = pending ? in.end[-1] : 0;
        if (pending > maxLineLength + 1 ||
            (pending == maxLineLength + 1 && last != '\r' && last != ctrlZ)) {
            ++in.lineNumber;
            return overLong(in);
        }
        if (in.eof || !readMore(in))
            break;
    }
    if (!usable(in))
        return false;
    // The end of the input: a last line without a line feed is still a line,
    // but the end itself yields none.
    std::size_t pending = static_cast<std::size_t>(in.end - in.next);
    std::size_t length = pending - (pending > 0 && in.end[-1] == ctrlZ ? 1 : 0);
    if (length == 0) {
        in.fail = true;
        return false;
    }
    return deliver(in, in.next, length, in.end, line);
}
