// Writes a synthetic Squish area configuration for benchmarks:
//   generate LINES SHAPE SEED > file
// Most shapes hold LINES area lines, plus about 5% comment and setting lines,
// with CR LF line ends, all six keywords in mixed letter case:
//   random, sorted (already in output order), reversed: tags share long
//     prefixes, some hold bytes 0x80 and above;
//   equal: every tag the same short one;
//   prefix: tags share one 100-byte prefix, in random order;
//   onetag: every tag the same one of 107 bytes;
//   high: tags of 1 to 40 bytes, all 0x80 and above;
//   runs: tags are runs of 'A' of 1 to 8,100 bytes, each a prefix of the
//     longer ones.
// Two shapes stress the cost of a line rather than of a tag, with the
// shortest lines there are (LF ends):
//   blank: one comment line, then LINES empty lines, which belong to it;
//   bare: LINES lines of the keyword NetArea alone.
// The same arguments always give the same bytes: the generator has its own
// random number source, and the first four shapes draw from it in the order
// they always have, so that their recorded output checksums hold.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

class Random {
  public:
    explicit Random(std::uint64_t seed) : state_(seed * 0x9e3779b97f4a7c15ull + 1) {}
    std::uint64_t next() {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        return state_ * 0x2545f4914f6cdd1dull;
    }
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

  private:
    std::uint64_t state_;
};

const char* const keywords[6][3] = {
    {"NetArea", "NETAREA", "netarea"},       {"DupeArea", "DUPEAREA", "dupearea"},
    {"BadArea", "BADAREA", "badarea"},       {"EchoArea", "ECHOAREA", "echoarea"},
    {"LocalArea", "LOCALAREA", "localarea"}, {"DeletedArea", "DELETEDAREA", "deletedarea"},
};
// Weights of the six classes, per thousand lines: mostly echo areas.
const int classWeights[6] = {5, 2, 2, 900, 81, 10};

const char* const prefixes[] = {
    "FIDO.",
    "FIDONET.SYSOP.",
    "EUROPE.GERMANY.BBS.SYSOP.",
    "RU.",
    "RU.\xc1\xc2\xc3.",
    "ALT.BBS.",
    "Z2.R24.NET280.",
    "LOCAL.",
    "ADMIN.REGION.COORD.",
    "FR.\xe9QUIPE.",
    "TEST.",
    "JP.\x8e\xa0.",
};
const char* const words[] = {"SYSOP",  "CHAT", "NEWS",    "TECH", "LINUX", "OS2",     "BINKD",
                             "SQUISH", "ECHO", "GENERAL", "HELP", "FILES", "ANNOUNCE"};
const char* const options[] = {
    "-$", "-$ -p2:280/4711", "-$g", "-0 -$ 2:280/1 2:280/2", "-$n500 2:280/1", "", "-f"};

// 100 bytes, shared by every tag of the prefix and onetag shapes.
const char sharedPrefix[] = "Z2.EUROPE.GERMANY.NORTH.HAMBURG.NET280.HUB100.NODE4711.POINT1."
                            "SYSOP.AREAS.ARCHIVE.LONG.TERM.STORAGE.";
static_assert(sizeof sharedPrefix - 1 == 100);

// The longest run of the runs shape: its longest line stays under the
// reader's limit of 8,190 bytes.
constexpr std::size_t longestRun = 8100;

enum class Shape { random, sorted, reversed, equal, prefix, oneTag, high, runs, blank, bare };

const struct {
    const char* name;
    Shape shape;
} shapeNames[] = {
    {"random", Shape::random}, {"sorted", Shape::sorted}, {"reversed", Shape::reversed},
    {"equal", Shape::equal},   {"prefix", Shape::prefix}, {"onetag", Shape::oneTag},
    {"high", Shape::high},     {"runs", Shape::runs},     {"blank", Shape::blank},
    {"bare", Shape::bare},
};

struct Area {
    int klass;
    std::string tag;
    std::string line;
};

// The tool's tag order: signed bytes, the end of a tag as 0.
bool tagBefore(const std::string& a, const std::string& b) {
    for (std::size_t i = 0;; ++i) {
        int x = i < a.size() ? static_cast<signed char>(a[i]) : 0;
        int y = i < b.size() ? static_cast<signed char>(b[i]) : 0;
        if (x != y)
            return x < y;
        if (i >= a.size())
            return false;
    }
}

std::string commonTag(Random& random) {
    std::string tag = prefixes[random.below(sizeof prefixes / sizeof *prefixes)];
    tag += words[random.below(sizeof words / sizeof *words)];
    if (random.below(4) != 0)
        tag.append(".").append(std::to_string(random.below(100000)));
    return tag;
}

