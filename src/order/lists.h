// The two lists of a run: area records kept in output order from the moment
// they are inserted, and comment lines kept in input order.
//
// Both are doubly linked chains under a header of head and cursor. The area
// list also keeps an ordered index of its nodes, so that an insertion finds
// its place in logarithmic time instead of walking the chain; the comment
// list remembers its tail so that appending costs nothing. Each list owns
// its nodes and frees them when it goes away.
#pragma once

#include "config/area.h"

#include <set>
#include <string>
#include <string_view>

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

struct AreaList {
    AreaNode* head = nullptr;
    AreaNode* cursor = nullptr;
    std::multiset<AreaNode*, AreaNodeOrder> index; // every node, in area order

    AreaList() = default;
    AreaList(const AreaList&) = delete;
    AreaList& operator=(const AreaList&) = delete;
    ~AreaList();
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
