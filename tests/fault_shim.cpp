// Preloaded into a child run of the binary, makes system calls fail as
// file systems, quotas, disks and security modules make them fail.
// QUENDRA_TEST_FAULT is a comma-separated list of faults:
//   fchmod       fchmod fails with EPERM
//   rename       rename and renameat fail with EPERM
//   tempquota    creating a temporary file (".quendra-*") fails with EDQUOT
//   tempunlink   removing a temporary file fails with EPERM
//   write:N      the first write() to a regular file that would take the
//                bytes written to regular files past N fails with EIO, once
//   writeall:N   once N bytes have gone to regular files through write(),
//                every write() and pwrite() to a regular file fails with EIO
//   threads:N    after N threads have been started, pthread_create fails
//                with EAGAIN
//   badbyte:N    a read() or pread() of a regular file whose bytes would
//                take in offset N fails with EIO, as a bad block there
//                would; reads before and after it succeed; in a mapping of
//                the file, the page of offset N raises SIGBUS when read
//   shrink:PATH  the first write() of the output (to a regular file, or to
//                standard output) truncates the file PATH to nothing
//                first, as another program might
//   touch:PATH   the first write() of the output sets the modification
//                time of the file PATH to now first
//   sigbus       the first write() of the output sends SIGBUS to the
//                process first, as kill does
//   mapshrink:PATH  a mapping of a regular file cuts the file PATH down to
//                a hundred bytes once made, as another program might
//   rewrite:PATH the first write() of the output changes a byte in the
//                middle of the file PATH first, in place, and puts its
//                access and modification times back as they were
// The list is read once, at load time; the calls the tool makes through the
// C library's exported functions are the ones caught. Where
// QUENDRA_TEST_THREAD_COUNT names a file, the number of threads the run
// started is written there as it exits.
#undef _FORTIFY_SOURCE // its inline wrappers of open would clash with ours

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

struct Faults {
    bool fchmod = false;
    bool rename = false;
    bool tempQuota = false;
    bool tempUnlink = false;
    long long writeOnce = -1; // write:N
    long long writeAll = -1;  // writeall:N
    long long threads = -1;   // threads:N
    long long badByte = -1;   // badbyte:N
    char shrink[256] = {};    // shrink:PATH
    char touch[256] = {};     // touch:PATH
    char rewrite[256] = {};   // rewrite:PATH
    char mapShrink[256] = {}; // mapshrink:PATH
    bool sigbus = false;
};

Faults faults;
std::atomic<long long> regularBytes{0};
std::atomic<bool> writeOnceDone{false};
std::atomic<bool> writeAllFailing{false};
std::atomic<long long> threadsStarted{0};
std::atomic<long long> threadsMade{0};
std::atomic<bool> inputChanged{false};

// The number after "name:" in a fault of the list, or -1.
long long countOf(const char* fault, std::size_t length, const char* name) {
    std::size_t n = std::strlen(name);
    if (length <= n + 1 || std::strncmp(fault, name, n) != 0 || fault[n] != ':')
        return -1;
    return std::strtoll(fault + n + 1, nullptr, 10);
}

__attribute__((constructor)) void readFaults() {
    const char* list = std::getenv("QUENDRA_TEST_FAULT");
    while (list && *list) {
        const char* comma = std::strchr(list, ',');
        std::size_t length = comma ? static_cast<std::size_t>(comma - list) : std::strlen(list);
        auto is = [&](const char* name) {
            return std::strlen(name) == length && std::strncmp(list, name, length) == 0;
        };
        faults.fchmod = faults.fchmod || is("fchmod");
        faults.rename = faults.rename || is("rename");
        faults.tempQuota = faults.tempQuota || is("tempquota");
        faults.tempUnlink = faults.tempUnlink || is("tempunlink");
        faults.sigbus = faults.sigbus || is("sigbus");
        if (long long n = countOf(list, length, "write"); n >= 0)
            faults.writeOnce = n;
        if (long long n = countOf(list, length, "writeall"); n >= 0)
            faults.writeAll = n;
        if (long long n = countOf(list, length, "threads"); n >= 0)
            faults.threads = n;
        if (long long n = countOf(list, length, "badbyte"); n >= 0)
            faults.badByte = n;
        for (auto [name, path] : {std::pair{"shrink:", faults.shrink},
                                  {"touch:", faults.touch},
                                  {"rewrite:", faults.rewrite},
                                  {"mapshrink:", faults.mapShrink}}) {
            std::size_t n = std::strlen(name);
            if (length > n && length - n < sizeof faults.shrink && std::strncmp(list, name, n) == 0)
                std::memcpy(path, list + n, length - n);
        }
        list = comma ? comma + 1 : nullptr;
    }
}

