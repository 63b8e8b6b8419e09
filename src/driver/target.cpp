// All-or-nothing replacement: the new content is written to a temporary
// file in the final directory, given the old file's identity, synced, and
// renamed over the real file, so that a crash, a full disk or a size limit
// leaves the old file whole. Its cost is a new inode, so a file whose
// inode must stay is written in place instead: one with other hard links,
// one whose identity the replacement cannot carry (a user who may write
// the file but does not own it), one whose directory may not be written,
// one reached through a procfs link, one in a directory where names are
// never taken away (append-only or immutable).
//
// Every name is reached through the directory descriptor of its
// resolution, and a file is judged by fstat of the descriptor that writes
// it, so that no change of a name between looking and writing can send the
// output anywhere else.
#include "driver/target.h"

#include "driver/inplace.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr mode_t newFileMode = 0664;
constexpr char tempPrefix[] = ".quendra-";
constexpr int tempSuffix = 6;

int reopen(const ResolvedName& resolved, int flags) {
    return ::openat(resolved.directory, resolved.name.c_str(), flags);
}

bool isFifo(const ResolvedName& resolved) {
    struct stat st;
    return ::fstatat(resolved.directory, resolved.name.c_str(), &st,
                     resolved.kernelLink ? 0 : AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISFIFO(st.st_mode);
}

// Opens the final name for reading or writing without following a link
// (a procfs link is the kernel's to follow). A lease makes a non-blocking
// open fail at once, a FIFO without a reader too: both are opened again,
// waiting as a plain open waits.
int openFinal(const ResolvedName& resolved, int access) {
    int flags = access | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (resolved.kernelLink ? 0 : O_NOFOLLOW);
    int fd = reopen(resolved, flags);
    if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || (errno == ENXIO && isFifo(resolved))))
        fd = reopen(resolved, flags & ~O_NONBLOCK);
    if (fd >= 0)
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// The old file once more, for reading its bytes; -1 with errno set where
// it cannot be read or is no longer the same file.
int openForReading(const OutputTarget& target) {
    int fd = openFinal(target.resolved, O_RDONLY);
    struct stat st;
    if (fd >= 0 && (::fstat(fd, &st) != 0 || st.st_dev != target.old.st_dev ||
                    st.st_ino != target.old.st_ino)) {
        ::close(fd);
        errno = ESTALE;
        return -1;
    }
    return fd;
}

void nameTemp(OutputTarget& target) {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static unsigned long long state = 0;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    state = state * 6364136223846793005ull + 1442695040888963407ull +
            static_cast<unsigned long long>(now.tv_nsec) +
            (static_cast<unsigned long long>(::getpid()) << 32);
    std::memcpy(target.tempName, tempPrefix, sizeof tempPrefix - 1);
    unsigned long long bits = state;
    for (int i = 0; i < tempSuffix; ++i, bits /= sizeof letters - 1)
        target.tempName[sizeof tempPrefix - 1 + i] = letters[bits % (sizeof letters - 1)];
    target.tempName[sizeof tempPrefix - 1 + tempSuffix] = '\0';
    std::size_t directory = target.tempPath.rfind('/') + 1;
    target.tempPath.replace(directory, std::string::npos, target.tempName);
}

// A new temporary file in the final directory; -1 with errno set.
int createTemp(OutputTarget& target) {
    mode_t mode = target.existed ? 0600 : newFileMode;
    for (int attempt = 0; attempt < 100; ++attempt) {
        nameTemp(target);
        HeldSignals held;
        holdSignals(held);
        int fd = ::openat(target.resolved.directory, target.tempName,
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            setPendingTemp(target.resolved.directory, target.tempName);
            target.tempMade = true;
        }
        int error = errno;
        releaseSignals(held);
        if (fd >= 0 || error != EEXIST) {
            errno = error;
            return fd;
        }
    }
    return -1;
}

// Removes the temporary file; false, with the reason in failure, where it
// stays.
bool removeTemp(OutputTarget& target, TargetFailure& failure) {
    if (!target.tempMade)
        return true;
    if (int error = removePendingTemp(); error != 0) {
        failure.tempError = error;
        return false;
    }
    target.tempMade = false;
    return true;
}

