// Each component is opened with O_PATH | O_NOFOLLOW relative to the
// directory before it and judged by fstat of that descriptor; a link is
// read through the same descriptor, so what is judged is what is followed,
// however the names change meanwhile. The components still to go are kept
// as a stack, last first, so that a link's text is pushed in front of them
// in one step. The cost is one openat and one fstat a component, which
// against writing a file is nothing.
#include "driver/resolve.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int maxLinks = 40; // the kernel's own limit
constexpr long procMagic = 0x9fa0;

// Pushes the components of path onto pending, so that the first is on top.
// A path ending in '/' ends in an empty component, which names the
// directory itself.
void pushComponents(std::vector<std::string>& pending, const std::string& path) {
    std::vector<std::string> parts;
    for (std::size_t at = 0; at < path.size();) {
        std::size_t slash = path.find('/', at);
        if (slash == std::string::npos)
            slash = path.size();
        if (slash > at)
            parts.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    if (!path.empty() && path.back() == '/')
        parts.emplace_back();
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
}

// Replaces directory by a new descriptor, closing the old one.
void moveTo(int& directory, int fd) {
    if (directory >= 0)
        ::close(directory);
    directory = fd;
}

int openRoot() {
    return ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

bool onProc(int directory) {
    struct statfs fs;
    return ::fstatfs(directory, &fs) == 0 && fs.f_type == procMagic;
}

// The text of the link open as fd, read into a buffer that grows until the
// text fits.
bool readLink(int fd, std::string& text) {
    text.resize(256);
    for (;;) {
        ssize_t n = ::readlinkat(fd, "", text.data(), text.size());
        if (n < 0)
            return false;
        if (static_cast<std::size_t>(n) < text.size()) {
            text.resize(static_cast<std::size_t>(n));
            return true;
        }
        text.resize(text.size() * 2);
    }
}

void appendPath(std::string& path, const std::string& component) {
    if (!path.empty() && path.back() != '/')
        path += '/';
    path += component;
}

} // namespace

bool sharedDirectory(int directory) {
    struct stat dir;
    return ::fstat(directory, &dir) == 0 && (dir.st_mode & S_ISVTX) && (dir.st_mode & S_IWOTH);
}

bool plantedInShared(int directory, unsigned owner) {
    struct stat dir;
    return sharedDirectory(directory) && ::fstat(directory, &dir) == 0 && owner != ::geteuid() &&
           owner != dir.st_uid;
}

Resolution resolveName(const char* path, ResolvedName& resolved) {
    releaseName(resolved);
    std::string start = path;
    if (start.empty()) {
        errno = ENOENT;
        return Resolution::failed;
    }
    std::vector<std::string> pending;
    pushComponents(pending, start);
    bool absolute = start[0] == '/';
    resolved.directory = absolute ? openRoot() : ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    // Built with push_back and assign: g++ 12 warns falsely of overlapping
    // copies where a short literal is assigned (GCC bug 105329).
    if (absolute)
        resolved.directoryPath.push_back('/');
    int links = 0;
    std::string text;
    while (resolved.directory >= 0) {
        std::string component = std::move(pending.back());
        pending.pop_back();
        bool last = pending.empty();
        if (component.empty())
            component.push_back('.');
        if (component == "." && !last)
            continue;
        // A directory on the way is asked for as one, which triggers an
        // automount there as a plain lookup would; a link answers ENOTDIR.
        int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
        int fd = last ? -1 : ::openat(resolved.directory, component.c_str(), flags | O_DIRECTORY);
        if (fd < 0 && (last || errno == ENOTDIR))
            fd = ::openat(resolved.directory, component.c_str(), flags);
        struct stat st;
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            if (fd >= 0)
                ::close(fd);
            if (last && errno == ENOENT) {
                resolved.name = std::move(component);
                return Resolution::ok;
            }
            return Resolution::failed;
        }
        if (S_ISLNK(st.st_mode)) {
            if (++links > maxLinks || plantedInShared(resolved.directory, st.st_uid)) {
                ::close(fd);
                return Resolution::refused;
            }
            if (onProc(resolved.directory)) {
                // /proc/self and /proc/self/fd/N lead where their text,
                // if any, could not: the kernel follows them.
                ::close(fd);
                if (last) {
                    resolved.name = std::move(component);
                    resolved.kernelLink = true;
                    return Resolution::ok;
                }
                moveTo(resolved.directory,
                       ::openat(resolved.directory, component.c_str(), O_PATH | O_CLOEXEC));
                appendPath(resolved.directoryPath, component);
                continue;
            }
            bool read = readLink(fd, text);
            ::close(fd);
            if (!read)
                return Resolution::failed;
            if (text.empty()) {
                errno = ENOENT;
                return Resolution::failed;
            }
            pushComponents(pending, text);
            if (text[0] == '/') {
                moveTo(resolved.directory, openRoot());
                resolved.directoryPath.assign(1, '/');
            }
            continue;
        }
        if (last) {
            ::close(fd);
            resolved.name = std::move(component);
            return Resolution::ok;
        }
        if (!S_ISDIR(st.st_mode)) {
            ::close(fd);
            errno = ENOTDIR;
            return Resolution::failed;
        }
        moveTo(resolved.directory, fd);
        appendPath(resolved.directoryPath, component);
    }
    return Resolution::failed;
}

void releaseName(ResolvedName& resolved) {
    if (resolved.directory >= 0)
        ::close(resolved.directory);
    resolved = ResolvedName{};
}