template <typename Function> Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

__attribute__((destructor)) void writeThreadCount() {
    const char* path = std::getenv("QUENDRA_TEST_THREAD_COUNT");
    if (!path)
        return;
    char text[24];
    int length = ::snprintf(text, sizeof text, "%lld\n", threadsMade.load());
    // The C library's own calls: the count is no write of the run's.
    int fd = next<int (*)(const char*, int, ...)>("open")(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return;
    if (next<ssize_t (*)(int, const void*, size_t)>("write")(fd, text, std::size_t(length)) !=
        length)
        unlink(path); // no count rather than part of one
    close(fd);
}

int fail(int error) {
    errno = error;
    return -1;
}

bool isTemporary(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return std::strncmp(slash ? slash + 1 : path, ".quendra-", 9) == 0;
}

bool refusedCreate(const char* path, int flags) {
    return faults.tempQuota && (flags & O_CREAT) && isTemporary(path);
}

bool isRegular(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

bool failingPwrite(int fd) {
    return faults.writeAll >= 0 &&
           (writeAllFailing.load() || regularBytes.load() >= faults.writeAll) && isRegular(fd);
}

// Whether a write() of size bytes to fd fails; counts it when it may pass.
bool failingWrite(int fd, std::size_t size) {
    if ((faults.writeOnce < 0 && faults.writeAll < 0) || !isRegular(fd))
        return false;
    if (writeAllFailing.load())
        return true;
    long long after = regularBytes.load() + static_cast<long long>(size);
    if (faults.writeAll >= 0 && after > faults.writeAll) {
        writeAllFailing = true;
        return true;
    }
    if (faults.writeOnce >= 0 && after > faults.writeOnce && !writeOnceDone.exchange(true))
        return true;
    return false;
}

mode_t modeArgument(int flags, va_list args) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

// The input changed by another program, once, before the first write of
// the output.
void changeInput(int fd) {
    if ((!faults.shrink[0] && !faults.touch[0] && !faults.rewrite[0] && !faults.sigbus) ||
        (fd != 1 && !isRegular(fd)) || inputChanged.exchange(true))
        return;
    if (faults.sigbus)
        kill(getpid(), SIGBUS);
    if (faults.shrink[0])
        truncate(faults.shrink, 0);
    if (faults.touch[0])
        utimensat(AT_FDCWD, faults.touch, nullptr, 0);
    if (faults.rewrite[0]) {
        int file = next<int (*)(const char*, int, ...)>("open")(faults.rewrite, O_WRONLY);
        struct stat st;
        if (file < 0 || fstat(file, &st) != 0)
            abort();
        const char changed = '#';
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite")(file, &changed, 1,
                                                                         st.st_size / 2) != 1 ||
            futimens(file, times) != 0)
            abort();
        close(file);
    }
}

// A mapping made by the named function, with a bad block in it where
// badbyte asks for one, and its file cut short after where mapshrink does.
template <typename Offset>
void* mapWithFaults(const char* name, void* address, size_t length, int protection, int flags,
                    int fd, Offset offset) {
    void* mapped = next<void* (*)(void*, size_t, int, int, int, Offset)>(name)(
        address, length, protection, flags, fd, offset);
    if (mapped != MAP_FAILED && fd >= 0 && faults.mapShrink[0] && isRegular(fd))
        truncate(faults.mapShrink, 100);
    if (mapped == MAP_FAILED || faults.badByte < offset ||
        faults.badByte >= offset + static_cast<long long>(length) || fd < 0 || !isRegular(fd))
        return mapped;
    // Over the bad page, a page of an empty file: reading it raises SIGBUS.
    auto page = static_cast<long long>(sysconf(_SC_PAGESIZE));
    char* bad = static_cast<char*>(mapped) + (faults.badByte - offset) / page * page;
    int empty = memfd_create("bad-block", MFD_CLOEXEC);
    if (empty < 0 || next<void* (*)(void*, size_t, int, int, int, Offset)>(name)(
                         bad, static_cast<size_t>(page), PROT_READ, MAP_SHARED | MAP_FIXED, empty,
                         0) == MAP_FAILED)
        abort();
    close(empty);
    return mapped;
}

} // namespace

