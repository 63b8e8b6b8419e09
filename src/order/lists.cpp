// Ordering. A single insertion goes through a multiset of node pointers:
// std::multiset places a new element after all its equals, which is the tie
// rule, and its neighbour in the set is its neighbour in the chain.
//
// A whole file is ordered at once. Each collected record waits in the text
// store, and a key of 24 bytes for it in an array of its class: eight tag
// bytes packed into an integer that compares in tag order, where the tag
// is, and the place of arrival. Runs of keys that agree on those eight
// bytes are sorted again on the next eight, and so on, so that tags sharing
// long prefixes cost a few passes over their run instead of a byte-by-byte
// comparison for every pair; input already in order, or in reverse order,
// costs linear passes only. Large classes are split into parts of whole
// groups that several threads sort side by side. The nodes are then made
// in chain order, so that writing the list reads memory in order. Peak
// memory is the text store, the keys and the nodes: about 180 bytes for an
// area line of 65.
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
constexpr std::size_t digitBytes = 8;
constexpr std::ptrdiff_t prefetchAhead = 32;
constexpr unsigned classShift = 29;
constexpr std::uint32_t maxPosition = (1u << classShift) - 1;

// What a collected record keeps in the text store before its tag, path and
// options blocks, which follow one another.
struct CollectedHeader {
    std::int32_t number;
    std::int32_t valid;
    std::uint32_t keyword; // index into AreaList::keywords
};

const CollectedHeader* headerOf(const TextBlock* tag) {
    return reinterpret_cast<const CollectedHeader*>(reinterpret_cast<const char*>(tag) -
                                                    sizeof(CollectedHeader));
}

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

std::string_view spellingOf(const KeywordSpelling& spelling) {
    return spelling.block ? spelling.block->view() : std::string_view();
}

// A file spells its keywords in a handful of ways; records share one copy
// of each spelling, and its class index is found once. A small table of
// recent spellings, by a hash of their first eight bytes, answers most
// lines before the map is asked.
std::uint32_t keepKeyword(AreaList& areas, std::string_view keyword) {
    std::uint64_t head = 0;
    if (!keyword.empty())
        std::memcpy(&head, keyword.data(), std::min<std::size_t>(keyword.size(), sizeof head));
    std::uint32_t& slot = areas.keywordSlots[(head * 0x9e3779b97f4a7c15ull) >> 58];
    if (slot != 0 && spellingOf(areas.keywords[slot - 1]) == keyword)
        return slot - 1;
    if (auto known = areas.keywordIndex.find(keyword); known != areas.keywordIndex.end()) {
        slot = known->second + 1;
        return known->second;
    }
    auto index = static_cast<std::uint32_t>(areas.keywords.size());
    int classIndex = areaClassOf(keyword);
    areas.keywords.push_back(
        KeywordSpelling{areas.texts.keep(keyword), classIndex < 0 ? sortClasses - 1 : classIndex});
    areas.keywordIndex.emplace(spellingOf(areas.keywords.back()), index);
    slot = index + 1;
    return index;
}

