// Large blocks of memory for the bytes of a whole file and the nodes made
// from them, and the system's pages under them. Blocks of a huge page and
// more are aligned so that the kernel can back them with huge pages: a
// million lines spread over a few hundred megabytes are then reached
// without a TLB miss on nearly every access, and first touched at a few
// thousand page faults instead of a hundred thousand.
//
// Page sizes are the system's, never assumed: arm64 and ppc64el kernels
// often have pages of 16 or 64 KiB, and advice to discard memory covers
// whole pages of the kernel's size. Only chunk.cpp reaches the calls that
// Linux alone has (mremap, madvise); elsewhere an array grows by a copy
// and no page is given back early.
#pragma once

#include <cstddef>
#include <memory>

struct ChunkFree {
    bool large = false; // from aligned_alloc, not operator new
    void operator()(char* chunk) const;
};

using Chunk = std::unique_ptr<char, ChunkFree>;

// The system's page size, and its huge page size (0 where it has none).
std::size_t pageSize();
std::size_t hugePageSize();

// Uninitialised memory of at least size bytes, aligned for any object.
Chunk allocateChunk(std::size_t size);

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
