// Ordering. A single insertion goes through a multiset of node pointers:
// std::multiset places a new element after all its equals, which is the tie
// rule, and its neighbour in the set is its neighbour in the chain.
//
// A whole file is ordered at once by sorting keys of 32 bytes: the class,
// eight tag bytes packed into an integer that compares in tag order, where
// the tag is, and the place of arrival. Runs of keys that agree on those eight bytes are
// sorted again on the next eight, and so on, so that tags sharing long
// prefixes cost a few passes over their run instead of a byte-by-byte
// comparison for every pair. Large files are split into parts of whole
// groups that several threads sort side by side.
#include "order/lists.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace {

constexpr std::size_t firstBlockNodes = 256;
constexpr std::size_t lastBlockNodes = 2 * hugePageSize / sizeof(AreaNode);
constexpr std::size_t maxSharedKeywords = 64;
constexpr std::size_t digitBytes = 8;
constexpr unsigned classShift = 29;
constexpr std::uint32_t maxPosition = (1u << classShift) - 1;

// Blocks grow from small, so that a short file costs little, to a size
// that huge pages can back.
AreaNode* newNode(AreaList& areas) {
    if (areas.nodeBlocks.empty() ||
        areas.nodeBlocks.back().used == areas.nodeBlocks.back().capacity) {
        std::size_t nodes = areas.nodeBlocks.empty()
                                ? firstBlockNodes
                                : std::min(2 * areas.nodeBlocks.back().capacity, lastBlockNodes);
        areas.nodeBlocks.emplace_back(nodes);
    }
    NodeBlock& block = areas.nodeBlocks.back();
    return new (block.at(block.used++)) AreaNode;
}

// A file spells its keywords in a handful of ways; nodes share one copy of
// each spelling, and its class index is found once.
KeywordSpelling keepKeyword(AreaList& areas, std::string_view keyword) {
    for (const KeywordSpelling& known : areas.keywords) {
        if (known.block && known.block->size == keyword.size() &&
            known.block->bytes()[0] == keyword[0] &&
            std::memcmp(known.block->bytes(), keyword.data(), keyword.size()) == 0)
            return known;
    }
    KeywordSpelling spelling{areas.texts.keep(keyword), areaClassOf(keyword)};
    if (areas.keywords.size() < maxSharedKeywords)
        areas.keywords.push_back(spelling);
    return spelling;
}

AreaNode* storeRecord(AreaList& areas, const AreaRecord& record) {
    AreaNode* node = newNode(areas);
    KeywordSpelling keyword = keepKeyword(areas, record.keyword);
    node->record.keyword.borrow(keyword.block);
    node->record.tag.borrow(areas.texts.keep(record.tag));
    node->record.path.borrow(areas.texts.keep(record.path));
    node->record.options.borrow(areas.texts.keep(record.options));
    node->record.number = record.number;
    node->record.valid = record.valid;
    node->classIndex = keyword.classIndex;
    return node;
}

// Bytes offset to offset + 7 of a tag, each mapped so that unsigned order
// is signed byte order, and the end of the tag as 0.
std::uint64_t tagDigit(const char* tag, std::size_t length, std::size_t offset) {
    std::uint64_t digit = 0;
    for (std::size_t i = offset; i < offset + digitBytes; ++i) {
        unsigned byte = i < length ? static_cast<unsigned char>(tag[i]) : 0u;
        digit = digit << 8 | (byte ^ 0x80u);
    }
    return digit;
}

bool keyBefore(const AreaSortKey& a, const AreaSortKey& b) {
    if ((a.classAndPosition ^ b.classAndPosition) >> classShift)
        return a.classAndPosition < b.classAndPosition;
    if (a.digit != b.digit)
        return a.digit < b.digit;
    return a.classAndPosition < b.classAndPosition;
}

bool sameRun(const AreaSortKey& a, const AreaSortKey& b) {
    return a.digit == b.digit && (a.classAndPosition ^ b.classAndPosition) >> classShift == 0;
}

using KeyIterator = std::vector<AreaSortKey>::iterator;

