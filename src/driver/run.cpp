// Loading finishes, and the input is closed, before the output is opened:
// so the output may name the input, and a failed load never touches the
// output file. The output file itself is replaced only once its new
// content is safely written.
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

#include <cstring>
#include <string>

int runSequence(const char* inputName, const char* outputName) {
    InStream in;
    openInput(in, inputName);
    AreaList areas;
    CommentList comments;
    writeMessage(message::loading, {inputName});
    if (loadConfig(areas, in, comments) == 0) {
        if (in.overLongLine != 0)
            writeMessage(message::overLongLine, {inputName, std::to_string(in.overLongLine)});
        else
            writeMessage(message::loadError, {inputName});
        closeInput(in);
        return statusFailed;
    }
    writeMessage(message::loadedOk, {inputName});
    closeInput(in);

    OutputTarget target;
    TargetResult opened = openTarget(target, outputName);
    ++columnSettings.longestTag;
    ++columnSettings.longestPath;
    for (;;) {
        if (opened != TargetResult::ok) {
            writeMessage(message::openError, {outputName});
            return statusFailed;
        }
        writeConfig(areas, target.stream, comments);
        int error = 0;
        TargetResult written = finishTarget(target, error);
        if (written == TargetResult::writeAgain) {
            opened = openTargetDirect(target);
            continue;
        }
        if (written != TargetResult::ok) {
            writeMessage(message::writeError,
                         {outputName ? outputName : "standard output", std::strerror(error)});
            return statusFailed;
        }
        break;
    }
    return statusOk;
}
