// Option parsing through the C library's getopt in its strict form, so that
// parsing stops at the first word that is not an option. getopt's own
// diagnostics are turned off and written here, through the same CR LF
// standard error as every other message.
#include "driver/cli.h"

#include "config/columns.h"
#include "driver/messages.h"
#include "driver/run.h"
#include "driver/signals.h"
#include "order/threads.h"
#include "output/outstream.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

std::string_view programName;

namespace {

// "+" keeps glibc from reordering the words.
constexpr const char* optionString = "+s:he:p:o:";

// A width is a run of leading decimal digits, the rest ignored; it must fit
// in a signed 32-bit integer.
bool parseColumn(const char* arg, std::int32_t& width) {
    if (!(arg[0] >= '0' && arg[0] <= '9'))
        return false;
    std::int64_t value = 0;
    for (const char* p = arg; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > INT32_MAX)
            return false;
    }
    width = static_cast<std::int32_t>(value);
    return true;
}

int usageError() {
    printUsage();
    return statusUsage;
}

// A closed standard descriptor would be taken by the next file opened, and
// what is meant for standard output or standard error written into that
// file. Each closed one is given a descriptor of the root directory opened
// for no access (O_PATH), so that reading and writing it fail as they did,
// and so does opening it again as /dev/stdin or /dev/stdout, which a
// descriptor of /dev/null would let through to /dev/null. False where that
// cannot be done.
bool claimStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int opened = ::open("/", O_PATH | O_DIRECTORY);
        if (opened != fd) {
            if (opened >= 0)
                ::close(opened);
            return false;
        }
    }
    return true;
}

void writeBanner() {
    OutStream& err = standardError();
    putText(err, message::banner.text);
    putText(err, "\n");
    endLine(err);
}

} // namespace

std::string_view programNameOf(const char* argv0) {
    if (!argv0)
        return std::string_view();
    const char* name = argv0;
    for (const char* p = argv0; *p; ++p) {
        if (*p == '/' || *p == '\\' || *p == ':')
            name = p + 1;
    }
    return std::string_view(name);
}

void printUsage() {
    // The text's last line end is followed by one more, an empty line.
    writeMessage(message::usage, {programName});
}

int parseCommandLine(int argc, char** argv, CommandLine& line) {
    if (argc < 1)
        return statusOk;
    opterr = 0;
    for (;;) {
        int option = getopt(argc, argv, optionString);
        if (option == -1)
            return statusOk;
        switch (option) {
        case 's':
            line.inputName = optarg;
            break;
        case 'o':
            line.outputName = optarg;
            break;
        case 'e':
            if (!parseColumn(optarg, columnSettings.tagColumnWidth))
                return usageError();
            break;
        case 'p':
            if (!parseColumn(optarg, columnSettings.pathColumnWidth))
                return usageError();
            break;
        case 'h':
            return usageError();
        case '?': {
            char letter[2] = {static_cast<char>(optopt), '\0'};
            bool needsArgument = optopt != 0 && std::strchr("soep", optopt) != nullptr;
            writeMessage(needsArgument ? message::missingArgument : message::invalidOption,
                         {argv[0], std::string_view(letter, 1)});
            return usageError();
        }
        default:
            break;
        }
    }
}

int quendraMain(int argc, char** argv, const LoadSettings& settings) {
    if (!claimStandardDescriptors())
        return statusFailed;
    programName = programNameOf(argc > 0 ? argv[0] : nullptr);
    writeBanner();
    CommandLine line;
    if (int status = parseCommandLine(argc, argv, line); status != statusOk)
        return status;
    if (!line.inputName)
        return usageError();
    ignoreFileSizeSignal();
    int status = runSequence(line.inputName, line.outputName, settings);
    // No worker outlives the run, in a caller that makes more of them.
    endWorkers();
    return status;
}
