// Radix sort of tag keys. Each pass deals a range out by one byte into a
// scratch array of the same size, keeping the order of keys with the same
// byte, and the next pass deals it back: so keys of equal tags never leave
// the order of their indexes, and no pass needs more than a count and a
// copy (a million random lines, one core: the sort took 97 ms, against
// 153 ms dealing in place and ordering ties by index after). Ranges are
// worked from an explicit stack, so that tags sharing thousands of bytes
// cannot exhaust the thread's stack.
#include "order/sortkeys.h"

#include "config/memory.h"
#include "order/threads.h"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

static_assert(sizeof(SortKey) == 24);

namespace {

// Ranges this small are sorted by insertion, which costs no pass over 256
// counters (a million random lines, one core: 0.292 s and 180.2M
// instructions, against 0.413 s and 296.2M with radix passes down to two
// keys). Of 16, 32 and 64, 32 takes the fewest instructions (the sort of a
// million random lines: 457.9M, against 465.9M and 485.9M).
constexpr std::size_t smallRange = 32;
// Tags are fetched ahead of their use where splits read them (one core: a
// million random lines 0.292 s against 0.341 s, a 100-byte prefix 0.516 s
// against 1.003 s). Eight keys ahead, as four and sixteen made the sort
// alone no faster; a tag's place, read to find it, twice as far.
constexpr std::size_t fetchAhead = 8;
// A tag's end, as a mapped byte: after the bytes 0x80 to 0xFF (which map to
// 0x00 to 0x7F) and before 0x01 to 0x7F (which map to 0x81 to 0xFF).
constexpr unsigned endOfTag = 0x80;
// The top bit of each byte flipped: signed bytes then order as unsigned.
constexpr std::uint64_t mapBytes = 0x8080808080808080ull;

// Where a key stands against the reference tag of a split, in its digits'
// top bits, laid out so that the digits order as the tags do.
enum Side : std::uint64_t { below = 0, same = 1, above = 2 };
constexpr unsigned sideShift = 62;          // the side first, in two bits
constexpr unsigned placeShift = 46;         // then where it leaves the reference,
constexpr std::uint64_t placeMask = 0xffff; // in 16 bits, as a tag has up to 65535 bytes
constexpr unsigned byteShift = 38;          // then its byte there

// Eight bytes as a word whose order is theirs: the first is the most
// significant, on either byte order.
std::uint64_t loadOrdered(const unsigned char* bytes) {
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    if constexpr (std::endian::native == std::endian::little)
        word = __builtin_bswap64(word);
    return word;
}

void setDigits(SortKey& key, std::string_view tag, std::size_t depth) {
    unsigned char bytes[16] = {};
    if (depth < tag.size())
        std::memcpy(bytes, tag.data() + depth, std::min<std::size_t>(16, tag.size() - depth));
    key.hi = loadOrdered(bytes) ^ mapBytes;
    key.lo = loadOrdered(bytes + 8) ^ mapBytes;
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
        // The first byte in memory is the lowest of a little-endian word.
        if (x != y)
            return i + static_cast<std::size_t>(std::endian::native == std::endian::little
                                                    ? std::countr_zero(x ^ y)
                                                    : std::countl_zero(x ^ y)) /
                           8;
    }
    while (i < n && a[i] == b[i])
        ++i;
    return i;
}

// How the whole tags of a and b compare: below 0 where a's comes first, 0
// where they are the same.
int compareTags(TagSource tags, const SortKey& a, const SortKey& b) {
    std::string_view x = tags.tagOf(tags.context, a), y = tags.tagOf(tags.context, b);
    std::size_t at = mismatch(x, y);
    return static_cast<int>(mapped(x, at)) - static_cast<int>(mapped(y, at));
}

// Whether a comes before b by their whole tags, then their indexes: the
// order the sort makes.
bool wholeBefore(TagSource tags, const SortKey& a, const SortKey& b) {
    int order = compareTags(tags, a, b);
    return order != 0 ? order < 0 : a.index < b.index;
}

