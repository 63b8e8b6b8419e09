// The two lists of a run: area records kept in output order, and comment
// lines kept in input order.
//
// Both are doubly linked chains under a header of head and cursor. Area
// nodes come from blocks owned by the list and borrow their texts from the
// list's text store, so a node costs no heap allocation of its own.
//
// Records reach the area list in one of two ways. insertAreaSorted places
// one record at once, finding its place through an ordered index of the
// nodes instead of walking the chain. The reader instead collects all its
// records with collectArea and orders them once with orderCollected: a
// sort of compact keys, after which the nodes are made in chain order, so
// that writing the list walks memory in order. Both give the same order:
// class index, then tag order, ties in the order of arrival.
#pragma once

#include "config/area.h"
#include "config/chunk.h"
#include "config/text.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct AreaNode {
    AreaRecord record;
    AreaNode* next = nullptr;
    AreaNode* prev = nullptr;
    int classIndex = 0; // computed once from record.keyword
};

// Tag order: bytes compare as signed 8-bit values, the end of a tag as 0.
bool tagBefore(std::string_view a, std::string_view b);

// Area order: class index first, then tag order; equal means not before.
bool areaBefore(int classA, std::string_view tagA, int classB, std::string_view tagB);

struct AreaNodeOrder {
    bool operator()(const AreaNode* a, const AreaNode* b) const {
        return areaBefore(a->classIndex, a->record.tag, b->classIndex, b->record.tag);
    }
};

// A collected record waiting to be ordered: eight bytes of its tag packed
// into an integer that compares in tag order, the tag itself, and the
// record's class and place of arrival, packed so that they compare first
// and last. The rest of the record waits in the text store around the tag.
struct AreaSortKey {
    std::uint64_t digit;
    const TextBlock* tag;
    std::uint32_t tagLength;
    std::uint32_t classAndPosition; // class index in the top three bits
};

// The six classes, and one after them for a keyword that is none of the six.
inline constexpr int sortClasses = areaKeywordCount + 1;

// Nodes are handed out from blocks and never move.
struct NodeBlock {
    Chunk memory;
    std::size_t capacity = 0;
    std::size_t used = 0;
    explicit NodeBlock(std::size_t nodes);
    NodeBlock(NodeBlock&& other) noexcept;
    NodeBlock& operator=(NodeBlock&&) = delete;
    ~NodeBlock();
    AreaNode* at(std::size_t i) { return reinterpret_cast<AreaNode*>(memory.get()) + i; }
};

// A keyword spelling that records share, with its class index (or
// sortClasses - 1 for no area keyword).
struct KeywordSpelling {
    const TextBlock* block;
    int classIndex;
};

struct AreaList {
    AreaNode* head = nullptr;
    AreaNode* cursor = nullptr;

    // Storage and ordering state, used only by the functions below.
    // Declared first so that the texts outlive the nodes that borrow them.
    TextStore texts;
    std::vector<NodeBlock> nodeBlocks;
    std::vector<KeywordSpelling> keywords;
    std::unordered_map<std::string_view, std::uint32_t> keywordIndex; // spelling to index
    std::uint32_t keywordSlots[64] = {}; // recent spellings by hash, as index + 1
    // Keys of the records collected and not yet in the chain: an array for
    // each class, in order of arrival.
    GrowingChunk collected[sortClasses];
    std::size_t collectedInClass[sortClasses] = {};
    std::size_t collectedCount = 0;
    std::multiset<AreaNode*, AreaNodeOrder> index; // the chain, when indexComplete
    bool indexComplete = true;

    AreaList() = default;
    AreaList(const AreaList&) = delete;
    AreaList& operator=(const AreaList&) = delete;
};

struct CommentNode {
    std::string text;
    CommentNode* next = nullptr;
    CommentNode* prev = nullptr;
};

struct CommentList {
    CommentNode* head = nullptr;
    CommentNode* cursor = nullptr;
    CommentNode* tail = nullptr;

    CommentList() = default;
    CommentList(const CommentList&) = delete;
    CommentList& operator=(const CommentList&) = delete;
    ~CommentList();
};

// Stores a copy of record after every node it does not go before. The
// record's keyword must be one of the six area keywords.
void insertAreaSorted(AreaList& areas, const AreaRecord& record);

// Stores a copy of record to be placed by orderCollected; until then it is
// not in the chain.
void collectArea(AreaList& areas, const AreaRecord& record);

// Places every collected record as insertAreaSorted would have, had each
// been inserted in the order of collection.
void orderCollected(AreaList& areas);

// Stores a copy of text after the last comment.
void appendComment(CommentList& comments, std::string_view text);

// Visits every node from head to last with the list's own cursor, which is
// left on the last node.
template <typename List, typename Visit> void traverse(List& list, Visit visit) {
    list.cursor = list.head;
    while (list.cursor) {
        visit(*list.cursor);
        if (!list.cursor->next)
            break;
        list.cursor = list.cursor->next;
    }
}
