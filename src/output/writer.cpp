// Column layout in 64-bit arithmetic, so that widths up to the largest
// 32-bit value cannot overflow the gap computations. A tag that overruns
// its column pushes the path gap out by the overrun; no gap is ever shorter
// than one space.
#include "output/writer.h"

#include "config/columns.h"
#include "order/lists.h"

#include <cstdint>

namespace {

constexpr std::int64_t keywordColumn = 10;
constexpr std::int64_t numberTakes = 10;

std::int64_t widthOf(std::int32_t given, std::int32_t longest) {
    return given != 0 ? given : longest;
}

std::int64_t length(const Text& text) {
    return static_cast<std::int64_t>(text.size());
}

void layoutAreaLine(OutStream& out, const AreaRecord& record, int classIndex) {
    if (record.valid == 0)
        return;
    std::int64_t tagWidth = widthOf(columnSettings.tagColumnWidth, columnSettings.longestTag);
    std::int64_t tagPad = tagWidth - length(record.tag);
    std::int64_t tagCarry = 0;
    if (tagPad <= 0) {
        tagCarry = tagPad;
        tagPad = 1;
    }
    std::int64_t pathWidth = widthOf(columnSettings.pathColumnWidth, columnSettings.longestPath);
    std::int64_t pathPad = pathWidth - length(record.path) - tagCarry;
    if (pathPad <= 0)
        pathPad = 1;

    putText(out, record.keyword);
    std::int64_t keywordLength = length(record.keyword);
    putSpaces(out, keywordLength < keywordColumn ? keywordColumn - keywordLength : 1);
    // A DeletedArea line always carries its number, 0 included, so that the
    // line reads back with the same tag and path.
    if (classIndex == deletedAreaClass) {
        putNumber(out, record.number);
        putSpaces(out, 1);
        tagPad -= numberTakes;
        if (tagPad <= 0)
            tagPad = 1;
    }
    putText(out, record.tag);
    putSpaces(out, tagPad);
    putText(out, record.path);
    putSpaces(out, pathPad);
    putText(out, record.options);
    endLine(out);
}

} // namespace

OutStream& writeAreaLine(OutStream& out, const AreaRecord& record) {
    layoutAreaLine(out, record, areaClassOf(record.keyword));
    return out;
}

void writeConfig(AreaList& areas, OutStream& out, CommentList& comments) {
    traverse(comments, [&](CommentNode& node) {
        putText(out, node.text);
        endLine(out);
    });
    // The texts of a line lie apart from its node: fetch those of the node
    // some way ahead, found by a scout that walks the chain in front.
    constexpr int scoutAhead = 8;
    const AreaNode* scout = areas.head;
    for (int i = 0; i < scoutAhead && scout; ++i)
        scout = scout->next;
    traverse(areas, [&](AreaNode& node) {
        if (scout) {
            __builtin_prefetch(scout->record.tag.data());
            __builtin_prefetch(scout->record.tag.data() + 64);
            scout = scout->next;
        }
        layoutAreaLine(out, node.record, node.classIndex);
    });
}
