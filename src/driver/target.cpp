// All-or-nothing replacement: the new content is written to a temporary
// file in the same directory, given the old file's owner, group, extended
// attributes and mode (in that order, since a change of owner clears the
// set-ID bits), synced, and renamed over the real file, so that a crash, a
// full disk or a size limit leaves the old file whole. The cost is a new
// inode: hard links to the old file keep the old content.
//
// The identity is judged by what the temporary file ends up with, not by
// return codes. Where it differs (a user who may write the file but does
// not own it, an owner outside its group) a replacement would lock the
// file's readers out, so the file is rewritten in place instead, as it is
// where the directory may not be written or the rename is refused. That
// write checks the size limit and reserves the whole new length first, so
// that only an I/O error in the middle of it or a power loss can leave the
// file half-written.
#include "driver/target.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

constexpr const char* tempName = ".quendra-XXXXXX";
constexpr mode_t newFileMode = 0664;
constexpr int maxLinks = 40;
// The kernel's limits for one attribute value and for a list of names.
constexpr std::size_t attributeBytes = 65536;

// The temporary file a signal handler must remove; empty when there is none.
char pendingTemp[PATH_MAX + 32];
volatile sig_atomic_t havePendingTemp = 0;

// Every signal whose default action ends the process, but the faults
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS), which keep
// their defaults so that sanitizers and debuggers still see them, and
// SIGPIPE, which ends a run on a closed pipe as other tools end.
sigset_t cleanupSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                       SIGPROF, SIGXCPU, SIGPOLL, SIGPWR})
        sigaddset(&set, signal);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
        sigaddset(&set, signal);
    return set;
}

