// Column layout in 64-bit arithmetic, so that widths up to the largest
// 32-bit value cannot overflow the gap computations. A tag that overruns
// its column pushes the path gap out by the overrun; no gap is ever shorter
// than one space. A line that fits the output block is put together there,
// in one copy of each text and one look for line feeds; any other line is
// gathered in a buffer of its own and handed to the converting writes a
// buffer at a time.
//
// A long list is laid out in parts side by side, each into a window of a
// ring of two a thread, and one thread, the writer, writes the comments and
// then the windows in order, laying parts out itself while the next is not
// ready; a part waits for its window to be written. The cost is the ring
// (at most 8 MiB) and a lock taken a few times a part. A line that does not
// fit what is left of its window, or holds a line feed, ends the part
// there, and the writer writes the rest of the part as a short list is.
#include "output/writer.h"

#include "config/columns.h"
#include "order/lists.h"
#include "order/store.h"
#include "order/threads.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace {

constexpr std::int64_t keywordColumn = 10;
constexpr std::int64_t numberTakes = 10;

std::int64_t widthOf(std::int32_t given, std::int32_t longest) {
    return given != 0 ? given : longest;
}

std::int64_t length(std::string_view text) {
    return static_cast<std::int64_t>(text.size());
}

// The DeletedArea number field: as it was written, or else the number in
// decimal, in digits, which must have room for it.
std::string_view numberField(const AreaRecord& record, char (&digits)[16]) {
    if (!record.numberText.empty())
        return record.numberText.view();
    char* end = std::to_chars(digits, digits + sizeof digits, record.number).ptr;
    return std::string_view(digits, static_cast<std::size_t>(end - digits));
}

// One line's texts, each looked up once, and the gaps between them.
struct LineLayout {
    std::string_view keyword, number, tag, path, options;
    std::int64_t keywordGap;
    std::int64_t tagPad;
    std::int64_t pathPad;
    bool withNumber;
    std::int64_t length; // of the whole line, without its end
};

// The number, if any, is put in digits.
//
// This, copyShort and putPieces are kept inline in both their callers, the
// line written alone and the part laid out in a window: left to the
// compiler they were called, and one core took 7% longer.
[[gnu::always_inline]] inline LineLayout layoutOf(const AreaRecord& record, char (&digits)[16]) {
    LineLayout layout{};
    layout.keyword = record.keyword.view();
    layout.tag = record.tag.view();
    layout.path = record.path.view();
    layout.options = record.options.view();
    std::int64_t tagWidth = widthOf(columnSettings.tagColumnWidth, columnSettings.longestTag);
    layout.tagPad = tagWidth - length(layout.tag);
    std::int64_t tagCarry = 0;
    if (layout.tagPad <= 0) {
        tagCarry = layout.tagPad;
        layout.tagPad = 1;
    }
    std::int64_t pathWidth = widthOf(columnSettings.pathColumnWidth, columnSettings.longestPath);
    layout.pathPad = pathWidth - length(layout.path) - tagCarry;
    if (layout.pathPad <= 0)
        layout.pathPad = 1;
    std::int64_t keywordLength = length(layout.keyword);
    layout.keywordGap = keywordLength < keywordColumn ? keywordColumn - keywordLength : 1;
    // A DeletedArea line always carries its number, 0 included, so that the
    // line reads back with the same tag and path.
    layout.withNumber = isDeletedArea(layout.keyword);
    if (layout.withNumber) {
        layout.number = numberField(record, digits);
        layout.tagPad -= numberTakes;
        if (layout.tagPad <= 0)
            layout.tagPad = 1;
    }
    layout.length = keywordLength + layout.keywordGap + length(layout.tag) + layout.tagPad +
                    length(layout.path) + layout.pathPad + length(layout.options);
    if (layout.withNumber)
        layout.length += length(layout.number) + 1;
    return layout;
}

// Room kept after a line's bytes, so that short pieces are written in
// fixed-size moves, which may reach past them (100,000 random lines:
// 182.6M instructions, against 195.9M with moves of each piece's size).
constexpr std::size_t slack = 32;

