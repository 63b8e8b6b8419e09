// The configuration reader: turns input lines into comment lines and area
// records. Comment lines go to the comment list in input order, area lines
// into the area list at their sorted place, every other line is dropped.
#pragma once

#include "config/instream.h"

struct AreaList;
struct CommentList;

// Reads the whole stream. Returns 1 when it was read to its end, 0 when it
// was not usable to begin with or reading failed (see in.bad and
// in.overLongLine for the cause). The lists keep the bytes read, which
// their texts borrow. in.lostLines counts the lines whose data the lists do
// not hold: lines dropped that hold more than whitespace, and lines that a
// NUL byte cut short.
int loadConfig(AreaList& areas, InStream& in, CommentList& comments);
