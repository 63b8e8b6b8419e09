// Whole-file cases under golden/: each folder holds the arguments (one a
// line in "args"), the fixture files, and the exact expected standard
// output, standard error and status; files under "expect/" are compared
// with the same names in the working folder after the run. A fixture may
// be a symbolic link to a file kept elsewhere in the tree, such as the
// bundled example; the run gets a copy of the file it names.
#include "support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

const char* const reserved[] = {"args", "stdout", "stderr", "status", "expect"};

bool isReserved(const std::string& name) {
    for (const char* r : reserved)
        if (name == r)
            return true;
    return false;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        result.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

std::vector<std::string> goldenCases() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(QUENDRA_GOLDEN_DIR))
        if (entry.is_directory())
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class Golden : public ::testing::TestWithParam<std::string> {};

TEST_P(Golden, MatchesByteForByte) {
    const fs::path source = fs::path(QUENDRA_GOLDEN_DIR) / GetParam();
    TempDir work;
    for (const auto& entry : fs::directory_iterator(source)) {
        std::string name = entry.path().filename().string();
        if (!isReserved(name))
            fs::copy(entry.path(), work.file(name), fs::copy_options::recursive);
    }
    RunResult run = runQuendra(lines(readFile((source / "args").string())), {.cwd = work.path()});
    EXPECT_EQ(run.out, readFile((source / "stdout").string()));
    EXPECT_EQ(run.err, readFile((source / "stderr").string()));
    EXPECT_EQ(std::to_string(run.status) + "\n", readFile((source / "status").string()));
    if (fs::is_directory(source / "expect")) {
        for (const auto& entry : fs::directory_iterator(source / "expect")) {
            std::string name = entry.path().filename().string();
            EXPECT_EQ(readFile(work.file(name)), readFile(entry.path().string())) << name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Golden, ::testing::ValuesIn(goldenCases()), [](const auto& info) {
    std::string name = info.param;
    for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
});

} // namespace
