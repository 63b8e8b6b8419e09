// Radix sort of tag keys. Ranges are worked from an explicit stack, so
// that tags sharing thousands of bytes cannot exhaust the thread's stack.
#include "order/sortkeys.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

static_assert(sizeof(SortKey) == 24);
static_assert(std::endian::native == std::endian::little, "mismatch reads bytes little-endian");

namespace {

// Ranges this small are sorted by insertion.
constexpr std::ptrdiff_t smallRange = 32;
// A tag's end, as a mapped byte: after the bytes 0x80 to 0xFF (which map to
// 0x00 to 0x7F) and before 0x01 to 0x7F (which map to 0x81 to 0xFF).
constexpr unsigned endOfTag = 0x80;
constexpr std::uint64_t mapBytes = 0x8080808080808080ull;

// Where a key stands against the reference tag of a split, in its top bits.
enum Side : std::uint64_t { below = 0, same = 1, above = 2 };
constexpr unsigned sideShift = 62;
constexpr unsigned placeShift = 48; // where the tag leaves the reference
constexpr unsigned byteShift = 40;  // and its byte there
constexpr std::uint64_t placeMask = 0x3fff;

std::uint64_t load64(const unsigned char* bytes) {
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

void setDigits(SortKey& key, std::string_view tag, std::size_t depth) {
    unsigned char bytes[16] = {};
    if (depth < tag.size())
        std::memcpy(bytes, tag.data() + depth, std::min<std::size_t>(16, tag.size() - depth));
    key.hi = __builtin_bswap64(load64(bytes)) ^ mapBytes;
    key.lo = __builtin_bswap64(load64(bytes + 8)) ^ mapBytes;
}

unsigned mapped(std::string_view tag, std::size_t at) {
    return at < tag.size() ? static_cast<unsigned char>(tag[at]) ^ 0x80u : endOfTag;
}

// The length of the common prefix of a and b.
std::size_t mismatch(std::string_view a, std::string_view b) {
    std::size_t n = std::min(a.size(), b.size());
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a.data() + i, 8);
        std::memcpy(&y, b.data() + i, 8);
        if (x != y)
            return i + static_cast<std::size_t>(std::countr_zero(x ^ y)) / 8;
    }
    while (i < n && a[i] == b[i])
        ++i;
    return i;
}

unsigned byteAt(const SortKey& key, unsigned place) {
    return static_cast<unsigned>(place < 8 ? key.hi >> (56 - 8 * place)
                                           : key.lo >> (120 - 8 * place)) &
           0xffu;
}

bool sameDigits(const SortKey& a, const SortKey& b) {
    return a.hi == b.hi && a.lo == b.lo;
}

bool keyBefore(const SortKey& a, const SortKey& b) {
    if (a.hi != b.hi)
        return a.hi < b.hi;
    if (a.lo != b.lo)
        return a.lo < b.lo;
    return a.index < b.index;
}

// A range of keys still to be ordered. Its keys agree on the tag bytes
// before depth, and their digits hold the sixteen from depth on; or, after
// a split, their digits say where each left the split's reference.
struct Task {
    SortKey* begin;
    SortKey* end;
    std::size_t depth;
    bool split;
    std::ptrdiff_t size() const { return end - begin; }
};

class Sorter {
  public:
    explicit Sorter(TagSource tags) : tags_(tags) {}

    // Orders the task's range completely.
    void finish(const Task& task) {
        stack_.push_back(task);
        while (!stack_.empty()) {
            Task next = stack_.back();
            stack_.pop_back();
            step(next);
        }
    }

    // Takes one step of the task: its subtasks are left in pending.
    void step(const Task& task);
    std::vector<Task>& pending() { return stack_; }

  private:
    std::string_view tagOf(const SortKey& key) const { return tags_.tagOf(tags_.context, key); }
    void insertionSort(const Task& task);
    void radixPass(const Task& task, unsigned place);
    void settle(SortKey* begin, SortKey* end, const Task& task);
    void splitAroundLongest(SortKey* begin, SortKey* end, std::size_t from);

    TagSource tags_;
    std::vector<Task> stack_;
};

void inIndexOrder(SortKey* begin, SortKey* end) {
    auto byIndex = [](const SortKey& a, const SortKey& b) { return a.index < b.index; };
    if (!std::is_sorted(begin, end, byIndex))
        std::sort(begin, end, byIndex);
}

void Sorter::step(const Task& task) {
    if (task.size() < 2)
        return;
    if (task.size() <= smallRange) {
        insertionSort(task);
        return;
    }
    std::uint64_t hi = 0, lo = 0;
    for (const SortKey* key = task.begin; key != task.end; ++key) {
        hi |= key->hi ^ task.begin->hi;
        lo |= key->lo ^ task.begin->lo;
    }
    if (hi == 0 && lo == 0) {
        settle(task.begin, task.end, task);
        return;
    }
    unsigned place = hi ? static_cast<unsigned>(std::countl_zero(hi)) / 8
                        : 8 + static_cast<unsigned>(std::countl_zero(lo)) / 8;
    radixPass(task, place);
}

void Sorter::insertionSort(const Task& task) {
    for (SortKey* key = task.begin + 1; key < task.end; ++key) {
        SortKey moving = *key;
        SortKey* at = key;
        for (; at > task.begin && keyBefore(moving, at[-1]); --at)
            *at = at[-1];
        *at = moving;
    }
    for (SortKey* run = task.begin; run < task.end;) {
        SortKey* runEnd = run + 1;
        while (runEnd < task.end && sameDigits(*run, *runEnd))
            ++runEnd;
        if (runEnd - run > 1)
            settle(run, runEnd, task);
        run = runEnd;
    }
}

