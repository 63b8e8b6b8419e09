// Line classification and field parsing. A line is looked at once, while
// loading: its fields are found and handed to the list with it, which makes
// its record from them once it is ordered; only a DeletedArea line is read
// again then, for its number. No byte is copied: the texts borrow from the
// bytes read. Fields are found from the whitespace of 64 bytes at a time,
// taken as bits. All the lines of a file are ordered once at the end, which
// is far cheaper than placing each on arrival.
#include "config/reader.h"

#include "config/columns.h"
#include "order/lists.h"
#include "order/threads.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>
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

// The fields of one line, found from its whitespace as bits, 64 bytes at a
// time: bit i is set where byte start + i is whitespace or lies past the
// end. Sixteen bytes are looked at at once where the line has that many
// left, and nothing past its end is read.
class Fields {
  public:
    explicit Fields(std::string_view line) : line_(line) { load(0); }

    // The next field, and the whitespace after it passed over.
    std::string_view next() {
        std::size_t stop = find(at_, true);
        std::string_view field = line_.substr(at_, stop - at_);
        at_ = find(stop, false);
        return field;
    }
    bool more() const { return at_ < line_.size(); }
    std::string_view rest() const { return line_.substr(at_); }

  private:
    void load(std::size_t from) {
        start_ = from;
        std::size_t stop = std::min<std::size_t>(64, line_.size() - from);
        const char* p = line_.data() + from;
        bits_ = stop < 64 ? ~std::uint64_t(0) << stop : 0;
        std::size_t i = 0;
#ifdef __SSE2__
        for (; i + 16 <= stop; i += 16)
            bits_ |= std::uint64_t(spaceMask(p + i)) << i;
        // The last few bytes, from the sixteen that end where the line ends.
        if (i < stop && from + stop >= 16) {
            unsigned last = spaceMask(p + stop - 16) >> (16 - (stop - i));
            bits_ |= std::uint64_t(last) << i;
            i = stop;
        }
#endif
        for (; i < stop; ++i)
            if (isSpace(p[i]))
                bits_ |= std::uint64_t(1) << i;
    }

    // The first position at or after p that is whitespace (or is not), or
    // the end of the line.
    std::size_t find(std::size_t p, bool space) {
        while (p < line_.size()) {
            if (p < start_ || p >= start_ + 64)
                load(p);
            std::uint64_t match = (space ? bits_ : ~bits_) >> (p - start_);
            if (match)
                return std::min(line_.size(),
                                p + static_cast<std::size_t>(std::countr_zero(match)));
            p = start_ + 64;
        }
        return line_.size();
    }

    std::string_view line_;
    std::size_t at_ = 0;
    std::size_t start_ = 0;
    std::uint64_t bits_ = 0;
};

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

// The number field of a DeletedArea line, its second: its number, and the
// field itself where the number would not write it back ("+05", "12abc", a
// tag).
void readNumberField(std::string_view line, AreaRecord& record) {
    Fields fields(line);
    fields.next();
    std::string_view field = fields.next();
    record.number = parseNumber(field);
    char decimal[16];
    auto end = std::to_chars(decimal, decimal + sizeof decimal, record.number).ptr;
    if (!field.empty() &&
        field != std::string_view(decimal, static_cast<std::size_t>(end - decimal)))
        record.numberText.borrow(field);
}

// What reading lines carries from one line to the next.
struct LineState {
    // An empty line directly after a comment line, or after a run of such
    // lines, belongs to the comment block and is kept as a comment. At the
    // start of a part of the input that is not known until its first line
    // that is not empty: the empty lines before it are only counted.
    bool afterComment = false;
    bool known = true;
    std::size_t leadingEmpty = 0;
    std::int32_t longestTag = 0;
    std::int32_t longestPath = 0;
    // Dropped lines that hold more than whitespace and were not cut short
    // (those the stream counts): data that exists only in the input.
    long long droppedLines = 0;
    long long firstDropped = 0;
};

// Counts the lines the stream cut short and the ones dropped, numbered
// from the line after skipped.
void countLost(InStream& whole, const InStream& in, const LineState& state, long long skipped) {
    for (auto [count, first] : {std::pair{in.cutLines, in.firstCutLine},
                                std::pair{state.droppedLines, state.firstDropped}}) {
        if (count == 0)
            continue;
        if (whole.lostLines == 0 || skipped + first < whole.firstLostLine)
            whole.firstLostLine = skipped + first;
        whole.lostLines += count;
    }
}

