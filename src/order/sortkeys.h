// The order of tags, for a whole class of area lines at once: keys in,
// keys out.
//
// A key holds sixteen bytes of its tag as two integers that compare in tag
// order (each byte taken as a signed value, the end of the tag as 0), so
// that most of the sort never looks at a tag. Keys are ordered by a most
// significant digit radix sort that starts each pass at the first byte in
// which the keys of a range differ. Keys that agree on all sixteen bytes
// and go on are split around the longest of their tags by where each tag
// leaves it, which is one look at each tag however long the prefix they
// share: so a million tags behind one 100-byte prefix, or tags that are
// each a prefix of the next, cost a pass over their bytes, not a pass per
// sixteen of them. Equal tags end in the order of their keys' indexes.
//
// A large sort shares its first pass out, and the ranges it leaves go to a
// pool from which its threads take the largest left, to split further or
// to finish.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

struct SortKey {
    std::uint64_t hi;     // tag bytes from the key's depth on, mapped: the first eight
    std::uint64_t lo;     // and the next eight
    std::uint32_t index;  // equal tags keep the order of their indexes
    std::uint16_t length; // of the whole tag
    std::uint16_t spare;  // the caller's, carried along
};

// The key of a tag of at most 65535 bytes, which holds no NUL byte.
SortKey sortKeyOf(std::string_view tag, std::uint32_t index, std::uint16_t spare = 0);

// Where the sort reads the tag of a key, when sixteen bytes do not decide;
// prefetch asks for what tagOf will read, the tag itself or (for tag false)
// what tagOf must read to find it.
struct TagSource {
    const void* context;
    std::string_view (*tagOf)(const void* context, const SortKey& key);
    void (*prefetch)(const void* context, const SortKey& key, bool tag);
};

// How keys stand in the order they arrived in, which is their indexes'
// order: whether each has a tag at or after the one before it (ordered), or
// at or before it (reversed).
struct Arrival {
    bool ordered = true;
    bool reversed = true;
};

// Takes into arrival the key next, which arrived after last: one look at
// their tags, none once neither holds.
void arriveAfter(Arrival& arrival, const SortKey& last, const SortKey& next, TagSource tags);

// Orders keys by tag, then index. With threads above 1 and at least
// parallelFrom keys, the work is shared by up to that many threads; a
// thread that cannot be started leaves its share to the others. Running out
// of memory throws std::bad_alloc only where the scratch array of count
// keys cannot be had: past that, on any thread, it costs time alone.
void sortKeys(SortKey* keys, std::size_t count, TagSource tags, unsigned threads,
              std::size_t parallelFrom);

// The keys of one class, for sortClasses. Where arrival is given, the keys
// are in the order they arrived in and arrival says how that stands, so
// that no look at them is needed first.
struct KeyClass {
    SortKey* keys;
    std::size_t count;
    const Arrival* arrival; // or null
};

// The classes sortClasses takes side by side; more are taken in groups.
inline constexpr std::size_t mostClasses = 8;

// Orders the keys of each class as sortKeys does, the classes side by side
// where they hold at least parallelFrom keys in all.
void sortClasses(KeyClass* classes, std::size_t count, TagSource tags, unsigned threads,
                 std::size_t parallelFrom);