// A tag of the shape, and the text its path is made from: the tag itself
// where that keeps the line short.
void makeTag(Random& random, Shape shape, std::string& tag, std::string& stem) {
    switch (shape) {
    case Shape::equal:
        tag = "FIDONET.SYSOP.CHAT";
        stem = tag;
        return;
    case Shape::prefix:
        stem = commonTag(random);
        tag = sharedPrefix + stem;
        return;
    case Shape::oneTag:
        stem = "GENERAL";
        tag = sharedPrefix + stem;
        return;
    case Shape::high: {
        std::size_t length = 1 + random.below(40);
        tag.clear();
        for (std::size_t i = 0; i < length; ++i)
            tag += static_cast<char>(0x80 + random.below(128));
        stem = tag;
        return;
    }
    case Shape::runs: {
        std::size_t length = 1 + random.below(longestRun);
        tag.assign(length, 'A');
        stem = "RUN." + std::to_string(length);
        return;
    }
    default:
        tag = commonTag(random);
        stem = tag;
        return;
    }
}

Area makeArea(Random& random, Shape shape) {
    int pick = static_cast<int>(random.below(1000));
    int klass = 0;
    while (pick >= classWeights[klass])
        pick -= classWeights[klass++];
    std::string tag, stem;
    makeTag(random, shape, tag, stem);
    std::string path = "msg/";
    for (char c : stem)
        path += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : (c == '.' ? '/' : c);
    std::string line = keywords[klass][random.below(3)];
    line += random.below(8) == 0 ? "\t" : " ";
    if (klass == 5)
        line.append(std::to_string(random.below(1000))).append(" ");
    line.append(tag).append(random.below(3) == 0 ? "   " : " ").append(path);
    const char* option = options[random.below(sizeof options / sizeof *options)];
    if (*option)
        line.append(" ").append(option);
    return Area{klass, tag, line};
}

std::string makeOther(Random& random) {
    switch (random.below(4)) {
    case 0:
        return std::string("; ").append(words[random.below(13)]).append(" areas follow");
    case 1:
        return "";
    case 2:
        return std::string("Origin The Quiet Point BBS, node ")
            .append(std::to_string(random.below(9999)));
    default:
        return std::string("    EchoArea INDENTED.")
            .append(std::to_string(random.below(999)))
            .append(" msg/x");
    }
}

bool put(std::string& out, bool last) {
    if (out.size() > (1 << 20) || last) {
        if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size())
            return false;
        out.clear();
    }
    return true;
}

// The same line count times, after a first line.
bool writeRepeated(const char* first, const char* line, std::size_t count) {
    std::string out = first;
    for (std::size_t i = 0; i < count; ++i) {
        out += line;
        if (!put(out, false))
            return false;
    }
    return put(out, true);
}

bool writeAreas(Shape shape, std::size_t count, Random& random) {
    std::vector<Area> areas;
    areas.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        areas.push_back(makeArea(random, shape));
    if (shape == Shape::sorted || shape == Shape::reversed) {
        std::stable_sort(areas.begin(), areas.end(), [](const Area& a, const Area& b) {
            return a.klass != b.klass ? a.klass < b.klass : tagBefore(a.tag, b.tag);
        });
        if (shape == Shape::reversed)
            std::reverse(areas.begin(), areas.end());
    }
    std::string out;
    for (const Area& area : areas) {
        if (random.below(20) == 0)
            out.append(makeOther(random)).append("\r\n");
        out.append(area.line).append("\r\n");
        if (!put(out, false))
            return false;
    }
    return put(out, true);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: generate LINES "
                             "random|sorted|reversed|equal|prefix|onetag|high|runs|blank|bare "
                             "SEED\n");
        return 2;
    }
    std::size_t count = std::strtoull(argv[1], nullptr, 10);
    Random random(std::strtoull(argv[3], nullptr, 10));
    const auto* named =
        std::find_if(std::begin(shapeNames), std::end(shapeNames),
                     [&](const auto& entry) { return !std::strcmp(entry.name, argv[2]); });
    if (named == std::end(shapeNames)) {
        std::fprintf(stderr, "generate: unknown shape %s\n", argv[2]);
        return 2;
    }
    bool written = named->shape == Shape::blank  ? writeRepeated("; areas follow\n", "\n", count)
                   : named->shape == Shape::bare ? writeRepeated("", "NetArea\n", count)
                                                 : writeAreas(named->shape, count, random);
    if (!written || std::fflush(stdout) != 0) {
        std::perror("generate: standard output");
        return 1;
    }
    return 0;
}
