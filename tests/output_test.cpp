// Layout cases: the column settings at output time, one record, and the
// exact bytes of its line. A '·' in an expected line stands for a space.
#include "config/columns.h"
#include "inprocess.h"
#include "order/lists.h"
#include "order/threads.h"
#include "output/outstream.h"
#include "output/writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <random>
#include <unistd.h>

namespace {

// In UTF-8 the marker is more than one byte, so a match steps over marker.size() bytes and yields
// one space. Other bytes, a tab or an embedded "\r\n" included, are copied one at a time. The line
// ending is added here, so expected lines are written without one.
std::string dots(const std::string& line) {
    static const std::string marker = "·";
    std::string bytes;
    for (std::size_t i = 0; i < line.size();) {
        if (line.compare(i, marker.size(), marker) == 0) {
            bytes += ' ';
            i += marker.size();
        } else {
            bytes += line[i++];
        }
    }
    return bytes + "\r\n";
}

// A column width of 0 makes the longest value beside it the width, and a given width wins over it:
// {3, 9, 0, 4} lays tags out in 3 and paths in 4.
struct Widths {
    int tagColumnWidth, longestTag, pathColumnWidth, longestPath;
};

// Writes the global settings that the layout reads, so a test that calls this belongs in the
// Layout fixture, which resets them.
void setWidths(const Widths& w) {
    columnSettings.tagColumnWidth = w.tagColumnWidth;
    columnSettings.longestTag = w.longestTag;
    columnSettings.pathColumnWidth = w.pathColumnWidth;
    columnSettings.longestPath = w.longestPath;
}

// The fields run keyword, tag, path, options, number, valid. The longest tag has 8 letters and the
// longest path 11, so longest values of 9 and 12 leave one space after each.
const std::vector<AreaRecord> threeAreas = {
    {"NetArea", "NETMAIL", "msg/net", "-a", 0, 1},
    {"EchoArea", "SYS.CHAT", "msg/syschat", "-b -c", 0, 1},
    {"DeletedArea", "TRASH", "msg/trash", "", 3, 1},
};

std::string joinDots(const std::vector<std::string>& lines) {
    std::string bytes;
    for (const auto& line : lines)
        bytes += dots(line);
    return bytes;
}

// The column settings outlive a test. The reset stands in TearDown because that also runs after a
// failed ASSERT has left the test body early.
class Layout : public ::testing::Test {
  protected:
    void TearDown() override { resetColumnSettings(); }
};

// The keyword is padded to 10 characters, and the tag and path to their widths. In the second
// round the tag width is 6: NETMAIL runs one past it and SYS.CHAT two, so each gets a single space
// and their path fields grow from 12 to 13 and 14. The DeletedArea line stays the same.
TEST_F(Layout, FromTheLongestOrGiven) {
    const std::vector<AreaRecord>& records = threeAreas;
    setWidths({0, 9, 0, 12});
    EXPECT_EQ(renderAreaLines(records), joinDots({
                                            "NetArea···NETMAIL··msg/net·····-a",
                                            "EchoArea··SYS.CHAT·msg/syschat·-b·-c",
                                            "DeletedArea·3·TRASH·msg/trash···",
                                        }));
    setWidths({6, 9, 0, 12});
    EXPECT_EQ(renderAreaLines(records), joinDots({
                                            "NetArea···NETMAIL·msg/net······-a",
                                            "EchoArea··SYS.CHAT·msg/syschat···-b·-c",
                                            "DeletedArea·3·TRASH·msg/trash···",
                                        }));
}

// A gap is at least one space, and the gap after the path is written even when no options follow.
// Behind a number field the tag gets less room than its column: at width 16 the tag T takes 6
// characters with its gap, whether the field is "1" or "+05". A seventh value in the record is
// written in place of the number, so "+05" stands although the number is 5.
TEST_F(Layout, Gaps) {
    struct Case {
        const char* what;
        Widths widths;
        AreaRecord record;
        std::string line;
    } cases[] = {
        {"nine-letter keyword",
         {0, 4, 0, 4},
         {"LOCALAREA", "T", "P", "-x", 0, 1},
         "LOCALAREA·T···P···-x"},
        {"seven-letter keyword",
         {0, 4, 0, 4},
         {"badarea", "T", "P", "", 0, 1},
         "badarea···T···P···"},
        {"tag exactly as wide as its column",
         {0, 3, 0, 4},
         {"NETAREA", "TAG", "P", "-x", 0, 1},
         "NETAREA···TAG·P···-x"},
        {"tag two past its column widens the path gap",
         {3, 9, 0, 4},
         {"NETAREA", "TAGXY", "P", "-x", 0, 1},
         "NETAREA···TAGXY·P·····-x"},
        {"path at or past its column",
         {0, 2, 2, 9},
         {"NETAREA", "T", "PATH", "-x", 0, 1},
         "NETAREA···T·PATH·-x"},
        {"zero widths act as not given",
         {0, 5, 0, 5},
         {"ECHOAREA", "T", "P", "-x", 0, 1},
         "ECHOAREA··T····P····-x"},
        {"empty tag and path", {0, 1, 0, 1}, {"ECHOAREA", "", "", "", 0, 1}, "ECHOAREA····"},
        {"number with a small tag gap",
         {0, 9, 0, 4},
         {"DELETEDAREA", "T", "P", "", 42, 1},
         "DELETEDAREA·42·T·P···"},
        {"number with a wide tag column",
         {16, 9, 0, 4},
         {"DeletedArea", "T", "P", "", 1, 1},
         "DeletedArea·1·T·····P···"},
        {"negative number",
         {0, 2, 0, 2},
         {"deletedarea", "T", "P", "-y", -7, 1},
         "deletedarea·-7·T·P·-y"},
        {"number 0 is written for DeletedArea",
         {0, 5, 0, 5},
         {"DELETEDAREA", "TAG", "PATH", "", 0, 1},
         "DELETEDAREA·0·TAG·PATH·"},
        {"no number for other keywords",
         {0, 5, 0, 5},
         {"ECHOAREA", "TAG", "PATH", "", 0, 1},
         "ECHOAREA··TAG··PATH·"},
        {"number field kept as written",
         {0, 4, 0, 4},
         {"DeletedArea", "/old", "-$", "", 0, 1, "OLDTAG"},
         "DeletedArea·OLDTAG·/old·-$··"},
        {"number field kept as written, wide tag column",
         {16, 9, 0, 4},
         {"DeletedArea", "T", "P", "-x", 5, 1, "+05"},
         "DeletedArea·+05·T·····P···-x"},
        {"number extremes",
         {0, 2, 0, 2},
         {"DELETEDAREA", "T", "P", "", INT32_MIN, 1},
         "DELETEDAREA·-2147483648·T·P·"},
        {"options keep their own spacing",
         {0, 2, 0, 2},
         {"EchoArea", "T", "P", "-a  -b\t  ", 0, 1},
         "EchoArea··T·P·-a··-b\t··"},
    };
    for (const auto& c : cases) {
        setWidths(c.widths);
        EXPECT_EQ(renderAreaLines({c.record}), dots(c.line)) << c.what;
    }
}

// A line feed inside the options comes out as CR LF. At a tag width of 5000 the one-letter tag is
// followed by 4999 spaces, so a single gap can be thousands of bytes long.
TEST_F(Layout, LineFeedsAndLongLines) {
    setWidths({0, 2, 0, 2});
    EXPECT_EQ(renderAreaLines({{"EchoArea", "T", "P", "-a\nb", 0, 1}}),
              dots("EchoArea··T·P·-a\r\nb"));
    setWidths({5000, 2, 0, 2});
    EXPECT_EQ(renderAreaLines({{"EchoArea", "T", "P", "-x", 0, 1}}),
              "EchoArea  T" + std::string(4999, ' ') + "P -x\r\n");
}

// Many lines written one after another come out as each does on its own,
// across the ends of the stream's block, also around a line longer than it.
TEST_F(Layout, ManyLinesAsEachAlone) {
    setWidths({0, 2, 0, 2});
    std::vector<AreaRecord> records;
    for (int i = 0; i < 3000; ++i) {
        std::string tag(static_cast<std::size_t>(1 + i % 37), 'T');
        std::string options = i == 1500 ? std::string(70000, 'o') : "-" + std::to_string(i);
        records.push_back(
            {i % 5 ? "EchoArea" : "DeletedArea", tag, "p/" + std::to_string(i), options, i, 1});
    }
    std::string alone;
    for (const auto& record : records)
        alone += renderAreaLines({record});
    // Guards the test itself: with less than 196608 bytes of output, too few block ends would be
    // crossed for the comparison to mean much.
    EXPECT_GT(alone.size(), 3u * 65536);
    EXPECT_EQ(renderAreaLines(records), alone);
}

// The last value, 0, marks the record as not valid. Such a record leaves no empty line behind, and
// its neighbours are written as if it were not there.
TEST_F(Layout, InvalidRecordWritesNothing) {
    setWidths({0, 5, 0, 5});
    AreaRecord invalid{"ECHOAREA", "T", "P", "-x", 0, 0};
    EXPECT_EQ(renderAreaLines({invalid}), "");
    AreaRecord valid{"ECHOAREA", "T", "P", "", 0, 1};
    EXPECT_EQ(renderAreaLines({invalid, valid, invalid}), dots("ECHOAREA··T····P····"));
}

// An empty comment still gives its own CR LF. The areas are passed as echo, net but come out with
// NetArea first, since here they are put in area order, while renderAreaLines keeps the order
// given.
TEST_F(Layout, CommentsThenAreas) {
    setWidths({0, 2, 0, 2});
    AreaRecord echo{"EchoArea", "E", "P", "", 0, 1};
    AreaRecord net{"NetArea", "N", "P", "-x", 0, 1};
    struct Case {
        std::vector<std::string> comments;
        std::vector<AreaRecord> areas;
        std::string bytes;
    } cases[] = {
        {{}, {}, ""},
        {{"; only", ""}, {}, "; only\r\n\r\n"},
        {{}, {echo, net}, dots("NetArea···N·P·-x") + dots("EchoArea··E·P·")},
        {{"; a", "; b"}, {echo}, "; a\r\n; b\r\n" + dots("EchoArea··E·P·")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(renderConfig(c.comments, c.areas), c.bytes);
}

// A loaded configuration of area lines whose options grow long halfway,
// so that the parts laid out after that overrun their windows.
std::string growingConfiguration(int lines) {
    // The fixed seed gives the same text on each run. Lines in the second half carry 200 to 599
    // letters of options, against the two characters of "-$" in the first.
    std::mt19937 random(5);
    static const char* const keywords[] = {"EchoArea", "NetArea", "BadArea", "LocalArea"};
    std::string text = "; areas\n";
    for (int i = 0; i < lines; ++i) {
        text += keywords[random() % 4];
        text += " AREA." + std::to_string(random() % 1000003) + " msg/" + std::to_string(i);
        text += i < lines / 2 ? " -$" : " -" + std::string(200 + random() % 400, 'x');
        text += '\n';
    }
    return text;
}

// On any number of threads the lists come out as on one, counted or
// written: loaded (the chain in the store's array, the later parts
// overrunning their windows), with inserted nodes that the parts must walk
// (one with a line feed, one not valid), with lines longer than a window,
// and written from inside a part of other work, where the writer lays out
// every part itself.
TEST_F(Layout, SharedOutOnThreadsAsOnOne) {
    struct Case {
        const char* what;
        int lines;
        int tagColumnWidth;
        bool inserted;
    } cases[] = {
        {"loaded", 200000, 0, false},
        {"inserted into", 50000, 0, true},
        {"wider than a window", 12, (1 << 20) + 10, false},
    };
    for (const auto& c : cases) {
        // TearDown runs only after the last case, so each case clears what the one before it left
        // in the settings.
        resetColumnSettings();
        columnSettings.tagColumnWidth = c.tagColumnWidth;
        AreaList areas;
        CommentList comments;
        ASSERT_NE(loadInto(areas, comments, growingConfiguration(c.lines)), 0) << c.what;
        if (c.inserted) {
            insertAreaSorted(areas, {"EchoArea", "AREA.5", "msg/lf", "-a\nb", 0, 1});
            insertAreaSorted(areas, {"NetArea", "AREA.7", "msg/gone", "", 0, 0});
            // DeletedArea is the last class and no generated line has it, so this node becomes the
            // new tail of the list.
            insertAreaSorted(areas, {"DeletedArea", "~", "msg/last", "", 0, 1});
        }
        // The longest values count the space after the entry, as in the cases above, where 9 goes
        // with the eight letters of SYS.CHAT.
        ++columnSettings.longestTag;
        ++columnSettings.longestPath;
        std::string one = writeLists(areas, comments, 1, 0);
        // Writing leaves the cursor on the tail.
        AreaNode* last = areas.cursor;
        ASSERT_TRUE(last && !last->next) << c.what;
        for (unsigned threads : {2u, 3u, 16u}) {
            // Set back to the head, so that the check after the write shows that this write moved
            // the cursor, not the one before.
            areas.cursor = areas.head;
            EXPECT_TRUE(writeLists(areas, comments, threads, 0) == one)
                << c.what << ", " << threads << " threads";
            EXPECT_EQ(areas.cursor, last) << c.what << ", " << threads << " threads";
            std::string nested;
            shareWork(2, 2, [&](std::size_t i) {
                // Only part 0 writes, so the string and the lists' cursors are used by one part
                // alone.
                if (i == 0)
                    nested = writeLists(areas, comments, threads, 0);
            });
            EXPECT_TRUE(nested == one) << c.what << ", " << threads << " threads inside a part";
            OutStream counted;
            countOutput(counted);
            writeConfig(areas, counted, comments, threads, 0);
            flushOutput(counted);
            EXPECT_EQ(counted.written, static_cast<std::int64_t>(one.size()))
                << c.what << ", " << threads << " threads";
        }
    }
}

// A lone CR passes unchanged; only LF is expanded. The 16 bytes expected fit easily in the pipe,
// so the test can write everything first and read afterwards on the same thread.
TEST(OutStreamText, EveryLineFeedBecomesCrLf) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    OutStream out;
    attachOutput(out, fds[1], true, false);
    putText(out, "a\nb\r\rc\n\n   ");
    endLine(out);
    ASSERT_TRUE(closeOutput(out));
    char buffer[64];
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    close(fds[0]);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), "a\r\nb\r\rc\r\n\r\n   \r\n");
}

// On /dev/full the open succeeds and writes fail with ENOSPC. The error must still be there after
// another putText and the close, and closeOutput must report it by returning false.
TEST(OutStreamText, KeepsTheFirstWriteError) {
    int fd = open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    OutStream out;
    attachOutput(out, fd, true, false);
    putText(out, std::string(200000, 'x'));
    putText(out, "more");
    EXPECT_FALSE(closeOutput(out));
    EXPECT_EQ(out.error, ENOSPC);
}

} // namespace