void removeCreated(OutputTarget& target) {
    if (target.created)
        ::unlinkat(target.resolved.directory, target.resolved.name.c_str(), 0);
    target.created = false;
}

void closeFile(OutputTarget& target) {
    if (target.fileFd >= 0)
        ::close(target.fileFd);
    target.fileFd = -1;
}

// The final directory itself, for the calls that need a real descriptor.
int openDirectory(const OutputTarget& target) {
    return ::openat(target.resolved.directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool mustKeepInode(const OutputTarget& target) {
    if (target.resolved.kernelLink)
        return true; // no name to put a new file in
    // Every name of the file must see the new content, but for a name in a
    // shared directory, where anyone may have planted a link to a file of
    // ours (the kernel's protected_hardlinks may be off): that name gets a
    // file of its own.
    return target.existed && target.old.st_nlink > 1 && !sharedDirectory(target.resolved.directory);
}

enum class Replacement { done, failed, openFailed, inPlace };

// Refusals of the temporary file for which the file itself may still be
// written: no right to make a name there, a read-only mount, no inode left,
// a quota.
bool inPlaceWillDo(int error) {
    return error == EACCES || error == EPERM || error == EROFS || error == ENOSPC ||
           error == EDQUOT;
}

// A file mounted on its own, another's file in a sticky directory, a
// security module: the file can still be written in place.
bool renameRefused(int error) {
    return error == EBUSY || error == EXDEV || error == EPERM || error == EACCES;
}

Replacement replace(OutputTarget& target, const WriteOutput& write, TargetFailure& failure,
                    int directory) {
    installCleanupSignals();
    int fd = createTemp(target);
    if (fd < 0)
        return inPlaceWillDo(errno) ? Replacement::inPlace : Replacement::openFailed;
    if (target.existed && !carryIdentity(target.fileFd, target.old, fd, target.room)) {
        ::close(fd);
        return removeTemp(target, failure) ? Replacement::inPlace : Replacement::failed;
    }
    OutStream& stream = target.stream;
    attachOutput(stream, fd, true, false);
    write(stream);
    bool ok = flushOutput(stream);
    if (ok && ::fsync(fd) != 0) {
        stream.error = errno;
        ok = false;
    }
    ok = closeOutput(stream) && ok;
    if (!ok) {
        failure.error = stream.error;
        removeTemp(target, failure);
        return Replacement::failed;
    }
    const char* name = target.resolved.name.c_str();
    if (::renameat(target.resolved.directory, target.tempName, target.resolved.directory, name) !=
        0) {
        int error = errno;
        if (!removeTemp(target, failure))
            return Replacement::failed;
        if (renameRefused(error))
            return Replacement::inPlace;
        failure.error = error;
        return Replacement::failed;
    }
    setPendingTemp(-1, nullptr);
    target.tempMade = false;
    if (directory >= 0)
        ::fsync(directory);
    return Replacement::done;
}

TargetResult writeInPlace(OutputTarget& target, const WriteOutput& write, TargetFailure& failure) {
    OutStream& stream = target.stream;
    countOutput(stream);
    write(stream);
    flushOutput(stream); // counts what is still in the block
    std::int64_t length = stream.written;
    // Closed however the write ends, running out of memory included.
    struct ReadDescriptor {
        int fd = -1;
        ~ReadDescriptor() {
            if (fd >= 0)
                ::close(fd);
        }
    } read;
    int readError = 0;
    if (target.existed && (read.fd = openForReading(target)) < 0)
        readError = errno;
    // No signal may leave the file half-written, nor a new one empty.
    holdSignals(target.held);
    if (!target.existed) {
        target.fileFd = ::openat(target.resolved.directory, target.resolved.name.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, newFileMode);
        if (target.fileFd < 0) {
            releaseSignals(target.held);
            return TargetResult::openFailed;
        }
        target.created = true;
    }
    InPlaceWrite inPlace;
    inPlace.fd = target.fileFd;
    int error = prepareInPlace(inPlace, read.fd, readError, length);
    InPlaceFailure outcome;
    if (error == 0 && ::lseek(target.fileFd, 0, SEEK_SET) != 0)
        error = errno;
    if (error == 0) {
        attachOutput(stream, target.fileFd, false, false);
        write(stream);
        outcome = finishInPlace(inPlace, stream, length);
        error = outcome.error;
    }
    releaseSignals(target.held);
    if (error == 0 && ::close(target.fileFd) != 0)
        error = errno;
    else if (error != 0)
        ::close(target.fileFd);
    target.fileFd = -1;
    if (error != 0) {
        failure.error = error;
        failure.damage = target.created ? 0 : outcome.damage;
        removeCreated(target);
        return TargetResult::writeFailed;
    }
    target.created = false;
    return TargetResult::ok;
}

TargetResult writeFile(OutputTarget& target, const WriteOutput& write, TargetFailure& failure) {
    // The directory is synced once a name in it is new.
    struct Directory {
        int fd;
        ~Directory() {
            if (fd >= 0)
                ::close(fd);
        }
    } directory{openDirectory(target)};
    bool inPlace = mustKeepInode(target) || keepsEveryName(target.resolved.directory);
    Replacement replaced = Replacement::inPlace;
    if (!inPlace)
        replaced = replace(target, write, failure, directory.fd);
    switch (replaced) {
    case Replacement::done:
        return TargetResult::ok;
    case Replacement::failed:
        return TargetResult::writeFailed;
    case Replacement::openFailed:
        return TargetResult::openFailed;
    case Replacement::inPlace:
        break;
    }
    bool created = !target.existed;
    TargetResult result = writeInPlace(target, write, failure);
    if (result == TargetResult::ok && created && directory.fd >= 0)
        ::fsync(directory.fd);
    return result;
}

} // namespace

OutputTarget::~OutputTarget() {
    releaseTarget(*this);
}

TargetResult openTarget(OutputTarget& target, const char* name) {
    target.name = name;
    reserveOutput(target.stream);
    if (!name) {
        target.mode = TargetMode::standardOutput;
        attachOutput(target.stream, 1, false, false);
        return TargetResult::ok;
    }
    if (resolveName(name, target.resolved) != Resolution::ok)
        return TargetResult::openFailed;
    const std::string& directory = target.resolved.directoryPath;
    target.tempPath = directory.empty() ? "." : directory;
    if (target.tempPath.back() != '/')
        target.tempPath += '/';
    target.tempPath.append(sizeof target.tempName, 'X');
    reserveIdentityRoom(target.room);

    int fd = openFinal(target.resolved, O_WRONLY);
    if (fd < 0) {
        if (errno != ENOENT || target.resolved.kernelLink)
            return TargetResult::openFailed;
        target.mode = TargetMode::regularFile;
        return TargetResult::ok;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return TargetResult::openFailed;
    }
    if (!S_ISREG(st.st_mode)) {
        target.mode = TargetMode::direct;
        attachOutput(target.stream, fd, true, false);
        return TargetResult::ok;
    }
    target.mode = TargetMode::regularFile;
    target.fileFd = fd;
    target.existed = true;
    target.old = st;
    return TargetResult::ok;
}

bool targetIsFile(const OutputTarget& target, const struct stat& file) {
    return target.existed && target.old.st_dev == file.st_dev && target.old.st_ino == file.st_ino;
}

TargetResult writeTarget(OutputTarget& target, const WriteOutput& write, TargetFailure& failure) {
    OutStream& stream = target.stream;
    if (target.mode == TargetMode::regularFile) {
        TargetResult result = writeFile(target, write, failure);
        closeFile(target);
        return result;
    }
    // Standard output stays open; a file written directly is closed.
    write(stream);
    if (!(target.mode == TargetMode::direct ? closeOutput(stream) : flushOutput(stream))) {
        failure.error = stream.error;
        return TargetResult::writeFailed;
    }
    return TargetResult::ok;
}

void releaseTarget(OutputTarget& target) {
    releaseSignals(target.held);
    if (target.tempMade) {
        removePendingTemp();
        target.tempMade = false;
    }
    removeCreated(target);
    closeFile(target);
    if (target.stream.owned)
        closeOutput(target.stream);
    releaseName(target.resolved);
}
