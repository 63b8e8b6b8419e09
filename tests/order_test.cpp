// The area order and the list links, checked against a reference ordering
// written straight from the rules: class first, then tags compared as
// signed bytes with the end as 0, ties in input order.
#include "inprocess.h"
#include "order/lists.h"
#include "order/threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace {

AreaRecord area(const std::string& keyword, const std::string& tag, const std::string& path = "") {
    return AreaRecord{keyword, tag, path, "", 0, 1};
}

std::string describe(const AreaRecord& record) {
    return std::string(record.keyword.view()) + " " + std::string(record.tag.view()) + " " +
           std::string(record.path.view());
}

// Keyword, tag and path of every node, following next links, after checking
// that the prev links mirror them.
std::vector<std::string> walk(const AreaList& list) {
    std::vector<std::string> seen;
    const AreaNode* prev = nullptr;
    for (const AreaNode* node = list.head; node; node = node->next) {
        EXPECT_EQ(node->prev, prev);
        seen.push_back(describe(node->record));
        prev = node;
    }
    return seen;
}

// The configuration lines that give these records, a DeletedArea line with
// number 0; a record with an empty tag has an empty path too.
std::string linesOf(const std::vector<AreaRecord>& records) {
    std::string text;
    for (const auto& r : records) {
        text += std::string(r.keyword.view());
        if (areaClassOf(r.keyword) == deletedAreaClass)
            text += " 0";
        if (!r.tag.empty())
            text += " " + std::string(r.tag.view()) + " " + std::string(r.path.view());
        text += "\n";
    }
    return text;
}

// The records loaded from their lines, ordered at once by loadConfig.
std::vector<std::string> collectAll(const std::vector<AreaRecord>& records,
                                    const LoadSettings& settings = {}) {
    AreaList list;
    CommentList comments;
    EXPECT_EQ(loadInto(list, comments, linesOf(records), settings), 1);
    return walk(list);
}

std::vector<std::string> insertAll(const std::vector<AreaRecord>& records) {
    AreaList list;
    for (const auto& record : records)
        insertAreaSorted(list, record);
    return walk(list);
}