// Orders keys of one class whose tags agree on their first depth bytes.
void sortByTag(KeyIterator begin, KeyIterator end, std::size_t depth) {
    if (!std::is_sorted(begin, end, keyBefore))
        std::sort(begin, end, keyBefore);
    std::size_t next = depth + digitBytes;
    for (KeyIterator run = begin; run != end;) {
        KeyIterator runEnd = run + 1;
        std::uint32_t longest = run->tagLength;
        while (runEnd != end && sameRun(*run, *runEnd)) {
            longest = std::max(longest, runEnd->tagLength);
            ++runEnd;
        }
        // Tags that end within this digit are equal and already in order.
        if (runEnd - run > 1 && longest > next) {
            for (KeyIterator key = run; key != runEnd; ++key)
                key->digit = tagDigit(key->tag, key->tagLength, next);
            sortByTag(run, runEnd, next);
        }
        run = runEnd;
    }
}

// Class and first digit only: the order of the groups whose runs
// sortByTag orders within.
bool groupBefore(const AreaSortKey& a, const AreaSortKey& b) {
    if ((a.classAndPosition ^ b.classAndPosition) >> classShift)
        return a.classAndPosition < b.classAndPosition;
    return a.digit < b.digit;
}

// Splits keys into up to count parts, each of whole groups and each before
// the next in group order, by partitioning around the middle group of a
// sample. A range that is all one group stays whole.
void splitForThreads(KeyIterator begin, KeyIterator end, unsigned count,
                     std::vector<std::pair<KeyIterator, KeyIterator>>& parts) {
    constexpr std::ptrdiff_t sampleSize = 63;
    if (count < 2 || end - begin < 2 * sampleSize) {
        parts.emplace_back(begin, end);
        return;
    }
    std::vector<AreaSortKey> sample;
    for (std::ptrdiff_t i = 0; i < sampleSize; ++i)
        sample.push_back(begin[(end - begin) * i / sampleSize]);
    std::nth_element(sample.begin(), sample.begin() + sampleSize / 2, sample.end(), groupBefore);
    const AreaSortKey pivot = sample[sampleSize / 2];
    KeyIterator middle =
        std::partition(begin, end, [&](const AreaSortKey& k) { return groupBefore(k, pivot); });
    if (middle == begin) // the pivot's group is the first: split after it
        middle = std::partition(begin, end,
                                [&](const AreaSortKey& k) { return !groupBefore(pivot, k); });
    if (middle == begin || middle == end) {
        parts.emplace_back(begin, end);
        return;
    }
    splitForThreads(begin, middle, count / 2, parts);
    splitForThreads(middle, end, count - count / 2, parts);
}

// The one place where the program uses more than one thread: the parts are
// independent, each sorted by its own thread, and joined before returning.
void sortKeys(std::vector<AreaSortKey>& keys) {
    constexpr std::size_t parallelFrom = 1 << 16;
    constexpr unsigned maxThreads = 8;
    unsigned threads = std::min(maxThreads, std::thread::hardware_concurrency());
    if (threads < 2 || keys.size() < parallelFrom) {
        sortByTag(keys.begin(), keys.end(), 0);
        return;
    }
    std::vector<std::pair<KeyIterator, KeyIterator>> parts;
    splitForThreads(keys.begin(), keys.end(), threads, parts);
    std::vector<std::thread> workers;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        try {
            workers.emplace_back(sortByTag, parts[i].first, parts[i].second, 0);
        } catch (const std::system_error&) {
            sortByTag(parts[i].first, parts[i].second, 0); // no thread to be had
        }
    }
    sortByTag(parts[0].first, parts[0].second, 0);
    for (std::thread& worker : workers)
        worker.join();
}

// Joins two sorted chains; on equal class and tag, the older node first.
AreaNode* mergeChains(AreaNode* older, AreaNode* newer) {
    AreaNode* head = nullptr;
    AreaNode* last = nullptr;
    while (older || newer) {
        AreaNode*& from = !older || (newer && AreaNodeOrder{}(newer, older)) ? newer : older;
        AreaNode* node = from;
        from = from->next;
        node->prev = last;
        node->next = nullptr;
        if (last)
            last->next = node;
        else
            head = node;
        last = node;
    }
    return head;
}

} // namespace

