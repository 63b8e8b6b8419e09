// The configuration reader: turns input lines into comment lines and area
// records. Comment lines go to the comment list in input order, area lines
// into the area list at their sorted place, every other line is dropped.
#pragma once

#include "config/instream.h"
#include "order/load.h"

// Reads the whole stream into the lists, which must be empty, sharing the
// work as settings say. Returns 1 when it was read to its end, 0 when it
// was not usable to begin with or reading failed (see in.bad and
// in.overLongLine for the cause; in.error is EOVERFLOW for more area lines
// than a load can number). The lists keep the bytes read, which their texts
// borrow. in.lostLines counts the lines whose data the lists do not hold:
// lines dropped that hold more than whitespace, and lines that a NUL byte
// cut short.
int loadConfig(AreaList& areas, InStream& in, CommentList& comments,
               const LoadSettings& settings = machineLoadSettings());
