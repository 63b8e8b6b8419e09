// The command line: program name, banner, option parsing and usage text.
#pragma once

#include "order/load.h"

#include <string_view>

enum ExitStatus { statusOk = 0, statusFailed = 1, statusUsage = 10 };

// The final component of argv[0], shown in the usage text.
extern std::string_view programName;

// The part of argv0 after its last '/', '\' or ':'; empty for a null argv0.
std::string_view programNameOf(const char* argv0);

void printUsage();

struct CommandLine {
    const char* inputName = nullptr;  // -s, required
    const char* outputName = nullptr; // -o, absent means standard output
};

// Parses the options into line and the column widths. Returns statusOk to go
// on, or statusUsage after writing the usage text.
int parseCommandLine(int argc, char** argv, CommandLine& line);

// The whole program: banner, options, then the run, whose load shares its
// work as settings say.
int quendraMain(int argc, char** argv, const LoadSettings& settings = machineLoadSettings());
