// Loading finishes, and the input is closed, before the output is opened:
// so the output may name the input, and a failed load never touches the
// output file. A large input stays mapped until its texts are written
// (mapped.h), and fails the write if its bytes did not stay as loaded.
// Where the output would replace the input's own file, a load that dropped
// data refuses to write: those lines would exist nowhere.
//
// Running out of memory is the one failure that travels as an exception,
// from wherever an allocation fails up to here, where it becomes a message.
// Everything that writing needs is allocated before an output file is
// opened, so that it never leaves one half-made.
#include "driver/run.h"

#include "config/columns.h"
#include "config/instream.h"
#include "config/memory.h"
#include "config/reader.h"
#include "driver/cli.h"
#include "driver/mapped.h"
#include "driver/messages.h"
#include "driver/target.h"
#include "order/lists.h"
#include "output/outstream.h"
#include "output/writer.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>
#include <sys/stat.h>

namespace {

// A number as text, in room of the caller's.
struct Decimal {
    char digits[24];
    std::string_view text;
    explicit Decimal(long long value) {
        auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        text = std::string_view(digits, static_cast<std::size_t>(end - digits));
    }
};

// Inputs from about 500 area lines to a megabyte are read into an arena
// (memory.h). Above that the arena's memory would count: what outgrows it
// is left there, which the 16 MiB of a run's own allowance then holds.
constexpr std::size_t arenaFrom = std::size_t(32) << 10;
constexpr std::size_t arenaUpTo = std::size_t(1) << 20;

// Closes the arena and unmaps the input once everything cut from them or
// borrowing from them is gone; the input on the workers where the load
// had them.
struct InputScope {
    const LoadSettings& settings;
    const struct stat& file;
    InputScope(const LoadSettings& settings, const struct stat& file)
        : settings(settings), file(file) {}
    InputScope(const InputScope&) = delete;
    InputScope& operator=(const InputScope&) = delete;
    ~InputScope() {
        closeArena();
        bool shared = static_cast<std::uint64_t>(file.st_size) >= settings.partsFrom;
        unmapInput(shared ? settings.threads : 1);
    }
};

// The output's status, by its name or as standard output; false where
// there is none yet.
bool outputStatus(const char* outputName, struct stat& st) {
    return outputName ? ::stat(outputName, &st) == 0 : ::fstat(1, &st) == 0;
}

bool sameInode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether a large input may be mapped: not where writing the output may
// change its bytes while they are borrowed, the output being the same file
// or a pipe, whose reader may write the file back (a pipeline that does
// that wins its race against the load alone, as it did before).
bool mayMap(const char* outputName, const struct stat& file) {
    struct stat st;
    if (!outputStatus(outputName, st))
        return true;
    return !S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode) && !sameInode(st, file);
}

// What the load tells the writing: which file was read, and how many of
// its lines hold data that the output will not.
struct Loaded {
    struct stat file {};
    long long lostLines = 0;
    long long firstLostLine = 0;
};

// Loads the input; false after reporting why it could not be. A large
// input is mapped where mayMap allows it.
bool loadInput(const char* inputName, const char* outputName, const LoadSettings& settings,
               AreaList& areas, CommentList& comments, Loaded& loaded) {
    InStream in;
    int result = 0;
    try {
        openInput(in, inputName);
        if (in.fd >= 0 && ::fstat(in.fd, &loaded.file) != 0)
            loaded.file = {};
        // Mapped, a large file is neither copied nor given fresh memory;
        // read whole, a small one takes one piece of the arena, not a
        // series of blocks that would spread over more of it.
        auto size = static_cast<std::size_t>(loaded.file.st_size);
        bool regular = S_ISREG(loaded.file.st_mode);
        if (regular && size > arenaUpTo && mayMap(outputName, loaded.file))
            mapInput(in, inputName, loaded.file);
        else if (regular && size >= arenaFrom && size <= arenaUpTo &&
                 openArena(4 * size + (std::size_t(128) << 10)))
            readWhole(in, 0);
        result = loadConfig(areas, in, comments, settings);
    } catch (const std::bad_alloc&) {
        closeInput(in);
        writeMessage(message::loadFailure, {inputName, std::strerror(ENOMEM)});
        return false;
    }
    closeInput(in);
    loaded.lostLines = in.lostLines;
    loaded.firstLostLine = in.firstLostLine;
    // Bytes lost from a mapped input explain whatever else the load met.
    bool intact = mappedInputIntact();
    if (result != 0 && intact)
        return true;
    if (in.overLongLine != 0 && intact)
        writeMessage(message::overLongLine, {inputName, Decimal(in.overLongLine).text});
    else
        writeMessage(message::loadError, {inputName});
    return false;
}