bool tagBefore(std::string_view a, std::string_view b) {
    std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        auto x = static_cast<signed char>(a[i]);
        auto y = static_cast<signed char>(b[i]);
        if (x != y)
            return x < y;
    }
    // One tag is a prefix of the other: its end counts as a byte of value 0.
    if (a.size() < b.size())
        return 0 < static_cast<signed char>(b[n]);
    if (b.size() < a.size())
        return static_cast<signed char>(a[n]) < 0;
    return false;
}

bool areaBefore(int classA, std::string_view tagA, int classB, std::string_view tagB) {
    if (classA != classB)
        return classA < classB;
    return tagBefore(tagA, tagB);
}

NodeBlock::NodeBlock(std::size_t nodes)
    : memory(allocateChunk(nodes * sizeof(AreaNode))), capacity(nodes) {}

NodeBlock::NodeBlock(NodeBlock&& other) noexcept
    : memory(std::move(other.memory)), capacity(other.capacity),
      used(std::exchange(other.used, 0)) {}

NodeBlock::~NodeBlock() {
    for (std::size_t i = 0; i < used; ++i)
        at(i)->~AreaNode();
}

CommentList::~CommentList() {
    for (CommentNode* node = head; node;) {
        CommentNode* next = node->next;
        delete node;
        node = next;
    }
}

void insertAreaSorted(AreaList& areas, const AreaRecord& record) {
    orderCollected(areas);
    if (!areas.indexComplete) {
        for (AreaNode* node = areas.head; node; node = node->next)
            areas.index.insert(areas.index.end(), node);
        areas.indexComplete = true;
    }
    AreaNode* node = storeRecord(areas, record);
    auto at = areas.index.insert(node);
    auto following = std::next(at);
    if (following != areas.index.end()) {
        AreaNode* after = *following;
        node->next = after;
        node->prev = after->prev;
        after->prev = node;
    } else if (at != areas.index.begin()) {
        AreaNode* before = *std::prev(at);
        node->prev = before;
        before->next = node;
    }
    if (!node->prev)
        areas.head = node;
    else
        node->prev->next = node;
    if (!areas.cursor)
        areas.cursor = node;
}

void collectArea(AreaList& areas, const AreaRecord& record) {
    if (areas.collectedCount > maxPosition)
        orderCollected(areas);
    storeRecord(areas, record);
    if (areas.collectedCount++ == 0) {
        areas.collectedBlock = areas.nodeBlocks.size() - 1;
        areas.collectedIndex = areas.nodeBlocks.back().used - 1;
    }
}

void orderCollected(AreaList& areas) {
    if (areas.collectedCount == 0)
        return;
    // Keys are made here, in one pass over the nodes in the order they were
    // stored, rather than grown one by one while reading.
    std::vector<AreaSortKey> keys;
    keys.reserve(areas.collectedCount);
    std::size_t blockIndex = areas.collectedBlock;
    std::size_t i = areas.collectedIndex;
    for (std::uint32_t position = 0; position < areas.collectedCount; ++position, ++i) {
        if (i == areas.nodeBlocks[blockIndex].used) {
            ++blockIndex;
            i = 0;
        }
        AreaNode* node = areas.nodeBlocks[blockIndex].at(i);
        const Text& tag = node->record.tag;
        keys.push_back(
            AreaSortKey{tagDigit(tag.data(), tag.size(), 0), node, tag.data(),
                        static_cast<std::uint32_t>(tag.size()),
                        static_cast<std::uint32_t>(node->classIndex) << classShift | position});
    }
    areas.collectedCount = 0;
    if (!areas.cursor)
        areas.cursor = keys.front().node;
    sortKeys(keys);
    AreaNode* first = nullptr;
    AreaNode* last = nullptr;
    for (const AreaSortKey& key : keys) {
        key.node->prev = last;
        key.node->next = nullptr;
        if (last)
            last->next = key.node;
        else
            first = key.node;
        last = key.node;
    }
    areas.head = areas.head ? mergeChains(areas.head, first) : first;
    areas.index.clear();
    areas.indexComplete = false;
}

void appendComment(CommentList& comments, std::string_view text) {
    auto* node = new CommentNode;
    node->text.assign(text);
    node->prev = comments.tail;
    if (comments.tail)
        comments.tail->next = node;
    else
        comments.head = comments.cursor = node;
    comments.tail = node;
}
