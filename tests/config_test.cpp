// Keywords, records and the line reader, case by case: each row is one
// input and the exact result the reader must give for it.
#include "config/area.h"
#include "config/columns.h"
#include "config/instream.h"
#include "config/memory.h"
#include "config/reader.h"
#include "inprocess.h"
#include "order/lists.h"
#include "order/threads.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <random>
#include <unistd.h>

namespace {

TEST(Keywords, LookupComparesWholeUpperCasedText) {
    struct Case {
        std::string key;
        int direct;  // lookupAreaKeyword on the key as given
        int classOf; // after ASCII upper-casing
    } cases[] = {
        {"", -1, -1},
        {"NETAREA", 0, 0},
        {"DUPEAREA", 1, 1},
        {"BADAREA", 2, 2},
        {"ECHOAREA", 3, 3},
        {"LOCALAREA", 4, 4},
        {"DELETEDAREA", 5, 5},
        {"EchoArea", -1, 3},
        {"netarea", -1, 0},
        {"ECHOAREA;", -1, -1},
        {"ECHOAREAS", -1, -1},
        {"ECHO", -1, -1},
        {"ECHO\xe9REA", -1, -1},
        {"\xc5"
         "CHOAREA",
         -1, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lookupAreaKeyword(c.key, AreaKeywordTable, areaKeywordCount), c.direct) << c.key;
        EXPECT_EQ(areaClassOf(c.key), c.classOf) << c.key;
    }
    EXPECT_EQ(lookupAreaKeyword("NETAREA", AreaKeywordTable, 0), -1);
}

TEST(Keywords, UpperCasingTouchesOnlyAsciiLetters) {
    EXPECT_EQ(upperAscii("Net-Area_1"), "NET-AREA_1");
    EXPECT_EQ(upperAscii("az{`@\xe9\xff"), "AZ{`@\xe9\xff");
    std::string source = "echo";
    EXPECT_EQ(upperAscii(source), "ECHO");
    EXPECT_EQ(source, "echo");
}

TEST(Record, NewRecordAndIndependentCopies) {
    AreaRecord fresh;
    EXPECT_EQ(fresh.valid, 1);
    EXPECT_EQ(fresh.number, 0);
    EXPECT_TRUE(fresh.keyword.empty() && fresh.tag.empty() && fresh.path.empty() &&
                fresh.options.empty());

    AreaRecord source{"EchoArea", "TAG", "msg/tag", "-$", 7, 1};
    AreaRecord copy;
    copy = source;
    source.tag = "XAG";
    source.options = "-$ -p";
    source.number = 9;
    EXPECT_EQ(copy.tag, "TAG");
    EXPECT_EQ(copy.options, "-$");
    EXPECT_EQ(copy.number, 7);
}

TEST(Text, CopiesNeverShareWhatCanChange) {
    Text a = "abc";
    Text b = a;
    b = "Xbc";
    EXPECT_EQ(a, "abc");
    EXPECT_EQ(b, "Xbc");

    std::string kept = "stored bytes";
    Text borrowing, other;
    borrowing.borrow(std::string_view(kept).substr(0, 6));
    other.borrow(kept);
    Text copy = borrowing;
    Text moved = std::move(other);
    EXPECT_EQ(borrowing, "stored");
    EXPECT_EQ(copy, "stored");
    EXPECT_EQ(moved, "stored bytes");
    Text changed;
    changed.borrow(kept);
    changed = "Stored bytes";
    EXPECT_EQ(kept, "stored bytes") << "a borrowed text is never written through";
    kept[1] = 'T';
    EXPECT_EQ(copy, "stored") << "a copy owns its bytes";
    EXPECT_EQ(changed, "Stored bytes") << "an assigned text owns its bytes";
    EXPECT_EQ(moved, "sTored bytes") << "a borrowing text sees the bytes it borrows";
    EXPECT_EQ(borrowing, "sTored");
}

// Memory of a huge page and more: blocks aligned to one, arrays that grow
// past one by moving, a series of blocks doubling up to its largest size.
TEST(Memory, BlocksAndArraysOfHugePages) {
    std::size_t huge = hugePageSize();
    if (huge == 0)
        GTEST_SKIP() << "the kernel reports no transparent huge page size";
    Chunk chunk = allocateChunk(huge + 1);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(chunk.get()) % huge, 0u);
    GrowingArray<std::uint64_t> array;
    std::size_t count = 3 * huge / sizeof(std::uint64_t);
    for (std::size_t i = 0; i < count; ++i)
        array.push(i * 2654435761u);
    bool same = array.count() == count;
    for (std::size_t i = 0; i < count && same; ++i)
        same = array.items()[i] == i * 2654435761u;
    EXPECT_TRUE(same) << "the array kept its items as it grew";
    Blocks blocks{huge / 4, huge};
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 5; ++i) {
        addBlock(blocks, 1);
        sizes.push_back(blocks.lastSize);
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{huge / 4, huge / 2, huge, huge, huge}));
    addBlock(blocks, 3 * huge);
    EXPECT_EQ(blocks.lastSize, 3 * huge) << "a block is at least as large as asked";
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(blocks.chunks.back().get()) % huge, 0u);
}

