// Column settings of a run: the widths asked for on the command line and
// the longest tag and path met while reading. Process-wide by design, since
// the reader raises them and the writer reads them.
#pragma once

#include <cstdint>

struct ColumnSettings {
    std::int32_t tagColumnWidth = 0;  // -e, 0 when not given
    std::int32_t pathColumnWidth = 0; // -p, 0 when not given
    std::int32_t longestTag = 0;      // byte length of the longest tag read
    std::int32_t longestPath = 0;     // byte length of the longest path read
};

extern ColumnSettings columnSettings;

// Back to the start-of-run values; lets tests and the fuzzer run many loads.
void resetColumnSettings();
