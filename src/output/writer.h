// The output writer: the comment lines in input order, then the area lines
// in area order, each laid out in aligned columns.
#pragma once

#include "config/area.h"
#include "output/outstream.h"

struct AreaList;
struct CommentList;

// One area line: keyword padded to 10 columns, the DeletedArea number, the
// tag padded to the tag column, the path padded to the path column, then
// the options. Writes nothing for a record whose valid flag is 0.
OutStream& writeAreaLine(OutStream& out, const AreaRecord& record);

void writeConfig(AreaList& areas, OutStream& out, CommentList& comments);
