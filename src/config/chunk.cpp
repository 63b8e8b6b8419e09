#include "config/chunk.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <sys/mman.h>

void ChunkFree::operator()(char* chunk) const {
    if (large)
        std::free(chunk);
    else
        ::operator delete(chunk);
}

Chunk allocateChunk(std::size_t size) {
    if (size < hugePageSize)
        return Chunk(static_cast<char*>(::operator new(size)), ChunkFree{false});
    size = (size + hugePageSize - 1) / hugePageSize * hugePageSize;
    void* memory = std::aligned_alloc(hugePageSize, size);
    if (!memory)
        throw std::bad_alloc();
    // Only advice: without huge pages the memory works all the same.
    ::madvise(memory, size, MADV_HUGEPAGE);
    return Chunk(static_cast<char*>(memory), ChunkFree{true});
}

void GrowingChunk::reserve(std::size_t bytes) {
    constexpr std::size_t firstSize = 64 << 10;
    if (bytes <= capacity_)
        return;
    std::size_t size = std::max({bytes, 2 * capacity_, firstSize});
    std::size_t unit = size >= hugePageSize ? hugePageSize : 4096;
    size = (size + unit - 1) / unit * unit;
    void* memory =
        data_ ? ::mremap(data_, capacity_, size, MREMAP_MAYMOVE)
              : ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        throw std::bad_alloc();
    if (size >= hugePageSize)
        ::madvise(memory, size, MADV_HUGEPAGE);
    data_ = static_cast<char*>(memory);
    capacity_ = size;
}

void GrowingChunk::release() {
    if (data_)
        ::munmap(data_, capacity_);
    data_ = nullptr;
    capacity_ = 0;
}
