// Large blocks of memory for the bytes of a whole file and the nodes made
// from them. Blocks of 2 MiB and more are aligned so that the kernel can
// back them with huge pages: a million lines spread over a few hundred
// megabytes are then reached without a TLB miss on nearly every access,
// and first touched at a few thousand page faults instead of a hundred
// thousand.
#pragma once

#include <cstddef>
#include <memory>

struct ChunkFree {
    bool large = false; // from aligned_alloc, not operator new
    void operator()(char* chunk) const;
};

using Chunk = std::unique_ptr<char, ChunkFree>;

inline constexpr std::size_t hugePageSize = std::size_t(2) << 20;

// Uninitialised memory of at least size bytes, aligned for any object.
Chunk allocateChunk(std::size_t size);
