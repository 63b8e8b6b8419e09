// Line classification and field parsing. A line is looked at twice: while
// loading, as far as its tag, which is all that its place in the order
// needs; and once ordered, as a whole, when its node is filled. Neither
// copies a byte: the texts borrow from the bytes read. All the lines of a
// file are ordered once at the end, which is far cheaper than placing each
// on arrival.
#include "config/reader.h"

#include "config/columns.h"
#include "order/lists.h"

#include <charconv>
#include <cstdint>

namespace {

struct SpaceTable {
    bool space[256] = {};
    constexpr SpaceTable() {
        for (char c : {' ', '\t', '\n', '\v', '\f', '\r'})
            space[static_cast<unsigned char>(c)] = true;
    }
};
constexpr SpaceTable spaceTable;

bool isSpace(char c) {
    return spaceTable.space[static_cast<unsigned char>(c)];
}

// The end of the field that begins at p, and the start of the next one.
const char* fieldEnd(const char* p, const char* end) {
    while (p < end && !isSpace(*p))
        ++p;
    return p;
}

const char* nextField(const char* p, const char* end) {
    while (p < end && isSpace(*p))
        ++p;
    return p;
}

void raise(std::int32_t& longest, std::size_t length) {
    if (static_cast<std::int64_t>(length) > longest)
        longest = static_cast<std::int32_t>(length);
}

// Optional sign, then leading decimal digits; wraps like 32-bit arithmetic.
std::int32_t parseNumber(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    std::uint32_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * 10u + static_cast<std::uint32_t>(text[i] - '0');
    if (negative)
        value = 0u - value;
    return static_cast<std::int32_t>(value);
}

// A cursor over the fields of one line.
struct Fields {
    const char* at;
    const char* end;
    std::string_view next() {
        const char* stop = fieldEnd(at, end);
        std::string_view field(at, static_cast<std::size_t>(stop - at));
        at = nextField(stop, end);
        return field;
    }
};

} // namespace

void parseAreaLine(std::string_view line, int classIndex, AreaRecord& record) {
    Fields fields{line.data(), line.data() + line.size()};
    record.keyword.borrow(fields.next());
    record.number = 0;
    record.numberText.clear();
    if (classIndex == deletedAreaClass) {
        std::string_view field = fields.next();
        record.number = parseNumber(field);
        // Only a field that its number would not write back is kept.
        char decimal[16];
        auto end = std::to_chars(decimal, decimal + sizeof decimal, record.number).ptr;
        if (!field.empty() &&
            field != std::string_view(decimal, static_cast<std::size_t>(end - decimal)))
            record.numberText.borrow(field);
    }
    record.tag.borrow(fields.next());
    raise(columnSettings.longestTag, record.tag.size());
    // The options are what follows the whitespace after the path field;
    // none where the line has no path field.
    bool hasPath = fields.at < fields.end;
    record.path.borrow(fields.next());
    raise(columnSettings.longestPath, record.path.size());
    if (hasPath)
        record.options.borrow(
            std::string_view(fields.at, static_cast<std::size_t>(fields.end - fields.at)));
    else
        record.options.clear();
    record.valid = 1;
}

int loadConfig(AreaList& areas, InStream& in, CommentList& comments) {
    if (!usable(in))
        return 0;
    // An empty line directly after a comment line, or after a run of such
    // lines, belongs to the comment block and is kept as a comment.
    bool afterComment = false;
    std::string_view line;
    while (readLine(in, line)) {
        if (line.empty()) {
            if (afterComment)
                appendKeptComment(comments, line);
            continue;
        }
        if (line[0] == ';') {
            appendKeptComment(comments, line);
            afterComment = true;
            continue;
        }
        afterComment = false;
        Fields fields{line.data(), line.data() + line.size()};
        int classIndex = areaClassOf(fields.next());
        if (classIndex < 0)
            continue;
        if (classIndex == deletedAreaClass)
            fields.next();
        const char* tag = fields.at;
        collectAreaLine(
            areas, classIndex, line,
            std::string_view(tag, static_cast<std::size_t>(fieldEnd(tag, fields.end) - tag)));
    }
    keepInput(areas, comments, in.chunks);
    orderCollected(areas, parseAreaLine, availableThreads());
    return in.bad || in.overLongLine != 0 ? 0 : 1;
}
