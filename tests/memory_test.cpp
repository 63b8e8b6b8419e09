// Running out of memory, wherever it happens, ends a run with one message
// and status 1, leaves the output file as it was and no temporary file;
// where it happens on the threads of a load, one thread finishes the load
// instead. Whole runs of the program are made in forked children in which
// the n-th allocation fails, for every n up to the first run that needs no
// more, or under address-space limits; the sort and the load run here with
// their threads' allocations failing.
#include "driver/cli.h"
#include "inprocess.h"
#include "order/lists.h"
#include "order/sortkeys.h"
#include "order/threads.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <numeric>
#include <random>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Allocations still allowed before every further one fails; -1 for no
// limit. The global operator new of this binary obeys it (failing_new.cpp).
extern std::atomic<long long> allocationsLeft;
// The same for the threads other than the process's first, and the count
// of their allocations refused.
extern std::atomic<long long> workerAllocationsLeft;
extern std::atomic<long long> workerAllocationsRefused;

namespace {

// The whole program in a forked child, after prepare has run there: its
// standard error and status. Its standard output goes to stdoutPath, if set.
template <typename Prepare>
RunResult runChild(std::vector<std::string> args, Prepare prepare,
                   const std::string& stdoutPath = {},
                   const LoadSettings& settings = machineLoadSettings()) {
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
        if (!stdoutPath.empty()) {
            int fd = open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || dup2(fd, 1) < 0)
                _exit(99);
            close(fd);
        }
        alarm(30);
        prepare();
        _exit(quendraMain(static_cast<int>(args.size()), argv.data(), settings));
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

// The whole program in a child whose allocations fail after the first
// allowed ones: its standard error and status.
RunResult runFailingAfter(long long allowed, std::vector<std::string> args,
                          const LoadSettings& settings = machineLoadSettings()) {
    return runChild(
        std::move(args), [allowed] { allocationsLeft = allowed; }, {}, settings);
}

const std::string sample = "; areas\n\nEchoArea B.TAG b/path -x\nNetArea NETMAIL net\n"
                           "DeletedArea +05 OLD msg/old\nDELETEDAREA 3 GONE g\n";

TEST(OutOfMemory, EveryFailingAllocationEndsTheRunCleanly) {
    struct Case {
        const char* what;
        bool inPlace; // -o names the input; else a new file
        LoadSettings settings;
    } cases[] = {{"rewrite in place", true, machineLoadSettings()},
                 {"new output file", false, machineLoadSettings()},
                 // Every step shared out, the writing too, however small.
                 {"new output file on four threads", false, LoadSettings{4, 0, 0}}};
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
            RunResult run = runFailingAfter(allowed, {"-s", input, "-o", output}, c.settings);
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

// The threads that share out a sort need memory only for their lists of
// ranges still to do. Once the sort has its scratch array, no failing
// allocation on any thread may cost more than time: the order is the one
// the rules give.
TEST(OutOfMemory, SortFinishesWhateverFailsAfterItsScratch) {
    std::mt19937 random(3);
    std::vector<std::string> tags;
    const std::string prefix(40, 'P');
    for (int i = 0; i < 6000; ++i) {
        std::string tag = std::to_string(random() % 500);
        switch (i % 4) {
        case 0: // shared prefixes longer than a key holds
            tag = prefix + tag;
            break;
        case 1: // each a prefix of the next
            tag = std::string(1 + random() % 60, 'R');
            break;
        case 2:
            tag = std::string("\x80\xe9") + tag;
            break;
        }
        tags.push_back(tag);
    }
    std::vector<std::uint32_t> expected(tags.size());
    std::iota(expected.begin(), expected.end(), 0u);
    // Not stable_sort: its buffer comes from an operator new that this
    // binary does not replace.
    std::sort(expected.begin(), expected.end(), [&](std::uint32_t a, std::uint32_t b) {
        return tagBefore(tags[a], tags[b]) || (!tagBefore(tags[b], tags[a]) && a < b);
    });
    TagSource source{
        &tags,
        [](const void* context, const SortKey& key) {
            return std::string_view(
                (*static_cast<const std::vector<std::string>*>(context))[key.index]);
        },
        [](const void* context, const SortKey& key, bool) {
            __builtin_prefetch(
                (*static_cast<const std::vector<std::string>*>(context))[key.index].data());
        }};
    std::vector<SortKey> keys(tags.size());
    for (long long allowed = 0;; ++allowed) {
        for (std::size_t i = 0; i < tags.size(); ++i)
            keys[i] = sortKeyOf(tags[i], static_cast<std::uint32_t>(i));
        bool threw = false;
        allocationsLeft = allowed;
        try {
            sortKeys(keys.data(), keys.size(), source, 4, 0);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        bool refused = allocationsLeft == 0;
        allocationsLeft = -1;
        if (allowed == 0) {
            ASSERT_TRUE(threw) << "without its scratch array";
            continue;
        }
        ASSERT_FALSE(threw) << "allocation " << allowed;
        std::vector<std::uint32_t> order;
        for (const SortKey& key : keys)
            order.push_back(key.index);
        ASSERT_EQ(order, expected) << "allocation " << allowed;
        if (!refused)
            break;
    }
}

// Where the threads of a load find no memory, whatever they did is undone
// and the caller's thread does it alone: the output is byte for byte that
// of one thread.
TEST(OutOfMemory, WorkersWithoutMemoryLeaveTheLoadToOneThread) {
    std::string text;
    for (int i = 0; i < 4000; ++i) {
        if (i % 300 == 0)
            text += "; block " + std::to_string(i) + "\n\n\nSetting " + std::to_string(i) + "\n";
        text += std::string(i % 3 ? "EchoArea" : "DeletedArea 0" + std::to_string(i)) + " TAG." +
                std::to_string(i * 7919 % 1009) + " p" + std::to_string(i) + "\n";
    }
    std::string expected;
    ASSERT_EQ(tidyBytes(text, 0, 0, expected, LoadSettings{1, 0, 0}), 1);
    // Some hundred allocations on the threads: every one of the first few
    // fails in turn, then ever fewer of the later ones.
    // On a busy machine the caller's thread may take every part before a
    // worker starts: a first round in which no worker allocated is made
    // again, up to a point.
    for (long long allowed = 0, idle = 0;; allowed += 1 + allowed / 8) {
        workerAllocationsRefused = 0;
        workerAllocationsLeft = allowed;
        std::string out;
        int result = tidyBytes(text, 0, 0, out, LoadSettings{16, 0, 0});
        workerAllocationsLeft = -1;
        if (result != 1 || out != expected) {
            ADD_FAILURE() << "allocation " << allowed << ": result " << result << ", "
                          << (out == expected ? "the same output" : "another output");
            break;
        }
        if (workerAllocationsRefused == 0) {
            if (allowed == 0 && ++idle < 100) {
                allowed = -1; // the same round again
                continue;
            }
            EXPECT_GT(allowed, 0) << "the threads never allocated";
            break;
        }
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

// A configuration of several megabytes with every kind of line the load
// shares out: comments, area lines of every class in random tag order,
// DeletedArea numbers, dropped settings.
std::string severalMegabytes() {
    std::string text = "; areas\n\n";
    const char* const keywords[] = {"EchoArea",      "NetArea", "LocalArea",
                                    "DeletedArea 7", "BadArea", "DupeArea"};
    for (int i = 0; text.size() < (6 << 20); ++i) {
        if (i % 1000 == 0)
            text += "; block " + std::to_string(i) + "\n\nSetting " + std::to_string(i) + "\n";
        text += std::string(keywords[i % 6]) + " AREA." + std::to_string(i * 7919 % 100003) +
                " msg/" + std::to_string(i) + " -$ -p2:280/4711\n";
    }
    return text;
}

// Sixteen threads that share out every part of the load (the parts of the
// input, the sort, the making of nodes) load the file under the smallest
// address-space limit at which one thread does, a quarter more, and under
// larger ones: neither their stacks nor their allocators may take the room
// the load needs. The larger limits leave room for the 64 MiB that each
// allocator arena of a thread would hold.
TEST(AddressSpace, ManyThreadsNeedNoMoreThanOne) {
    TempDir dir;
    std::string input = dir.file("areas.cfg");
    writeFile(input, severalMegabytes());
    std::string output = dir.file("out.cfg");
    auto runWith = [&](unsigned threads, long long limit) {
        return runChild(
            {"-s", input},
            [limit] {
                if (limit > 0) {
                    // No limit beyond what rlim_t holds (4 GiB on 32-bit
                    // machines, the whole address space there).
                    auto value = static_cast<rlim_t>(std::min<unsigned long long>(
                        static_cast<unsigned long long>(limit), RLIM_INFINITY));
                    rlimit rl{value, value};
                    setrlimit(RLIMIT_AS, &rl);
                }
            },
            output, LoadSettings{threads, 0, 0});
    };
    ASSERT_EQ(runWith(1, -1).status, 0);
    const std::string expected = readFile(output);
    ASSERT_GT(expected.size(), std::size_t(6) << 20);

    // The smallest limit, to a mebibyte, at which one thread succeeds.
    long long below = 0, enough = 1ll << 32;
    ASSERT_EQ(runWith(1, enough).status, 0);
    while (enough - below > (1 << 20)) {
        long long middle = below + (enough - below) / 2;
        (runWith(1, middle).status == 0 ? enough : below) = middle;
    }
    RunResult one = runWith(1, enough);
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_NE(runWith(1, below).status, 0);

    for (int quarters : {5, 6, 8, 12, 16, 20, 24, 32}) {
        long long limit = enough * quarters / 4;
        RunResult many = runWith(16, limit);
        EXPECT_EQ(many.status, 0) << "limit " << (limit >> 20) << " MiB:\n" << many.err;
        EXPECT_TRUE(readFile(output) == expected) << "the output differs from one thread's";
    }
}

} // namespace
