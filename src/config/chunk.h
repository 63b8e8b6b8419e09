// Large blocks of memory for the stores that hold a whole file's records.
// Blocks of 2 MiB and more are aligned so that the kernel can back them
// with huge pages: a million records spread over a few hundred megabytes
// are then reached without a TLB miss on nearly every access.
#pragma once

#include <cstddef>
#include <memory>

struct ChunkFree {
    void operator()(char* chunk) const;
};

using Chunk = std::unique_ptr<char, ChunkFree>;

inline constexpr std::size_t hugePageSize = std::size_t(2) << 20;

// Uninitialised memory of at least size bytes, aligned for any object.
Chunk allocateChunk(std::size_t size);
