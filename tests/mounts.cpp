// Images are made with the system's mkfs and mounted with mount -o loop,
// which picks a free loop device and lets it go at the unmount; tmpfs and
// bind mounts are made with mount(2) itself. The destructor checks that the
// loop device still holds this image before it detaches it, since a
// parallel test may have taken the same device since.
#include "mounts.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/loop.h>
#include <sched.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

std::string errorText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// The program's path, looked for in PATH and in the system folders that a
// root shell has there but another user's may not.
std::string programPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string folders = std::string(path ? path : "") + ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::istringstream in(folders);
    std::string folder;
    while (std::getline(in, folder, ':')) {
        std::string candidate = folder + "/" + name;
        if (!folder.empty() && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

// Runs a program with no input; its standard output and error go to
// output. Returns its exit status, or -1.
int runProgram(const std::vector<std::string>& args, std::string& output) {
    std::string path = programPath(args[0]);
    if (path.empty()) {
        output = args[0] + " is not installed";
        return -1;
    }
    std::vector<std::string> words = args;
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        output = errorText("pipe");
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(pipeFds[1], 1);
        dup2(pipeFds[1], 2);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    close(pipeFds[1]);
    output.clear();
    char buffer[4096];
    for (;;) {
        ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
        if (n > 0)
            output.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    close(pipeFds[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    while (!output.empty() && output.back() == '\n')
        output.pop_back();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const char* packageOf(const std::string& type) {
    if (type == "btrfs")
        return "btrfs-progs";
    if (type == "xfs")
        return "xfsprogs";
    return "e2fsprogs";
}

// Makes a directory, or an empty file, where a mount is to go.
bool makeMountPoint(const std::string& at, bool file) {
    struct stat st;
    if (lstat(at.c_str(), &st) == 0)
        return true;
    if (file) {
        int fd = open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        return fd >= 0 && close(fd) == 0;
    }
    return mkdir(at.c_str(), 0755) == 0;
}

// The device mounted on path, from the mount table.
std::string sourceOf(const std::string& path) {
    char real[PATH_MAX];
    if (!realpath(path.c_str(), real))
        return "";
    std::ifstream table("/proc/self/mountinfo");
    std::string line, source;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point, word;
        fields >> id >> parent >> device >> root >> point;
        if (point != real)
            continue;
        while (fields >> word && word != "-") {
        }
        std::string type;
        fields >> type >> source;
    }
    return source;
}

// Detaches the loop device if it still holds the image.
void releaseLoop(const std::string& device, const std::string& image) {
    struct stat st;
    if (device.rfind("/dev/loop", 0) != 0 || stat(image.c_str(), &st) != 0)
        return;
    int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    loop_info64 info{};
    if (ioctl(fd, LOOP_GET_STATUS64, &info) == 0 && info.lo_inode == st.st_ino &&
        info.lo_device == st.st_dev)
        ioctl(fd, LOOP_CLR_FD, 0);
    close(fd);
}

// Grows the file at its end by up to length bytes, reserved where the file
// system can reserve them, written as zeros where it cannot. Returns how
// many bytes were added, or -1 with errno set when none were.
long long extend(int fd, off_t end, long long length) {
    if (fallocate(fd, 0, end, length) == 0)
        return length;
    if (errno != EOPNOTSUPP)
        return -1;
    static const std::array<char, 65536> zeros{};
    long long added = 0;
    while (added < length) {
        auto piece = static_cast<std::size_t>(
            std::min<long long>(length - added, static_cast<long long>(zeros.size())));
        ssize_t n = pwrite(fd, zeros.data(), piece, end + added);
        if (n <= 0)
            break;
        added += n;
    }
    if (fdatasync(fd) != 0 && added == 0)
        return -1;
    return added > 0 ? added : -1;
}

long long freeOf(const struct statvfs& vfs, uid_t user) {
    auto blocks = user == 0 ? vfs.f_bfree : vfs.f_bavail;
    return static_cast<long long>(blocks) * static_cast<long long>(vfs.f_frsize);
}

} // namespace

std::string whyNoMounts() {
    static const std::string why = []() -> std::string {
        if (geteuid() != 0)
            return "mounting file systems needs root";
        // A process that already runs threads cannot have a namespace of
        // its own; its mounts are then undone by their destructors alone.
        if (unshare(CLONE_NEWNS) == 0)
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
        return "";
    }();
    return why;
}

std::string whyNoImage(const std::string& type) {
    if (std::string why = whyNoMounts(); !why.empty())
        return why;
    if (access("/dev/loop-control", R_OK | W_OK) != 0)
        return errorText("no loop device can be had: /dev/loop-control");
    std::string mkfs = "mkfs." + type;
    if (programPath(mkfs).empty())
        return mkfs + " is not installed (package " + packageOf(type) + ")";
    if (programPath("mount").empty())
        return "the mount program is not installed (package mount)";
    return "";
}

Mount::Mount(const std::string& at, const Image& image) {
    why_ = whyNoImage(image.type);
    if (!why_.empty())
        return;
    if (!makeMountPoint(at, false)) {
        why_ = errorText("cannot make the mount point " + at);
        return;
    }
    image_ = at + ".img";
    int fd = open(image_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool made = fd >= 0 && ftruncate(fd, static_cast<off_t>(image.megabytes) << 20) == 0;
    if (fd >= 0)
        close(fd);
    if (!made) {
        why_ = errorText("cannot make the image " + image_);
        return;
    }
    std::vector<std::string> mkfs{"mkfs." + image.type, "-q"};
    if (image.type.rfind("ext", 0) == 0)
        mkfs.insert(mkfs.end(), {"-F", "-m", "0"});
    else
        mkfs.push_back("-f");
    mkfs.insert(mkfs.end(), image.mkfsOptions.begin(), image.mkfsOptions.end());
    mkfs.push_back(image_);
    std::string output;
    if (runProgram(mkfs, output) != 0) {
        why_ = "mkfs." + image.type + " failed: " + output;
        return;
    }
    if (runProgram({"mount", "-t", image.type, "-o", "loop", image_, at}, output) != 0) {
        why_ = "mount -o loop of a " + image.type + " image failed: " + output;
        return;
    }
    mounted_ = true;
    path_ = at;
    loop_ = sourceOf(at);
}

Mount::Mount(const std::string& at, const Tmpfs& tmpfs) {
    why_ = whyNoMounts();
    if (!why_.empty())
        return;
    if (!makeMountPoint(at, false)) {
        why_ = errorText("cannot make the mount point " + at);
        return;
    }
    path_ = at;
    mountFlags("tmpfs", "tmpfs", 0, tmpfs.options.c_str());
}

Mount::Mount(const std::string& at, const Bind& bind) {
    why_ = whyNoMounts();
    if (!why_.empty())
        return;
    struct stat st;
    if (stat(bind.from.c_str(), &st) != 0 || !makeMountPoint(at, !S_ISDIR(st.st_mode))) {
        why_ = errorText("cannot bind " + bind.from + " on " + at);
        return;
    }
    path_ = at;
    mountFlags(nullptr, bind.from.c_str(), MS_BIND, nullptr);
    // Private, so that what is mounted below it stays there; read-only
    // only by a remount, as a bind mount takes no flags of its own.
    if (mounted_)
        mountFlags(nullptr, nullptr, MS_PRIVATE, nullptr);
    if (mounted_ && bind.readOnly)
        mountFlags(nullptr, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr);
}

void Mount::mountFlags(const char* type, const char* source, unsigned long flags,
                       const char* options) {
    if (mount(source, path_.c_str(), type, flags, options) == 0) {
        mounted_ = true;
        return;
    }
    why_ = errorText("cannot mount on " + path_);
    if (mounted_ && (flags & (MS_REMOUNT | MS_PRIVATE)))
        return; // the mount stands and is undone as any other
    mounted_ = false;
}

Mount::~Mount() {
    if (mounted_) {
        // A child that still holds a file open there lets go in a moment.
        bool done = false;
        for (int i = 0; i < 200 && !done; ++i) {
            done = umount2(path_.c_str(), 0) == 0 || errno != EBUSY;
            if (!done)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!done)
            umount2(path_.c_str(), MNT_DETACH);
    }
    if (!loop_.empty())
        releaseLoop(loop_, image_);
    if (!image_.empty())
        unlink(image_.c_str());
}

long long freeBytes(const std::string& path, uid_t user) {
    struct statvfs vfs;
    return statvfs(path.c_str(), &vfs) == 0 ? freeOf(vfs, user) : -1;
}

std::string fillUntilFree(const std::string& dir, long long bytes, uid_t user) {
    std::string path = dir + "/fill";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return errorText("cannot make " + path);
    off_t end = lseek(fd, 0, SEEK_END);
    long long chunk = 0;
    std::string why = dir + " still has room after a thousand rounds of filling";
    for (int round = 0; round < 1000; ++round) {
        struct statvfs vfs;
        // Copy-on-write file systems count their space only once it is
        // committed.
        if (syncfs(fd) != 0 || fstatvfs(fd, &vfs) != 0) {
            why = errorText("cannot count the free space of " + dir);
            break;
        }
        long long free = freeOf(vfs, user);
        if (free < bytes) {
            why.clear();
            break;
        }
        auto unit = static_cast<long long>(vfs.f_frsize);
        // Aim a block below the mark, in two steps, so that the blocks the
        // file system takes for its own records overshoot it by little;
        // where that much is refused, less.
        long long aim = free - bytes > (1 << 20) ? free - bytes - (1 << 19) : free - bytes + unit;
        if (chunk == 0 || chunk > aim)
            chunk = aim;
        long long added = extend(fd, end, chunk);
        if (added > 0) {
            end += static_cast<off_t>(added);
            chunk = 0;
        } else if (errno != ENOSPC) {
            why = errorText("cannot fill " + dir);
            break;
        } else if ((chunk /= 2) < unit) {
            why = dir + " takes no more although " + std::to_string(free) + " bytes are free";
            break;
        }
    }
    close(fd);
    return why;
}
