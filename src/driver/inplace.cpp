// The free space is judged as the file system will spend it: a file system
// that copies on write needs new blocks for every byte, even those that
// overwrite; others only for the growth. The growth is then reserved, with
// fallocate or, where a file system has none (ext2, many network and FUSE
// mounts), by writing it first, so that only an I/O error can stop the
// write itself. Keeping the old bytes costs a copy of the old file in
// memory for as long as the write lasts.
#include "driver/inplace.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

// The file systems that may copy on write: btrfs, ZFS, bcachefs, and XFS,
// whose files share their blocks once copied with reflinks (as cp does by
// default), so that overwriting them needs new blocks too. Their magic
// numbers are 32 bits wide; f_type is a signed int or long, as wide as the
// machine's word, or an unsigned int (s390x), so only its low 32 bits count.
constexpr std::uint32_t copyOnWrite[] = {0x9123683e, 0x2fc12fc1, 0xca451a4e, 0x58465342};

bool copiesOnWrite(int fd) {
    struct statfs fs;
    if (::fstatfs(fd, &fs) != 0)
        return false;
    return std::find(std::begin(copyOnWrite), std::end(copyOnWrite),
                     static_cast<std::uint32_t>(fs.f_type)) != std::end(copyOnWrite);
}

std::uint64_t roundUp(std::int64_t length, std::uint64_t unit) {
    return (static_cast<std::uint64_t>(length) + unit - 1) / unit * unit;
}

int checkRoom(int fd, std::int64_t oldLength, std::int64_t newLength) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        static_cast<std::uint64_t>(newLength) > limit.rlim_cur)
        return EFBIG;
    struct statvfs vfs;
    // A file system that reports no blocks at all tells nothing.
    if (::fstatvfs(fd, &vfs) != 0 || vfs.f_blocks == 0)
        return 0;
    std::uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    std::uint64_t need = roundUp(newLength, unit);
    // Root may use the blocks kept for it where a file system keeps some;
    // one that copies on write counts in f_bfree what data cannot use.
    bool cow = copiesOnWrite(fd);
    std::uint64_t free = (::geteuid() == 0 && !cow ? vfs.f_bfree : vfs.f_bavail) * unit;
    if (!cow)
        need -= std::min(need, roundUp(oldLength, unit));
    return need > free ? ENOSPC : 0;
}

bool writeAt(int fd, const char* bytes, std::int64_t length, std::int64_t at) {
    while (length > 0) {
        ssize_t n = ::pwrite(fd, bytes, static_cast<std::size_t>(length), at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        bytes += n;
        length -= n;
        at += n;
    }
    return true;
}

// Zeros from the old end to the new, written and synced.
bool writeGrowth(int fd, std::int64_t from, std::int64_t to) {
    static const char zeros[1 << 16] = {};
    for (std::int64_t at = from; at < to;) {
        std::int64_t piece = std::min<std::int64_t>(to - at, sizeof zeros);
        if (!writeAt(fd, zeros, piece, at))
            return false;
        at += piece;
    }
    return ::fsync(fd) == 0;
}

int reserveGrowth(InPlaceWrite& write, std::int64_t newLength) {
    std::int64_t growth = newLength - write.oldLength;
    if (growth <= 0)
        return 0;
    if (::fallocate(write.fd, FALLOC_FL_KEEP_SIZE, write.oldLength, growth) == 0)
        return 0;
    if (errno != EOPNOTSUPP && errno != ENOSYS)
        return errno;
    if (writeGrowth(write.fd, write.oldLength, newLength))
        return 0;
    int error = errno;
    // The old length back leaves the file as it was.
    while (::ftruncate(write.fd, write.oldLength) != 0 && errno == EINTR) {
    }
    return error;
}

// Reads the whole old file; false where it cannot be, with errno set.
bool keepOldBytes(InPlaceWrite& write, int readFd) {
    // Not value-initialised: every byte is read over.
    write.oldBytes.reset(new char[static_cast<std::size_t>(write.oldLength)]);
    std::int64_t done = 0;
    while (done < write.oldLength) {
        ssize_t n = ::pread(readFd, write.oldBytes.get() + done,
                            static_cast<std::size_t>(write.oldLength - done), done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break; // shorter than it was: what is there is the old file
        done += n;
    }
    write.oldLength = done;
    return true;
}

// Puts back the old bytes of the first written ones, and the old length;
// 0 or the errno of the failure.
int restore(InPlaceWrite& write, std::int64_t written) {
    std::int64_t changed = std::min(written, write.oldLength);
    if (!writeAt(write.fd, write.oldBytes.get(), changed, 0) ||
        ::ftruncate(write.fd, write.oldLength) != 0 || ::fsync(write.fd) != 0)
        return errno;
    return 0;
}

} // namespace

int prepareInPlace(InPlaceWrite& write, int readFd, int readError, std::int64_t newLength) {
    struct stat st;
    if (::fstat(write.fd, &st) != 0)
        return errno;
    write.oldLength = st.st_size;
    if (int error = checkRoom(write.fd, write.oldLength, newLength); error != 0)
        return error;
    // Without the old bytes a failure in the middle could not be undone.
    if (write.oldLength > 0 && readFd < 0)
        return readError;
    if (write.oldLength > 0 && !keepOldBytes(write, readFd))
        return errno;
    return reserveGrowth(write, newLength);
}

InPlaceFailure finishInPlace(InPlaceWrite& write, OutStream& stream, std::int64_t newLength) {
    InPlaceFailure failure;
    if (!flushOutput(stream))
        failure.error = stream.error;
    else if (::ftruncate(write.fd, newLength) != 0 || ::fsync(write.fd) != 0)
        failure.error = errno;
    if (failure.error != 0)
        failure.damage = restore(write, stream.written);
    return failure;
}
