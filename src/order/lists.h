// The two lists of a run: area records kept in output order, and comment
// lines kept in input order.
//
// Both are doubly linked chains under a header of head and cursor, and a
// store that holds their nodes. insertAreaSorted and appendComment place
// copies of what they are given, one at a time, in the list's own store. A
// load (load.h) makes all its nodes at once, in one store that holds the
// bytes they borrow too, and gives it to the area list: the comment list
// loaded with it borrows from there, and must not outlive it. Both ways
// give the same order: class index, then tag order, ties in the order of
// arrival.
#pragma once

#include "config/area.h"
#include "config/text.h"

#include <memory>
#include <string_view>

struct AreaNode {
    AreaRecord record;
    AreaNode* next = nullptr;
    AreaNode* prev = nullptr;
};

struct CommentNode {
    Text text;
    CommentNode* next = nullptr;
    CommentNode* prev = nullptr;
};

struct ListStore;

struct AreaList {
    AreaNode* head = nullptr;
    AreaNode* cursor = nullptr;
    std::unique_ptr<ListStore> store; // its nodes; after a load, the comments' too

    AreaList();
    AreaList(const AreaList&) = delete;
    AreaList& operator=(const AreaList&) = delete;
    ~AreaList();
};

struct CommentList {
    CommentNode* head = nullptr;
    CommentNode* cursor = nullptr;
    std::unique_ptr<ListStore> store; // the nodes appendComment made

    CommentList();
    CommentList(const CommentList&) = delete;
    CommentList& operator=(const CommentList&) = delete;
    ~CommentList();
};

// Tag order: bytes compare as signed 8-bit values, the end of a tag as 0.
bool tagBefore(std::string_view a, std::string_view b);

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

// Asks for the bytes of a node's texts ahead of their use. The texts of a
// loaded node lie in its line, which its keyword starts; the first two
// cache lines of it hold them but for long lines.
inline void prefetchTexts(const AreaNode& node) {
    const char* line = node.record.keyword.data();
    __builtin_prefetch(line);
    __builtin_prefetch(line + 64);
}
