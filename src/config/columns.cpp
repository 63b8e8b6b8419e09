/*
 * Holds the shared column settings; a reset zeroes the requested widths too.
 */
#include "config/columns.h"

ColumnSettings columnSettings;

void resetColumnSettings() {
    columnSettings = ColumnSettings{};
}
