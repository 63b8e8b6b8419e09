// Column layout in 64-bit arithmetic, so that widths up to the largest
// 32-bit value cannot overflow the gap computations. A tag that overruns
// its column pushes the path gap out by the overrun; no gap is ever shorter
// than one space. A line of ordinary width is assembled straight in the
// output block with one check for line feeds; wider lines, and texts that
// hold a line feed, go piece by piece through the converting writes.
#include "output/writer.h"

#include "config/columns.h"
#include "order/lists.h"

#include <charconv>
#include <cstdint>
#include <cstring>

namespace {

constexpr std::int64_t keywordColumn = 10;
constexpr std::int64_t numberTakes = 10;

std::int64_t widthOf(std::int32_t given, std::int32_t longest) {
    return given != 0 ? given : longest;
}

std::int64_t length(const Text& text) {
    return static_cast<std::int64_t>(text.size());
}

// The widths of one line's pieces: its gaps and its number, if any.
struct LineLayout {
    std::int64_t keywordGap;
    std::int64_t tagPad;
    std::int64_t pathPad;
    bool withNumber;
};

LineLayout layoutOf(const AreaRecord& record) {
    LineLayout layout{};
    std::int64_t tagWidth = widthOf(columnSettings.tagColumnWidth, columnSettings.longestTag);
    layout.tagPad = tagWidth - length(record.tag);
    std::int64_t tagCarry = 0;
    if (layout.tagPad <= 0) {
        tagCarry = layout.tagPad;
        layout.tagPad = 1;
    }
    std::int64_t pathWidth = widthOf(columnSettings.pathColumnWidth, columnSettings.longestPath);
    layout.pathPad = pathWidth - length(record.path) - tagCarry;
    if (layout.pathPad <= 0)
        layout.pathPad = 1;
    std::int64_t keywordLength = length(record.keyword);
    layout.keywordGap = keywordLength < keywordColumn ? keywordColumn - keywordLength : 1;
    // A DeletedArea line always carries its number, 0 included, so that the
    // line reads back with the same tag and path.
    layout.withNumber = isDeletedArea(record.keyword);
    if (layout.withNumber) {
        layout.tagPad -= numberTakes;
        if (layout.tagPad <= 0)
            layout.tagPad = 1;
    }
    return layout;
}

// The DeletedArea number field: as it was written, or else the number in
// decimal, in digits, which must have room for it.
std::string_view numberField(const AreaRecord& record, char (&digits)[16]) {
    if (!record.numberText.empty())
        return record.numberText.view();
    char* end = std::to_chars(digits, digits + sizeof digits, record.number).ptr;
    return std::string_view(digits, static_cast<std::size_t>(end - digits));
}

char* place(char* at, const Text& text) {
    std::memcpy(at, text.data(), text.size());
    return at + text.size();
}

char* placeSpaces(char* at, std::int64_t count) {
    std::memset(at, ' ', static_cast<std::size_t>(count));
    return at + count;
}

// The whole line straight into the output block, when it fits there and
// holds no line feed of its own; false to have it written piece by piece.
bool placeLine(OutStream& out, const AreaRecord& record, const LineLayout& layout) {
    constexpr std::int64_t longestPlaced = 4096;
    char digits[16];
    std::string_view number;
    if (layout.withNumber)
        number = numberField(record, digits);
    std::size_t numberLength = number.size();
    std::int64_t total = length(record.keyword) + layout.keywordGap +
                         static_cast<std::int64_t>(numberLength) + (layout.withNumber ? 1 : 0) +
                         length(record.tag) + layout.tagPad + length(record.path) + layout.pathPad +
                         length(record.options) + 2;
    if (total > longestPlaced)
        return false;
    char* start = reserveRaw(out, static_cast<std::size_t>(total));
    if (!start)
        return false;
    char* at = placeSpaces(place(start, record.keyword), layout.keywordGap);
    if (layout.withNumber) {
        std::memcpy(at, number.data(), numberLength);
        at += numberLength;
        *at++ = ' ';
    }
    at = placeSpaces(place(at, record.tag), layout.tagPad);
    at = placeSpaces(place(at, record.path), layout.pathPad);
    at = place(at, record.options);
    *at++ = '\r';
    *at++ = '\n';
    if (std::memchr(start, '\n', static_cast<std::size_t>(total) - 1))
        return false;
    commitRaw(out, static_cast<std::size_t>(total));
    return true;
}

void layoutAreaLine(OutStream& out, const AreaRecord& record) {
    if (record.valid == 0)
        return;
    LineLayout layout = layoutOf(record);
    if (placeLine(out, record, layout))
        return;
    putText(out, record.keyword);
    putSpaces(out, layout.keywordGap);
    if (layout.withNumber) {
        char digits[16];
        putText(out, numberField(record, digits));
        putSpaces(out, 1);
    }
    putText(out, record.tag);
    putSpaces(out, layout.tagPad);
    putText(out, record.path);
    putSpaces(out, layout.pathPad);
    putText(out, record.options);
    endLine(out);
}

} // namespace

OutStream& writeAreaLine(OutStream& out, const AreaRecord& record) {
    layoutAreaLine(out, record);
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
            std::string_view line = scout->record.keyword.view();
            __builtin_prefetch(line.data());
            __builtin_prefetch(line.data() + 64);
            scout = scout->next;
        }
        layoutAreaLine(out, node.record);
    });
}
