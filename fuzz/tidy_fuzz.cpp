// Runs arbitrary bytes through the reader and the writer, then checks what
// must hold for every input: each output line ends in CR LF, and tidying
// the output again gives the same bytes and the same area records, unless
// an output line is longer than the reader's limit, in which case reading
// it back must fail with that line's number. The first two bytes choose
// the tag and path column widths, 0 to 300.
#include "inprocess.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "property broken: %s\n", what);
        std::abort();
    }
}

int widthFrom(std::uint8_t byte) {
    return byte < 64 ? 0 : (byte - 64) * 300 / 191;
}

bool linesEndInCrLf(const std::string& output) {
    if (!output.empty() && output.back() != '\n')
        return false;
    for (std::size_t i = 0; i < output.size(); ++i)
        if (output[i] == '\n' && (i == 0 || output[i - 1] != '\r'))
            return false;
    return true;
}

bool sameRecords(const std::vector<AreaRecord>& a, const std::vector<AreaRecord>& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].keyword != b[i].keyword || a[i].tag != b[i].tag || a[i].path != b[i].path ||
            a[i].options != b[i].options || a[i].number != b[i].number)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    int tagWidth = widthFrom(data[0]);
    int pathWidth = widthFrom(data[1]);
    std::string input(reinterpret_cast<const char*>(data) + 2, size - 2);

    std::string once;
    if (tidyBytes(input, tagWidth, pathWidth, once) == 0)
        return 0;
    check(linesEndInCrLf(once), "every output line ends in CR LF");

    long long overLong = firstOverLongLine(once);
    Loaded reread = loadBytes(once);
    if (overLong != 0) {
        check(reread.result == 0 && reread.overLongLine == overLong,
              "an over-long output line is refused with its number");
        return 0;
    }
    check(reread.result == 1, "tidied output reads back");
    check(sameRecords(loadBytes(input).areas, reread.areas), "area records read back unchanged");
    std::string twice;
    check(tidyBytes(once, tagWidth, pathWidth, twice) == 1 && twice == once,
          "tidying tidied output changes nothing");
    return 0;
}
