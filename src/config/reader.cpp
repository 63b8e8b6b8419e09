// Line classification and field parsing. A line is looked at once, while
// loading: its fields are found and handed to the load with it, which makes
// its record from them once the area lines are ordered. No byte is copied:
// the texts borrow from the bytes read. Fields are found from the
// whitespace of 64 bytes at a time, taken as bits (1M random lines: 0.292 s
// against 0.386 s a byte at a time, one core). A large file is read whole
// and taken apart in parts side by side, each into a load of its own,
// joined in order afterwards.
#include "config/reader.h"

#include "config/columns.h"
#include "order/threads.h"

#include <algorithm>
#include <bit>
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
        for (int c = 0; c < 256; ++c)
            space[c] = isFieldSpace(static_cast<char>(c));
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

// An area line's fields after its keyword, which fields has passed.
LineFields areaFields(Fields& fields, int classIndex) {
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
    return found;
}

// Where a load can take no more area lines, the stream fails as where a
// read fails: nothing is written.
void tooManyAreaLines(InStream& in) {
    in.bad = in.fail = true;
    in.error = EOVERFLOW;
}

void takeLines(InStream& in, Load& load, LineState& state) {
    std::string_view line;
    while (readLine(in, line)) {
        if (line.empty()) {
            if (!state.known)
                ++state.leadingEmpty;
            else if (state.afterComment)
                loadComment(load, line);
            continue;
        }
        state.known = true;
        if (line[0] == ';') {
            loadComment(load, line);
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
        LineFields found = areaFields(fields, classIndex);
        raise(state.longestTag, found.tag.size());
        raise(state.longestPath, found.path.size());
        if (!loadAreaLine(load, classIndex, line, found))
            return tooManyAreaLines(in);
    }
}

// Each part's stream and state change at every line: parts that shared a
// cache line would make their threads take turns (parse 72 to 60 ms, two
// cores, 1M random lines).
struct alignas(128) Part {
    InStream in;
    Load load;
    LineState state;
};

// About how many lines the bytes from to to hold, an eighth more than
// their first 64 KiB would give them: room for that many area lines spares
// a part's places the moves of doubling (1M lines on 15 CPUs: sorted 31.7
// ms against 28.6), and a sample keeps a file of long lines from having
// room made for lines it does not hold, which a huge page each makes
// resident.
std::size_t linesAbout(const char* from, const char* to) {
    auto bytes = static_cast<std::size_t>(to - from);
    std::size_t sample = std::min<std::size_t>(bytes, 64 << 10);
    if (sample == 0)
        return 0;
    auto lines = static_cast<std::size_t>(std::count(from, from + sample, '\n'));
    std::size_t estimate = bytes / sample * lines + lines * (bytes % sample) / sample;
    return estimate + estimate / 8;
}

// Splits the bytes of the input, read whole, after line feeds into parts
// of about the same size; only the first part knows what comes before it.
std::vector<Part> splitParts(InStream& in, std::size_t count) {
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
        attachBytes(parts[i].in, from, to);
        parts[i].state.known = i == 0;
        if (count > 1)
            expectAreaLines(parts[i].load, linesAbout(from, to));
        from = to;
    }
    return parts;
}

// Joins the parts in order into joined, as if their lines had been read
// one after another: the empty lines at the start of a part belong to a
// comment block before it, and the line numbers go on. What the stream
// found goes into counts. Stops after a part with an over-long line.
void joinParts(std::vector<Part>& parts, Load& joined, LineState& state, InStream& counts) {
    long long lines = 0;
    for (Part& part : parts) {
        if (state.afterComment)
            for (std::size_t i = 0; i < part.state.leadingEmpty; ++i)
                loadComment(joined, std::string_view());
        if (!appendLoad(joined, part.load))
            tooManyAreaLines(counts);
        if (part.in.bad)
            tooManyAreaLines(counts);
        raise(state.longestTag, static_cast<std::size_t>(part.state.longestTag));
        raise(state.longestPath, static_cast<std::size_t>(part.state.longestPath));
        if (part.state.known)
            state.afterComment = part.state.afterComment;
        countLost(counts, part.in, part.state, lines);
        bool overLong = part.in.overLongLine != 0;
        if (overLong)
            counts.overLongLine = lines + part.in.overLongLine;
        lines += part.in.lineNumber;
        if (overLong || counts.bad)
            break;
    }
    counts.lineNumber = lines;
}

// The whole input, read whole, taken apart in parts side by side, each into
// a load of its own, then joined in order. Where memory runs out, in, load
// and state are left as they were.
void takeParts(InStream& in, Load& load, LineState& state, unsigned threads) {
    std::vector<Part> parts = splitParts(in, threads);
    shareWork(threads, parts.size(),
              [&](std::size_t i) { takeLines(parts[i].in, parts[i].load, parts[i].state); });
    // Joined into a load of its own, and only then into the caller's.
    Load joined;
    LineState joinedState = state;
    InStream counts;
    counts.lostLines = in.lostLines;
    counts.firstLostLine = in.firstLostLine;
    joinParts(parts, joined, joinedState, counts);
    joinLoad(joined, threads);
    if (!appendLoad(load, joined))
        tooManyAreaLines(counts);
    state = joinedState;
    in.lostLines = counts.lostLines;
    in.firstLostLine = counts.firstLostLine;
    in.overLongLine = counts.overLongLine;
    in.lineNumber = counts.lineNumber;
    in.bad = counts.bad;
    in.error = counts.error;
    in.next = in.end;
    in.fail = true;
}

} // namespace

int loadConfig(AreaList& areas, InStream& in, CommentList& comments, const LoadSettings& settings) {
    if (!usable(in))
        return 0;
    LineState state;
    Load load;
    load.areaLineLimit = settings.areaLineLimit;
    if (settings.threads > 1 && readWhole(in, settings.partsFrom, settings.threads)) {
        try {
            takeParts(in, load, state, settings.threads);
        } catch (const std::bad_alloc&) {
            // The threads' own stacks and allocations may be what took the
            // room: the parts are gone, and this thread takes the input
            // again as one part, with the memory that reading it line by
            // line would take.
            takeParts(in, load, state, 1);
        }
    } else {
        takeLines(in, load, state);
        countLost(in, in, state, 0);
    }
    raise(columnSettings.longestTag, static_cast<std::size_t>(state.longestTag));
    raise(columnSettings.longestPath, static_cast<std::size_t>(state.longestPath));
    finishLoad(load, in.blocks.chunks, settings, areas, comments);
    return in.bad || in.overLongLine != 0 ? 0 : 1;
}