void reportDropped(const char* outputName, const Loaded& loaded) {
    Decimal first(loaded.firstLostLine);
    if (loaded.lostLines == 1)
        writeMessage(message::lineDropped, {outputName, first.text});
    else
        writeMessage(message::linesDropped,
                     {outputName, Decimal(loaded.lostLines).text, first.text});
}

// A failed write; where the mapped input changed meanwhile, that is the
// cause, reported as a failed load.
void reportFailure(const char* inputName, const char* outputName, const OutputTarget& target,
                   const TargetFailure& failure, bool inputChanged) {
    const char* name = outputName ? outputName : "standard output";
    if (inputChanged)
        writeMessage(message::loadError, {inputName});
    else if (failure.error != 0)
        writeMessage(message::writeError, {name, std::strerror(failure.error)});
    if (failure.damage != 0)
        writeMessage(message::damaged, {name, std::strerror(failure.damage)});
    if (failure.tempError != 0)
        writeMessage(message::tempLeft, {name, target.tempPath, std::strerror(failure.tempError)});
}

// Gives a mapped input pages of its own where the opened target turned out
// to be its file after all, which writing would change under the texts;
// false after reporting why it could not.
bool keepInputFromTarget(const char* inputName, const OutputTarget& target,
                         const struct stat& file) {
    struct stat st;
    bool same = targetIsFile(target, file) || (target.mode == TargetMode::standardOutput &&
                                               outputStatus(nullptr, st) && sameInode(st, file));
    if (!same || copyMappedInput())
        return true;
    if (mappedInputIntact())
        writeMessage(message::loadFailure, {inputName, std::strerror(errno)});
    else
        writeMessage(message::loadError, {inputName});
    return false;
}

} // namespace

int runSequence(const char* inputName, const char* outputName, const LoadSettings& settings) {
    Loaded loaded;
    InputScope input(settings, loaded.file);
    AreaList areas;
    CommentList comments;
    writeMessage(message::loading, {inputName});
    if (!loadInput(inputName, outputName, settings, areas, comments, loaded))
        return statusFailed;
    writeMessage(message::loadedOk, {inputName});

    ++columnSettings.longestTag;
    ++columnSettings.longestPath;
    OutputTarget target;
    TargetResult result = TargetResult::writeFailed;
    TargetFailure failure;
    bool inputChanged = false;
    try {
        WriteOutput write = [&](OutStream& out) {
            writeConfig(areas, out, comments, settings.threads, settings.parallelFrom);
            if (!mappedInputIntact()) {
                inputChanged = true;
                if (out.error == 0)
                    out.error = EIO; // fails the write, which undoes what it did
            }
        };
        result = openTarget(target, outputName);
        if (result == TargetResult::ok && inputMapped() &&
            !keepInputFromTarget(inputName, target, loaded.file))
            return statusFailed;
        target.stream.sourceLost = mappedInputLoss();
        if (result == TargetResult::ok && loaded.lostLines > 0 &&
            targetIsFile(target, loaded.file)) {
            reportDropped(outputName, loaded);
            return statusFailed;
        }
        if (result == TargetResult::ok)
            result = writeTarget(target, write, failure);
    } catch (const std::bad_alloc&) {
        releaseTarget(target);
        result = TargetResult::writeFailed;
        failure = TargetFailure{ENOMEM, 0, 0};
    }
    if (result == TargetResult::openFailed) {
        writeMessage(message::openError, {outputName});
        return statusFailed;
    }
    if (result != TargetResult::ok) {
        reportFailure(inputName, outputName, target, failure, inputChanged);
        return statusFailed;
    }
    return statusOk;
}
