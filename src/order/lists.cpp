// Ordering. A single insertion walks the chain from its head, as the rules
// describe it; nothing depends on its speed.
//
// A load is ordered at once. Each collected line leaves a 24-byte key in an
// array of its class (sixteen bytes of its tag, its place of arrival) and,
// in an array by arrival, where it lies and where its fields lie in it. The
// keys of each class are sorted (sortkeys.h); each key then takes in its
// line's place, the places go, and the nodes are made from the keys in chain
// order, in one array, without a look at the lines (but for a DeletedArea
// line, whose number is read again); the work is shared by a few threads
// where a load is large, and writing the list walks the nodes in order. The
// keys give back their memory as their nodes are made, so that beside the
// input memory holds at most the keys, their scratch and the places while
// sorting (24 + 24 + 16 bytes for each area line) or the nodes (64), and 24
// bytes for a comment.
#include "order/lists.h"

#include "order/sortkeys.h"
#include "order/threads.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <new>
#include <utility>

namespace {

// Every so many keys the pages of those that have made their nodes are
// given back.
constexpr std::size_t releaseEvery = std::size_t(1) << 13;

// Where a collected line lies, and where its path and options lie in it,
// so that its record can be made without looking at the line again. Its
// keyword starts it and has its class's length.
struct LinePlace {
    const char* line;
    std::uint16_t length;
    std::uint16_t pathAt;
    std::uint16_t pathLength;
    std::uint16_t optionsAt; // the line's length where it has none
    std::string_view view() const { return std::string_view(line, length); }
};

LinePlace placeOf(std::string_view line, const LineFields& fields) {
    auto at = [&](std::string_view field) {
        return static_cast<std::uint16_t>(field.data() - line.data());
    };
    auto length = static_cast<std::uint16_t>(line.size());
    return LinePlace{line.data(), length, at(fields.path),
                     static_cast<std::uint16_t>(fields.path.size()),
                     fields.options.empty() ? length : at(fields.options)};
}

// What a sorted key becomes once its tag bytes have done their work: its
// line's place and where the tag lies in the line, all a node needs.
struct NodeSource {
    LinePlace place;
    std::uint16_t tagAt;
    std::uint16_t tagLength;
    std::uint32_t unused;
};
static_assert(sizeof(NodeSource) <= sizeof(SortKey));

// The record of a collected line, but for a DeletedArea line's number.
void fillRecord(const NodeSource& source, int classIndex, AreaRecord& record) {
    const LinePlace& place = source.place;
    std::string_view line = place.view();
    record.keyword.borrow(line.substr(0, AreaKeywordTable[classIndex].size()));
    record.tag.borrow(line.substr(source.tagAt, source.tagLength));
    record.path.borrow(line.substr(place.pathAt, place.pathLength));
    record.options.borrow(line.substr(place.optionsAt));
    record.valid = 1;
}

// Nodes made by one orderCollected, in chain order.
struct NodeArray {
    Chunk memory;
    std::size_t count = 0;
    AreaNode* at(std::size_t i) { return reinterpret_cast<AreaNode*>(memory.get()) + i; }
    explicit NodeArray(std::size_t capacity) : memory(allocateChunk(capacity * sizeof(AreaNode))) {}
    NodeArray(NodeArray&& other) noexcept
        : memory(std::move(other.memory)), count(std::exchange(other.count, 0)) {}
    NodeArray& operator=(NodeArray&&) = delete;
    ~NodeArray() {
        for (std::size_t i = 0; i < count; ++i)
            at(i)->~AreaNode();
    }
};

// An array of trivially copyable items that grows in place: on growth the
// kernel moves its pages rather than copying them, so an array grown to its
// final size has been written once.
template <typename Item> class GrowingArray {
  public:
    GrowingArray() = default;
    GrowingArray(const GrowingArray&) = delete;
    GrowingArray& operator=(const GrowingArray&) = delete;
    ~GrowingArray() { release(); }

    Item* items() const { return reinterpret_cast<Item*>(memory_); }
    std::size_t count() const { return count_; }
    void push(const Item& item) {
        if ((count_ + 1) * sizeof(Item) > capacity_)
            grow((count_ + 1) * sizeof(Item));
        items()[count_++] = item;
    }
    // Room for count more items at the end.
    Item* extend(std::size_t count) {
        reserve(count);
        Item* at = items() + count_;
        count_ += count;
        return at;
    }
    // Room for count more items, which extend can then take without failing.
    void reserve(std::size_t count) {
        if ((count_ + count) * sizeof(Item) > capacity_)
            grow((count_ + count) * sizeof(Item));
    }
    void swap(GrowingArray& other) noexcept {
        std::swap(memory_, other.memory_);
        std::swap(capacity_, other.capacity_);
        std::swap(count_, other.count_);
    }
    void release() {
        if (memory_)
            unmapPages(memory_, capacity_);
        memory_ = nullptr;
        capacity_ = count_ = 0;
    }

  private:
    void grow(std::size_t bytes) {
        std::size_t size = std::max<std::size_t>({bytes, 2 * capacity_, 64 << 10});
        std::size_t unit = hugePageSize() && size >= hugePageSize() ? hugePageSize() : pageSize();
        size = (size + unit - 1) / unit * unit;
        void* memory =
            memory_ ? growPages(memory_, capacity_, count_ * sizeof(Item), size) : mapPages(size);
        if (!memory)
            throw std::bad_alloc();
        memory_ = memory;
        capacity_ = size;
    }

    void* memory_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t count_ = 0;
};

bool goesBefore(int classA, std::string_view tagA, int classB, std::string_view tagB) {
    if (classA != classB)
        return classA < classB;
    return tagBefore(tagA, tagB);
}

bool nodeBefore(const AreaNode& a, const AreaNode& b) {
    return goesBefore(areaClassOf(a.record.keyword), a.record.tag, areaClassOf(b.record.keyword),
                      b.record.tag);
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
        AreaNode*& from = !older || (newer && nodeBefore(*newer, *older)) ? newer : older;
        AreaNode* node = from;
        from = from->next;
        appendToChain(head, last, node);
    }
    return head;
}

