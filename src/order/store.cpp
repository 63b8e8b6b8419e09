#include "order/store.h"

#include <new>

ListStore::~ListStore() {
    // Nodes whose texts all borrow hold nothing to free: a loaded file's
    // million nodes were read again only to find that out (4.9 ms of a
    // run on 15 CPUs).
    if (Text::ownedBlocks() == 0)
        return;
    // Its own nodes only: appendComment may have linked another store's
    // after them.
    for (CommentNode* node = firstComment; node;) {
        CommentNode* next = node == lastComment ? nullptr : node->next;
        node->~CommentNode();
        node = next;
    }
    auto* made = reinterpret_cast<AreaNode*>(nodes.items());
    for (std::size_t i = 0; i < madeNodes; ++i)
        made[i].~AreaNode();
}

ListStore& storeOf(std::unique_ptr<ListStore>& store) {
    if (!store)
        store = std::make_unique<ListStore>();
    return *store;
}

CommentNode* addComment(ListStore& store, CommentNode* after) {
    std::size_t room = store.commentBlocks.lastSize / sizeof(CommentNode);
    // Also true once takeComments has emptied the store: 0 equals 0, so the next node gets a fresh
    // block.
    if (store.commentsInBlock == room) {
        addBlock(store.commentBlocks, sizeof(CommentNode));
        store.commentsInBlock = 0;
    }
    char* block = store.commentBlocks.chunks.back().get();
    auto* node = new (block + store.commentsInBlock++ * sizeof(CommentNode)) CommentNode;
    node->prev = after;
    if (after)
        after->next = node;
    if (!store.firstComment)
        store.firstComment = node;
    store.lastComment = node;
    return node;
}

void takeComments(ListStore& into, ListStore& from) {
    if (!from.firstComment)
        return;
    std::vector<Chunk>& blocks = into.commentBlocks.chunks;
    // The one step that can throw comes before any change; the moves below then need no memory.
    blocks.reserve(blocks.size() + from.commentBlocks.chunks.size());
    for (Chunk& block : from.commentBlocks.chunks)
        blocks.push_back(std::move(block));
    from.commentBlocks.chunks.clear();
    from.firstComment->prev = into.lastComment;
    if (into.lastComment)
        into.lastComment->next = from.firstComment;
    else
        into.firstComment = from.firstComment;
    into.lastComment = from.lastComment;
    // New nodes go on in the newest block, which is from's.
    into.commentBlocks.lastSize = from.commentBlocks.lastSize;
    // If into had filled 10 of its newest block and from 3, filling resumes at 3 in from's block;
    // the room after the 10 stays unused.
    into.commentsInBlock = from.commentsInBlock;
    from.firstComment = from.lastComment = nullptr;
    from.commentBlocks.lastSize = from.commentsInBlock = 0;
}
