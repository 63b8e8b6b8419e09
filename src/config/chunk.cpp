/*
 * Small blocks come from operator new and large ones from aligned_alloc; the deleter carries a
 * flag so that each is freed by its matching call.
 */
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
    // aligned_alloc wants a multiple of the alignment: one byte over a huge page takes two.
    size = (size + hugePageSize - 1) / hugePageSize * hugePageSize;
    void* memory = std::aligned_alloc(hugePageSize, size);
    if (!memory)
        throw std::bad_alloc();
    // Only advice: without huge pages the memory works all the same.
    ::madvise(memory, size, MADV_HUGEPAGE);
    return Chunk(static_cast<char*>(memory), ChunkFree{true});
}
