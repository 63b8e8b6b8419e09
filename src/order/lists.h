// The two lists of a run: area records kept in output order, and comment
// lines kept in input order.
//
// Both are doubly linked chains under a header of head and cursor, with a
// store of their own that holds their nodes. insertAreaSorted and
// appendComment copy what they are given. A load instead keeps the bytes
// it read, in the stores of both lists, and their nodes borrow their texts
// from there: loadConfig collects its area lines, and orders them once at
// the end by sorting compact keys, after which their nodes are made in
// chain order, so that writing the list walks memory in order. Both ways
// give the same order: class index, then tag order, ties in the order of
// arrival.
#pragma once

#include "config/area.h"
#include "config/chunk.h"
#include "config/text.h"

#include <memory>
#include <string_view>
#include <vector>

struct AreaNode {
    AreaRecord record;
    AreaNode* next = nullptr;
    AreaNode* prev = nullptr;
};

struct AreaStore;

struct AreaList {
    AreaNode* head = nullptr;
    AreaNode* cursor = nullptr;
    std::unique_ptr<AreaStore> store; // the nodes, and what they borrow from

    AreaList();
    AreaList(const AreaList&) = delete;
    AreaList& operator=(const AreaList&) = delete;
    ~AreaList();
};

struct CommentNode {
    Text text;
    CommentNode* next = nullptr;
    CommentNode* prev = nullptr;
};

struct CommentStore;

struct CommentList {
    CommentNode* head = nullptr;
    CommentNode* cursor = nullptr;
    std::unique_ptr<CommentStore> store; // the nodes, the last one, what they borrow from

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

// Loading. The bytes read are handed to both lists, which keep them for as
// long as either lives: the lines below must lie in them.
void keepInput(AreaList& areas, CommentList& comments, std::vector<Chunk>& chunks);

// Stores a comment line of kept input, which the node borrows.
void appendKeptComment(CommentList& comments, std::string_view line);

// Moves what a part of a load read into lists of its own to the end of
// these: its collected lines after theirs, its comments after theirs.
// Running out of memory changes neither.
void appendPart(AreaList& areas, CommentList& comments, AreaList& partAreas,
                CommentList& partComments);

// The fields of an area line after its keyword, each a part of it: its tag,
// its path and its options (empty where it has none).
struct LineFields {
    std::string_view tag, path, options;
};

// Takes an area line of kept input that starts with the keyword of class
// classIndex (0 to 5), and its fields; it waits for orderCollected.
void collectAreaLine(AreaList& areas, int classIndex, std::string_view line,
                     const LineFields& fields);

// Reads the number field of a collected DeletedArea line into its record,
// whose texts borrow from line. It may run on several threads at once.
using ReadNumber = void (*)(std::string_view line, AreaRecord& record);

// Places every collected line as insertAreaSorted would have placed its
// record, had each been inserted in the order of collection. A record's
// texts borrow from its line, where its fields were collected.
void orderCollected(AreaList& areas, ReadNumber readNumber);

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
