#include "config/memory.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// ThreadSanitizer does not follow mremap: pages that one thread's array
// moves onto a range another thread's array held before look shared to it.
// Under it, an array that grows is copied instead.
#if defined(__SANITIZE_THREAD__)
constexpr bool copyOnGrowth = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool copyOnGrowth = true;
#else
constexpr bool copyOnGrowth = false;
#endif
#else
constexpr bool copyOnGrowth = false;
#endif

// Huge pages are advice; without them the memory works all the same.
void adviseHuge([[maybe_unused]] void* memory, [[maybe_unused]] std::size_t size) {
#ifdef MADV_HUGEPAGE
    ::madvise(memory, size, MADV_HUGEPAGE);
#endif
}

// The transparent huge page size that Linux reports, or 0.
std::size_t readHugePageSize() {
    int fd = ::open("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[32];
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    unsigned long long size = std::strtoull(text, nullptr, 10);
    // Only a power of two above the page size can align anything.
    if (size <= pageSize() || (size & (size - 1)) != 0)
        return 0;
    return static_cast<std::size_t>(size);
}

// The arena: [begin, end) of its mapping, cut from next on. Only the
// bump of next is shared between threads.
struct Arena {
    char* mapping = nullptr;
    std::size_t mappingSize = 0;
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    std::atomic<std::uintptr_t> next{0};
};
Arena arena;

// What is cut from the arena is aligned for any object, and to a cache
// line, as operator new's large blocks are.
constexpr std::size_t arenaAlignment = 64;

std::size_t arenaSize(std::size_t size) {
    return (size + arenaAlignment - 1) & ~(arenaAlignment - 1);
}

bool inArena(const void* memory) {
    auto at = reinterpret_cast<std::uintptr_t>(memory);
    return at >= arena.begin && at < arena.end;
}

// size bytes from the arena, never used before and so zeroed; null where
// there is no arena or no room left in it.
void* fromArena(std::size_t size) {
    size = arenaSize(size);
    std::uintptr_t at = arena.next.load(std::memory_order_relaxed);
    do {
        if (at == 0 || arena.end - at < size)
            return nullptr;
    } while (!arena.next.compare_exchange_weak(at, at + size, std::memory_order_relaxed));
    return reinterpret_cast<void*>(at);
}

// Grows the last memory cut from the arena where it lies; false where it
// is not the last or the arena has no room.
bool growInArena(void* memory, std::size_t oldSize, std::size_t size) {
    auto from = reinterpret_cast<std::uintptr_t>(memory);
    std::uintptr_t at = from + arenaSize(oldSize);
    return arena.end - from >= arenaSize(size) &&
           arena.next.compare_exchange_strong(at, from + arenaSize(size),
                                              std::memory_order_relaxed);
}

// Memory of size bytes that holds the used bytes of memory, which lies in
// the arena; null, with memory kept, where there is none.
void* moveFromArena(void* memory, std::size_t oldSize, std::size_t used, std::size_t size,
                    void* (*allocate)(std::size_t)) {
    if (growInArena(memory, oldSize, size))
        return memory;
    void* moved = fromArena(size);
    if (!moved)
        moved = allocate(size);
    if (moved)
        std::memcpy(moved, memory, used);
    return moved;
}

} // namespace

bool openArena(std::size_t size) {
    std::size_t huge = hugePageSize();
    if (huge == 0 || arena.mapping)
        return false;
    size = (size + huge - 1) / huge * huge;
    // One huge page more, to align the arena to one.
    std::size_t length = size + huge;
    void* mapping =
        ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED)
        return false;
    auto begin = (reinterpret_cast<std::uintptr_t>(mapping) + huge - 1) & ~(huge - 1);
    adviseHuge(reinterpret_cast<void*>(begin), size);
    arena.mapping = static_cast<char*>(mapping);
    arena.mappingSize = length;
    arena.begin = begin;
    arena.end = begin + size;
    arena.next.store(begin, std::memory_order_relaxed);
    return true;
}

