// The output writer: the comment lines in input order, then the area lines
// in area order, each laid out in aligned columns.
#pragma once

#include "config/area.h"
#include "output/outstream.h"

#include <cstddef>

struct AreaList;
struct CommentList;

// One area line: keyword padded to 10 columns, the DeletedArea number, the
// tag padded to the tag column, the path padded to the path column, then
// the options. Writes nothing for a record whose valid flag is 0.
OutStream& writeAreaLine(OutStream& out, const AreaRecord& record);

// From parallelFrom area lines on, the lines are laid out on up to threads
// threads; the bytes are the same however many.
void writeConfig(AreaList& areas, OutStream& out, CommentList& comments, unsigned threads = 1,
                 std::size_t parallelFrom = 0);
