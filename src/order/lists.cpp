// The lists' own operations place one node at a time: an insertion walks
// the chain from its head, as the rules describe it; nothing depends on
// its speed, since a load makes its nodes at once (load.h).
#include "order/lists.h"

#include "order/store.h"

AreaList::AreaList() = default;
AreaList::~AreaList() = default;
CommentList::CommentList() = default;
CommentList::~CommentList() = default;

namespace {

bool goesBefore(int classA, std::string_view tagA, int classB, std::string_view tagB) {
    if (classA != classB)
        return classA < classB;
    return tagBefore(tagA, tagB);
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
    AreaNode& node = storeOf(areas.store).inserted.emplace_back();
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

void appendComment(CommentList& comments, std::string_view text) {
    Text copy(text);
    ListStore& store = storeOf(comments.store);
    // The last node of a loaded list lies in the load's store.
    CommentNode* last = store.lastComment;
    if (!last && comments.head)
        for (last = comments.head; last->next;)
            last = last->next;
    CommentNode* node = addComment(store, last);
    node->text = std::move(copy);
    if (!comments.head)
        comments.head = comments.cursor = node;
}
