// The configuration reader: turns input lines into comment lines and area
// records. Comment lines go to the comment list in input order, area lines
// into the area list at their sorted place, every other line is dropped.
#pragma once

#include "config/area.h"
#include "config/instream.h"

#include <string_view>

struct AreaList;
struct CommentList;

// Fills record from a line that begins with an area keyword of class
// classIndex, whose tag field is tag; fields the line lacks are empty. The
// record's texts borrow from line. Safe to run on several threads at once:
// loadConfig raises the longest tag and path as it reads.
void parseAreaLine(std::string_view line, int classIndex, std::string_view tag, AreaRecord& record);

// Reads the whole stream. Returns 1 when it was read to its end, 0 when it
// was not usable to begin with or reading failed (see in.bad and
// in.overLongLine for the cause). The lists keep the bytes read, which
// their texts borrow.
int loadConfig(AreaList& areas, InStream& in, CommentList& comments);
