// The LF to CR LF conversion runs on whole spans between line feeds, found
// with memchr, so ordinary text is copied in bulk.
#include "output/outstream.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

// Text and raw bytes meet in one append step that fills the block, and a single routine empties it
// to the descriptor or, on a counting stream, just adds up sizes. Bytes reach the written total
// only when the block is drained, so flush before reading it. The first error sticks in the stream
// until it is attached again.
constexpr std::size_t blockSize = 1 << 16;

void writeOut(OutStream& out, const char* data, std::size_t size) {
    if (out.counting) {
        out.written += static_cast<std::int64_t>(size);
        return;
    }
    if (out.sourceLost && out.sourceLost->load() != 0 && out.error == 0)
        out.error = EIO;
    while (size > 0 && out.error == 0) {
        ssize_t n = ::write(out.fd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            out.written += n;
        } else if (n < 0 && errno != EINTR) {
            // An interrupted write falls through both branches and is retried from the same byte.
            out.error = errno;
        } else if (n == 0) {
            // A zero return sets no errno, so EIO is stored to end a loop that would otherwise
            // spin.
            out.error = EIO;
        }
    }
}

void drain(OutStream& out) {
    writeOut(out, out.block, out.used);
    // Emptied even after a failed write, so later appends still fit the block.
    out.used = 0;
}

// Appends bytes that hold no line feed.
void putRaw(OutStream& out, const char* data, std::size_t size) {
    if (out.error != 0)
        return;
    // With 65000 of 65536 bytes used, 1000 more drain the block first and then land at its start;
    // 70000 would bypass it.
    if (out.used + size > out.capacity) {
        drain(out);
        if (size >= out.capacity) {
            writeOut(out, data, size);
            return;
        }
    }
    std::memcpy(out.block + out.used, data, size);
    out.used += size;
}

} // namespace

void reserveOutput(OutStream& out) {
    if (out.block)
        return;
    // Not zeroed: a short output touches only the pages it fills.
    out.storage = allocateChunk(blockSize);
    out.block = out.storage.get();
    out.capacity = blockSize;
}

void attachOutput(OutStream& out, int fd, bool owned, bool lineFlush) {
    reserveOutput(out);
    out.fd = fd;
    out.owned = owned;
    out.lineFlush = lineFlush;
    out.counting = false;
    out.error = 0;
    out.used = 0;
    out.written = 0;
}

void countOutput(OutStream& out) {
    attachOutput(out, -1, false, false);
    // Set last, because attachOutput clears it.
    out.counting = true;
}

void putText(OutStream& out, std::string_view text) {
    while (!text.empty()) {
        const void* lf = std::memchr(text.data(), '\n', text.size());
        std::size_t span =
            lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) : text.size();
        putRaw(out, text.data(), span);
        if (!lf)
            return;
        putRaw(out, "\r\n", 2);
        text.remove_prefix(span + 1);
    }
}

void putBytes(OutStream& out, const char* data, std::size_t size) {
    putRaw(out, data, size);
}

char* makeRoom(OutStream& out, std::size_t size) {
    // Refused before draining, so pending bytes stay put and the caller can take another route.
    if (size > out.capacity)
        return nullptr;
    drain(out);
    return out.block + out.used;
}

void endLine(OutStream& out) {
    putRaw(out, "\r\n", 2);
    if (out.lineFlush)
        drain(out);
}

bool flushOutput(OutStream& out) {
    drain(out);
    return out.error == 0;
}

bool closeOutput(OutStream& out) {
    bool ok = flushOutput(out);
    if (out.owned && out.fd >= 0) {
        // A close error is recorded only if the flush succeeded, keeping the earlier error.
        if (::close(out.fd) != 0 && ok) {
            out.error = errno;
            ok = false;
        }
    }
    // A second close then finds no descriptor to close.
    out.fd = -1;
    out.owned = false;
    return ok;
}

OutStream& standardError() {
    static char block[4096];
    static OutStream err = [] {
        OutStream s;
        // Set before attaching, so reserveOutput finds a block and allocates nothing.
        s.block = block;
        s.capacity = sizeof block;
        attachOutput(s, 2, false, true);
        return s;
    }();
    // Its errors are ignored, so a failure must not silence later messages.
    err.error = 0;
    return err;
}
