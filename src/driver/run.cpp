// Loading finishes, and the input is closed, before the output is opened:
// so the output may name the input, and a failed load never touches the
// output file.
#include "driver/run.h"

#include "config/columns.h"
#include "config/instream.h"
#include "config/reader.h"
#include "driver/cli.h"
#include "driver/messages.h"
#include "order/lists.h"
#include "output/outstream.h"
#include "output/writer.h"

#include <cstring>
#include <fcntl.h>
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

    OutStream out;
    attachOutput(out, 1, false, false);
    int fd = 1;
    if (outputName) {
        fd = ::open(outputName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
        if (fd >= 0)
            attachOutput(out, fd, true, false);
    }
    ++columnSettings.longestTag;
    ++columnSettings.longestPath;
    if (fd < 0) {
        writeMessage(message::openError, {outputName});
        return statusFailed;
    }
    writeConfig(areas, out, comments);
    if (!closeOutput(out)) {
        writeMessage(message::writeError,
                     {outputName ? outputName : "standard output", std::strerror(out.error)});
        return statusFailed;
    }
    return statusOk;
}
