// The run's workers: every part of every call done once, whatever the
// calls ask for; the same workers reused by later calls and ended with the
// run; a call from inside a part; a part out of memory on a worker. Where
// a test needs every thread on a part, its parts wait for one another.
#include "driver/cli.h"
#include "driver/signals.h"
#include "order/threads.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The threads of this process, as the kernel lists them. Those of the
// runtime (ThreadSanitizer starts one of its own) are among them.
std::set<pid_t> tasks() {
    std::set<pid_t> found;
    if (DIR* list = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(list))
            if (entry->d_name[0] != '.')
                found.insert(std::atoi(entry->d_name));
        closedir(list);
    }
    return found;
}

bool within(const std::set<pid_t>& some, const std::set<pid_t>& all) {
    return std::includes(all.begin(), all.end(), some.begin(), some.end());
}

// Whether the threads come down to some of these within a second: a joined
// thread leaves the kernel's list a moment after its join returns.
bool tasksComeDownTo(const std::set<pid_t>& allowed) {
    for (int i = 0; i < 1000 && !within(tasks(), allowed); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return within(tasks(), allowed);
}

std::set<pid_t> without(std::set<pid_t> some, pid_t one) {
    some.erase(one);
    return some;
}

// Shares out one part to each of threads threads, which all wait until
// every part has been taken, and returns the threads that took them.
// Where one thread never comes, the parts give up after five seconds.
std::set<pid_t> partsOnEveryThread(unsigned threads, bool workersThrow = false) {
    std::vector<pid_t> takers(threads);
    std::atomic<unsigned> arrived{0};
    pid_t caller = gettid();
    shareWork(threads, threads, [&](std::size_t part) {
        takers[part] = gettid();
        ++arrived;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (arrived < threads && std::chrono::steady_clock::now() < end)
            std::this_thread::yield();
        if (workersThrow && gettid() != caller)
            throw std::bad_alloc();
    });
    return std::set<pid_t>(takers.begin(), takers.end());
}

TEST(ShareWork, EveryPartOnceWhateverTheCallsAsk) {
    const struct {
        unsigned threads;
        std::size_t parts;
    } calls[] = {{1, 10}, {4, 0}, {4, 1}, {4, 3}, {3, 1000}, {8, 7}, {2, 1000}, {8, 5000}};
    for (const auto& call : calls) {
        std::vector<std::atomic<int>> done(call.parts);
        shareWork(call.threads, call.parts, [&](std::size_t part) { ++done[part]; });
        for (std::size_t part = 0; part < call.parts; ++part)
            ASSERT_EQ(done[part], 1)
                << call.threads << " threads, part " << part << " of " << call.parts;
    }
    endWorkers();
}

TEST(ShareWork, LaterCallsReuseTheWorkersUntilTheyEnd) {
    endWorkers();
    std::set<pid_t> first = partsOnEveryThread(4);
    ASSERT_EQ(first.size(), 4u);
    std::set<pid_t> running = tasks();
    EXPECT_TRUE(within(first, running)) << "the workers wait for the next call";
    EXPECT_EQ(partsOnEveryThread(4), first);
    EXPECT_EQ(partsOnEveryThread(3).size(), 3u);
    EXPECT_EQ(tasks(), running) << "a call that needs fewer starts none";
    endWorkers();
    std::set<pid_t> left = running;
    for (pid_t worker : without(first, gettid()))
        left.erase(worker);
    EXPECT_TRUE(tasksComeDownTo(left));
    std::set<pid_t> again = partsOnEveryThread(4);
    EXPECT_EQ(again.size(), 4u) << "after the end, new workers";
    endWorkers();
    EXPECT_TRUE(tasksComeDownTo(left));
}

TEST(ShareWork, CallFromInsideAPartDoesItsOwnParts) {
    constexpr std::size_t outer = 8, inner = 50;
    std::vector<std::atomic<int>> done(outer * inner);
    shareWork(4, outer, [&](std::size_t i) {
        shareWork(4, inner, [&](std::size_t j) { ++done[i * inner + j]; });
    });
    for (std::size_t i = 0; i < done.size(); ++i)
        ASSERT_EQ(done[i], 1) << "part " << i;
    endWorkers();
}

TEST(ShareWork, OutOfMemoryOnAWorkerReachesTheCaller) {
    EXPECT_THROW(partsOnEveryThread(4, true), std::bad_alloc);
    std::vector<std::atomic<int>> done(1000);
    shareWork(4, done.size(), [&](std::size_t part) { ++done[part]; });
    for (std::size_t part = 0; part < done.size(); ++part)
        ASSERT_EQ(done[part], 1) << "part " << part << ", after the failed call";
    endWorkers();
}

// A file written in place holds the cleanup signals off so that none can
// leave it half-written; the workers that a large load started are parked
// meanwhile, or lay its lines out, and a signal sent to the process must
// not reach one of them and end the run there.
std::atomic<bool> signalCaught{false};

TEST(ShareWork, WorkersTakeNoSignalTheCallerHolds) {
    shareWork(4, 4, [](std::size_t) {});
    struct sigaction action {};
    struct sigaction old {};
    action.sa_handler = [](int) { signalCaught = true; };
    ASSERT_EQ(sigaction(SIGUSR2, &action, &old), 0);
    signalCaught = false;
    HeldSignals held;
    holdSignals(held);
    kill(getpid(), SIGUSR2);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    bool whileHeld = signalCaught;
    releaseSignals(held);
    for (int i = 0; i < 1000 && !signalCaught; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bool afterwards = signalCaught;
    sigaction(SIGUSR2, &old, nullptr);
    endWorkers();
    EXPECT_FALSE(whileHeld) << "a worker took the signal while the caller held it off";
    EXPECT_TRUE(afterwards);
}

// quendraMain in a child of this process: once it returns, no worker is
// left, whether the run wrote its output or failed.
TEST(ShareWork, RunEndsTheWorkers) {
    TempDir dir;
    std::string input = dir.file("squish.cfg");
    std::string text;
    for (int i = 0; i < 3000; ++i)
        text +=
            "EchoArea AREA." + std::to_string(i * 7919 % 1009) + " p" + std::to_string(i) + "\n";
    writeFile(input, text);
    const struct {
        const char* what;
        std::string input;
        int status;
    } runs[] = {{"written", input, 0}, {"failed", dir.file("missing.cfg"), 1}};
    for (const auto& run : runs) {
        std::string output = dir.file("out.cfg");
        std::vector<std::string> words{"quendra", "-s", run.input, "-o", output};
        std::vector<char*> argv;
        for (auto& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            alarm(30);
            std::set<pid_t> workers = without(partsOnEveryThread(4), gettid());
            std::set<pid_t> left = tasks();
            if (workers.size() != 3 || !within(workers, left))
                _exit(20);
            for (pid_t worker : workers)
                left.erase(worker);
            // No thresholds: every step of the load is shared out.
            int status =
                quendraMain(static_cast<int>(words.size()), argv.data(), LoadSettings{4, 0, 0});
            _exit(tasksComeDownTo(left) ? status : 21);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << run.what;
        EXPECT_NE(WEXITSTATUS(status), 20) << run.what << ": the workers did not start";
        EXPECT_NE(WEXITSTATUS(status), 21) << run.what << ": workers left after the run";
        EXPECT_EQ(WEXITSTATUS(status), run.status) << run.what;
    }
}

} // namespace