using KeptInput = std::shared_ptr<std::vector<Chunk>>;

} // namespace

struct AreaStore {
    std::vector<KeptInput> input;
    GrowingArray<SortKey> keys[areaKeywordCount]; // collected lines, by class
    GrowingArray<LinePlace> lines;                // and where they lie, by arrival
    std::vector<NodeArray> arrays;
    std::deque<AreaNode> inserted;
};

struct CommentStore {
    std::vector<KeptInput> input;
    std::vector<Chunk> blocks;
    std::size_t used = 0;     // nodes in the last block
    std::size_t capacity = 0; // and its room
    CommentNode* tail = nullptr;
};

AreaList::AreaList() = default;
AreaList::~AreaList() = default;

CommentList::CommentList() = default;

CommentList::~CommentList() {
    for (CommentNode* node = head; node; node = node->next)
        node->~CommentNode();
}

namespace {

// A list's store is made when it is first needed, so that making a list
// allocates nothing.
AreaStore& storeOf(AreaList& areas) {
    if (!areas.store)
        areas.store = std::make_unique<AreaStore>();
    return *areas.store;
}

CommentStore& storeOf(CommentList& comments) {
    if (!comments.store)
        comments.store = std::make_unique<CommentStore>();
    return *comments.store;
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

void insertAreaSorted(AreaList& areas, const AreaRecord& record) {
    AreaNode& node = storeOf(areas).inserted.emplace_back();
    node.record = record;
    if (!areas.head) {
        areas.head = areas.cursor = &node;
        return;
    }
    int classIndex = areaClassOf(record.keyword);
    AreaNode* at = areas.head;
    AreaNode* last = nullptr;
    while (at &&
           !goesBefore(classIndex, record.tag, areaClassOf(at->record.keyword), at->record.tag)) {
        last = at;
        at = at->next;
    }
    node.prev = last;
    node.next = at;
    if (at)
        at->prev = &node;
    if (last)
        last->next = &node;
    else
        areas.head = &node;
}

void keepInput(AreaList& areas, CommentList& comments, std::vector<Chunk>& chunks) {
    if (chunks.empty())
        return;
    AreaStore& areaStore = storeOf(areas);
    CommentStore& commentStore = storeOf(comments);
    areaStore.input.reserve(areaStore.input.size() + 1);
    commentStore.input.reserve(commentStore.input.size() + 1);
    auto kept = std::make_shared<std::vector<Chunk>>(std::move(chunks));
    areaStore.input.push_back(kept);
    commentStore.input.push_back(kept);
}

namespace {

CommentNode* newComment(CommentList& comments) {
    CommentStore& store = storeOf(comments);
    if (store.used == store.capacity) {
        constexpr std::size_t first = 1024;
        std::size_t last = std::max(first, hugePageSize() / sizeof(CommentNode));
        std::size_t nodes = store.capacity ? std::min(2 * store.capacity, last) : first;
        store.blocks.reserve(store.blocks.size() + 1);
        store.blocks.push_back(allocateChunk(nodes * sizeof(CommentNode)));
        store.used = 0;
        store.capacity = nodes;
    }
    auto* node = new (store.blocks.back().get() + store.used++ * sizeof(CommentNode)) CommentNode;
    node->prev = store.tail;
    if (store.tail)
        store.tail->next = node;
    else
        comments.head = comments.cursor = node;
    store.tail = node;
    return node;
}

} // namespace

void appendComment(CommentList& comments, std::string_view text) {
    Text copy(text);
    newComment(comments)->text = std::move(copy);
}

void appendKeptComment(CommentList& comments, std::string_view line) {
    newComment(comments)->text.borrow(line);
}

void appendPart(AreaList& areas, CommentList& comments, AreaList& partAreas,
                CommentList& partComments) {
    // Room for everything first: where memory runs out, nothing has moved.
    AreaStore& store = storeOf(areas);
    AreaStore& part = storeOf(partAreas);
    std::size_t lines = part.lines.count();
    if (store.lines.count() + lines > UINT32_MAX)
        throw std::bad_alloc(); // more lines than a key can number
    CommentStore* into = partComments.head ? &storeOf(comments) : nullptr;
    CommentStore* from = partComments.head ? &storeOf(partComments) : nullptr;
    if (into)
        into->blocks.reserve(into->blocks.size() + from->blocks.size());
    // Into lists that have collected nothing, the arrays themselves move.
    bool empty = store.lines.count() == 0;
    if (!empty) {
        store.lines.reserve(lines);
        for (int c = 0; c < areaKeywordCount; ++c)
            store.keys[c].reserve(part.keys[c].count());
    }

    if (empty) {
        store.lines.swap(part.lines);
        for (int c = 0; c < areaKeywordCount; ++c)
            store.keys[c].swap(part.keys[c]);
    } else {
        auto offset = static_cast<std::uint32_t>(store.lines.count());
        if (lines > 0)
            std::memcpy(store.lines.extend(lines), part.lines.items(), lines * sizeof(LinePlace));
        for (int c = 0; c < areaKeywordCount; ++c) {
            std::size_t count = part.keys[c].count();
            SortKey* to = store.keys[c].extend(count);
            const SortKey* keys = part.keys[c].items();
            for (std::size_t i = 0; i < count; ++i) {
                to[i] = keys[i];
                to[i].index += offset;
            }
        }
    }
    part.lines.release();
    for (auto& keys : part.keys)
        keys.release();

    if (!into)
        return;
    for (Chunk& block : from->blocks)
        into->blocks.push_back(std::move(block));
    from->blocks.clear();
    partComments.head->prev = into->tail;
    if (into->tail)
        into->tail->next = partComments.head;
    else
        comments.head = comments.cursor = partComments.head;
    into->tail = from->tail;
    into->used = from->used;
    into->capacity = from->capacity;
    partComments.head = partComments.cursor = from->tail = nullptr;
    from->used = from->capacity = 0;
}

void collectAreaLine(AreaList& areas, int classIndex, std::string_view line,
                     const LineFields& fields) {
    AreaStore& store = storeOf(areas);
    std::size_t index = store.lines.count();
    if (index > UINT32_MAX)
        throw std::bad_alloc(); // more lines than a key can number
    auto offset = static_cast<std::uint16_t>(fields.tag.data() - line.data());
    store.lines.push(placeOf(line, fields));
    store.keys[classIndex].push(sortKeyOf(fields.tag, static_cast<std::uint32_t>(index), offset));
}

void orderCollected(AreaList& areas, ReadNumber readNumber) {
    unsigned threads = loadThreads();
    std::size_t parallelFrom = loadSettings.parallelFrom;
    AreaStore& store = storeOf(areas);
    std::size_t total = store.lines.count();
    if (total == 0)
        return;
    const LinePlace* lines = store.lines.items();
    TagSource tags{lines,
                   [](const void* context, const SortKey& key) {
                       auto line = static_cast<const LinePlace*>(context)[key.index].view();
                       return line.substr(key.spare, key.length);
                   },
                   [](const void* context, const SortKey& key, bool tag) {
                       auto place = static_cast<const LinePlace*>(context) + key.index;
                       __builtin_prefetch(tag ? place->view().data() + key.spare
                                              : reinterpret_cast<const char*>(place));
                   }};
    for (auto& keys : store.keys)
        sortKeys(keys.items(), keys.count(), tags, threads, parallelFrom);
    store.arrays.reserve(store.arrays.size() + 1);
    NodeArray& nodes = store.arrays.emplace_back(total);

    // Node i of the chain is made from the line of the i-th key, classes in
    // order. First each key takes its line's place in, in random order but
    // before any node is made; the places then go, and the nodes are made
    // in order from the keys, which go as they are used: so memory never
    // holds the places and the nodes, nor many keys and the nodes, at once.
    // Each node is linked to its neighbours, which lie beside it, so the
    // nodes can be made in parts side by side.
    std::size_t classStart[areaKeywordCount + 1] = {};
    for (int c = 0; c < areaKeywordCount; ++c)
        classStart[c + 1] = classStart[c] + store.keys[c].count();
    std::size_t firstArrival = 0;
    // Runs work(c, keys, from, to) for the keys from to to of each class c
    // that chain positions begin to end hold.
    auto forKeys = [&](std::size_t begin, std::size_t end, auto work) {
        for (int c = 0; c < areaKeywordCount; ++c) {
            std::size_t from = std::max(begin, classStart[c]);
            std::size_t to = std::min(end, classStart[c + 1]);
            if (from < to)
                work(c, store.keys[c].items(), from - classStart[c], to - classStart[c]);
        }
    };
    auto takePlaces = [&](std::size_t begin, std::size_t end) {
        forKeys(begin, end, [&](int c, SortKey* keys, std::size_t from, std::size_t to) {
            for (std::size_t k = from; k < to; ++k) {
                const SortKey key = keys[k];
                if (key.index == 0)
                    firstArrival = classStart[c] + k;
                NodeSource source{lines[key.index], key.spare, key.length, 0};
                std::memcpy(&keys[k], &source, sizeof source);
            }
        });
    };
    auto makeNodes = [&](std::size_t begin, std::size_t end) {
        forKeys(begin, end, [&](int c, SortKey* keys, std::size_t from, std::size_t to) {
            std::size_t released = from;
            for (std::size_t k = from; k < to; ++k) {
                if (k - released >= releaseEvery) {
                    releasePages(keys + released, keys + k);
                    released = k;
                }
                NodeSource source;
                std::memcpy(&source, &keys[k], sizeof source);
                std::size_t i = classStart[c] + k;
                AreaNode* node = new (nodes.at(i)) AreaNode;
                fillRecord(source, c, node->record);
                if (c == deletedAreaClass)
                    readNumber(source.place.view(), node->record);
                node->prev = i > 0 ? nodes.at(i - 1) : nullptr;
                node->next = i + 1 < total ? nodes.at(i + 1) : nullptr;
            }
            releasePages(keys + released, keys + to);
        });
    };
    // Neither allocates, so no thread can run out of memory in them.
    auto shared = [&](auto work) {
        if (threads > 1 && total >= parallelFrom) {
            std::size_t parts = 4 * std::size_t(threads);
            shareWork(threads, parts, [&](std::size_t part) {
                work(total * part / parts, total * (part + 1) / parts);
            });
        } else {
            work(0, total);
        }
    };
    shared(takePlaces);
    store.lines.release();
    shared(makeNodes);
    nodes.count = total;
    AreaNode* first = nodes.at(0);
    for (auto& keys : store.keys)
        keys.release();
    if (!areas.cursor)
        areas.cursor = nodes.at(firstArrival);
    areas.head = areas.head ? mergeChains(areas.head, first) : first;
}