// An array starts on the heap and moves to pages of its own as it grows;
// swapped, each array frees its memory as the kind it is (the sanitizers
// catch a heap block unmapped or pages freed).
TEST(Memory, ArraysMoveFromTheHeapToPages) {
    GrowingArray<std::uint32_t> small, large;
    small.push(7);
    std::size_t count = 3 * (64 << 10) / sizeof(std::uint32_t);
    for (std::size_t i = 0; i < count; ++i)
        large.push(static_cast<std::uint32_t>(i * 2654435761u));
    bool same = large.count() == count;
    for (std::size_t i = 0; i < count && same; ++i)
        same = large.items()[i] == static_cast<std::uint32_t>(i * 2654435761u);
    EXPECT_TRUE(same) << "the array kept its items as it left the heap";
    small.swap(large);
    EXPECT_EQ(small.count(), count);
    ASSERT_EQ(large.count(), 1u);
    EXPECT_EQ(large.items()[0], 7u);
    large.push(8);
    EXPECT_EQ(large.items()[1], 8u);
    small.release();
    EXPECT_EQ(small.count(), 0u);
    small.push(9);
    EXPECT_EQ(small.items()[0], 9u) << "a released array starts again";
}

TEST(Text, EdgesOfItsOwnBytes) {
    Text s = "abab";
    s.assign(s.view().substr(1));
    EXPECT_EQ(s, "bab");
    s = "";
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.size(), 0u);
    std::string big(100000, 'q');
    big[54321] = '\0';
    Text large = big;
    EXPECT_EQ(large.size(), big.size());
    EXPECT_EQ(large.view(), big);
    Text empty;
    EXPECT_EQ(empty, Text(""));
    // A text too long to borrow is copied instead.
    Text copied;
    copied.borrow(big);
    big[0] = 'r';
    EXPECT_EQ(copied.size(), big.size());
    EXPECT_EQ(copied.view()[0], 'q');
}

// One line read on its own, not after a comment line.
struct LineCase {
    std::string line;
    enum Kind { comment, dropped, area } kind;
    AreaRecord expected{};
};

void PrintTo(const LineCase& c, std::ostream* os) {
    *os << '"' << c.line << '"';
}

class ReaderLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(ReaderLine, GivesItsRecord) {
    const LineCase& c = GetParam();
    Loaded loaded = loadBytes(c.line + "\n");
    EXPECT_EQ(loaded.result, 1);
    switch (c.kind) {
    case LineCase::comment:
        ASSERT_EQ(loaded.comments.size(), 1u);
        EXPECT_EQ(loaded.comments[0], c.line);
        EXPECT_TRUE(loaded.areas.empty());
        break;
    case LineCase::dropped:
        EXPECT_TRUE(loaded.comments.empty());
        EXPECT_TRUE(loaded.areas.empty());
        break;
    case LineCase::area:
        EXPECT_TRUE(loaded.comments.empty());
        ASSERT_EQ(loaded.areas.size(), 1u);
        const AreaRecord& got = loaded.areas[0];
        EXPECT_EQ(got.keyword, c.expected.keyword);
        EXPECT_EQ(got.tag, c.expected.tag);
        EXPECT_EQ(got.path, c.expected.path);
        EXPECT_EQ(got.options, c.expected.options);
        EXPECT_EQ(got.number, c.expected.number);
        EXPECT_EQ(got.numberText, c.expected.numberText);
        EXPECT_EQ(got.valid, 1);
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ReaderLine,
    ::testing::Values(
        LineCase{"; Local areas", LineCase::comment}, LineCase{";", LineCase::comment},
        LineCase{";NETAREA X Y", LineCase::comment},
        LineCase{"  ; indented note", LineCase::dropped},
        LineCase{"  EchoArea A B", LineCase::dropped},
        LineCase{"\tEchoArea A B", LineCase::dropped}, LineCase{"Setting value", LineCase::dropped},
        LineCase{"ECHOAREA\xe9 T P", LineCase::dropped},
        LineCase{"EchoArea SYS.CHAT msg/syschat -b -c",
                 LineCase::area,
                 {"EchoArea", "SYS.CHAT", "msg/syschat", "-b -c", 0, 1}},
        LineCase{
            "netarea NETMAIL msg/net", LineCase::area, {"netarea", "NETMAIL", "msg/net", "", 0, 1}},
        LineCase{"EchoArea T P   ", LineCase::area, {"EchoArea", "T", "P", "", 0, 1}},
        LineCase{"EchoArea T P -a  -b  ", LineCase::area, {"EchoArea", "T", "P", "-a  -b  ", 0, 1}},
        LineCase{"EchoArea T P -a -b -c", LineCase::area, {"EchoArea", "T", "P", "-a -b -c", 0, 1}},
        // Bytes next to the whitespace range are data, in long fields too.
        LineCase{
            "EchoArea TAG\x08\x0e\x1f!\xa0\x89\x8d.LONGER.THAN.SIXTEEN msg/path/longer/than/sixteen"
            "\v\f-x\x0b-y",
            LineCase::area,
            {"EchoArea", "TAG\x08\x0e\x1f!\xa0\x89\x8d.LONGER.THAN.SIXTEEN",
             "msg/path/longer/than/sixteen", "-x\x0b-y", 0, 1}},
        LineCase{
            "EchoArea\tT \t P\t\t-a\t-b", LineCase::area, {"EchoArea", "T", "P", "-a\t-b", 0, 1}},
        // The CR of the line end goes; the one before it is data.
        LineCase{"EchoArea T P -a\r\r", LineCase::area, {"EchoArea", "T", "P", "-a\r", 0, 1}},
        LineCase{"EchoArea T\rP", LineCase::area, {"EchoArea", "T", "P", "", 0, 1}},
        LineCase{"EchoArea", LineCase::area, {"EchoArea", "", "", "", 0, 1}},
        LineCase{"EchoArea T", LineCase::area, {"EchoArea", "T", "", "", 0, 1}},
        // The number field is kept as written where its number would not
        // write it back.
        LineCase{"DeletedArea 12 OLD.TAG msg/old -x",
                 LineCase::area,
                 {"DeletedArea", "OLD.TAG", "msg/old", "-x", 12, 1}},
        LineCase{
            "DELETEDAREA 12x T P", LineCase::area, {"DELETEDAREA", "T", "P", "", 12, 1, "12x"}},
        LineCase{"DELETEDAREA -7 T P", LineCase::area, {"DELETEDAREA", "T", "P", "", -7, 1}},
        LineCase{"DELETEDAREA +7 T P", LineCase::area, {"DELETEDAREA", "T", "P", "", 7, 1, "+7"}},
        LineCase{"DELETEDAREA +05 T P", LineCase::area, {"DELETEDAREA", "T", "P", "", 5, 1, "+05"}},
        LineCase{"DELETEDAREA -0 T P", LineCase::area, {"DELETEDAREA", "T", "P", "", 0, 1, "-0"}},
        LineCase{"DELETEDAREA 0 T P", LineCase::area, {"DELETEDAREA", "T", "P", "", 0, 1}},
        LineCase{"DELETEDAREA T P", LineCase::area, {"DELETEDAREA", "P", "", "", 0, 1, "T"}},
        LineCase{"DeletedArea OLDTAG /old/path -$",
                 LineCase::area,
                 {"DeletedArea", "/old/path", "-$", "", 0, 1, "OLDTAG"}},
        LineCase{"DELETEDAREA", LineCase::area, {"DELETEDAREA", "", "", "", 0, 1}},
        LineCase{"DELETEDAREA 4294967297 T P",
                 LineCase::area,
                 {"DELETEDAREA", "T", "P", "", 1, 1, "4294967297"}},
        LineCase{"DELETEDAREA -2147483648 T P",
                 LineCase::area,
                 {"DELETEDAREA", "T", "P", "", INT32_MIN, 1}},
        LineCase{"DELETEDAREA 2147483648 T P",
                 LineCase::area,
                 {"DELETEDAREA", "T", "P", "", INT32_MIN, 1, "2147483648"}},
        // The options are what follows the path field itself, wherever
        // else the path text occurs on the line.
        LineCase{"NETAREA NETMAIL NETMAIL -x",
                 LineCase::area,
                 {"NETAREA", "NETMAIL", "NETMAIL", "-x", 0, 1}},
        LineCase{"NETAREA Q R -x", LineCase::area, {"NETAREA", "Q", "R", "-x", 0, 1}},
        LineCase{"LocalArea LOCAL Local -$",
                 LineCase::area,
                 {"LocalArea", "LOCAL", "Local", "-$", 0, 1}},
        LineCase{"DeletedArea 1 T 1 -x", LineCase::area, {"DeletedArea", "T", "1", "-x", 1, 1}}));

TEST(Reader, NulByteEndsTheLineText) {
    Loaded loaded = loadBytes(bytesOf("EchoArea T P\0 -x\n; c\0omment\n"));
    ASSERT_EQ(loaded.areas.size(), 1u);
    EXPECT_EQ(loaded.areas[0].path, "P");
    EXPECT_EQ(loaded.areas[0].options, "");
    EXPECT_EQ(loaded.comments, std::vector<std::string>{"; c"});

    loaded = loadBytes(bytesOf("; a\n\0; b\n"));
    EXPECT_EQ(loaded.comments, (std::vector<std::string>{"; a", ""}));
}

// Whole inputs: the comment lines and area tags that come out of them.
TEST(Reader, LineEndsAndCommentBlocks) {
    struct Case {
        std::string input;
        std::vector<std::string> comments;
        std::vector<std::string> tags;
    } cases[] = {
        {"", {}, {}},
        {"; a\r\nEchoArea T P\r\n", {"; a"}, {"T"}},
        {"; a\nEchoArea T P\n", {"; a"}, {"T"}},
        // Ctrl-Z counts only as the very last byte of the input.
        {"; a\r\n\x1a", {"; a"}, {}},
        {"; a\x1a", {"; a"}, {}},
        {"; a\x1a\x1a", {"; a\x1a"}, {}},
        {"; a\x1a\n; b\n", {"; a\x1a", "; b"}, {}},
        // A CR that does not stand before an LF is data.
        {"; a\rb\n", {"; a\rb"}, {}},
        {"; a\r\r\n", {"; a\r"}, {}},
        {"; a\r", {"; a\r"}, {}},
        // Empty lines belong to a comment block only directly after it.
        {"; a\n\n\n; b\n", {"; a", "", "", "; b"}, {}},
        {"\n; a\n", {"; a"}, {}},
        {"EchoArea T P\n\n; a\n", {"; a"}, {"T"}},
        {"Setting x\n\n; a\n", {"; a"}, {}},
        {"; a\n  \n\n; b\n", {"; a", "; b"}, {}},
        {"; a\n\r\n", {"; a", ""}, {}},
        // The end of the input yields no line of its own.
        {"; a\n", {"; a"}, {}},
        {"; a", {"; a"}, {}},
        {"; a\n\n", {"; a", ""}, {}},
        {"EchoArea T P", {}, {"T"}},
        {"; a\nEchoArea T P", {"; a"}, {"T"}},
    };
    for (const auto& c : cases) {
        Loaded loaded = loadBytes(c.input);
        EXPECT_EQ(loaded.result, 1) << c.input;
        EXPECT_EQ(loaded.comments, c.comments) << c.input;
        std::vector<std::string> tags;
        for (const auto& area : loaded.areas)
            tags.push_back(std::string(area.tag.view()));
        EXPECT_EQ(tags, c.tags) << c.input;
    }
}

TEST(Reader, AreaLineAfterCommentUsesOnlyItsOwnFields) {
    Loaded loaded = loadBytes("; one two three four\nECHOAREA TAG\nDELETEDAREA\n");
    ASSERT_EQ(loaded.areas.size(), 2u);
    EXPECT_EQ(loaded.areas[0].tag, "TAG");
    EXPECT_EQ(loaded.areas[0].path, "");
    EXPECT_EQ(loaded.areas[0].options, "");
    EXPECT_EQ(loaded.areas[1].tag, "");
    EXPECT_EQ(loaded.areas[1].number, 0);
}

TEST(Reader, RaisesLongestTagAndPathForEveryAreaLine) {
    resetColumnSettings();
    loadBytes("EchoArea AB msg/abcdef\nDeletedArea 1 ABCDEFG p\n; NETAREA LONGERTAGTEXT x\n"
              "Setting LONGERTAGTEXT LONGERPATHTEXT\n");
    EXPECT_EQ(columnSettings.longestTag, 7);
    EXPECT_EQ(columnSettings.longestPath, 10);
    resetColumnSettings();
}

TEST(Reader, LineLimit) {
    const std::string atLimit = "; " + std::string(maxLineLength - 2, 'x');
    struct Case {
        std::string input;
        int result;
        long long overLongLine;
        std::size_t comments;
    } cases[] = {
        {atLimit + "\n; next\n", 1, 0, 2},
        {atLimit + "\r\n; next\n", 1, 0, 2},
        {atLimit, 1, 0, 1},
        {atLimit + "\x1a", 1, 0, 1},
        {atLimit + "y\n; next\n", 0, 1, 0},
        {atLimit + "y", 0, 1, 0},
        {atLimit + "\r\r\n", 0, 1, 0},
        // A CR or a Ctrl-Z as the byte past the limit: the byte after it, or
        // the end of the input, decides.
        {atLimit + "\r", 0, 1, 0},
        {atLimit + "\x1a\n", 0, 1, 0},
        {atLimit + "\x1a\x1a", 0, 1, 0},
        {"; a\n\n" + atLimit + "yy\n; never read\n", 0, 3, 2},
        {"; a\n" + std::string(5, '\0') + atLimit.substr(5) + "y\n", 0, 2, 1},
        {"; a\n" + std::string(1 << 20, 'z') + "\n", 0, 2, 1},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {0u, 4095u}) {
            Loaded loaded = loadBytes(c.input, piece);
            EXPECT_EQ(loaded.result, c.result) << c.input.size() << " in pieces of " << piece;
            EXPECT_EQ(loaded.overLongLine, c.overLongLine) << c.input.size();
            EXPECT_EQ(loaded.comments.size(), c.comments) << c.input.size();
        }
    }
    Loaded whole = loadBytes(atLimit + "\n");
    ASSERT_EQ(whole.comments.size(), 1u);
    EXPECT_EQ(whole.comments[0], atLimit);
}