void fillNode(AreaList& areas, AreaNode& node, std::uint32_t keyword, const TextBlock* tag,
              const TextBlock* path, const TextBlock* options, const TextBlock* numberText,
              std::int32_t number, std::int32_t valid) {
    node.record.keyword.borrow(areas.keywords[keyword].block);
    node.record.tag.borrow(tag);
    node.record.path.borrow(path);
    node.record.options.borrow(options);
    node.record.numberText.borrow(numberText);
    node.record.number = number;
    node.record.valid = valid;
    node.classIndex = areas.keywords[keyword].classIndex;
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

// Class and first digit only: the order of the groups whose runs
// sortByTag orders within.
bool groupBefore(const AreaSortKey& a, const AreaSortKey& b) {
    if ((a.classAndPosition ^ b.classAndPosition) >> classShift)
        return a.classAndPosition < b.classAndPosition;
    return a.digit < b.digit;
}

using KeyIterator = AreaSortKey*;

// Keys in falling group order, as a file in reverse order gives them, are
// turned round in linear time; each run of one group keeps its own order.
void turnRoundIfFalling(KeyIterator begin, KeyIterator end) {
    auto after = [](const AreaSortKey& a, const AreaSortKey& b) { return groupBefore(b, a); };
    if (end - begin < 2 || !std::is_sorted(begin, end, after) || !groupBefore(end[-1], *begin))
        return;
    std::reverse(begin, end);
    for (KeyIterator run = begin; run != end;) {
        KeyIterator runEnd = run + 1;
        while (runEnd != end && !groupBefore(*run, *runEnd))
            ++runEnd;
        std::reverse(run, runEnd);
        run = runEnd;
    }
}

// Orders keys of one class whose tags agree on their first depth bytes.
void sortByTag(KeyIterator begin, KeyIterator end, std::size_t depth) {
    if (!std::is_sorted(begin, end, keyBefore)) {
        turnRoundIfFalling(begin, end);
        if (!std::is_sorted(begin, end, keyBefore))
            std::sort(begin, end, keyBefore);
    }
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
                key->digit = tagDigit(key->tag->bytes(), key->tagLength, next);
            sortByTag(run, runEnd, next);
        }
        run = runEnd;
    }
}

using KeyRange = std::pair<KeyIterator, KeyIterator>;

