// What the nodes of the lists live in, and what their texts borrow.
//
// A load fills one store: the bytes it read, its comment nodes in blocks
// that never move, and its area nodes in one array in chain order, so that
// writing the lists walks memory in order. insertAreaSorted and
// appendComment fill the store of their own list, a node at a time. A
// store destroys the nodes it holds; the lists only point at them.
#pragma once

#include "config/memory.h"
#include "order/lists.h"

#include <deque>
#include <vector>

struct ListStore {
    std::vector<Chunk> input; // the bytes loaded, which texts borrow
    // Comment nodes: 1,024 in the first block, which most configurations
    // never outgrow, doubling up to 2 MiB, a huge page on most systems.
    Blocks commentBlocks{1024 * sizeof(CommentNode), std::size_t(2) << 20};
    std::size_t commentsInBlock = 0; // nodes made in the newest block
    // The store's own comment nodes, a run of one chain.
    CommentNode* firstComment = nullptr;
    CommentNode* lastComment = nullptr;
    // Room for the area nodes of a load, of which the first madeNodes are
    // made.
    struct alignas(AreaNode) NodeRoom {
        unsigned char bytes[sizeof(AreaNode)];
    };
    GrowingArray<NodeRoom> nodes;
    std::size_t madeNodes = 0;
    std::deque<AreaNode> inserted; // the nodes insertAreaSorted made

    ListStore() = default;
    ListStore(const ListStore&) = delete;
    ListStore& operator=(const ListStore&) = delete;
    ~ListStore();
};

// The list's store, made when it is first needed, so that making a list
// allocates nothing.
ListStore& storeOf(std::unique_ptr<ListStore>& store);

// A new comment node in the store, linked after after (which may lie in
// another store, or be null).
CommentNode* addComment(ListStore& store, CommentNode* after);

// Moves the comment nodes of from, blocks and all, after those of into.
// Where memory runs out, neither has changed.
void takeComments(ListStore& into, ListStore& from);
