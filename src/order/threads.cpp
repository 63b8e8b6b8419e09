#include "order/threads.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <sched.h>
#include <system_error>
#include <thread>
#include <vector>

LoadSettings loadSettings;

namespace {

// A new thread tends to start on the CPU of the thread that starts it, and
// to wait there until the scheduler moves it, which on a machine of two
// CPUs can take as long as the work itself. So worker n first moves itself
// to the n-th of the other CPUs the process may run on, then lets itself
// run on any of them again.
void startAway(const cpu_set_t& allowed, int starter, std::size_t n) {
    int others = CPU_COUNT(&allowed) - (starter >= 0 && CPU_ISSET(starter, &allowed) ? 1 : 0);
    if (others < 1)
        return;
    auto wanted = static_cast<int>(n % static_cast<std::size_t>(others));
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed) || cpu == starter || wanted-- > 0)
            continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        // Only a placement: where either call fails, the thread runs where
        // the scheduler puts it.
        if (sched_setaffinity(0, sizeof one, &one) == 0)
            sched_setaffinity(0, sizeof allowed, &allowed);
        return;
    }
}

} // namespace

unsigned loadThreads() {
    if (loadSettings.threads)
        return loadSettings.threads;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

void shareWork(unsigned threads, std::size_t parts, const std::function<void(std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> outOfMemory{false};
    auto share = [&] {
        try {
            for (std::size_t i; (i = next++) < parts;)
                work(i);
        } catch (const std::bad_alloc&) {
            outOfMemory = true;
            next = parts; // the others stop at their next part
        }
    };
    cpu_set_t allowed;
    bool placed = sched_getaffinity(0, sizeof allowed, &allowed) == 0;
    int starter = sched_getcpu();
    std::vector<std::thread> workers;
    try {
        std::size_t started = std::min<std::size_t>(threads, parts);
        workers.reserve(started > 0 ? started - 1 : 0);
        for (std::size_t i = 1; i < started; ++i)
            workers.emplace_back([&, i] {
                if (placed)
                    startAway(allowed, starter, i - 1);
                share();
            });
    } catch (const std::system_error&) {
        // Fewer threads: the ones running share what is left.
    } catch (const std::bad_alloc&) {
    }
    share();
    for (std::thread& worker : workers)
        worker.join();
    if (outOfMemory)
        throw std::bad_alloc();
}
