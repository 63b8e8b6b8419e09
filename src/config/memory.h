// The two ways the tool holds large amounts of memory, and the pages under
// them.
//
// Blocks never move once made: they hold what texts borrow, the bytes of
// the input and the comment nodes. A series of blocks starts small and
// doubles up to a largest size, so that a small file costs one small block
// and a large one a few large ones.
//
// Arrays grow by moving: they hold what is made in arrival order and read
// in another, the keys, the lines' places and the nodes. A large one is
// pages of its own, which the kernel moves on growth (mremap) rather than
// copying their bytes, so an array grown to its final size has been written
// once. A small one lives on the heap, where small arrays share pages and
// take those that others gave back, since a page first touched costs more
// than copying it (about 3 us here); it moves to pages of its own when it
// outgrows 64 KiB.
//
// Blocks and arrays of a huge page and more are aligned so that the kernel
// can back them with huge pages: a million lines spread over a few hundred
// megabytes are then reached without a TLB miss on nearly every access,
// and first touched at a few thousand page faults instead of a hundred
// thousand (1M random lines: 0.452 s without, 0.292 s with, one core).
//
// A run on a file of a few thousand lines first touches some hundreds of
// pages, each at a fault that costs more than its bytes do (about 3 us
// here). It may open an arena instead: one region that a huge page backs,
// from which blocks and arrays are cut in turn and never given back before
// the arena closes; a huge page's first touch costs about as much as 25
// small ones (10,000 area lines, one core: 65 page faults and 4.09 ms,
// against 577 and 5.23 ms). Once the arena is full, memory comes from where
// it would have come without one.
//
// Page sizes are the system's, never assumed: arm64 and ppc64el kernels
// often have pages of 16 or 64 KiB, and advice to discard memory covers
// whole pages of the kernel's size. Only memory.cpp reaches the calls that
// Linux alone has (mremap, madvise); elsewhere an array grows by a copy
// and no page is given back early.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

struct ChunkFree {
    bool large = false; // from aligned_alloc, not operator new
    void operator()(char* chunk) const;
};

using Chunk = std::unique_ptr<char, ChunkFree>;

// The system's page size, and its huge page size (0 where it has none).
std::size_t pageSize();
std::size_t hugePageSize();
// The huge page size where size bytes fill one, else 0. Below the smallest
// huge page of any system (1 MiB) it asks the kernel nothing, which spares
// a small run the read of a file in /sys.
std::size_t hugePageFor(std::size_t size);

// Uninitialised memory of at least size bytes, aligned for any object.
Chunk allocateChunk(std::size_t size);

// Opens the process's arena for about size bytes, where there are huge
// pages and no arena is open; true when it did. Everything cut from it
// must be freed before closeArena.
bool openArena(std::size_t size);
void closeArena();

// The small stage of an array: memory of size bytes holding the first used
// bytes of memory (which was oldSize bytes, or null), perhaps moved; null,
// with memory kept, when there is none.
void* resizeSmall(void* memory, std::size_t oldSize, std::size_t used, std::size_t size);
void freeSmall(void* memory);

// A series of blocks that never move.
struct Blocks {
    std::size_t first; // the size of the first block
    std::size_t last;  // the largest size the series doubles up to
    std::vector<Chunk> chunks{};
    std::size_t lastSize = 0; // the size of the newest block
};

// A new block of at least size bytes, and of the series' next size where
// that is more; its size is then in blocks.lastSize.
char* addBlock(Blocks& blocks, std::size_t size);

// Pages of their own for an array that grows: size bytes, a multiple of
// the page size, zeroed; null when there is no memory.
void* mapPages(std::size_t size);
// The pages grown to size bytes, the first used of them kept, perhaps
// moved; null, with the old pages kept, when there is no memory.
void* growPages(void* pages, std::size_t oldSize, std::size_t used, std::size_t size);
void unmapPages(void* pages, std::size_t size);

// Gives back the whole pages between begin and end, which are not read
// again: only advice, which the system may ignore.
void releasePages(const void* begin, const void* end);

// An array of trivially copyable items that grows by moving its pages.
template <typename Item> class GrowingArray {
    static_assert(std::is_trivially_copyable_v<Item>, "its items are moved as bytes");

  public:
    GrowingArray() = default;
    GrowingArray(const GrowingArray&) = delete;
    GrowingArray& operator=(const GrowingArray&) = delete;
    ~GrowingArray() { release(); }

    Item* items() const { return static_cast<Item*>(memory_); }
    std::size_t count() const { return count_; }
    void push(const Item& item) {
        reserve(1);
        items()[count_++] = item;
    }
    // Room for count more items at the end, uninitialised.
    Item* extend(std::size_t count) {
        reserve(count);
        Item* at = items() + count_;
        count_ += count;
        return at;
    }
    // Room for count more items, which extend can then take without failing.
    void reserve(std::size_t count) {
        if ((count_ + count) * sizeof(Item) > capacity_)
            grow((count_ + count) * sizeof(Item));
    }
    void swap(GrowingArray& other) noexcept {
        std::swap(memory_, other.memory_);
        std::swap(capacity_, other.capacity_);
        std::swap(count_, other.count_);
    }
    void release() {
        if (capacity_ > largestOnHeap)
            unmapPages(memory_, capacity_);
        else
            freeSmall(memory_);
        memory_ = nullptr;
        capacity_ = count_ = 0;
    }

  private:
    static constexpr std::size_t firstOnHeap = 1 << 10;
    static constexpr std::size_t largestOnHeap = 64 << 10;

    void grow(std::size_t bytes) {
        // Doubling keeps the moves to a few.
        std::size_t size = std::max<std::size_t>({bytes, 2 * capacity_, firstOnHeap});
        void* memory = nullptr;
        if (size <= largestOnHeap) {
            memory = resizeSmall(memory_, capacity_, count_ * sizeof(Item), size);
        } else {
            std::size_t huge = hugePageFor(size);
            std::size_t unit = huge ? huge : pageSize();
            // The capacity tells where the memory lies: pages are larger.
            size = (size + unit - 1) / unit * unit;
            if (capacity_ > largestOnHeap) {
                memory = growPages(memory_, capacity_, count_ * sizeof(Item), size);
            } else if ((memory = mapPages(size))) {
                if (count_)
                    std::memcpy(memory, memory_, count_ * sizeof(Item));
                freeSmall(memory_);
            }
        }
        if (!memory)
            throw std::bad_alloc();
        memory_ = memory;
        capacity_ = size;
    }

    void* memory_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t count_ = 0;
};
