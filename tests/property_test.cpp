// One property over generated configurations: tidying the tool's own output
// gives the same bytes again, and reads back the same area records, so that
// nothing is lost. Where wide columns make an output line longer than the
// reader's limit, the second run must refuse it with the number of the first
// such line instead.
#include "config/instream.h"
#include "inprocess.h"

#include <gtest/gtest.h>

#include <random>

namespace {

class Generator {
  public:
    explicit Generator(unsigned seed) : random_(seed) {}

    std::string configuration() {
        std::string text;
        int lines = pick(0, 40);
        for (int i = 0; i < lines; ++i)
            text += line() + (pick(0, 3) == 0 ? "\r\n" : "\n");
        if (pick(0, 5) == 0 && !text.empty())
            text.pop_back(); // a last line without its line feed
        if (pick(0, 8) == 0)
            text += '\x1a';
        return text;
    }

    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  private:
    std::string word(int maxLength) {
        static const std::string bytes =
            std::string("ABCXYZabcxyz0123456789.-_/:;$\x01\x7f") + "\x80\xe9\xff";
        std::string w;
        for (int n = pick(1, maxLength); n > 0; --n)
            w += bytes[static_cast<std::size_t>(pick(0, static_cast<int>(bytes.size()) - 1))];
        return w;
    }

    std::string space() {
        static const char* const runs[] = {" ", "  ", "\t", " \t ", "\v", "\f", "\r "};
        return runs[pick(0, 6)];
    }

    std::string line() {
        static const char* const keywords[] = {"NetArea",     "DUPEAREA",    "badarea",
                                               "EchoArea",    "ECHOAREA",    "LocalArea",
                                               "DeletedArea", "deletedarea", "EchoAreas"};
        switch (pick(0, 9)) {
        case 0:
            return "; " + word(30);
        case 1:
            return "";
        case 2:
            return space() + "EchoArea " + word(8);
        case 3:
            return "Origin " + word(20);
        case 4: {
            // A DeletedArea number field in its many forms.
            static const char* const numbers[] = {
                "12", "-7", "+05", "-0", "007", "12abc", "OLDTAG", "4294967297", "2147483648"};
            return "DeletedArea " + std::string(numbers[pick(0, 8)]) + space() + word(10) +
                   space() + word(10) + (pick(0, 1) ? " -x" : "");
        }
        default: {
            std::string text = keywords[pick(0, 8)];
            int fields = pick(0, 6);
            for (int f = 0; f < fields; ++f)
                text += space() + word(pick(0, 2) == 0 ? 40 : 10);
            if (pick(0, 4) == 0)
                text += space();
            return text;
        }
        }
    }

    std::mt19937 random_;
};

TEST(Property, TidyingTidiedOutputChangesNothing) {
    Generator generator(42);
    int checked = 0, refused = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string input = generator.configuration();
        int tagWidth = generator.pick(0, 3) == 0 ? generator.pick(0, 30) : 0;
        int pathWidth = generator.pick(0, 3) == 0 ? generator.pick(0, 30) : 0;
        if (generator.pick(0, 50) == 0)
            pathWidth = 8200;
        std::string once, twice;
        ASSERT_EQ(tidyBytes(input, tagWidth, pathWidth, once), 1) << "round " << round;
        long long overLong = firstOverLongLine(once);
        Loaded again = loadBytes(once);
        if (overLong != 0) {
            EXPECT_EQ(again.result, 0) << "round " << round;
            EXPECT_EQ(again.overLongLine, overLong) << "round " << round;
            ++refused;
            continue;
        }
        ASSERT_TRUE(sameRecords(again.areas, loadBytes(input).areas))
            << "round " << round << " input:\n"
            << input;
        ASSERT_EQ(tidyBytes(once, tagWidth, pathWidth, twice), 1) << "round " << round;
        ASSERT_EQ(twice, once) << "round " << round << " input:\n" << input;
        ++checked;
    }
    // The generator must reach both branches for the property to mean much.
    EXPECT_GT(checked, 2000);
    EXPECT_GT(refused, 5);
}

} // namespace