TEST(TagOrder, SignedBytesWithEndAsZero) {
    struct Case {
        std::string a, b;
        bool before;
    } cases[] = {
        {"Zeta", "alpha", true},
        {"alpha", "Zeta", false},
        {"FIDO", "FIDO.LOCAL", true},
        {"FIDO.LOCAL", "FIDO", false},
        {"", "\x01", true},
        {"", "A", true},
        {"", "", false},
        {"SAME", "SAME", false},
        {"AB\xe9", "AB", true},
        {"AB\xe9", "ABC", true},
        {"AB", "AB\xe9", false},
        {"\x80", "", true},
        {"\xff", "\x80", false},
        {"\x80", "\xff", true},
        {"\x7f", "\x80", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tagBefore(c.a, c.b), c.before) << '"' << c.a << "\" vs \"" << c.b << '"';
}

TEST(AreaOrder, ClassThenTagThenInputOrder) {
    struct Case {
        const char* what;
        std::vector<AreaRecord> input;
        std::vector<std::string> order;
    } cases[] = {
        {"class before tag",
         {area("ECHOAREA", "AAA"), area("NETAREA", "ZZZ")},
         {"NETAREA ZZZ ", "ECHOAREA AAA "}},
        {"all six classes",
         {area("DeletedArea", "A"), area("LocalArea", "Z"), area("EchoArea", "A"),
          area("BadArea", "A"), area("DupeArea", "A"), area("NetArea", "A")},
         {"NetArea A ", "DupeArea A ", "BadArea A ", "EchoArea A ", "LocalArea Z ",
          "DeletedArea A "}},
        {"keyword case does not matter",
         {area("ECHOAREA", "b"), area("echoarea", "a"), area("EchoArea", "c")},
         {"echoarea a ", "ECHOAREA b ", "EchoArea c "}},
        {"ties stand in input order",
         {area("EchoArea", "X", "1"), area("ECHOAREA", "A"), area("echoarea", "X", "2"),
          area("ECHOAREA", "Z"), area("ECHOAREA", "X", "3")},
         {"ECHOAREA A ", "EchoArea X 1", "echoarea X 2", "ECHOAREA X 3", "ECHOAREA Z "}},
        {"high bytes before their prefix",
         {area("ECHOAREA", "ABC"), area("ECHOAREA", "AB"), area("ECHOAREA", "AB\xe9"),
          area("ECHOAREA", ""), area("ECHOAREA", "\x80")},
         {"ECHOAREA \x80 ", "ECHOAREA  ", "ECHOAREA AB\xe9 ", "ECHOAREA AB ", "ECHOAREA ABC "}},
        {"one-node list, new record after",
         {area("NETAREA", "A"), area("NETAREA", "B")},
         {"NETAREA A ", "NETAREA B "}},
        {"one-node list, new record before",
         {area("NETAREA", "B"), area("NETAREA", "A")},
         {"NETAREA A ", "NETAREA B "}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(insertAll(c.input), c.order) << c.what;
        EXPECT_EQ(collectAll(c.input), c.order) << c.what;
    }
}

TEST(AreaOrder, HeadAndCursor) {
    AreaList list;
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list.cursor, nullptr);
    insertAreaSorted(list, area("ECHOAREA", "M"));
    AreaNode* first = list.head;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(list.cursor, first);
    EXPECT_EQ(first->next, nullptr);
    EXPECT_EQ(first->prev, nullptr);
    insertAreaSorted(list, area("ECHOAREA", "A"));
    EXPECT_EQ(list.head->record.tag, "A");
    EXPECT_EQ(list.cursor, first);
    insertAreaSorted(list, area("ECHOAREA", "Z"));
    EXPECT_EQ(list.cursor, first);

    std::vector<std::string> visited;
    traverse(list, [&](AreaNode& node) { visited.push_back(std::string(node.record.tag.view())); });
    EXPECT_EQ(visited, (std::vector<std::string>{"A", "M", "Z"}));
    EXPECT_EQ(list.cursor->record.tag, "Z");

    AreaList collected;
    CommentList comments;
    ASSERT_EQ(loadInto(collected, comments, "ECHOAREA M\nECHOAREA A\n"), 1);
    EXPECT_EQ(collected.head->record.tag, "A");
    EXPECT_EQ(collected.cursor->record.tag, "M") << "the cursor stays on the first arrival";
}

int signedAt(const Text& s, std::size_t i) {
    return i < s.size() ? static_cast<int>(static_cast<signed char>(s.view()[i])) : 0;
}

// Area order straight from its rules, for std::stable_sort.
bool referenceBefore(const AreaRecord& a, const AreaRecord& b) {
    int ca = areaClassOf(a.keyword), cb = areaClassOf(b.keyword);
    if (ca != cb)
        return ca < cb;
    for (std::size_t i = 0;; ++i) {
        int x = signedAt(a.tag, i), y = signedAt(b.tag, i);
        if (x != y)
            return x < y;
        if (i >= a.tag.size() && i >= b.tag.size())
            return false;
    }
}

std::vector<std::string> reference(std::vector<AreaRecord> records) {
    std::stable_sort(records.begin(), records.end(), referenceBefore);
    std::vector<std::string> order;
    for (const auto& r : records)
        order.push_back(describe(r));
    return order;
}

// Records whose tags share prefixes shorter and longer than the eight and
// sixteen bytes that a sort key holds, some with bytes 0x80 and above.
std::vector<AreaRecord> randomRecords(std::mt19937& random, std::size_t count) {
    const char* keywords[] = {"NETAREA",  "dupearea",  "BadArea",     "ECHOAREA",   "EchoArea",
                              "echoarea", "LocalArea", "DELETEDAREA", "deletedarea"};
    const std::string alphabet = std::string("ABab.\x01\x7f") + "\x80\xe9\xff";
    const std::string prefixes[] = {"",
                                    "FIDO",
                                    "FIDONET.",
                                    "FIDONET.SYSOP.",
                                    "EUROPE.GERMANY.BBS.SYSOP.",
                                    "RU.\xc1\xc2\xc3.SYSOP.CHAT.",
                                    "\x80\xe9\xff\x80\xe9\xff\x80\xe9"};
    std::vector<AreaRecord> records;
    for (std::size_t i = 0; i < count; ++i) {
        std::string tag = prefixes[random() % 7];
        for (auto n = random() % 4; n > 0; --n)
            tag += alphabet[random() % alphabet.size()];
        records.push_back(area(keywords[random() % 9], tag, tag.empty() ? "" : std::to_string(i)));
    }
    return records;
}

TEST(AreaOrder, MatchesReferenceOnRandomInput) {
    std::mt19937 random(20261222);
    for (int round = 0; round < 20; ++round) {
        std::vector<AreaRecord> records = randomRecords(random, 500);
        std::vector<std::string> want = reference(records);
        ASSERT_EQ(insertAll(records), want) << "round " << round;
        ASSERT_EQ(collectAll(records), want) << "round " << round;
    }
}

// In the orders that the sort takes short cuts for: already sorted,
// reversed, all tags equal; on one thread, and with the sort and the nodes
// shared out between 2 and 8 threads.
TEST(AreaOrder, LargeInputsMatchReference) {
    std::mt19937 random(7);
    std::vector<AreaRecord> records = randomRecords(random, 120000);
    std::vector<AreaRecord> sorted = records;
    std::stable_sort(sorted.begin(), sorted.end(), referenceBefore);
    std::vector<AreaRecord> reversed(sorted.rbegin(), sorted.rend());
    std::vector<AreaRecord> equal = records;
    for (auto& r : equal)
        r.tag = "FIDONET.SYSOP.CHAT";
    struct Case {
        const char* what;
        const std::vector<AreaRecord>& input;
    } cases[] = {{"random", records}, {"sorted", sorted}, {"reversed", reversed}, {"equal", equal}};
    for (const auto& c : cases) {
        std::vector<std::string> want = reference(c.input);
        for (unsigned threads : {1u, 2u, 8u})
            EXPECT_TRUE(collectAll(c.input, LoadSettings{threads, 0, 0}) == want)
                << c.what << ", " << threads << " threads";
    }
}

// Inputs in order, or in reverse, but for one pair of lines swapped: at the
// start, in the middle, at the end and around every place where the input
// is cut into parts for 2 and 8 threads, where the load finds out how the
// keys came by comparing the parts' ends.
TEST(AreaOrder, NearlySortedInputsMatchReference) {
    std::mt19937 random(17);
    std::vector<AreaRecord> sorted = randomRecords(random, 20000);
    std::stable_sort(sorted.begin(), sorted.end(), referenceBefore);
    std::vector<AreaRecord> reversed(sorted.rbegin(), sorted.rend());
    std::string text = linesOf(sorted);
    std::vector<std::size_t> swaps = {0, sorted.size() / 2, sorted.size() - 2};
    for (std::size_t parts : {2u, 8u}) {
        for (std::size_t k = 1; k < parts; ++k) {
            std::size_t cut = text.size() * k / parts;
            auto line =
                static_cast<std::size_t>(std::count(text.begin(), text.begin() + cut, '\n'));
            for (std::size_t at : {line - 1, line, line + 1})
                swaps.push_back(at);
        }
    }
    for (const auto& [what, input] : {std::pair{"sorted", &sorted}, {"reversed", &reversed}}) {
        for (std::size_t at : swaps) {
            std::vector<AreaRecord> swapped = *input;
            std::swap(swapped[at], swapped[at + 1]);
            std::vector<std::string> want = reference(swapped);
            for (unsigned threads : {1u, 2u, 8u})
                ASSERT_TRUE(collectAll(swapped, LoadSettings{threads, 0, 0}) == want)
                    << what << ", lines " << at << " and " << at + 1 << " swapped, " << threads
                    << " threads";
        }
    }
}

// A class whose lines lie at both ends of the input, with parts between
// that hold none of them: where the two meet out of order, only the look
// back past those parts finds it.
TEST(AreaOrder, ClassOutOfOrderAcrossPartsWithoutIt) {
    std::vector<AreaRecord> records;
    for (int i = 0; i < 3000; ++i)
        records.push_back(area("EchoArea", "ECHO." + std::to_string(10000 + i), "e"));
    for (int i = 0; i < 12000; ++i)
        records.push_back(area("NetArea", "NET." + std::to_string(10000 + i), "n"));
    for (int i = 0; i < 3000; ++i)
        records.push_back(area("EchoArea", "ECHO." + std::to_string(10000 + i), "e"));
    std::vector<std::string> want = reference(records);
    for (unsigned threads : {1u, 3u, 8u, 16u})
        EXPECT_TRUE(collectAll(records, LoadSettings{threads, 0, 0}) == want)
            << threads << " threads";
}

// The same on several threads, forced onto inputs of every size, whatever
// the machine: the sort and the making of nodes are shared out, and the
// parts give back memory at ends that fall anywhere in a page. The tests
// run once more as on kernels of 16 KiB and 64 KiB pages (page_shim.cpp).
TEST(AreaOrder, SharedOutOnThreadsMatchesReference) {
    std::mt19937 random(11);
    for (std::size_t count : {1u, 2u, 37u, 1000u, 20000u}) {
        std::vector<AreaRecord> records = randomRecords(random, count);
        std::vector<std::string> want = reference(records);
        for (unsigned threads : {2u, 4u}) {
            EXPECT_TRUE(collectAll(records, LoadSettings{threads, 0, 0}) == want)
                << threads << " threads, " << count;
        }
    }
    // Classes below the parallel threshold beside one above it: sorted
    // whole, side by side with the ranges of the large one.
    std::vector<AreaRecord> records = randomRecords(random, 20000);
    for (unsigned threads : {2u, 4u})
        EXPECT_TRUE(collectAll(records, LoadSettings{threads, 3000, 0}) == reference(records))
            << threads << " threads, small classes beside a large one";
    // One class on two threads, whose parts are long enough to give memory
    // back while their nodes are made, and start at many places in a page.
    for (std::size_t count : {86400u, 100000u}) {
        std::vector<AreaRecord> records = randomRecords(random, count);
        for (auto& r : records)
            r.keyword = "EchoArea";
        EXPECT_TRUE(collectAll(records, LoadSettings{2, 0, 0}) == reference(records)) << count;
    }
}

TEST(AreaOrder, KeywordSpellingsKeepTheirCase) {
    // Every case spelling of ECHOAREA and DELETEDAREA, each kept as written.
    std::vector<AreaRecord> records;
    for (unsigned mask = 0; mask < 256; mask += 3) {
        std::string echo = "ECHOAREA", deleted = "DELETEDAREA";
        for (unsigned i = 0; i < 8; ++i)
            if (mask & (1u << i)) {
                echo[i] = static_cast<char>(echo[i] + 32);
                deleted[i] = static_cast<char>(deleted[i] + 32);
            }
        const std::string tag = "T" + std::to_string(mask);
        records.push_back(area(deleted, tag));
        records.push_back(area(echo, tag));
    }
    EXPECT_EQ(insertAll(records), reference(records));
    AreaList list;
    CommentList comments;
    ASSERT_EQ(loadInto(list, comments, linesOf(records)), 1);
    EXPECT_EQ(walk(list), reference(records));
}

// A loaded store skips destroying its nodes only where no text owns a
// block: the count of owners must come back to where it was, and a node
// given a text of its own must still have it freed.
TEST(AreaOrder, LoadedNodesFreeTheTextsTheyCameToOwn) {
    std::size_t before = Text::ownedBlocks();
    {
        Text a = "abc";
        Text b = a;
        b = "a text longer than the block it had";
        Text c = std::move(b);
        EXPECT_EQ(Text::ownedBlocks(), before + 2);
        std::string kept = "kept";
        c.borrow(kept);
        EXPECT_EQ(Text::ownedBlocks(), before + 1);
    }
    EXPECT_EQ(Text::ownedBlocks(), before);
    {
        AreaList list;
        CommentList comments;
        ASSERT_EQ(loadInto(list, comments, "; a comment\nEchoArea B b\nEchoArea A a\n"), 1);
        EXPECT_EQ(Text::ownedBlocks(), before) << "a load borrows every byte";
        list.head->record.tag = "A.TAG.OF.ITS.OWN";
        comments.head->text = "; a comment of its own";
        EXPECT_EQ(Text::ownedBlocks(), before + 2);
    }
    EXPECT_EQ(Text::ownedBlocks(), before) << "the store freed what its nodes owned";
}

TEST(CommentOrder, AppendKeepsInputOrder) {
    CommentList list;
    traverse(list, [](CommentNode&) { ADD_FAILURE() << "empty list visited a node"; });
    EXPECT_EQ(list.cursor, nullptr);
    appendComment(list, "; first");
    EXPECT_EQ(list.head, list.cursor);
    std::string later = "; second";
    appendComment(list, later);
    later = "changed";
    appendComment(list, "");
    std::vector<std::string> seen;
    const CommentNode* prev = nullptr;
    for (const CommentNode* node = list.head; node; node = node->next) {
        EXPECT_EQ(node->prev, prev);
        seen.push_back(std::string(node->text.view()));
        prev = node;
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"; first", "; second", ""}));
    EXPECT_EQ(list.cursor, list.head);
}

} // namespace
