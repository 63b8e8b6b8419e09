// A load: the reader hands it the comment lines and area lines of a
// configuration as it meets them, and finishing it orders the area lines
// and gives the two lists their nodes.
//
// Nothing is copied: the lines lie in the bytes read, which the load keeps.
// Each area line leaves a 24-byte key in an array of its class (sixteen
// bytes of its tag, its place of arrival) and, in an array by arrival, a
// 16-byte place: where the line lies and where its fields lie in it. The
// area lines are ordered once at the end, by sorting the keys of each
// class: placing each line on arrival would walk the list from its head,
// n²/2 steps for n lines. Beside the input, memory holds 64 bytes for each
// area line while sorting (the key, its scratch, the place), then the node
// (64), and 24 bytes for each comment.
#pragma once

#include "config/memory.h"
#include "order/lists.h"
#include "order/sortkeys.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

// How a load shares its work between threads. Below these sizes starting
// threads costs more than it saves.
struct LoadSettings {
    unsigned threads = 1;
    // The sort, the making of nodes and the writing are shared from this
    // many area lines on (1M random lines on 15 cores: 0.185 s against
    // 0.332 s on one thread, before writing was); a smaller load is done
    // before threads would start.
    std::size_t parallelFrom = std::size_t(1) << 16;
    // A regular file of this many bytes and more is read whole and taken
    // apart in parts side by side (15, 4 and 3 cores: 0.832, 0.840 and
    // 0.856 of the time on one thread; 31 paired runs of 1M random lines).
    std::size_t partsFrom = std::size_t(4) << 20;
    // A key numbers its line in 32 bits: a load takes no more area lines.
    std::size_t areaLineLimit = UINT32_MAX;
};

// The settings for this machine: as many threads as the process may run on.
LoadSettings machineLoadSettings();

// The fields of an area line after its keyword, each a part of it: its tag,
// its path and its options (empty where it has none).
struct LineFields {
    std::string_view tag, path, options;
};

// Where a loaded area line lies, and where its path and options lie in it,
// so that its record is made without looking at the line again. Its keyword
// starts it, with its class's length; its tag's place is in its key.
struct LinePlace {
    const char* line;
    std::uint16_t length;
    std::uint16_t pathAt;
    std::uint16_t pathLength;
    std::uint16_t optionsAt; // the line's length where it has none
};

// The area lines of a load appended to another, not yet copied into it.
struct AppendedLines;

struct Load {
    std::unique_ptr<ListStore> store;             // what the lists will hold
    GrowingArray<SortKey> keys[areaKeywordCount]; // the area lines, by class
    GrowingArray<LinePlace> places;               // and where they lie, by arrival
    Arrival arrival[areaKeywordCount];            // how each class's keys came
    std::size_t areaLineLimit = LoadSettings{}.areaLineLimit;
    // Loads appended after places and keys, in order, which joinLoad copies
    // in; the area lines they hold.
    std::vector<std::unique_ptr<AppendedLines>> appended;
    std::size_t appendedLines = 0;

    Load();
    Load(const Load&) = delete;
    Load& operator=(const Load&) = delete;
    ~Load();
};

// Takes a comment line, which lies in the bytes the load will keep.
void loadComment(Load& load, std::string_view line);

// Takes an area line that starts with the keyword of class classIndex (0 to
// 5), and its fields; the line lies in the bytes the load will keep, and is
// at most 65,535 bytes long. False, with nothing taken, where the load
// holds areaLineLimit lines already.
bool loadAreaLine(Load& load, int classIndex, std::string_view line, const LineFields& fields);

// Moves what part took after what into took: its area lines after these,
// its comments after these. False where together they would hold more than
// areaLineLimit area lines. Where memory runs out, neither has changed.
// The area lines are copied in only by joinLoad, which a load calls itself
// before it takes another line or is finished.
bool appendLoad(Load& into, Load& part);

// Makes room for the places of about lines area lines, in whole huge pages
// from half a one on, so that the array is on huge pages from its first
// touch instead of moving a dozen times as it doubles, on small pages. Only
// advice: where there is no room, the array grows as it would have.
void expectAreaLines(Load& load, std::size_t lines);

// Copies in the area lines of the loads appended, side by side on up to
// threads threads: one pass over them all, where appending them one at a
// time copied each on this thread. Where memory runs out, the load has not
// changed.
void joinLoad(Load& load, unsigned threads);

// Keeps the bytes read, in which every line taken lies, orders the area
// lines as insertAreaSorted would have placed them in the order they were
// taken, and makes the nodes of both lists, which must be empty. The
// cursor of the area list is left on the node of the first line taken.
void finishLoad(Load& load, std::vector<Chunk>& input, const LoadSettings& settings,
                AreaList& areas, CommentList& comments);
