// Line classification and field parsing. Each line is split once into at
// most four fields by a whitespace scan that looks at sixteen bytes at a
// time; the options text is the tail of the line after the path field, so
// it is never searched for. All the records of a file are collected and
// ordered once at the end, which is far cheaper than placing each on
// arrival.
#include "config/reader.h"

#include "config/columns.h"
#include "order/lists.h"

#include <charconv>
#include <cstdint>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

#ifdef __SSE2__
// Bit i set when p[i] is whitespace: a space, or 0x09 to 0x0D.
unsigned spaceMask(const char* p) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i space = _mm_cmpeq_epi8(bytes, _mm_set1_epi8(' '));
    __m128i shifted = _mm_sub_epi8(bytes, _mm_set1_epi8('\t'));
    __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(shifted, _mm_set1_epi8(4)), shifted);
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(space, control)));
}
#endif

// The first position at or after p, before end, whose byte is whitespace
// (or is not, for wantSpace false); end when there is none. Sixteen bytes
// are looked at a time where the line has that many left.
const char* scan(const char* p, const char* end, bool wantSpace) {
#ifdef __SSE2__
    for (; end - p >= 16; p += 16) {
        unsigned mask = spaceMask(p);
        if (!wantSpace)
            mask = ~mask & 0xffffu;
        if (mask)
            return p + __builtin_ctz(mask);
    }
#endif
    while (p < end && isSpace(*p) != wantSpace)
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

bool isComment(const LineFields& fields) {
    return fields.count > 0 && !fields.field[0].empty() && fields.field[0][0] == ';';
}

} // namespace

LineFields splitFields(std::string_view line) {
    LineFields fields;
    const char* begin = line.data();
    const char* end = begin + line.size();
    for (const char* p = begin; fields.count < 4 && p < end;) {
        const char* fieldEnd = scan(p, end, true);
        const char* next = scan(fieldEnd, end, false);
        fields.field[fields.count] = std::string_view(p, static_cast<std::size_t>(fieldEnd - p));
        fields.after[fields.count] = static_cast<std::uint32_t>(next - begin);
        ++fields.count;
        p = next;
    }
    return fields;
}

void parseAreaLine(std::string_view line, const LineFields& fields, int classIndex,
                   AreaRecord& record) {
    int tagField = 1;
    record.keyword.assign(fields.field[0]);
    record.number = 0;
    record.numberText.clear();
    if (classIndex == deletedAreaClass) {
        std::string_view field = fields.field[1];
        record.number = parseNumber(field);
        // Only a field that its number would not write back is kept.
        char decimal[16];
        auto end = std::to_chars(decimal, decimal + sizeof decimal, record.number).ptr;
        if (!field.empty() &&
            field != std::string_view(decimal, static_cast<std::size_t>(end - decimal)))
            record.numberText.assign(field);
        tagField = 2;
    }
    int pathField = tagField + 1;
    record.tag.assign(fields.field[tagField]);
    raise(columnSettings.longestTag, record.tag.size());
    record.path.assign(fields.field[pathField]);
    raise(columnSettings.longestPath, record.path.size());
    if (pathField < fields.count)
        record.options.assign(line.substr(fields.after[pathField]));
    else
        record.options.clear();
    record.valid = 1;
}

void readAreaRecord(AreaRecord& record, InStream& in, CommentList& comments) {
    record.valid = 0;
    // An empty line directly after a comment line, or after a run of such
    // lines, belongs to the comment block and is kept as a comment.
    bool afterComment = false;
    std::string_view line;
    while (readLine(in, line)) {
        line = line.substr(0, line.find('\0'));
        if (line.empty()) {
            if (!afterComment)
                return;
            appendComment(comments, line);
            continue;
        }
        LineFields fields = splitFields(line);
        if (isComment(fields)) {
            appendComment(comments, line);
            afterComment = true;
            continue;
        }
        int classIndex = areaClassOf(fields.field[0]);
        if (classIndex < 0 || classIndex >= areaKeywordCount)
            return;
        parseAreaLine(line, fields, classIndex, record);
        return;
    }
}

int loadConfig(AreaList& areas, InStream& in, CommentList& comments) {
    if (!usable(in))
        return 0;
    // One record serves every line, so that its texts keep their storage.
    AreaRecord record;
    while (usable(in)) {
        readAreaRecord(record, in, comments);
        if (record.valid != 0)
            collectArea(areas, record);
    }
    orderCollected(areas);
    return in.bad || in.overLongLine != 0 ? 0 : 1;
}