void closeArena() {
    if (!arena.mapping)
        return;
    ::munmap(arena.mapping, arena.mappingSize);
    arena.mapping = nullptr;
    arena.mappingSize = 0;
    arena.begin = arena.end = 0;
    arena.next.store(0, std::memory_order_relaxed);
}

void* resizeSmall(void* memory, std::size_t oldSize, std::size_t used, std::size_t size) {
    if (!memory) {
        void* fresh = fromArena(size);
        return fresh ? fresh : std::malloc(size);
    }
    if (inArena(memory))
        return moveFromArena(memory, oldSize, used, size, std::malloc);
    return std::realloc(memory, size);
}

void freeSmall(void* memory) {
    if (!inArena(memory))
        std::free(memory);
}

std::size_t pageSize() {
    static const std::size_t size = [] {
        long page = ::sysconf(_SC_PAGESIZE);
        return page > 0 ? static_cast<std::size_t>(page) : std::size_t(4096);
    }();
    return size;
}

std::size_t hugePageSize() {
    static const std::size_t size = readHugePageSize();
    return size;
}

std::size_t hugePageFor(std::size_t size) {
    constexpr std::size_t smallestHugePage = std::size_t(1) << 20;
    if (size < smallestHugePage)
        return 0;
    std::size_t huge = hugePageSize();
    return huge && size >= huge ? huge : 0;
}

void ChunkFree::operator()(char* chunk) const {
    if (inArena(chunk))
        return;
    if (large)
        std::free(chunk);
    else
        ::operator delete(chunk);
}

Chunk allocateChunk(std::size_t size) {
    if (void* memory = fromArena(size))
        return Chunk(static_cast<char*>(memory), ChunkFree{false});
    std::size_t huge = hugePageFor(size);
    if (huge == 0)
        return Chunk(static_cast<char*>(::operator new(size)), ChunkFree{false});
    size = (size + huge - 1) / huge * huge;
    void* memory = std::aligned_alloc(huge, size);
    if (!memory)
        throw std::bad_alloc();
    adviseHuge(memory, size);
    return Chunk(static_cast<char*>(memory), ChunkFree{true});
}

char* addBlock(Blocks& blocks, std::size_t size) {
    std::size_t next = blocks.lastSize ? std::min(2 * blocks.lastSize, blocks.last) : blocks.first;
    size = std::max(size, next);
    blocks.chunks.reserve(blocks.chunks.size() + 1);
    blocks.chunks.push_back(allocateChunk(size));
    blocks.lastSize = size;
    return blocks.chunks.back().get();
}

void* mapPages(std::size_t size) {
    if (void* memory = fromArena(size))
        return memory;
    void* pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED)
        return nullptr;
    if (hugePageFor(size))
        adviseHuge(pages, size);
    return pages;
}

void* growPages(void* pages, std::size_t oldSize, std::size_t used, std::size_t size) {
    if (inArena(pages))
        return moveFromArena(pages, oldSize, used, size, mapPages);
#ifdef MREMAP_MAYMOVE
    if (!copyOnGrowth) {
        // The kernel moves the pages instead of copying their bytes.
        void* grown = ::mremap(pages, oldSize, size, MREMAP_MAYMOVE);
        if (grown == MAP_FAILED)
            return nullptr;
        if (hugePageFor(size))
            adviseHuge(grown, size);
        return grown;
    }
#endif
    void* grown = mapPages(size);
    if (!grown)
        return nullptr;
    std::memcpy(grown, pages, used);
    unmapPages(pages, oldSize);
    return grown;
}

void unmapPages(void* pages, std::size_t size) {
    if (!inArena(pages))
        ::munmap(pages, size);
}

void releasePages([[maybe_unused]] const void* begin, [[maybe_unused]] const void* end) {
#ifdef __linux__
    // The arena's huge pages would be split for nothing: it is not reused.
    if (inArena(begin))
        return;
    // Linux's MADV_DONTNEED discards at once; the POSIX advice need not.
    std::uintptr_t page = pageSize();
    auto from = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) & ~(page - 1);
    auto to = reinterpret_cast<std::uintptr_t>(end) & ~(page - 1);
    if (from < to)
        ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
#endif
}
