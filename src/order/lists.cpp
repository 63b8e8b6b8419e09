// Sorted insertion through a multiset of node pointers: std::multiset
// places a new element after all its equals, which is exactly the tie rule,
// and its neighbour in the set is its neighbour in the chain.
#include "order/lists.h"

#include <iterator>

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

AreaList::~AreaList() {
    for (AreaNode* node = head; node;) {
        AreaNode* next = node->next;
        delete node;
        node = next;
    }
}

CommentList::~CommentList() {
    for (CommentNode* node = head; node;) {
        CommentNode* next = node->next;
        delete node;
        node = next;
    }
}

void insertAreaSorted(AreaList& areas, const AreaRecord& record) {
    auto* node = new AreaNode;
    node->record = record;
    node->classIndex = areaClassOf(record.keyword);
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
