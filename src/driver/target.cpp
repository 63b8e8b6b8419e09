// All-or-nothing replacement: the new content is written to a temporary
// file in the same directory, synced, and renamed over the real file, so
// that a crash, a full disk or a size limit leaves the old file whole. The
// cost is a new inode: hard links to the old file keep the old content.
// Where the directory cannot be written, or the file is mounted on its own,
// the file is written in place instead, as a plain truncate and write.
#include "driver/target.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* tempPrefix = ".quendra-";
constexpr mode_t newFileMode = 0664;

// The temporary file a signal handler must remove; empty when there is none.
char pendingTemp[PATH_MAX + 32];
volatile sig_atomic_t havePendingTemp = 0;

void removeTempAndDie(int signal) {
    if (havePendingTemp)
        ::unlink(pendingTemp);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// Blocks the cleanup signals while the temporary file's name is published.
class SignalGuard {
  public:
    SignalGuard() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGHUP);
        sigprocmask(SIG_BLOCK, &set, &old_);
    }
    ~SignalGuard() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
    SignalGuard(const SignalGuard&) = delete;
    SignalGuard& operator=(const SignalGuard&) = delete;

  private:
    sigset_t old_;
};

void forgetTemp(OutputTarget& target) {
    SignalGuard guard;
    havePendingTemp = 0;
    target.tempPath.clear();
}

void removeTemp(OutputTarget& target) {
    if (!target.tempPath.empty())
        ::unlink(target.tempPath.c_str());
    forgetTemp(target);
}

std::string directoryOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

mode_t currentUmask() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

void syncDirectory(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

bool createTemp(OutputTarget& target, int& fd) {
    std::string pattern = directoryOf(target.realPath) + "/" + tempPrefix + "XXXXXX";
    if (pattern.size() >= sizeof pendingTemp)
        return errno = ENAMETOOLONG, false;
    SignalGuard guard;
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    target.tempPath = pattern;
    std::memcpy(pendingTemp, pattern.c_str(), pattern.size() + 1);
    havePendingTemp = 1;
    return true;
}

} // namespace

void installTargetSignals() {
    struct sigaction action {};
    action.sa_handler = removeTempAndDie;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        // A signal ignored by whoever started us stays ignored.
        if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            sigaction(signal, &action, nullptr);
    }
    ::signal(SIGXFSZ, SIG_IGN);
}

TargetResult openTargetDirect(OutputTarget& target) {
    target.replacing = false;
    int fd = ::open(target.name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, newFileMode);
    if (fd < 0)
        return TargetResult::openFailed;
    attachOutput(target.stream, fd, true, false);
    return TargetResult::ok;
}

TargetResult openTarget(OutputTarget& target, const char* name) {
    target.name = name;
    if (!name) {
        attachOutput(target.stream, 1, false, false);
        return TargetResult::ok;
    }
    struct stat st;
    bool exists = ::stat(name, &st) == 0;
    if (exists ? !S_ISREG(st.st_mode) : errno != ENOENT)
        return openTargetDirect(target);
    if (exists) {
        // Refuse what could not be written in place: a read-only file stays.
        int probe = ::open(name, O_WRONLY | O_CLOEXEC);
        if (probe < 0)
            return TargetResult::openFailed;
        ::close(probe);
        char* resolved = ::realpath(name, nullptr);
        if (!resolved)
            return TargetResult::openFailed;
        target.realPath = resolved;
        std::free(resolved);
    } else {
        struct stat link;
        // A dangling link: writing through it creates its target, as before.
        if (::lstat(name, &link) == 0 || *name == '\0')
            return openTargetDirect(target);
        target.realPath = name;
    }

    int fd = -1;
    if (!createTemp(target, fd)) {
        if (errno == EACCES || errno == EPERM)
            return openTargetDirect(target);
        return TargetResult::openFailed;
    }
    if (exists) {
        // Ownership first: changing it may clear set-id bits.
        if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
            // Keeping our own ownership is the best that can be done.
        }
        ::fchmod(fd, st.st_mode & 07777);
    } else {
        ::fchmod(fd, newFileMode & ~currentUmask());
    }
    target.replacing = true;
    attachOutput(target.stream, fd, true, false);
    return TargetResult::ok;
}

TargetResult finishTarget(OutputTarget& target, int& error) {
    if (!target.replacing) {
        bool ok = target.name ? closeOutput(target.stream) : flushOutput(target.stream);
        error = target.stream.error;
        return ok ? TargetResult::ok : TargetResult::writeFailed;
    }
    bool ok = flushOutput(target.stream);
    if (ok && ::fsync(target.stream.fd) != 0) {
        target.stream.error = errno;
        ok = false;
    }
    ok = closeOutput(target.stream) && ok;
    error = target.stream.error;
    if (!ok) {
        removeTemp(target);
        return TargetResult::writeFailed;
    }
    if (::rename(target.tempPath.c_str(), target.realPath.c_str()) != 0) {
        error = errno;
        removeTemp(target);
        return error == EBUSY || error == EXDEV ? TargetResult::writeAgain
                                                : TargetResult::writeFailed;
    }
    forgetTemp(target);
    syncDirectory(directoryOf(target.realPath));
    return TargetResult::ok;
}