// Lines whose data no list keeps: settings, indented lines, lines cut short
// by a NUL byte. Empty lines and lines of whitespace are only formatting.
TEST(Reader, CountsTheLinesWhoseDataIsLost) {
    struct Case {
        std::string input;
        long long lostLines, firstLostLine;
    } cases[] = {
        {"; c\n\n \t\r\nEchoArea T P\n\x1a", 0, 0},
        {"Address 2:280/4711\n", 1, 1},
        {"; c\n  EchoArea INDENTED p\n", 1, 2},
        {"; c\n\t; indented comment\n", 1, 2},
        {bytesOf("EchoArea T P\0-x\n"), 1, 1},
        {bytesOf("; c\n\0lost\n"), 1, 2},
        // A NUL byte that ends its line cuts nothing off.
        {bytesOf("EchoArea T P\0\n; c\0"), 0, 0},
        // A dropped line cut short counts once.
        {bytesOf("\n\nSetting\0x\nOther\n"), 2, 3},
        {"EchoArea A a\nOrigin x\n; c\nCompress y\nInclude z", 3, 2},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {0u, 3u}) {
            Loaded loaded = loadBytes(c.input, piece);
            EXPECT_EQ(loaded.lostLines, c.lostLines) << c.input;
            EXPECT_EQ(loaded.firstLostLine, c.firstLostLine) << c.input;
        }
    }
}

