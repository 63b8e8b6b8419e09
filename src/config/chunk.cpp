#include "config/chunk.h"

#include <cstdlib>
#include <new>
#include <sys/mman.h>

void ChunkFree::operator()(char* chunk) const {
    std::free(chunk);
}

Chunk allocateChunk(std::size_t size) {
    if (size < hugePageSize) {
        void* memory = std::malloc(size);
        if (!memory)
            throw std::bad_alloc();
        return Chunk(static_cast<char*>(memory));
    }
    size = (size + hugePageSize - 1) / hugePageSize * hugePageSize;
    void* memory = std::aligned_alloc(hugePageSize, size);
    if (!memory)
        throw std::bad_alloc();
    // Only advice: without huge pages the memory works all the same.
    ::madvise(memory, size, MADV_HUGEPAGE);
    return Chunk(static_cast<char*>(memory));
}
