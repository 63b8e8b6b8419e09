// Block reader with explicit text-mode conversion. A read error or an
// over-long line ends the stream with its cause recorded, so that the caller
// can refuse to write a partial result.
#include "config/instream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::size_t blockSize = 1 << 16;
constexpr char ctrlZ = 0x1a;

void startStream(InStream& in, int fd) {
    in = InStream{};
    in.fd = fd;
    if (fd < 0) {
        in.fail = true;
        in.error = errno;
        return;
    }
    in.block.resize(blockSize);
    in.spill.reserve(maxLineLength + 1);
}

// Refills the block; false at the end of the input or on an error.
bool refill(InStream& in) {
    for (;;) {
        ssize_t n = ::read(in.fd, in.block.data(), in.block.size());
        if (n > 0) {
            in.begin = 0;
            in.end = static_cast<std::size_t>(n);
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

bool overLong(InStream& in) {
    in.fail = true;
    in.overLongLine = in.lineNumber;
    return false;
}

} // namespace

void openInput(InStream& in, const char* name) {
    startStream(in, ::open(name, O_RDONLY | O_CLOEXEC));
}

void attachInput(InStream& in, int fd) {
    startStream(in, fd);
}

void closeInput(InStream& in) {
    if (in.fd >= 0)
        ::close(in.fd);
    in.fd = -1;
}

bool readLine(InStream& in, std::string_view& line) {
    if (!usable(in) || in.eof) {
        in.fail = true;
        return false;
    }
    // Raw bytes of the line seen so far. A line is known to be too long as
    // soon as it holds maxLineLength + 1 bytes, but where the last of them
    // is a CR (which a LF may still remove) or a Ctrl-Z (which the end of
    // the input may): then the byte after it decides. So no more than one
    // byte past the limit is ever kept, and an endless line is never read
    // to its end.
    std::size_t raw = 0;
    char last = 0;
    bool spilled = false;
    in.spill.clear();
    for (;;) {
        if (in.begin == in.end && !refill(in))
            break;
        const char* from = in.block.data() + in.begin;
        std::size_t avail = in.end - in.begin;
        const char* lf = static_cast<const char*>(std::memchr(from, '\n', avail));
        std::size_t take = lf ? static_cast<std::size_t>(lf - from) : avail;
        in.begin += take + (lf ? 1 : 0);
        if (take > 0)
            last = from[take - 1];
        raw += take;
        if (lf) {
            ++in.lineNumber;
            std::size_t length = raw - (raw > 0 && last == '\r' ? 1 : 0);
            if (length > maxLineLength)
                return overLong(in);
            if (spilled)
                in.spill.append(from, take);
            line = spilled ? std::string_view(in.spill) : std::string_view(from, take);
            line = line.substr(0, length);
            return true;
        }
        if (raw > maxLineLength + 1 ||
            (raw == maxLineLength + 1 && last != '\r' && last != ctrlZ)) {
            ++in.lineNumber;
            return overLong(in);
        }
        in.spill.append(from, take);
        spilled = true;
    }
    if (!usable(in))
        return false;
    // The end of the input: a last line without a line feed is still a line,
    // but the end itself yields none.
    std::size_t length = raw - (raw > 0 && last == ctrlZ ? 1 : 0);
    if (length == 0) {
        in.fail = true;
        return false;
    }
    ++in.lineNumber;
    if (length > maxLineLength)
        return overLong(in);
    line = std::string_view(in.spill).substr(0, length);
    return true;
}