void removeTempAndDie(int signal) {
    if (havePendingTemp)
        ::unlink(pendingTemp);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// Holds the cleanup signals while the temporary file's name changes hands.
class SignalGuard {
  public:
    SignalGuard() {
        sigset_t set = cleanupSignals();
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~SignalGuard() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    SignalGuard(const SignalGuard&) = delete;
    SignalGuard& operator=(const SignalGuard&) = delete;

  private:
    sigset_t old_;
};

void removeTemp(OutputTarget& target) {
    SignalGuard guard;
    if (havePendingTemp)
        ::unlink(target.tempPath.c_str());
    havePendingTemp = 0;
}

void forgetTemp() {
    SignalGuard guard;
    havePendingTemp = 0;
}

void holdSignals(OutputTarget& target) {
    sigset_t set = cleanupSignals();
    pthread_sigmask(SIG_BLOCK, &set, &target.heldMask);
    target.signalsHeld = true;
}

void releaseSignals(OutputTarget& target) {
    if (target.signalsHeld)
        pthread_sigmask(SIG_SETMASK, &target.heldMask, nullptr);
    target.signalsHeld = false;
}

void closeFile(OutputTarget& target) {
    if (target.fileFd >= 0)
        ::close(target.fileFd);
    target.fileFd = -1;
}

// The directory part of a path as written, "." when it has none.
std::string directoryOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The kernel's protected_symlinks rule: a link in a sticky, world-writable
// directory is followed only by its owner or when the directory's owner
// owns it, so that nobody can plant a link there for others to follow.
bool mayFollow(const std::string& link, const struct stat& linkStat) {
    struct stat dir;
    if (::stat(directoryOf(link).c_str(), &dir) != 0)
        return true;
    bool shared = (dir.st_mode & S_ISVTX) && (dir.st_mode & S_IWOTH);
    return !shared || linkStat.st_uid == ::geteuid() || linkStat.st_uid == dir.st_uid;
}

enum class Found { file, missing, refused, failed };

// Follows the symbolic links of name to the name of the file itself, as
// opening it would, without resolving the directories on the way: a name
// below a directory that may not be listed, or longer than PATH_MAX from
// the root, works as long as it can be opened. A relative link target is
// taken from the link's own directory.
Found followLinks(const char* name, std::string& path, struct stat& st) {
    path = name;
    for (int links = 0;; ++links) {
        if (::lstat(path.c_str(), &st) != 0)
            return errno == ENOENT ? Found::missing : Found::failed;
        if (!S_ISLNK(st.st_mode))
            return Found::file;
        if (links == maxLinks || !mayFollow(path, st))
            return Found::refused;
        std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
        ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
        if (length <= 0 || static_cast<std::size_t>(length) == target.size())
            return Found::failed; // gone, or changed while we looked
        target.resize(static_cast<std::size_t>(length));
        if (target[0] == '/')
            path = target;
        else
            path = path.substr(0, path.rfind('/') + 1) + target;
    }
}

// The names of a file's extended attributes, or none where the file
// system has none; false when they cannot be listed.
bool listAttributes(int fd, char* room, ssize_t& length) {
    length = ::flistxattr(fd, room, attributeBytes);
    if (length >= 0)
        return true;
    length = 0;
    return errno == ENOTSUP;
}

bool listed(const char* list, ssize_t length, const char* name) {
    for (const char* n = list; n < list + length; n += std::strlen(n) + 1)
        if (std::strcmp(n, name) == 0)
            return true;
    return false;
}

// Gives file to the attributes that file from has, and removes those it
// has beyond them (such as an ACL taken from the directory's default ACL).
// With change false it only compares. True when both hold the same set.
bool matchAttributes(int from, int to, char* room, bool change) {
    char* fromList = room;
    char* toList = room + attributeBytes;
    char* fromValue = room + 2 * attributeBytes;
    char* toValue = room + 3 * attributeBytes;
    ssize_t fromLength = 0, toLength = 0;
    if (!listAttributes(from, fromList, fromLength) || !listAttributes(to, toList, toLength))
        return false;
    bool same = true;
    for (const char* name = fromList; name < fromList + fromLength; name += std::strlen(name) + 1) {
        ssize_t size = ::fgetxattr(from, name, fromValue, attributeBytes);
        if (size < 0) {
            same = same && errno == ENODATA; // gone since it was listed
            continue;
        }
        ssize_t have = ::fgetxattr(to, name, toValue, attributeBytes);
        if (have == size && std::memcmp(fromValue, toValue, static_cast<std::size_t>(size)) == 0)
            continue;
        if (!change || ::fsetxattr(to, name, fromValue, static_cast<std::size_t>(size), 0) != 0)
            same = false;
    }
    for (const char* name = toList; name < toList + toLength; name += std::strlen(name) + 1) {
        if (listed(fromList, fromLength, name))
            continue;
        if (!change || ::fremovexattr(to, name) != 0)
            same = false;
    }
    return same;
}

// Gives the temporary file the old file's identity; true when it has it.
bool carryIdentity(OutputTarget& target, int fd) {
    const struct stat& old = target.old;
    // Not the owner, the group alone may still be ours to give. Either way
    // the outcome is judged below, by what the file has.
    [[maybe_unused]] bool given = ::fchown(fd, old.st_uid, old.st_gid) == 0 ||
                                  ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) == 0;
    bool attributes = matchAttributes(target.fileFd, fd, target.attributes.get(), true);
    ::fchmod(fd, old.st_mode & 07777);
    struct stat now;
    return attributes && ::fstat(fd, &now) == 0 && now.st_uid == old.st_uid &&
           now.st_gid == old.st_gid && (now.st_mode & 07777) == (old.st_mode & 07777) &&
           matchAttributes(target.fileFd, fd, target.attributes.get(), false);
}

mode_t currentUmask() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// Opens the file for an in-place write: the old file, open already, or a
// new one, which a failure removes again.
TargetResult switchToInPlace(OutputTarget& target) {
    target.mode = TargetMode::inPlace;
    if (target.existed)
        return TargetResult::ok;
    target.fileFd = ::open(target.finalPath.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, newFileMode);
    if (target.fileFd < 0)
        return TargetResult::openFailed;
    target.created = true;
    return TargetResult::ok;
}

TargetResult openDirect(OutputTarget& target) {
    target.mode = TargetMode::direct;
    int fd = ::open(target.name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, newFileMode);
    if (fd < 0)
        return TargetResult::openFailed;
    attachOutput(target.stream, fd, true, false);
    return TargetResult::ok;
}

TargetResult createTemp(OutputTarget& target) {
    if (target.tempPath.size() >= sizeof pendingTemp)
        return TargetResult::openFailed;
    int fd;
    {
        SignalGuard guard;
        fd = ::mkostemp(target.tempPath.data(), O_CLOEXEC);
        if (fd >= 0) {
            std::memcpy(pendingTemp, target.tempPath.c_str(), target.tempPath.size() + 1);
            havePendingTemp = 1;
        }
    }
    if (fd < 0) {
        if (errno == EACCES || errno == EPERM)
            return switchToInPlace(target);
        return TargetResult::openFailed;
    }
    if (!target.existed) {
        ::fchmod(fd, newFileMode & ~currentUmask());
    } else if (!carryIdentity(target, fd)) {
        ::close(fd);
        removeTemp(target);
        return switchToInPlace(target);
    }
    target.mode = TargetMode::replacing;
    attachOutput(target.stream, fd, true, false);
    return TargetResult::ok;
}

void syncDirectory(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

bool failWith(OutStream& stream, int error) {
    if (stream.error == 0)
        stream.error = error;
    return false;
}

TargetResult finishInPlace(OutputTarget& target, int& error) {
    OutStream& stream = target.stream;
    bool ok = flushOutput(stream);
    if (ok && ::ftruncate(target.fileFd, stream.written) != 0)
        ok = failWith(stream, errno);
    releaseSignals(target);
    if (ok && ::fsync(target.fileFd) != 0)
        ok = failWith(stream, errno);
    if (::close(target.fileFd) != 0 && ok)
        ok = failWith(stream, errno);
    target.fileFd = -1;
    error = stream.error;
    if (!ok && target.created)
        ::unlink(target.finalPath.c_str());
    target.created = false;
    return ok ? TargetResult::ok : TargetResult::writeFailed;
}

} // namespace

OutputTarget::~OutputTarget() {
    releaseTarget(*this);
}

void installTargetSignals() {
    struct sigaction action {};
    action.sa_handler = removeTempAndDie;
    action.sa_mask = cleanupSignals();
    sigset_t set = cleanupSignals();
    for (int signal = 1; signal < NSIG; ++signal) {
        if (sigismember(&set, signal) != 1)
            continue;
        struct sigaction old {};
        // A signal ignored by whoever started us stays ignored.
        if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            sigaction(signal, &action, nullptr);
    }
    ::signal(SIGXFSZ, SIG_IGN);
}

TargetResult openTarget(OutputTarget& target, const char* name) {
    target.name = name;
    reserveOutput(target.stream);
    if (!name) {
        target.mode = TargetMode::standardOutput;
        attachOutput(target.stream, 1, false, false);
        return TargetResult::ok;
    }
    if (*name == '\0')
        return TargetResult::openFailed;
    // What the name opens, as the kernel follows it: anything but a regular
    // file is written directly. That covers links whose text is no path,
    // such as /dev/stdout on a pipe ("pipe:[...]" under /proc/self/fd).
    struct stat st;
    bool opens = ::stat(name, &st) == 0;
    if (opens && !S_ISREG(st.st_mode))
        return openDirect(target);
    Found found = followLinks(name, target.finalPath, st);
    if (found == Found::refused || found == Found::failed)
        return TargetResult::openFailed;
    // A regular file reached only by the kernel (a deleted file under
    // /proc/self/fd) has no name to put a new file in its place.
    if ((found == Found::missing && opens) || (found == Found::file && !S_ISREG(st.st_mode)))
        return openDirect(target);
    target.directory = directoryOf(target.finalPath);
    target.tempPath = target.directory + "/" + tempName;
    target.attributes = std::make_unique<char[]>(4 * attributeBytes);

    // Nothing is allocated from here on.
    if (found == Found::file) {
        // Refuse what could not be written in place: a read-only file stays.
        target.fileFd =
            ::open(target.finalPath.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (target.fileFd < 0 || ::fstat(target.fileFd, &target.old) != 0)
            return TargetResult::openFailed;
        if (!S_ISREG(target.old.st_mode)) {
            closeFile(target);
            return openDirect(target);
        }
        target.existed = true;
    }
    return createTemp(target);
}

TargetResult beginInPlace(OutputTarget& target, std::int64_t length, int& error) {
    attachOutput(target.stream, target.fileFd, false, false);
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        static_cast<std::uint64_t>(length) > limit.rlim_cur) {
        error = EFBIG;
    } else if (length > 0 && ::fallocate(target.fileFd, FALLOC_FL_KEEP_SIZE, 0, length) != 0 &&
               errno != EOPNOTSUPP && errno != ENOSYS) {
        error = errno;
    } else {
        holdSignals(target);
        return TargetResult::ok;
    }
    closeFile(target);
    if (target.created)
        ::unlink(target.finalPath.c_str());
    target.created = false;
    return TargetResult::writeFailed;
}

TargetResult finishTarget(OutputTarget& target, int& error) {
    OutStream& stream = target.stream;
    switch (target.mode) {
    case TargetMode::standardOutput: {
        bool ok = flushOutput(stream);
        error = stream.error;
        return ok ? TargetResult::ok : TargetResult::writeFailed;
    }
    case TargetMode::direct: {
        bool ok = closeOutput(stream);
        error = stream.error;
        return ok ? TargetResult::ok : TargetResult::writeFailed;
    }
    case TargetMode::inPlace:
        return finishInPlace(target, error);
    case TargetMode::replacing:
        break;
    }
    bool ok = flushOutput(stream);
    if (ok && ::fsync(stream.fd) != 0)
        ok = failWith(stream, errno);
    ok = closeOutput(stream) && ok;
    error = stream.error;
    if (!ok) {
        removeTemp(target);
        return TargetResult::writeFailed;
    }
    if (::rename(target.tempPath.c_str(), target.finalPath.c_str()) != 0) {
        error = errno;
        removeTemp(target);
        // A file mounted on its own, another's file in a sticky directory,
        // a security module: the file can still be written in place.
        if (error == EBUSY || error == EXDEV || error == EPERM || error == EACCES)
            return switchToInPlace(target) == TargetResult::ok ? TargetResult::writeAgain
                                                               : TargetResult::writeFailed;
        return TargetResult::writeFailed;
    }
    forgetTemp();
    syncDirectory(target.directory);
    closeFile(target);
    return TargetResult::ok;
}

void releaseTarget(OutputTarget& target) {
    releaseSignals(target);
    if (target.mode == TargetMode::replacing)
        removeTemp(target);
    if (target.created)
        ::unlink(target.finalPath.c_str());
    target.created = false;
    closeFile(target);
    if (target.stream.owned)
        closeOutput(target.stream);
}