// Deals the keys out in place by their byte at place, and leaves each
// bucket of more than one key as a task.
void Sorter::radixPass(const Task& task, unsigned place) {
    std::size_t count[256] = {};
    for (const SortKey* key = task.begin; key != task.end; ++key)
        ++count[byteAt(*key, place)];
    SortKey* next[256];
    SortKey* bucketEnd[256];
    SortKey* at = task.begin;
    for (unsigned b = 0; b < 256; ++b) {
        next[b] = at;
        at += count[b];
        bucketEnd[b] = at;
    }
    for (unsigned b = 0; b < 256; ++b) {
        while (next[b] < bucketEnd[b]) {
            SortKey key = *next[b];
            unsigned d = byteAt(key, place);
            while (d != b) {
                std::swap(key, *next[d]++);
                d = byteAt(key, place);
            }
            *next[b]++ = key;
        }
    }
    SortKey* bucket = task.begin;
    for (unsigned b = 0; b < 256; ++b) {
        if (count[b] > 1)
            stack_.push_back(Task{bucket, bucket + count[b], task.depth, task.split});
        bucket += count[b];
    }
}

// Keys whose digits are all the same.
void Sorter::settle(SortKey* begin, SortKey* end, const Task& task) {
    if (task.split) {
        auto side = static_cast<Side>(begin->hi >> sideShift);
        unsigned byte = static_cast<unsigned>(begin->hi >> byteShift) & 0xffu;
        if (side == same || byte == endOfTag) { // equal tags
            inIndexOrder(begin, end);
            return;
        }
        std::size_t place = (begin->hi >> placeShift) & placeMask;
        if (side == above)
            place = placeMask - place;
        // They agree with the reference before place, and on the byte there.
        for (SortKey* key = begin; key != end; ++key)
            setDigits(*key, tagOf(*key), place + 1);
        stack_.push_back(Task{begin, end, place + 1, false});
        return;
    }
    std::size_t longest = 0;
    for (const SortKey* key = begin; key != end; ++key)
        longest = std::max<std::size_t>(longest, key->length);
    if (longest <= task.depth + 16) { // the digits hold the whole tags
        inIndexOrder(begin, end);
        return;
    }
    splitAroundLongest(begin, end, task.depth + 16);
    stack_.push_back(Task{begin, end, 0, true});
}

// Keys whose tags agree before from: each gets, as its digits, where its
// tag leaves the longest of them and how. Those below it come first, the
// later they leave it the later they come; then those equal to it; then
// those above it, the later they leave it the sooner they come. Keys that
// leave it at the same place by the same byte agree up to that byte.
void Sorter::splitAroundLongest(SortKey* begin, SortKey* end, std::size_t from) {
    const SortKey* longest = begin;
    for (const SortKey* key = begin; key != end; ++key)
        if (key->length > longest->length)
            longest = key;
    std::string_view reference = tagOf(*longest);
    auto after = [from](std::string_view tag) { return tag.substr(std::min(from, tag.size())); };
    for (SortKey* key = begin; key != end; ++key) {
        std::string_view tag = tagOf(*key);
        std::size_t place = from + mismatch(after(tag), after(reference));
        unsigned byte = mapped(tag, place);
        unsigned theirs = mapped(reference, place);
        std::uint64_t digits;
        if (byte == theirs)
            digits = std::uint64_t(same) << sideShift;
        else if (byte < theirs)
            digits = std::uint64_t(below) << sideShift | std::uint64_t(place) << placeShift;
        else
            digits = std::uint64_t(above) << sideShift | (placeMask - place) << placeShift;
        key->hi = digits | std::uint64_t(byte) << byteShift;
        key->lo = 0;
    }
}

// Shares the leaves among the threads: each takes the largest left.
void finishInParallel(std::vector<Task>& leaves, TagSource tags, unsigned threads) {
    std::sort(leaves.begin(), leaves.end(),
              [](const Task& a, const Task& b) { return a.size() > b.size(); });
    std::atomic<std::size_t> nextLeaf{0};
    std::atomic<bool> outOfMemory{false};
    auto work = [&] {
        try {
            Sorter sorter(tags);
            for (std::size_t i; (i = nextLeaf++) < leaves.size();)
                sorter.finish(leaves[i]);
        } catch (const std::bad_alloc&) {
            outOfMemory = true;
            nextLeaf = leaves.size();
        }
    };
    std::vector<std::thread> workers;
    try {
        workers.reserve(threads - 1);
        for (unsigned i = 1; i < threads && i < leaves.size(); ++i)
            workers.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer threads: the ones running share what is left.
    } catch (const std::bad_alloc&) {
    }
    work();
    for (std::thread& worker : workers)
        worker.join();
    if (outOfMemory)
        throw std::bad_alloc();
}

} // namespace

SortKey sortKeyOf(std::string_view tag, std::uint32_t index, std::uint16_t spare) {
    SortKey key{0, 0, index, static_cast<std::uint16_t>(tag.size()), spare};
    setDigits(key, tag, 0);
    return key;
}

void sortKeys(SortKey* keys, std::size_t count, TagSource tags, unsigned threads,
              std::size_t parallelFrom) {
    Task whole{keys, keys + count, 0, false};
    Sorter sorter(tags);
    if (threads < 2 || count < parallelFrom || count < 2) {
        sorter.finish(whole);
        return;
    }
    // Split the work until every range is small enough to share, or cannot
    // be split further.
    const auto share = static_cast<std::ptrdiff_t>(count / (4 * threads)) + 1;
    std::vector<Task> leaves;
    std::vector<Task>& pending = sorter.pending();
    pending.push_back(whole);
    while (!pending.empty()) {
        Task task = pending.back();
        pending.pop_back();
        if (task.size() <= share)
            leaves.push_back(task);
        else
            sorter.step(task);
    }
    finishInParallel(leaves, tags, threads);
}
