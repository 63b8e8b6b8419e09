// Loading finishes, and the input is closed, before the output is opened:
// so the output may name the input, and a failed load never touches the
// output file. The output file itself is replaced only once its new
// content is safely written.
//
// Running out of memory is the one failure that travels as an exception,
// from wherever an allocation fails up to here, where it becomes a message.
// Everything that writing needs is allocated before an output file is
// opened, so that it never leaves one half-made.
#include "driver/run.h"

#include "config/columns.h"
#include "config/instream.h"
#include "config/reader.h"
#include "driver/cli.h"
#include "driver/messages.h"
#include "driver/target.h"
#include "order/lists.h"
#include "output/outstream.h"
#include "output/writer.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <new>

namespace {

// An in-place write must know the length of the output before it begins;
// a file that cannot be replaced after all is written in place.
TargetResult writeResult(OutputTarget& target, AreaList& areas, CommentList& comments, int& error) {
    for (;;) {
        if (targetNeedsLength(target)) {
            countOutput(target.stream);
            writeConfig(areas, target.stream, comments);
            TargetResult begun = beginInPlace(target, target.stream.written, error);
            if (begun != TargetResult::ok)
                return begun;
        }
        writeConfig(areas, target.stream, comments);
        TargetResult finished = finishTarget(target, error);
        if (finished != TargetResult::writeAgain)
            return finished;
    }
}

// Loads the input; false after reporting why it could not be.
bool loadInput(const char* inputName, AreaList& areas, CommentList& comments) {
    InStream in;
    int loaded = 0;
    try {
        openInput(in, inputName);
        loaded = loadConfig(areas, in, comments);
    } catch (const std::bad_alloc&) {
        closeInput(in);
        writeMessage(message::loadFailure, {inputName, std::strerror(ENOMEM)});
        return false;
    }
    closeInput(in);
    if (loaded != 0)
        return true;
    if (in.overLongLine != 0) {
        char number[24];
        auto end = std::to_chars(number, number + sizeof number, in.overLongLine).ptr;
        writeMessage(message::overLongLine,
                     {inputName, std::string_view(number, static_cast<std::size_t>(end - number))});
    } else {
        writeMessage(message::loadError, {inputName});
    }
    return false;
}

} // namespace

int runSequence(const char* inputName, const char* outputName) {
    AreaList areas;
    CommentList comments;
    writeMessage(message::loading, {inputName});
    if (!loadInput(inputName, areas, comments))
        return statusFailed;
    writeMessage(message::loadedOk, {inputName});

    ++columnSettings.longestTag;
    ++columnSettings.longestPath;
    OutputTarget target;
    TargetResult result = TargetResult::writeFailed;
    int error = 0;
    try {
        result = openTarget(target, outputName);
        if (result == TargetResult::ok)
            result = writeResult(target, areas, comments, error);
    } catch (const std::bad_alloc&) {
        releaseTarget(target);
        result = TargetResult::writeFailed;
        error = ENOMEM;
    }
    if (result == TargetResult::openFailed) {
        writeMessage(message::openError, {outputName});
        return statusFailed;
    }
    if (result != TargetResult::ok) {
        writeMessage(message::writeError,
                     {outputName ? outputName : "standard output", std::strerror(error)});
        return statusFailed;
    }
    return statusOk;
}