extern "C" {

int fchmod(int fd, mode_t mode) {
    if (faults.fchmod)
        return fail(EPERM);
    return next<int (*)(int, mode_t)>("fchmod")(fd, mode);
}

int rename(const char* from, const char* to) {
    if (faults.rename)
        return fail(EPERM);
    return next<int (*)(const char*, const char*)>("rename")(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
    if (faults.rename)
        return fail(EPERM);
    return next<int (*)(int, const char*, int, const char*)>("renameat")(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
    if (faults.rename)
        return fail(EPERM);
    return next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(
        fromDir, from, toDir, to, flags);
}

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = modeArgument(flags, args);
    va_end(args);
    if (refusedCreate(path, flags))
        return fail(EDQUOT);
    return next<int (*)(const char*, int, ...)>("open")(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = modeArgument(flags, args);
    va_end(args);
    if (refusedCreate(path, flags))
        return fail(EDQUOT);
    return next<int (*)(const char*, int, ...)>("open64")(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = modeArgument(flags, args);
    va_end(args);
    if (refusedCreate(path, flags))
        return fail(EDQUOT);
    return next<int (*)(int, const char*, int, ...)>("openat")(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = modeArgument(flags, args);
    va_end(args);
    if (refusedCreate(path, flags))
        return fail(EDQUOT);
    return next<int (*)(int, const char*, int, ...)>("openat64")(dir, path, flags, mode);
}

int unlink(const char* path) {
    if (faults.tempUnlink && isTemporary(path))
        return fail(EPERM);
    return next<int (*)(const char*)>("unlink")(path);
}

int unlinkat(int dir, const char* path, int flags) {
    if (faults.tempUnlink && isTemporary(path))
        return fail(EPERM);
    return next<int (*)(int, const char*, int)>("unlinkat")(dir, path, flags);
}

bool failingRead(int fd, off_t offset, std::size_t size) {
    return faults.badByte >= 0 && size > 0 && offset >= 0 && offset <= faults.badByte &&
           offset + static_cast<long long>(size) > faults.badByte && isRegular(fd);
}

ssize_t read(int fd, void* data, size_t size) {
    if (faults.badByte >= 0 && failingRead(fd, lseek(fd, 0, SEEK_CUR), size))
        return fail(EIO);
    return next<ssize_t (*)(int, void*, size_t)>("read")(fd, data, size);
}

ssize_t pread(int fd, void* data, size_t size, off_t offset) {
    if (failingRead(fd, offset, size))
        return fail(EIO);
    return next<ssize_t (*)(int, void*, size_t, off_t)>("pread")(fd, data, size, offset);
}

ssize_t pread64(int fd, void* data, size_t size, off64_t offset) {
    if (failingRead(fd, static_cast<off_t>(offset), size))
        return fail(EIO);
    return next<ssize_t (*)(int, void*, size_t, off64_t)>("pread64")(fd, data, size, offset);
}

ssize_t write(int fd, const void* data, size_t size) {
    changeInput(fd);
    if (failingWrite(fd, size))
        return fail(EIO);
    ssize_t n = next<ssize_t (*)(int, const void*, size_t)>("write")(fd, data, size);
    if (n > 0 && (faults.writeOnce >= 0 || faults.writeAll >= 0) && isRegular(fd))
        regularBytes += n;
    return n;
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
    if (failingPwrite(fd))
        return fail(EIO);
    return next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite")(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
    if (failingPwrite(fd))
        return fail(EIO);
    return next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64")(fd, data, size, offset);
}

void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
    return mapWithFaults("mmap", address, length, protection, flags, fd, offset);
}

void* mmap64(void* address, size_t length, int protection, int flags, int fd, off64_t offset) {
    return mapWithFaults("mmap64", address, length, protection, flags, fd, offset);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                   void* argument) {
    if (faults.threads >= 0 && threadsStarted++ >= faults.threads)
        return EAGAIN;
    int result = next<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>(
        "pthread_create")(thread, attributes, start, argument);
    if (result == 0)
        ++threadsMade;
    return result;
}

} // extern "C"
