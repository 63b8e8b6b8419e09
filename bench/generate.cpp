// Writes a synthetic Squish area configuration for benchmarks:
//   generate LINES ORDER SEED > file
// LINES area lines (plus about 5% comment and setting lines), in ORDER:
// random, sorted (already in output order), reversed, or equal (every tag
// the same). Tags share long prefixes, some hold bytes 0x80 and above, all
// six keywords appear in mixed letter case. The same arguments always give
// the same bytes: the generator has its own random number source.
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

Area makeArea(Random& random, bool equalTags) {
    int pick = static_cast<int>(random.below(1000));
    int klass = 0;
    while (pick >= classWeights[klass])
        pick -= classWeights[klass++];
    std::string tag;
    if (equalTags) {
        tag = "FIDONET.SYSOP.CHAT";
    } else {
        tag = prefixes[random.below(sizeof prefixes / sizeof *prefixes)];
        tag += words[random.below(sizeof words / sizeof *words)];
        if (random.below(4) != 0)
            tag.append(".").append(std::to_string(random.below(100000)));
    }
    std::string path = "msg/";
    for (char c : tag)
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

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: generate LINES random|sorted|reversed|equal SEED\n");
        return 2;
    }
    std::size_t count = std::strtoull(argv[1], nullptr, 10);
    std::string order = argv[2];
    Random random(std::strtoull(argv[3], nullptr, 10));
    if (order != "random" && order != "sorted" && order != "reversed" && order != "equal") {
        std::fprintf(stderr, "generate: unknown order %s\n", argv[2]);
        return 2;
    }
    std::vector<Area> areas;
    areas.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        areas.push_back(makeArea(random, order == "equal"));
    if (order == "sorted" || order == "reversed") {
        std::stable_sort(areas.begin(), areas.end(), [](const Area& a, const Area& b) {
            return a.klass != b.klass ? a.klass < b.klass : tagBefore(a.tag, b.tag);
        });
        if (order == "reversed")
            std::reverse(areas.begin(), areas.end());
    }
    std::string out;
    for (const Area& area : areas) {
        if (random.below(20) == 0)
            out.append(makeOther(random)).append("\r\n");
        out.append(area.line).append("\r\n");
        if (out.size() > (1 << 20)) {
            std::fwrite(out.data(), 1, out.size(), stdout);
            out.clear();
        }
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
