#include "order/threads.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <sched.h>
#include <system_error>
#include <thread>
#include <vector>

LoadSettings loadSettings;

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
    std::vector<std::thread> workers;
    try {
        std::size_t started = std::min<std::size_t>(threads, parts);
        workers.reserve(started > 0 ? started - 1 : 0);
        for (std::size_t i = 1; i < started; ++i)
            workers.emplace_back(share);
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
