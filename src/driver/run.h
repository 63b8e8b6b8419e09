// The run sequence: load the configuration, then write it out tidied.
#pragma once

#include "order/load.h"

// Reads inputName, sharing the load's work as settings say, and writes the
// result to outputName, or to standard output when it is null. Returns the
// exit status, 0 or 1.
int runSequence(const char* inputName, const char* outputName, const LoadSettings& settings);