// n bytes, n at most slack, in moves of fixed size that read none past the
// end of from.
[[gnu::always_inline]] inline void copyShort(char* to, const char* from, std::size_t n) {
    if (n >= 16) {
        std::memcpy(to, from, 16);
        std::memcpy(to + n - 16, from + n - 16, 16);
    } else if (n >= 8) {
        std::memcpy(to, from, 8);
        std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n > 0) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

// A line written straight into the stream's block, where room for all of
// it and slack more has been made (100,000 random lines: 177.2M
// instructions, against 187.6M through a buffer of its own; writing on two
// cores 43 ms against 53).
struct DirectLine {
    char* at;
    void put(std::string_view text) {
        if (text.size() <= slack)
            copyShort(at, text.data(), text.size());
        else
            std::memcpy(at, text.data(), text.size());
        at += text.size();
    }
    void spaces(std::int64_t count) {
        static constexpr char blanks[slack + 1] = "                                ";
        auto n = static_cast<std::size_t>(count);
        if (n <= slack)
            std::memcpy(at, blanks, slack); // more than asked: the rest is overwritten
        else
            std::memset(at, ' ', n);
        at += n;
    }
};

// A line of any length, gathered piece by piece and handed to the stream a
// buffer at a time, so that even a line of two billion spaces is written:
// the stream turns its line feeds into CR LF.
class LineBuffer {
  public:
    explicit LineBuffer(OutStream& out) : out_(out) {}
    void put(std::string_view text) {
        while (!text.empty()) {
            std::size_t n = std::min(text.size(), room());
            std::memcpy(bytes_ + used_, text.data(), n);
            used_ += n;
            text.remove_prefix(n);
            if (room() == 0)
                flush();
        }
    }
    void spaces(std::int64_t count) {
        while (count > 0) {
            std::size_t n = std::min(
                static_cast<std::size_t>(std::min<std::int64_t>(count, INT32_MAX)), room());
            std::memset(bytes_ + used_, ' ', n);
            used_ += n;
            count -= static_cast<std::int64_t>(n);
            if (room() == 0)
                flush();
        }
    }
    void flush() {
        putText(out_, std::string_view(bytes_, used_));
        used_ = 0;
    }

  private:
    std::size_t room() const { return sizeof bytes_ - used_; }

    OutStream& out_;
    char bytes_[4096];
    std::size_t used_ = 0;
};

template <typename Line>
[[gnu::always_inline]] inline void putPieces(Line& line, const LineLayout& layout) {
    line.put(layout.keyword);
    line.spaces(layout.keywordGap);
    if (layout.withNumber) {
        line.put(layout.number);
        line.spaces(1);
    }
    line.put(layout.tag);
    line.spaces(layout.tagPad);
    line.put(layout.path);
    line.spaces(layout.pathPad);
    line.put(layout.options);
}

void layoutAreaLine(OutStream& out, const AreaRecord& record) {
    if (record.valid == 0)
        return;
    char digits[16];
    LineLayout layout = layoutOf(record, digits);
    // A line that fits the stream's block is gathered there, in one copy,
    // unless a text holds a line feed, which the stream must convert.
    auto size = static_cast<std::size_t>(layout.length);
    if (char* at = outputRoom(out, size + 2 + slack)) {
        DirectLine line{at};
        putPieces(line, layout);
        if (!std::memchr(at, '\n', size)) {
            std::memcpy(line.at, "\r\n", 2);
            commitOutput(out, size + 2);
            return;
        }
    }
    LineBuffer line(out);
    putPieces(line, layout);
    line.put("\n");
    line.flush();
}

// The texts of a line lie apart from its node: fetch those of the node
// some way ahead, found by a scout that walks the chain in front (1M
// random lines: 0.292 s with, 0.398 s without, one core; sixteen ahead,
// not eight: writing 41.2 ms against 39.7 on two cores).
constexpr int scoutAhead = 16;

struct Scout {
    const AreaNode* node;
    explicit Scout(const AreaNode* from) : node(from) {
        for (int i = 0; i < scoutAhead && node; ++i)
            node = node->next;
    }
    void step() {
        if (node) {
            prefetchTexts(*node);
            node = node->next;
        }
    }
};

// A part of the chain, from first up to end (null: to the last node), and
// what of it was laid out in its window: the bytes, up to the node stopped
// at, which is end when all of it was.
struct Part {
    const AreaNode* first;
    const AreaNode* end;
    char* window;
    std::size_t capacity;
    std::size_t used;
    std::size_t lines;
    const AreaNode* stopped;
    std::size_t laidOut; // the part of the list its window holds laid out, or none
};

// Allocates nothing and cannot throw, so that no part is left half laid
// out for a writer that waits for it.
void layOutPart(Part& part) noexcept {
    char* at = part.window;
    char* limit = part.window + part.capacity;
    const AreaNode* node = part.first;
    Scout scout(node);
    std::size_t lines = 0;
    for (; node != part.end; node = node->next, scout.step()) {
        const AreaRecord& record = node->record;
        if (record.valid == 0)
            continue;
        char digits[16];
        LineLayout layout = layoutOf(record, digits);
        if (layout.length > limit - at - 2 - static_cast<std::int64_t>(slack))
            break;
        auto size = static_cast<std::size_t>(layout.length);
        DirectLine line{at};
        putPieces(line, layout);
        if (std::memchr(at, '\n', size))
            break;
        std::memcpy(line.at, "\r\n", 2);
        at += size + 2;
        ++lines;
    }
    part.used = static_cast<std::size_t>(at - part.window);
    part.lines = lines;
    part.stopped = node;
}

// The node count nodes on from node, or null past the last; last is left
// on the last node passed.
const AreaNode* advance(const AreaNode* node, std::size_t count, bool inArray,
                        const AreaNode* arrayEnd, const AreaNode*& last) {
    if (inArray) {
        auto left = static_cast<std::size_t>(arrayEnd - node);
        const AreaNode* to = count < left ? node + count : nullptr;
        last = (to ? to : arrayEnd) - 1;
        return to;
    }
    for (; node && count > 0; --count) {
        last = node;
        node = node->next;
    }
    return node;
}

void writeComments(OutStream& out, CommentList& comments) {
    traverse(comments, [&](CommentNode& node) {
        putText(out, node.text);
        endLine(out);
    });
}

constexpr std::size_t windowsTake = std::size_t(8) << 20;
constexpr std::size_t largestWindow = std::size_t(1) << 20;

// The parts of a long list, laid out side by side into a ring of windows
// and written in order by one thread, the writer, which lays parts out too
// while the next is not ready. The counts and the slots' marks are the
// lock's; a window is the thread's that lays its part out until its
// laidOut names the part, and then the writer's until it is written.
struct Pipeline {
    OutStream& out;
    CommentList& comments;
    Part* ring;
    std::size_t slots;
    const AreaNode* next;           // the first node of the next part, or null
    const AreaNode* last = nullptr; // the last node handed out
    bool inArray;
    const AreaNode* arrayEnd;
    std::int64_t lineGuess;
    std::size_t handedOut = 0; // parts handed out
    std::size_t written = 0;   // parts written
    std::size_t bytes = 0;     // what the parts laid out so far took
    std::size_t lines = 0;
    bool failed = false; // writing ran out of memory
    std::mutex lock{};
    std::condition_variable roomLeft{};  // a window was written
    std::condition_variable partReady{}; // the next part to write was laid out
};

constexpr std::size_t none = SIZE_MAX;

// Whether a part may be handed out: there is one, and a window for it.
bool partLeft(const Pipeline& p) {
    return !p.failed && p.next && p.handedOut < p.written + p.slots;
}

// Hands out the next part and lays it out; called and left with the lock
// held.
void layOutNext(Pipeline& p, std::unique_lock<std::mutex>& held) {
    // Lines a part: first from the columns, then from the bytes a line took
    // so far, with room to spare, since a part that overruns its window
    // leaves the rest to the writer.
    std::int64_t perLine = p.lines > 0 ? static_cast<std::int64_t>(p.bytes / p.lines) : p.lineGuess;
    std::size_t index = p.handedOut++;
    Part& part = p.ring[index % p.slots];
    std::size_t linesEach = std::max<std::size_t>(
        1, part.capacity * 7 / 8 / static_cast<std::size_t>(std::max<std::int64_t>(perLine, 1)));
    part.first = p.next;
    p.next = advance(p.next, linesEach, p.inArray, p.arrayEnd, p.last);
    part.end = p.next;
    if (!p.next)
        p.roomLeft.notify_all(); // those waiting for a window have nothing left to do
    held.unlock();
    layOutPart(part);
    held.lock();
    p.bytes += part.used;
    p.lines += part.lines;
    part.laidOut = index;
    if (index == p.written)
        p.partReady.notify_one();
}

// The writer: the comments, then each part in order, laying parts out
// itself while the next is not ready. Where it runs out of memory, the
// others stop too.
void writeParts(Pipeline& p) {
    std::unique_lock<std::mutex> held(p.lock, std::defer_lock);
    try {
        writeComments(p.out, p.comments);
        held.lock();
        for (;;) {
            if (p.ring[p.written % p.slots].laidOut == p.written) {
                Part& part = p.ring[p.written % p.slots];
                held.unlock();
                putBytes(p.out, part.window, part.used);
                for (const AreaNode* rest = part.stopped; rest != part.end; rest = rest->next)
                    layoutAreaLine(p.out, rest->record);
                held.lock();
                part.laidOut = none;
                ++p.written;
                p.roomLeft.notify_one();
            } else if (!p.next && p.written == p.handedOut) {
                return;
            } else if (partLeft(p)) {
                layOutNext(p, held);
            } else {
                p.partReady.wait(held);
            }
        }
    } catch (...) {
        if (!held.owns_lock())
            held.lock();
        p.failed = true;
        p.roomLeft.notify_all();
        throw;
    }
}

// Any other thread: parts, while there are.
void layOutParts(Pipeline& p) {
    std::unique_lock<std::mutex> held(p.lock);
    for (;;) {
        if (partLeft(p))
            layOutNext(p, held);
        else if (p.failed || !p.next)
            return;
        else
            p.roomLeft.wait(held);
    }
}

// Writes the comments and the areas; false, with nothing written, where
// the windows cannot be had. Like the walk of one thread, it leaves the
// list's cursor on the last node.
bool writeShared(AreaList& areas, OutStream& out, CommentList& comments, unsigned threads) {
    std::size_t slots = 2 * std::size_t(threads);
    std::size_t window = std::min(largestWindow, windowsTake / slots);
    // On huge pages where the system has them: on small ones, their first
    // touches and their unmapping took 0.7 ms each (15 CPUs).
    Chunk windows;
    std::unique_ptr<Part[]> ring;
    try {
        windows = allocateChunk(window * slots);
        ring = std::make_unique<Part[]>(slots);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // After a load the chain is the store's array of nodes, in order, but
    // for nodes that insertAreaSorted has added since.
    const ListStore& store = *areas.store;
    auto* loaded = reinterpret_cast<const AreaNode*>(store.nodes.items());
    std::int64_t lineGuess = keywordColumn + 2 + 16 +
                             widthOf(columnSettings.tagColumnWidth, columnSettings.longestTag) +
                             widthOf(columnSettings.pathColumnWidth, columnSettings.longestPath);
    Pipeline p{out,
               comments,
               ring.get(),
               slots,
               areas.head,
               nullptr,
               store.inserted.empty() && areas.head == loaded,
               loaded + store.madeNodes,
               lineGuess};
    for (std::size_t i = 0; i < slots; ++i) {
        ring[i].window = windows.get() + window * i;
        ring[i].capacity = window;
        ring[i].laidOut = none;
    }
    // The first part taken is the writer's, so that a thread that runs the
    // others after it finds them done.
    shareWork(threads, threads, [&](std::size_t i) {
        if (i == 0)
            writeParts(p);
        else
            layOutParts(p);
    });
    if (p.last)
        areas.cursor = const_cast<AreaNode*>(p.last);
    return true;
}

} // namespace

OutStream& writeAreaLine(OutStream& out, const AreaRecord& record) {
    layoutAreaLine(out, record);
    return out;
}

void writeConfig(AreaList& areas, OutStream& out, CommentList& comments, unsigned threads,
                 std::size_t parallelFrom) {
    if (threads > 1 && areas.store) {
        std::size_t count = areas.store->madeNodes + areas.store->inserted.size();
        if (count >= parallelFrom && writeShared(areas, out, comments, threads))
            return;
    }
    writeComments(out, comments);
    Scout scout(areas.head);
    traverse(areas, [&](AreaNode& node) {
        scout.step();
        layoutAreaLine(out, node.record);
    });
}