// The same for keys whose digits hold the first sixteen bytes of their
// tags, which are looked at only where those bytes are the same. Where both
// fit in sixteen bytes, the same digits are the same tag, since no tag holds
// a NUL byte, which would map as the end does.
int compareFresh(TagSource tags, const SortKey& a, const SortKey& b) {
    if (a.hi != b.hi)
        return a.hi < b.hi ? -1 : 1;
    if (a.lo != b.lo)
        return a.lo < b.lo ? -1 : 1;
    if (a.length <= 16 && b.length <= 16)
        return 0;
    return compareTags(tags, a, b);
}

// Whether fresh keys have the same tag.
bool sameTag(TagSource tags, const SortKey& a, const SortKey& b) {
    return compareFresh(tags, a, b) == 0;
}

// Where slice i of count items cut into slices begins.
std::size_t sliceStart(std::size_t count, std::size_t i, std::size_t slices) {
    return count * i / slices;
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

// A range of keys still to be ordered, at the same positions in the keys
// and in the scratch array, held by one of them. Its keys agree on the tag
// bytes before depth, and their digits hold the sixteen from depth on, of
// which those before place agree too; or, after a split, their digits say
// where each left the split's reference.
struct Task {
    std::size_t begin;
    std::size_t end;
    std::size_t depth;
    unsigned place;
    bool split;
    bool inScratch;
    std::size_t size() const { return end - begin; }
};

// The keys of a range counted by their byte at one place.
struct ByteCount {
    std::size_t keys[256];
};

class Sorter {
  public:
    Sorter() = default;
    Sorter(SortKey* keys, SortKey* scratch, TagSource tags)
        : keys_(keys), scratch_(scratch), tags_(tags) {}

    // Orders the task's range completely, into the keys.
    void finish(const Task& task) {
        push(task);
        while (!stack_.empty()) {
            Task next = stack_.back();
            stack_.pop_back();
            step(next);
        }
    }

    // Takes one step of the task, of at least two keys: its subtasks are
    // left in pending.
    void step(const Task& task);
    // The same step of a large task with its pass shared by up to threads
    // threads.
    void stepSideBySide(const Task& task, unsigned threads);
    std::vector<Task>& pending() { return stack_; }
    // A sorter of the same arrays, with a stack of its own.
    Sorter another() const { return Sorter(keys_, scratch_, tags_); }

  private:
    SortKey* holder(const Task& task) const { return task.inScratch ? scratch_ : keys_; }
    std::string_view tagOf(const SortKey& key) const { return tags_.tagOf(tags_.context, key); }
    // Fetches what the tag of keys[i] needs, ahead of its use.
    void fetchTag(const SortKey* keys, std::size_t i, std::size_t end) const {
        if (i + 2 * fetchAhead < end)
            tags_.prefetch(tags_.context, keys[i + 2 * fetchAhead], false);
        if (i + fetchAhead < end)
            tags_.prefetch(tags_.context, keys[i + fetchAhead], true);
    }
    bool countBytes(const Task& task, unsigned place, ByteCount& count) const;
    unsigned firstDifference(const Task& task) const;
    void push(const Task& task);
    void compareWhole(const Task& task);
    void done(const Task& task);
    void insertionSort(const Task& task);
    void radixPass(const Task& task, unsigned place, const ByteCount& count);
    void pushBuckets(const Task& task, unsigned place, const ByteCount& count);
    void settle(const Task& run, const Task& task);
    void splitAroundLongest(const Task& run, std::size_t from);

    SortKey* keys_ = nullptr;
    SortKey* scratch_ = nullptr;
    TagSource tags_{};
    std::vector<Task> stack_;
};

// The stack is the only memory a sort needs besides its scratch array. A
// task that finds no room on it is ordered at once by whole tags, which
// needs none: slower, but the same order, so that running out of memory on
// any thread costs time and not the load.
void Sorter::push(const Task& task) {
    try {
        stack_.push_back(task);
    } catch (const std::bad_alloc&) {
        compareWhole(task);
    }
}

void Sorter::compareWhole(const Task& task) {
    SortKey* keys = holder(task);
    std::sort(keys + task.begin, keys + task.end,
              [this](const SortKey& a, const SortKey& b) { return wholeBefore(tags_, a, b); });
    done(task);
}

void Sorter::done(const Task& task) {
    if (task.inScratch)
        std::memcpy(keys_ + task.begin, scratch_ + task.begin, task.size() * sizeof(SortKey));
}

// Most ranges differ in the byte after the one that made them, so that
// byte is counted before the first in which they differ is looked for (one
// core: runs of one letter 0.273 s against 0.396 s, a 100-byte prefix
// 0.516 s against 0.640 s, high bytes 0.312 s against 0.409 s).
void Sorter::step(const Task& task) {
    if (task.size() <= smallRange) {
        insertionSort(task);
        return;
    }
    ByteCount count;
    if (task.place < 16 && countBytes(task, task.place, count)) {
        radixPass(task, task.place, count);
        return;
    }
    unsigned place = firstDifference(task);
    if (place == 16) {
        settle(task, task);
        return;
    }
    countBytes(task, place, count);
    radixPass(task, place, count);
}

// Counts the task's keys by their byte at place; false where they all have
// the same.
bool Sorter::countBytes(const Task& task, unsigned place, ByteCount& count) const {
    const SortKey* keys = holder(task);
    std::fill(count.keys, count.keys + 256, 0);
    for (std::size_t i = task.begin; i < task.end; ++i)
        ++count.keys[byteAt(keys[i], place)];
    return task.size() > 0 && count.keys[byteAt(keys[task.begin], place)] != task.size();
}

// The first place at which the digits of the task's keys differ, or 16
// where they are all the same.
unsigned Sorter::firstDifference(const Task& task) const {
    const SortKey* keys = holder(task);
    std::uint64_t hi = 0, lo = 0;
    const SortKey& first = keys[task.begin];
    for (std::size_t i = task.begin; i < task.end; ++i) {
        hi |= keys[i].hi ^ first.hi;
        lo |= keys[i].lo ^ first.lo;
    }
    if (hi)
        return static_cast<unsigned>(std::countl_zero(hi)) / 8;
    if (lo)
        return 8 + static_cast<unsigned>(std::countl_zero(lo)) / 8;
    return 16;
}

void Sorter::insertionSort(const Task& task) {
    SortKey* keys = holder(task);
    for (std::size_t k = task.begin + 1; k < task.end; ++k) {
        SortKey moving = keys[k];
        std::size_t at = k;
        for (; at > task.begin && keyBefore(moving, keys[at - 1]); --at)
            keys[at] = keys[at - 1];
        keys[at] = moving;
    }
    for (std::size_t run = task.begin; run < task.end;) {
        std::size_t runEnd = run + 1;
        while (runEnd < task.end && sameDigits(keys[run], keys[runEnd]))
            ++runEnd;
        if (runEnd - run > 1) {
            Task same = task;
            same.begin = run;
            same.end = runEnd;
            settle(same, task);
        } else if (task.inScratch) {
            keys_[run] = keys[run];
        }
        run = runEnd;
    }
}

// Deals the keys out by their byte at place, in order, into the other
// array, and leaves each bucket as a task.
void Sorter::radixPass(const Task& task, unsigned place, const ByteCount& count) {
    const SortKey* from = holder(task);
    SortKey* to = task.inScratch ? keys_ : scratch_;
    std::size_t next[256];
    std::size_t at = task.begin;
    for (unsigned b = 0; b < 256; ++b) {
        next[b] = at;
        at += count.keys[b];
    }
    for (std::size_t i = task.begin; i < task.end; ++i)
        to[next[byteAt(from[i], place)]++] = from[i];
    pushBuckets(task, place, count);
}

// Leaves each bucket that a pass dealt the task's keys into as a task, and
// puts each key alone in its bucket in its place.
void Sorter::pushBuckets(const Task& task, unsigned place, const ByteCount& count) {
    SortKey* to = task.inScratch ? keys_ : scratch_;
    std::size_t bucket = task.begin;
    for (unsigned b = 0; b < 256; ++b) {
        std::size_t size = count.keys[b];
        if (size > 1)
            push(Task{bucket, bucket + size, task.depth, place + 1, task.split, !task.inScratch});
        else if (size == 1 && to == scratch_)
            keys_[bucket] = scratch_[bucket];
        bucket += size;
    }
}

// Each thread counts a slice of the keys, then deals it out from where
// the counts of the slices before it leave off, so that keys of the same
// byte keep their order (a million random lines, 15 CPUs: the pass took 4
// to 5 ms on one thread). Where there is no room for the counts, or every
// key has the same byte there, the step is taken on this thread.
void Sorter::stepSideBySide(const Task& task, unsigned threads) {
    if (task.place >= 16) {
        step(task);
        return;
    }
    std::vector<ByteCount> slices;
    try {
        slices.resize(threads);
    } catch (const std::bad_alloc&) {
        step(task);
        return;
    }
    auto sliceOf = [&](std::size_t i) {
        Task slice = task;
        slice.begin = task.begin + sliceStart(task.size(), i, threads);
        slice.end = task.begin + sliceStart(task.size(), i + 1, threads);
        return slice;
    };
    unsigned place = task.place;
    shareWork(threads, threads, [&](std::size_t i) { countBytes(sliceOf(i), place, slices[i]); });
    ByteCount whole{};
    for (const ByteCount& slice : slices)
        for (unsigned b = 0; b < 256; ++b)
            whole.keys[b] += slice.keys[b];
    if (whole.keys[byteAt(holder(task)[task.begin], place)] == task.size()) {
        step(task);
        return;
    }
    // Each slice's counts become where its keys of each byte go.
    std::size_t at = task.begin;
    for (unsigned b = 0; b < 256; ++b) {
        for (ByteCount& slice : slices) {
            std::size_t count = slice.keys[b];
            slice.keys[b] = at;
            at += count;
        }
    }
    const SortKey* from = holder(task);
    SortKey* to = task.inScratch ? keys_ : scratch_;
    shareWork(threads, threads, [&](std::size_t i) {
        Task slice = sliceOf(i);
        std::size_t* next = slices[i].keys;
        for (std::size_t k = slice.begin; k < slice.end; ++k)
            to[next[byteAt(from[k], place)]++] = from[k];
    });
    pushBuckets(task, place, whole);
}

// A run of keys whose digits are all the same, within task.
void Sorter::settle(const Task& run, const Task& task) {
    SortKey* keys = holder(run);
    if (task.split) {
        auto side = static_cast<Side>(keys[run.begin].hi >> sideShift);
        unsigned byte = static_cast<unsigned>(keys[run.begin].hi >> byteShift) & 0xffu;
        if (side == same || byte == endOfTag) { // equal tags, in order
            done(run);
            return;
        }
        std::size_t place = (keys[run.begin].hi >> placeShift) & placeMask;
        if (side == above)
            place = placeMask - place;
        // They agree with the reference before place, and on the byte there.
        for (std::size_t i = run.begin; i < run.end; ++i) {
            fetchTag(keys, i, run.end);
            setDigits(keys[i], tagOf(keys[i]), place + 1);
        }
        push(Task{run.begin, run.end, place + 1, 0, false, run.inScratch});
        return;
    }
    std::size_t longest = 0;
    for (std::size_t i = run.begin; i < run.end; ++i)
        longest = std::max<std::size_t>(longest, keys[i].length);
    if (longest <= task.depth + 16) { // the digits hold the whole tags
        done(run);
        return;
    }
    splitAroundLongest(run, task.depth + 16);
    push(Task{run.begin, run.end, 0, 0, true, run.inScratch});
}

// Keys whose tags agree before from: each gets, as its digits, where its
// tag leaves the longest of them and how. Those below it come first, the
// later they leave it the later they come; then those equal to it; then
// those above it, the later they leave it the sooner they come. Keys that
// leave it at the same place by the same byte agree up to that byte. It
// takes one look at each tag however long the prefix they share, where
// sixteen bytes more each time took a pass per sixteen (one core: runs of
// one letter 0.273 s against 2.534 s, a 100-byte prefix 0.516 s against
// 0.613 s, one tag 0.242 s against 0.372 s).
void Sorter::splitAroundLongest(const Task& run, std::size_t from) {
    SortKey* keys = holder(run);
    std::size_t longest = run.begin;
    for (std::size_t i = run.begin; i < run.end; ++i)
        if (keys[i].length > keys[longest].length)
            longest = i;
    std::string_view reference = tagOf(keys[longest]);
    auto after = [from](std::string_view tag) { return tag.substr(std::min(from, tag.size())); };
    for (std::size_t i = run.begin; i < run.end; ++i) {
        fetchTag(keys, i, run.end);
        std::string_view tag = tagOf(keys[i]);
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
        keys[i].hi = digits | std::uint64_t(byte) << byteShift;
        keys[i].lo = 0;
    }
}

// The ranges of a large sort still to do, each with the class it is of,
// shared by the sort's threads: the largest is taken first; a range above
// share keys is stepped and its ranges go back, and any other is finished
// by the thread that took it.
struct Range {
    Task task;
    std::size_t of; // its class
};

struct RangePool {
    std::vector<Range> ranges; // a heap, the largest on top
    std::size_t working = 0;   // threads stepping a range, whose ranges may come back
    std::mutex lock{};
    std::condition_variable changed{};
};

bool smaller(const Range& a, const Range& b) {
    return a.task.size() < b.task.size();
}

// One thread's share of the pool, each range taken with a sorter of its
// class's arrays. Where the pool finds no room for a step's ranges, this
// thread finishes them itself.
void workPool(RangePool& pool, const Sorter* sorters, std::size_t share) {
    std::unique_lock<std::mutex> held(pool.lock);
    for (;;) {
        while (pool.ranges.empty() && pool.working > 0)
            pool.changed.wait(held);
        if (pool.ranges.empty())
            return;
        std::pop_heap(pool.ranges.begin(), pool.ranges.end(), smaller);
        Range range = pool.ranges.back();
        pool.ranges.pop_back();
        Sorter sorter = sorters[range.of].another();
        if (range.task.size() <= share) {
            held.unlock();
            sorter.finish(range.task);
            held.lock();
            continue;
        }
        ++pool.working;
        held.unlock();
        sorter.step(range.task);
        held.lock();
        std::vector<Task>& pending = sorter.pending();
        try {
            pool.ranges.reserve(pool.ranges.size() + pending.size());
            for (const Task& next : pending) {
                pool.ranges.push_back(Range{next, range.of});
                std::push_heap(pool.ranges.begin(), pool.ranges.end(), smaller);
            }
            pending.clear();
        } catch (const std::bad_alloc&) {
            held.unlock();
            while (!pending.empty()) {
                Task next = pending.back();
                pending.pop_back();
                sorter.finish(next);
            }
            held.lock();
        }
        --pool.working;
        pool.changed.notify_all();
    }
}

// Keys in order already, as a configuration that this tool wrote gives
// them, need no pass at all; keys whose tags come in the reverse order
// need only turning round, each run of one tag kept in the order of its
// indexes. The load finds out as it takes the lines, while each is fresh
// in the cache (arriveAfter); for other callers one look at each pair
// does, which most inputs end at their first pairs.
Arrival lookAt(const SortKey* keys, std::size_t count, TagSource tags) {
    Arrival arrival;
    for (std::size_t i = 1; i < count && (arrival.ordered || arrival.reversed); ++i) {
        const SortKey &a = keys[i - 1], &b = keys[i];
        int order = compareFresh(tags, a, b);
        bool inputOrder = a.index < b.index;
        arrival.ordered = arrival.ordered && (order < 0 || (order == 0 && inputOrder));
        arrival.reversed = arrival.reversed && (order > 0 || (order == 0 && inputOrder));
    }
    return arrival;
}

// Turns back each run of one tag in keys from begin to end.
void turnRuns(SortKey* keys, std::size_t begin, std::size_t end, TagSource tags) {
    for (std::size_t i = begin; i < end;) {
        std::size_t run = i + 1;
        while (run < end && sameTag(tags, keys[run - 1], keys[run]))
            ++run;
        std::reverse(keys + i, keys + run);
        i = run;
    }
}

void turnRound(SortKey* keys, std::size_t count, TagSource tags, unsigned threads) {
    const std::size_t half = count / 2, slices = threads;
    shareWork(threads, slices, [&](std::size_t slice) {
        std::size_t end = sliceStart(half, slice + 1, slices);
        for (std::size_t i = sliceStart(half, slice, slices); i < end; ++i)
            std::swap(keys[i], keys[count - 1 - i]);
    });
    // Then each run of one tag, which the slices find first and then turn
    // back side by side, each the runs that start in it.
    std::vector<std::size_t> starts;
    try {
        starts.resize(slices + 1);
    } catch (const std::bad_alloc&) {
        turnRuns(keys, 0, count, tags);
        return;
    }
    shareWork(threads, slices, [&](std::size_t slice) {
        std::size_t i = sliceStart(count, slice, slices);
        while (i > 0 && i < count && sameTag(tags, keys[i - 1], keys[i]))
            ++i;
        starts[slice] = i;
    });
    starts[slices] = count;
    shareWork(threads, slices, [&](std::size_t slice) {
        turnRuns(keys, starts[slice], std::max(starts[slice], starts[slice + 1]), tags);
    });
}

} // namespace

