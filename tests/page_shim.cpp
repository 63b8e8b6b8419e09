// Preloaded into a test binary, makes memory mappings behave as on a kernel
// whose pages are QUENDRA_PAGE_SIZE bytes (16 KiB and 64 KiB on many
// arm64 and ppc64el machines) on top of the real, smaller pages: sysconf
// and getpagesize report that size, anonymous mappings start on it and
// cover whole pages of it, and madvise refuses a start between two pages
// and rounds its length up to whole pages, so that advice to discard a
// range throws away the rest of its last page, as such a kernel does.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

template <typename Function> Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

constexpr std::size_t pageSize() {
    return QUENDRA_PAGE_SIZE;
}

std::size_t roundUp(std::size_t length) {
    return (length + pageSize() - 1) / pageSize() * pageSize();
}

bool aligned(const void* address) {
    return reinterpret_cast<std::uintptr_t>(address) % pageSize() == 0;
}

using Mmap = void* (*)(void*, std::size_t, int, int, int, off_t);
using Munmap = int (*)(void*, std::size_t);

// Anonymous memory of length bytes, a whole number of large pages, that
// starts on one.
void* alignedMapping(std::size_t length, int prot, int flags) {
    static const auto realMmap = next<Mmap>("mmap");
    static const auto realMunmap = next<Munmap>("munmap");
    std::size_t extra = pageSize();
    auto* memory = static_cast<char*>(realMmap(nullptr, length + extra, prot, flags, -1, 0));
    if (memory == MAP_FAILED)
        return MAP_FAILED;
    std::size_t skip =
        (pageSize() - reinterpret_cast<std::uintptr_t>(memory) % pageSize()) % pageSize();
    if (skip > 0)
        realMunmap(memory, skip);
    if (extra - skip > 0)
        realMunmap(memory + skip + length, extra - skip);
    return memory + skip;
}

} // namespace

extern "C" long sysconf(int name) {
    if (name == _SC_PAGESIZE)
        return static_cast<long>(pageSize());
    return next<long (*)(int)>("sysconf")(name);
}

extern "C" int getpagesize() {
    return static_cast<int>(pageSize());
}

extern "C" void* mmap(void* address, std::size_t length, int prot, int flags, int fd,
                      off_t offset) {
    if (address || fd != -1 || !(flags & MAP_ANONYMOUS) || (flags & MAP_FIXED))
        return next<Mmap>("mmap")(address, length, prot, flags, fd, offset);
    return alignedMapping(roundUp(length), prot, flags);
}

extern "C" int munmap(void* address, std::size_t length) {
    if (!aligned(address)) {
        errno = EINVAL;
        return -1;
    }
    return next<Munmap>("munmap")(address, roundUp(length));
}

extern "C" void* mremap(void* address, std::size_t oldLength, std::size_t newLength, int flags,
                        ...) {
    using Mremap = void* (*)(void*, std::size_t, std::size_t, int, ...);
    static const auto realMremap = next<Mremap>("mremap");
    if (!aligned(address) || (flags & MREMAP_FIXED)) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    oldLength = roundUp(oldLength);
    newLength = roundUp(newLength);
    void* moved = realMremap(address, oldLength, newLength, flags);
    if (moved == MAP_FAILED || aligned(moved))
        return moved;
    // Moved onto a small page: move it again, onto a large one.
    void* room = alignedMapping(newLength, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS);
    if (room == MAP_FAILED)
        return MAP_FAILED;
    return realMremap(moved, newLength, newLength, MREMAP_MAYMOVE | MREMAP_FIXED, room);
}

extern "C" int madvise(void* address, std::size_t length, int advice) {
    if (!aligned(address)) {
        errno = EINVAL;
        return -1;
    }
    return next<int (*)(void*, std::size_t, int)>("madvise")(address, roundUp(length), advice);
}
