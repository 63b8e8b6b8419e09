// Running out of memory, wherever it happens, ends a run with one message
// and status 1, leaves the output file as it was and no temporary file.
// Whole runs of the program are made in forked children in which the n-th
// allocation fails, for every n up to the first run that needs no more;
// and the binary runs under an address-space limit.
#include "driver/cli.h"
#include "support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sys/wait.h>
#include <unistd.h>

// Allocations still allowed before every further one fails; -1 for no
// limit. The global operator new of this binary obeys it (failing_new.cpp).
extern std::atomic<long long> allocationsLeft;

namespace {

// The whole program in a child whose allocations fail after the first
// allowed ones: its standard error and status.
RunResult runFailingAfter(long long allowed, std::vector<std::string> args) {
    args.insert(args.begin(), "quendra");
    std::vector<char*> argv;
    for (auto& word : args)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    int errPipe[2];
    if (pipe(errPipe) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(errPipe[1], 2);
        close(errPipe[0]);
        alarm(30);
        allocationsLeft = allowed;
        _exit(quendraMain(static_cast<int>(args.size()), argv.data()));
    }
    close(errPipe[1]);
    RunResult result;
    char buffer[4096];
    for (ssize_t n; (n = read(errPipe[0], buffer, sizeof buffer)) > 0;)
        result.err.append(buffer, static_cast<std::size_t>(n));
    close(errPipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return result;
}

const std::string sample = "; areas\n\nEchoArea B.TAG b/path -x\nNetArea NETMAIL net\n"
                           "DeletedArea +05 OLD msg/old\nDELETEDAREA 3 GONE g\n";

TEST(OutOfMemory, EveryFailingAllocationEndsTheRunCleanly) {
    struct Case {
        const char* what;
        bool inPlace; // -o names the input; else a new file
    } cases[] = {{"rewrite in place", true}, {"new output file", false}};
    for (const auto& c : cases) {
        TempDir dir;
        std::string input = dir.file("areas.cfg");
        std::string output = c.inPlace ? input : dir.file("new.cfg");
        writeFile(input, sample);
        std::string progress = bannerBytes() + crlf({"Loading and sorting " + input});
        std::string loadFailure =
            progress + crlf({"Error loading " + input + ": Cannot allocate memory"});
        std::string writeFailure =
            progress +
            crlf({input + " loaded ok", "Error writing " + output + ": Cannot allocate memory"});
        int loadFailures = 0, writeFailures = 0;
        long long allowed = 0;
        for (;; ++allowed) {
            RunResult run = runFailingAfter(allowed, {"-s", input, "-o", output});
            if (run.status == 0)
                break;
            ASSERT_EQ(run.status, 1) << c.what << ", allocation " << allowed;
            ASSERT_TRUE(run.err == loadFailure || run.err == writeFailure)
                << c.what << ", allocation " << allowed << ":\n"
                << run.err;
            (run.err == loadFailure ? loadFailures : writeFailures)++;
            ASSERT_EQ(readFile(input), sample) << c.what << ", allocation " << allowed;
            ASSERT_EQ(listDir(dir.path()), std::vector<std::string>{"areas.cfg"})
                << c.what << ", allocation " << allowed;
        }
        EXPECT_GT(loadFailures, 0) << c.what;
        EXPECT_GT(writeFailures, 0) << c.what;
        RunResult reference = runQuendra({"-s", input});
        EXPECT_EQ(readFile(output), reference.out) << c.what;
    }
}

TEST(AddressSpace, LimitWhileLoadingIsReported) {
    TempDir dir;
    std::string input = dir.file("areas.cfg");
    std::string text;
    for (int i = 0; text.size() < (8 << 20); ++i)
        text += "EchoArea AREA." + std::to_string(i * 7919 % 100003) + " msg/echo/" +
                std::to_string(i) + " -$ -p2:280/4711\n";
    writeFile(input, text);
    std::string output = dir.file("out.cfg");
    writeFile(output, "precious\n");
    RunResult run = runQuendra({"-s", input, "-o", output}, {.addressSpaceLimit = 16ll << 20});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              bannerBytes() + crlf({"Loading and sorting " + input,
                                    "Error loading " + input + ": Cannot allocate memory"}));
    EXPECT_EQ(readFile(output), "precious\n");
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"areas.cfg", "out.cfg"}));
}

} // namespace