SortKey sortKeyOf(std::string_view tag, std::uint32_t index, std::uint16_t spare) {
    SortKey key{0, 0, index, static_cast<std::uint16_t>(tag.size()), spare};
    setDigits(key, tag, 0);
    return key;
}

void arriveAfter(Arrival& arrival, const SortKey& last, const SortKey& next, TagSource tags) {
    if (!arrival.ordered && !arrival.reversed)
        return;
    int order = compareFresh(tags, last, next);
    arrival.ordered = arrival.ordered && order <= 0;
    arrival.reversed = arrival.reversed && order >= 0;
}

void sortKeys(SortKey* keys, std::size_t count, TagSource tags, unsigned threads,
              std::size_t parallelFrom) {
    KeyClass one{keys, count, nullptr};
    sortClasses(&one, 1, tags, threads, parallelFrom);
}

// A large sort on several threads (a million random lines, 15 cores, with
// the nodes made in parts as well: 0.185 s against 0.332 s without). The
// first pass of each large class deals it out side by side; its buckets,
// and the smaller classes whole, go to one pool from which every thread
// takes the largest range left, so that no thread waits for all the
// splitting to end, nor for one class before the next.
void sortClasses(KeyClass* classes, std::size_t count, TagSource tags, unsigned threads,
                 std::size_t parallelFrom) {
    if (count > mostClasses) {
        for (std::size_t from = 0; from < count; from += mostClasses)
            sortClasses(classes + from, std::min(mostClasses, count - from), tags, threads,
                        parallelFrom);
        return;
    }
    // Nothing is allocated before the scratch arrays, which alone may fail
    // the sort.
    bool sorts[mostClasses] = {};
    std::size_t total = 0;
    for (std::size_t c = 0; c < count; ++c) {
        KeyClass& keys = classes[c];
        if (keys.count < 2)
            continue;
        unsigned sharing = threads > 1 && keys.count >= parallelFrom ? threads : 1;
        Arrival found = keys.arrival ? *keys.arrival : lookAt(keys.keys, keys.count, tags);
        if (found.ordered)
            continue;
        if (found.reversed) {
            turnRound(keys.keys, keys.count, tags, sharing);
            continue;
        }
        sorts[c] = true;
        total += keys.count;
    }
    Chunk scratch[mostClasses];
    Sorter sorters[mostClasses];
    for (std::size_t c = 0; c < count; ++c) {
        if (!sorts[c])
            continue;
        scratch[c] = allocateChunk(classes[c].count * sizeof(SortKey));
        sorters[c] = Sorter(classes[c].keys, reinterpret_cast<SortKey*>(scratch[c].get()), tags);
    }
    // A first pass leaves at most 256 buckets. Where the pool finds no room
    // for them, this thread sorts every class alone.
    RangePool pool;
    bool shared = threads > 1 && total >= parallelFrom;
    try {
        if (shared)
            pool.ranges.reserve(256 * count);
    } catch (const std::bad_alloc&) {
        shared = false;
    }
    for (std::size_t c = 0; c < count; ++c) {
        if (!sorts[c])
            continue;
        Task whole{0, classes[c].count, 0, 0, false, false};
        if (!shared) {
            sorters[c].finish(whole);
        } else if (whole.size() < parallelFrom) {
            pool.ranges.push_back(Range{whole, c});
        } else {
            sorters[c].stepSideBySide(whole, threads);
            for (const Task& bucket : sorters[c].pending())
                pool.ranges.push_back(Range{bucket, c});
            sorters[c].pending().clear();
        }
    }
    if (!shared)
        return;
    std::make_heap(pool.ranges.begin(), pool.ranges.end(), smaller);
    // Four ranges to a thread, so that ranges of uneven cost even out; one
    // and sixteen made the sort alone no faster (15 cores).
    const std::size_t share = total / (4 * threads) + 1;
    shareWork(threads, threads, [&](std::size_t) { workPool(pool, sorters, share); });
}