TEST(Reader, LinesAcrossReadsAndChunks) {
    // Lines of many lengths, some with NUL bytes, read through a pipe in
    // pieces of odd sizes: some lines and some CR LF pairs are split
    // between two reads, and lines are moved into later, larger chunks.
    std::string input;
    std::vector<std::string> expected;
    for (int i = 0; input.size() < 300000; ++i) {
        std::string text(1 + static_cast<std::size_t>(i * 37 % 5000),
                         static_cast<char>('a' + i % 26));
        text[0] = ';';
        std::string line = text;
        if (i % 7 == 0 && text.size() > 2) {
            line[text.size() / 2] = '\0';
            text.resize(text.size() / 2);
        }
        expected.push_back(text);
        input += line + (i % 2 ? "\r\n" : "\n");
    }
    for (std::size_t piece : {0u, 1000u, 65537u}) {
        Loaded loaded = loadBytes(input, piece);
        EXPECT_EQ(loaded.result, 1) << piece;
        ASSERT_EQ(loaded.comments.size(), expected.size()) << piece;
        for (std::size_t i = 0; i < expected.size(); ++i)
            ASSERT_TRUE(loaded.comments[i] == expected[i])
                << "line " << i + 1 << " read in pieces of " << piece << ": "
                << loaded.comments[i].size() << " bytes, not " << expected[i].size();
    }
}