// Splits keys into up to count parts, each of whole groups and each before
// the next in group order, by partitioning around the middle group of a
// sample. A range that is all one group stays whole.
void splitForThreads(KeyIterator begin, KeyIterator end, unsigned count,
                     std::vector<KeyRange>& parts) {
    constexpr std::ptrdiff_t sampleSize = 63;
    if (count < 2 || end - begin < 2 * sampleSize) {
        parts.emplace_back(begin, end);
        return;
    }
    AreaSortKey sample[sampleSize];
    for (std::ptrdiff_t i = 0; i < sampleSize; ++i)
        sample[i] = begin[(end - begin) * i / sampleSize];
    std::nth_element(sample, sample + sampleSize / 2, sample + sampleSize, groupBefore);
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

// The one place where the program uses more than one thread. Each class
// arrives in a range of its own, in order of arrival. A large class that is
// not in order already is split into parts of whole groups; the ranges and
// parts are then sorted side by side, each by its own thread, and joined
// before returning.
void sortKeys(const std::vector<KeyRange>& classes) {
    constexpr std::ptrdiff_t parallelFrom = 1 << 16;
    constexpr unsigned maxThreads = 16;
    unsigned threads = std::min(maxThreads, std::thread::hardware_concurrency());
    std::vector<KeyRange> tasks;
    for (const KeyRange& range : classes) {
        if (range.first == range.second)
            continue;
        turnRoundIfFalling(range.first, range.second);
        if (threads > 1 && range.second - range.first >= parallelFrom &&
            !std::is_sorted(range.first, range.second, keyBefore))
            splitForThreads(range.first, range.second, threads, tasks);
        else
            tasks.push_back(range);
    }
    std::vector<std::thread> workers;
    for (std::size_t i = 1; i < tasks.size(); ++i) {
        try {
            workers.emplace_back(sortByTag, tasks[i].first, tasks[i].second, 0);
        } catch (const std::system_error&) {
            sortByTag(tasks[i].first, tasks[i].second, 0); // no thread to be had
        } catch (const std::bad_alloc&) {
            sortByTag(tasks[i].first, tasks[i].second, 0);
        }
    }
    if (!tasks.empty())
        sortByTag(tasks[0].first, tasks[0].second, 0);
    for (std::thread& worker : workers)
        worker.join();
}

void appendToChain(AreaNode*& head, AreaNode*& last, AreaNode* node) {
    node->prev = last;
    node->next = nullptr;
    if (last)
        last->next = node;
    else
        head = node;
    last = node;
}

// Joins two sorted chains; on equal class and tag, the older node first.
AreaNode* mergeChains(AreaNode* older, AreaNode* newer) {
    AreaNode* head = nullptr;
    AreaNode* last = nullptr;
    while (older || newer) {
        AreaNode*& from = !older || (newer && AreaNodeOrder{}(newer, older)) ? newer : older;
        AreaNode* node = from;
        from = from->next;
        appendToChain(head, last, node);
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
    AreaNode* node = newNode(areas);
    fillNode(areas, *node, keepKeyword(areas, record.keyword), areas.texts.keep(record.tag),
             areas.texts.keep(record.path), areas.texts.keep(record.options),
             areas.texts.keep(record.numberText), record.number, record.valid);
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
    std::uint32_t keyword = keepKeyword(areas, record.keyword);
    auto classIndex = static_cast<std::uint32_t>(areas.keywords[keyword].classIndex);
    bool deleted = classIndex == deletedAreaClass;
    char* at = areas.texts.allocate(
        sizeof(CollectedHeader) + TextStore::blockBytes(record.tag.size()) +
        TextStore::blockBytes(record.path.size()) + TextStore::blockBytes(record.options.size()) +
        (deleted ? TextStore::blockBytes(record.numberText.size()) : 0));
    new (at) CollectedHeader{record.number, record.valid, keyword};
    at += sizeof(CollectedHeader);
    const TextBlock* tag = TextStore::writeBlock(at, record.tag);
    at += TextStore::blockBytes(record.tag.size());
    at += TextStore::blockBytes(TextStore::writeBlock(at, record.path)->size());
    at += TextStore::blockBytes(TextStore::writeBlock(at, record.options)->size());
    if (deleted)
        TextStore::writeBlock(at, record.numberText);

    GrowingChunk& keys = areas.collected[classIndex];
    std::size_t& count = areas.collectedInClass[classIndex];
    keys.reserve((count + 1) * sizeof(AreaSortKey));
    auto position = static_cast<std::uint32_t>(areas.collectedCount++);
    new (reinterpret_cast<AreaSortKey*>(keys.data()) + count++) AreaSortKey{
        tagDigit(record.tag.data(), record.tag.size(), 0), tag,
        static_cast<std::uint32_t>(record.tag.size()), classIndex << classShift | position};
}

void orderCollected(AreaList& areas) {
    if (areas.collectedCount == 0)
        return;
    std::vector<KeyRange> classes;
    for (int c = 0; c < sortClasses; ++c) {
        auto* keys = reinterpret_cast<AreaSortKey*>(areas.collected[c].data());
        classes.emplace_back(keys, keys + areas.collectedInClass[c]);
    }
    sortKeys(classes);

    // The nodes are made in chain order. Each key leads to its record's
    // place in the text store; fetching those ahead hides their misses.
    AreaNode* first = nullptr;
    AreaNode* last = nullptr;
    AreaNode* firstArrival = nullptr;
    for (const KeyRange& range : classes) {
        for (AreaSortKey* key = range.first; key != range.second; ++key) {
            if (range.second - key > prefetchAhead) {
                const char* ahead = reinterpret_cast<const char*>(headerOf(key[prefetchAhead].tag));
                __builtin_prefetch(ahead);
                __builtin_prefetch(ahead + 64);
            }
            const CollectedHeader* header = headerOf(key->tag);
            const TextBlock* path = TextStore::nextBlock(key->tag);
            const TextBlock* options = TextStore::nextBlock(path);
            // Only a DeletedArea record keeps its number field, after its options.
            const TextBlock* numberText = nullptr;
            if (areas.keywords[header->keyword].classIndex == deletedAreaClass) {
                numberText = TextStore::nextBlock(options);
                if (numberText->size() == 0)
                    numberText = nullptr;
            }
            AreaNode* node = newNode(areas);
            fillNode(areas, *node, header->keyword, key->tag, path, options, numberText,
                     header->number, header->valid);
            appendToChain(first, last, node);
            if ((key->classAndPosition & maxPosition) == 0)
                firstArrival = node;
        }
    }
    for (int c = 0; c < sortClasses; ++c) {
        areas.collected[c].release();
        areas.collectedInClass[c] = 0;
    }
    areas.collectedCount = 0;
    if (!areas.cursor)
        areas.cursor = firstArrival;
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