void takeLines(InStream& in, AreaList& areas, CommentList& comments, LineState& state) {
    std::string_view line;
    while (readLine(in, line)) {
        if (line.empty()) {
            if (!state.known)
                ++state.leadingEmpty;
            else if (state.afterComment)
                appendKeptComment(comments, line);
            continue;
        }
        state.known = true;
        if (line[0] == ';') {
            appendKeptComment(comments, line);
            state.afterComment = true;
            continue;
        }
        state.afterComment = false;
        Fields fields(line);
        std::string_view first = fields.next();
        int classIndex = areaClassOf(first);
        if (classIndex < 0) {
            bool data = !first.empty() || fields.more();
            if (data && in.lastCutLine != in.lineNumber && state.droppedLines++ == 0)
                state.firstDropped = in.lineNumber;
            continue;
        }
        if (classIndex == deletedAreaClass)
            fields.next();
        LineFields found;
        found.tag = fields.next();
        // The options are what follows the whitespace after the path field;
        // none where the line has no path field.
        bool hasPath = fields.more();
        found.path = fields.next();
        if (hasPath)
            found.options = fields.rest();
        raise(state.longestTag, found.tag.size());
        raise(state.longestPath, found.path.size());
        collectAreaLine(areas, classIndex, line, found);
    }
}

// The whole input, split after line feeds into parts whose lines are taken
// apart side by side into lists of their own, then joined in order. Only
// the empty lines at the start of a part, and the number of the first
// over-long line, need what the parts before it found. Where memory runs
// out, in, areas and comments are left as they were.
void takeParts(InStream& in, AreaList& areas, CommentList& comments, LineState& state,
               unsigned threads) {
    // Each part's stream and state change at every line: parts that shared
    // a cache line would make their threads take turns.
    struct alignas(128) Part {
        InStream in;
        AreaList areas;
        CommentList comments;
        LineState state;
    };
    std::size_t count = threads;
    std::vector<Part> parts(count);
    char* from = in.next;
    const std::ptrdiff_t bytes = in.end - in.next;
    for (std::size_t i = 0; i < count; ++i) {
        char* to = in.end;
        if (i + 1 < count) {
            char* middle = std::max(from, in.next + bytes * static_cast<std::ptrdiff_t>(i + 1) /
                                                        static_cast<std::ptrdiff_t>(count));
            auto* lf = static_cast<char*>(
                std::memchr(middle, '\n', static_cast<std::size_t>(in.end - middle)));
            to = lf ? lf + 1 : in.end;
        }
        Part& part = parts[i];
        part.in.next = from;
        part.in.end = part.in.room = to;
        part.in.eof = true; // nothing to read: the bytes are there
        part.state.known = i == 0;
        from = to;
    }
    shareWork(threads, count, [&](std::size_t i) {
        takeLines(parts[i].in, parts[i].areas, parts[i].comments, parts[i].state);
    });

    // Joined into lists of their own, and only then into the caller's.
    AreaList joinedAreas;
    CommentList joinedComments;
    LineState joined = state;
    InStream counts;
    counts.lostLines = in.lostLines;
    counts.firstLostLine = in.firstLostLine;
    long long lines = 0;
    for (Part& part : parts) {
        if (joined.afterComment)
            for (std::size_t i = 0; i < part.state.leadingEmpty; ++i)
                appendKeptComment(joinedComments, std::string_view());
        appendPart(joinedAreas, joinedComments, part.areas, part.comments);
        raise(joined.longestTag, static_cast<std::size_t>(part.state.longestTag));
        raise(joined.longestPath, static_cast<std::size_t>(part.state.longestPath));
        if (part.state.known)
            joined.afterComment = part.state.afterComment;
        countLost(counts, part.in, part.state, lines);
        if (part.in.overLongLine != 0) {
            counts.overLongLine = lines + part.in.overLongLine;
            lines += part.in.lineNumber;
            break;
        }
        lines += part.in.lineNumber;
    }
    appendPart(areas, comments, joinedAreas, joinedComments);
    state = joined;
    in.lostLines = counts.lostLines;
    in.firstLostLine = counts.firstLostLine;
    if (counts.overLongLine != 0)
        in.overLongLine = counts.overLongLine;
    in.lineNumber = lines;
    in.next = in.end;
    in.fail = true;
}

} // namespace

int loadConfig(AreaList& areas, InStream& in, CommentList& comments) {
    if (!usable(in))
        return 0;
    LineState state;
    unsigned threads = loadThreads();
    if (threads > 1 && readWhole(in, loadSettings.partsFrom)) {
        try {
            takeParts(in, areas, comments, state, threads);
        } catch (const std::bad_alloc&) {
            // The threads' own stacks and allocations may be what took the
            // room: the parts are gone, and this thread takes the input
            // again as one part, with the memory that reading it line by
            // line would take.
            takeParts(in, areas, comments, state, 1);
        }
    } else {
        takeLines(in, areas, comments, state);
        countLost(in, in, state, 0);
    }
    raise(columnSettings.longestTag, static_cast<std::size_t>(state.longestTag));
    raise(columnSettings.longestPath, static_cast<std::size_t>(state.longestPath));
    keepInput(areas, comments, in.chunks);
    orderCollected(areas, readNumberField);
    return in.bad || in.overLongLine != 0 ? 0 : 1;
}
