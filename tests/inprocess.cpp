/*
 * Input bytes are put behind a file descriptor, a file in memory or a pipe fed by a forked child,
 * and go through an InStream into loadConfig, which fills the area and comment lists. Output takes
 * the opposite way: the writers fill an OutStream on a file in memory, whose content is read back
 * as a string. tidyBytes joins both halves in one call. It also sets the process-wide
 * columnSettings, so its calls must not overlap with other users of them.
 */
#include "inprocess.h"

#include "config/columns.h"
#include "config/instream.h"
#include "config/reader.h"
#include "order/lists.h"
#include "output/outstream.h"
#include "output/writer.h"

#include <algorithm>
#include <csignal>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int memoryFile(const std::string& bytes) {
    int fd = memfd_create("quendra-test", MFD_CLOEXEC);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("memfd failed");
    // Writing left the offset at the end; without the rewind the reader would meet end of file at
    // once.
    lseek(fd, 0, SEEK_SET);
    return fd;
}

// The read end of a pipe that a child fills with bytes, piece bytes at a
// time, so that reads end at arbitrary places; its process id in writer.
int pipeOf(const std::string& bytes, std::size_t piece, pid_t& writer) {
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    writer = fork();
    if (writer == 0) {
        close(fds[0]);
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            // The last piece may be shorter: 10 bytes in pieces of 4 go out as 4, 4 and 2.
            std::size_t n = std::min(piece, bytes.size() - at);
            if (write(fds[1], bytes.data() + at, n) != static_cast<ssize_t>(n))
                _exit(1);
            usleep(20); // so that each piece is read on its own
        }
        // _exit, since a plain exit would run the exit handlers and flush the stdio buffers copied
        // from the test process.
        _exit(0);
    }
    // While the parent held a write end too, the reader would never see end of file, even after
    // the child is gone.
    close(fds[1]);
    return fds[0];
}

template <typename Write> std::string capture(Write write) {
    int fd = memfd_create("quendra-out", MFD_CLOEXEC);
    OutStream stream;
    attachOutput(stream, fd, false, false);
    write(stream);
    // Must come before the size is taken, or bytes still held in the stream would be missing from
    // the result.
    flushOutput(stream);
    off_t size = lseek(fd, 0, SEEK_END);
    // Read in pieces, not into a string zeroed first: qemu's emulation of
    // arm64 memory tagging faults where glibc zeroes a large block.
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(size));
    static char piece[1 << 16];
    for (off_t at = 0; at < size;) {
        ssize_t n = pread(fd, piece, sizeof piece, at);
        // The size is known, so 0 bytes here is an error as well; going on would loop forever.
        if (n <= 0)
            throw std::runtime_error("memfd read failed");
        bytes.append(piece, static_cast<std::size_t>(n));
        at += n;
    }
    close(fd);
    return bytes;
}

} // namespace

int loadInto(AreaList& areas, CommentList& comments, const std::string& bytes,
             const LoadSettings& settings) {
    InStream in;
    attachInput(in, memoryFile(bytes));
    int result = loadConfig(areas, in, comments, settings);
    closeInput(in);
    return result;
}

Loaded loadBytes(const std::string& bytes, std::size_t pipePiece, const LoadSettings& settings) {
    InStream in;
    pid_t writer = -1;
    attachInput(in, pipePiece ? pipeOf(bytes, pipePiece, writer) : memoryFile(bytes));
    AreaList areas;
    CommentList comments;
    Loaded loaded;
    loaded.result = loadConfig(areas, in, comments, settings);
    // The stream's findings are copied out before closeInput ends its use.
    loaded.error = in.error;
    loaded.overLongLine = in.overLongLine;
    loaded.lostLines = in.lostLines;
    loaded.firstLostLine = in.firstLostLine;
    closeInput(in);
    // For a file in memory writer is still -1, and kill with -1 would signal every process it may
    // reach.
    if (writer > 0) {
        kill(writer, SIGKILL); // it may still be writing after an over-long line
        // Reaps the child, so that long runs of many loads pile up no zombies.
        waitpid(writer, nullptr, 0);
    }
    traverse(areas, [&](AreaNode& node) { loaded.areas.push_back(node.record); });
    traverse(comments,
             [&](CommentNode& node) { loaded.comments.push_back(std::string(node.text.view())); });
    return loaded;
}

int tidyBytes(const std::string& bytes, int tagWidth, int pathWidth, std::string& out,
              const LoadSettings& settings) {
    // The settings outlive a call, so each run starts from a reset and then sets its own widths.
    resetColumnSettings();
    columnSettings.tagColumnWidth = tagWidth;
    columnSettings.pathColumnWidth = pathWidth;
    InStream in;
    attachInput(in, memoryFile(bytes));
    AreaList areas;
    CommentList comments;
    int result = loadConfig(areas, in, comments, settings);
    closeInput(in);
    out.clear();
    // On result 0 nothing is written and out stays empty, whatever it held before.
    if (result == 0)
        return result;
    // Both are raised after the load and before writeConfig: a longestTag of 7 reaches the writer
    // as 8.
    ++columnSettings.longestTag;
    ++columnSettings.longestPath;
    out = capture([&](OutStream& stream) { writeConfig(areas, stream, comments); });
    return result;
}

// Lines come out in the order of the vector, as no list is built.
std::string renderAreaLines(const std::vector<AreaRecord>& records) {
    return capture([&](OutStream& out) {
        for (const auto& record : records)
            writeAreaLine(out, record);
    });
}

std::string renderConfig(const std::vector<std::string>& comments,
                         const std::vector<AreaRecord>& records) {
    AreaList areas;
    CommentList list;
    for (const auto& text : comments)
        appendComment(list, text);
    for (const auto& record : records)
        insertAreaSorted(areas, record);
    return capture([&](OutStream& out) { writeConfig(areas, out, list); });
}

std::string writeLists(AreaList& areas, CommentList& comments, unsigned threads,
                       std::size_t parallelFrom) {
    return capture(
        [&](OutStream& out) { writeConfig(areas, out, comments, threads, parallelFrom); });
}

// Order counts: the same records in another order are not equal. The size check keeps the index
// within b.
bool sameRecords(const std::vector<AreaRecord>& a, const std::vector<AreaRecord>& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].keyword != b[i].keyword || a[i].tag != b[i].tag || a[i].path != b[i].path ||
            a[i].options != b[i].options || a[i].number != b[i].number ||
            a[i].numberText != b[i].numberText || a[i].valid != b[i].valid)
            return false;
    }
    return true;
}

long long firstOverLongLine(const std::string& output) {
    long long number = 0;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find("\r\n", start);
        if (end == std::string::npos)
            end = output.size();
        ++number;
        // A line of exactly maxLineLength bytes still passes; the CR LF is not counted.
        if (end - start > maxLineLength)
            return number;
        // After a last line without CR LF this goes past the end and stops the loop: for
        // "ab\r\ncd" start is 0, 4, then 8.
        start = end + 2;
    }
    return 0;
}