TEST(Reader, FailedStreams) {
    InStream closed;
    openInput(closed, "/nonexistent/quendra/input.cfg");
    AreaList areas;
    CommentList comments;
    EXPECT_EQ(loadConfig(areas, closed, comments), 0);
    EXPECT_FALSE(closed.bad);

    InStream directory;
    openInput(directory, "/");
    EXPECT_EQ(loadConfig(areas, directory, comments), 0);
    EXPECT_TRUE(directory.bad);
    EXPECT_EQ(directory.overLongLine, 0);
    closeInput(directory);
    EXPECT_EQ(areas.head, nullptr);
    EXPECT_EQ(comments.head, nullptr);
}

// A file read whole and taken apart in parts side by side gives the load
// that reading it line by line gives, whatever falls at the borders of the
// parts: comment blocks and their empty lines, over-long lines, a last line
// without a line feed, a Ctrl-Z at the end.
TEST(Reader, PartsGiveTheSameLoad) {
    std::vector<std::string> inputs = {
        "",
        "\n\n\n",
        "; a\n\n\n\n\n\n\n\n",
        "; a\n\n\n\n\n\n\n\nEchoArea T P\n\n\n",
        "EchoArea B b\n; c\n\nNetArea A a\n\x1a",
        "; a\r\n\r\n; b\r\n\r\n\r\nx\n\n",
        "; c\n" + std::string(9000, 'x') + "\n; after\n",
        "; c\n\n" + std::string(8191, 'y') + "\n\n; after\n" + std::string(9000, 'z'),
        std::string(20, '\n') + "; c\n" + std::string(20, '\n') + "DeletedArea +05 T P\n"};
    std::string manyLines;
    for (int i = 0; i < 3000; ++i)
        manyLines += i % 100 ? "EchoArea T" + std::to_string(i % 13) + " p\n" : "; c\n\n";
    inputs.push_back(manyLines + std::string(9000, 'x') + "\n; after\n"); // in the last part
    inputs.push_back(manyLines + "; end\n" + std::string(8190, 'w')); // a last line at the limit
    std::mt19937 random(5);
    for (int round = 0; round < 40; ++round) {
        std::string text;
        for (int i = static_cast<int>(random() % 60); i > 0; --i) {
            switch (random() % 5) {
            case 0:
                text += "; comment " + std::to_string(i) + "\n";
                break;
            case 1:
                text += "\n";
                break;
            case 2:
                text += std::array<std::string, 4>{"Setting x\n", "  \t\n", "  EchoArea I p\n",
                                                   bytesOf("; cut\0off\n")}[random() % 4];
                break;
            default:
                text += "EchoArea TAG." + std::to_string(random() % 7) + " p" + std::to_string(i) +
                        "\n";
            }
        }
        inputs.push_back(text);
    }
    for (const std::string& input : inputs) {
        Loaded lineByLine = loadBytes(input);
        for (unsigned threads : {2u, 3u, 8u}) {
            Loaded inParts =
                loadBytes(input, 0, LoadSettings{threads, LoadSettings{}.parallelFrom, 0});
            EXPECT_EQ(inParts.result, lineByLine.result) << threads << " parts: " << input;
            EXPECT_EQ(inParts.overLongLine, lineByLine.overLongLine)
                << threads << " parts: " << input;
            EXPECT_EQ(inParts.comments, lineByLine.comments) << threads << " parts: " << input;
            EXPECT_EQ(inParts.lostLines, lineByLine.lostLines) << threads << " parts: " << input;
            EXPECT_EQ(inParts.firstLostLine, lineByLine.firstLostLine)
                << threads << " parts: " << input;
            EXPECT_TRUE(sameRecords(inParts.areas, lineByLine.areas))
                << threads << " parts: " << input;
        }
    }
}

// A key numbers its line in 32 bits, so a load takes at most so many area
// lines; past that it fails as a read does, not as memory running out,
// whether the line is one too many for the load or for the joined parts.
TEST(Reader, AreaLinesBeyondTheLimitFailTheLoad) {
    const std::string text = "; areas\nEchoArea A a\nNetArea B b\n\nEchoArea C c\nBadArea D d\n";
    for (unsigned threads : {1u, 2u, 3u}) {
        for (std::size_t limit : {4u, 3u}) {
            LoadSettings settings{threads, LoadSettings{}.parallelFrom, 0, limit};
            Loaded loaded = loadBytes(text, 0, settings);
            bool fits = limit == 4;
            EXPECT_EQ(loaded.result, fits ? 1 : 0) << threads << " threads, limit " << limit;
            EXPECT_EQ(loaded.error, fits ? 0 : EOVERFLOW) << threads << " threads, limit " << limit;
            if (fits) {
                EXPECT_EQ(loaded.areas.size(), 4u) << threads << " threads";
            }
        }
    }
}

} // namespace
