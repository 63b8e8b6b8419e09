// The SIGBUS handler is installed while a file is mapped and put back when
// it is unmapped; a fault that is not the mapping's goes to the handler
// that was there before (the default, or a sanitizer's), by faulting again
// under it.
#include "driver/mapped.h"

#include "config/memory.h"
#include "order/threads.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

struct Mapping {
    char* bytes = nullptr;
    std::size_t size = 0;   // the file's bytes
    std::size_t length = 0; // the mapping's, in whole pages
    std::size_t page = 0;
    const char* name = nullptr; // the file's, to see whether it changed
    struct stat file {};
    bool copied = false; // the bytes have pages of their own
    struct sigaction previous {};
};

Mapping mapping;
// The handler's progress, set on whichever thread faults: lock-free
// atomics, so safe there.
enum BusState { mappedFile, replacing, replaced };
std::atomic<int> busState{mappedFile};
std::atomic<int> lost{0};       // the bytes were replaced by zeros
std::atomic<int> lateFaults{0}; // faults met since
static_assert(std::atomic<int>::is_always_lock_free);
// More than threads can have met before the mapping was replaced.
constexpr int mostLateFaults = 1 << 12;

#if defined(__SANITIZE_THREAD__)
#define UNDER_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define UNDER_THREAD_SANITIZER 1
#endif
#endif

// Zeros in place of the whole mapping. ThreadSanitizer's mmap takes a new
// mapping for a write of its memory, which other threads may be reading
// as the handler runs: under it the system call is made directly, in the
// form of the 64-bit machines it runs on here (s390x passes its arguments
// otherwise).
bool zeroMapping() {
    const int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED;
#if defined(UNDER_THREAD_SANITIZER) && !defined(__s390__)
    return ::syscall(SYS_mmap, mapping.bytes, mapping.length, PROT_READ, flags, -1, 0) != -1;
#else
    return ::mmap(mapping.bytes, mapping.length, PROT_READ, flags, -1, 0) != MAP_FAILED;
#endif
}

// The first bus error while the file is mapped replaces all of it with
// zeros, which cannot fault: the address the system gives is not trusted
// (emulators give another page, or none), and the run fails once a byte is
// lost anyway. A thread that faulted before that tries again, even where
// its signal comes after; faults that keep coming are not the mapping's,
// and fault again under the action there was before.
void onBusError(int, siginfo_t* info, void*) {
    // One sent by a process is no fault: it takes its course.
    if (info->si_code <= 0) {
        ::sigaction(SIGBUS, &mapping.previous, nullptr);
        ::raise(SIGBUS);
        return;
    }
    int state = mappedFile;
    if (busState.compare_exchange_strong(state, replacing)) {
        // Marked first: no byte of zeros may be written out unseen.
        lost.store(1);
        bool zeroed = zeroMapping();
        busState.store(replaced);
        if (zeroed)
            return;
    } else if (state == replacing ||
               (lost.load(std::memory_order_relaxed) && lateFaults.fetch_add(1) < mostLateFaults)) {
        return;
    }
    ::sigaction(SIGBUS, &mapping.previous, nullptr);
}

// The change time too: a program may put a file's modification time back,
// but not that.
bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

} // namespace

bool mapInput(InStream& in, const char* name, const struct stat& file) {
    if (mapping.bytes || !usable(in) || in.fd < 0 || in.lineNumber != 0 ||
        !in.blocks.chunks.empty() || !S_ISREG(file.st_mode) || file.st_size <= 0 ||
        static_cast<std::uintmax_t>(file.st_size) > SIZE_MAX / 2)
        return false;
    Mapping made;
    made.size = static_cast<std::size_t>(file.st_size);
    made.page = pageSize();
    made.length = (made.size + made.page - 1) / made.page * made.page;
    made.file = file;
    made.name = name;
    void* bytes = ::mmap(nullptr, made.size, PROT_READ, MAP_PRIVATE, in.fd, 0);
    if (bytes == MAP_FAILED)
        return false;
    made.bytes = static_cast<char*>(bytes);
    mapping = made;
    lost.store(0, std::memory_order_relaxed);
    lateFaults.store(0);
    busState.store(mappedFile);
    struct sigaction action {};
    action.sa_sigaction = onBusError;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGBUS, &action, &mapping.previous) != 0) {
        ::munmap(bytes, made.length);
        mapping = Mapping{};
        return false;
    }
    int fd = in.fd; // still the stream's to close
    attachBytes(in, mapping.bytes, mapping.bytes + mapping.size);
    in.fd = fd;
    return true;
}

bool inputMapped() {
    return mapping.bytes != nullptr;
}

bool mappedInputIntact() {
    if (!mapping.bytes)
        return true;
    if (lost.load(std::memory_order_relaxed) != 0)
        return false;
    struct stat now;
    return mapping.copied || (::stat(mapping.name, &now) == 0 && sameFile(now, mapping.file));
}

const std::atomic<int>* mappedInputLoss() {
    return mapping.bytes && !mapping.copied ? &lost : nullptr;
}

bool copyMappedInput() {
    if (!mapping.bytes || mapping.copied)
        return true;
    void* copy =
        ::mmap(nullptr, mapping.length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (copy == MAP_FAILED)
        return false;
    std::memcpy(copy, mapping.bytes, mapping.size);
    if (!mappedInputIntact()) {
        ::munmap(copy, mapping.length);
        errno = EIO;
        return false;
    }
    if (::mremap(copy, mapping.length, mapping.length, MREMAP_MAYMOVE | MREMAP_FIXED,
                 mapping.bytes) == MAP_FAILED) {
        int error = errno;
        ::munmap(copy, mapping.length);
        errno = error;
        return false;
    }
    mapping.copied = true;
    busState.store(replaced); // its pages are its own: no fault is the file's
    return true;
}

void unmapInput(unsigned threads) {
    if (!mapping.bytes)
        return;
    ::sigaction(SIGBUS, &mapping.previous, nullptr);
    // Each page mapped is undone on its own: the mappings of a million
    // lines' pages took 3.4 ms on one thread.
    if (threads > 1 && !mapping.copied) {
        std::size_t pages = mapping.length / mapping.page;
        try {
            shareWork(threads, threads, [&](std::size_t i) {
                std::size_t from = pages * i / threads, to = pages * (i + 1) / threads;
                if (to > from)
                    ::madvise(mapping.bytes + from * mapping.page, (to - from) * mapping.page,
                              MADV_DONTNEED);
            });
        } catch (const std::bad_alloc&) {
            // Nothing allocates in the parts: the unmapping does it all.
        }
    }
    ::munmap(mapping.bytes, mapping.length);
    mapping = Mapping{};
    lost.store(0, std::memory_order_relaxed);
    lateFaults.store(0);
    busState.store(mappedFile);
}
