// The configuration reader: turns input lines into comment lines and area
// records. Comment lines go to the comment list in input order, area lines
// into the area list at their sorted place, every other line is dropped.
#pragma once

#include "config/area.h"
#include "config/instream.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

struct AreaList;
struct CommentList;

// Up to four whitespace-separated fields of a line; a field the line lacks
// is empty. after[i] is the position of the first byte past the whitespace
// that follows field i, for i below count.
struct LineFields {
    std::string_view field[4];
    std::uint32_t after[4];
    int count = 0;
};

LineFields splitFields(std::string_view line);

// Parses one line that begins with an area keyword of class classIndex into
// record, raising the longest tag and path; fields it lacks are empty.
void parseAreaLine(std::string_view line, const LineFields& fields, int classIndex,
                   AreaRecord& record);

// Reads lines until it has parsed one area line, met a line of another
// kind, or met the end of the input; comment lines met on the way are
// appended to comments. On return record.valid tells whether it holds an
// area line to store.
void readAreaRecord(AreaRecord& record, InStream& in, CommentList& comments);

// Reads the whole stream. Returns 1 when it was read to its end, 0 when it
// was not usable to begin with or reading failed (see in.bad and
// in.overLongLine for the cause).
int loadConfig(AreaList& areas, InStream& in, CommentList& comments);
