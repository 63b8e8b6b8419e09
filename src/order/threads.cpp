#include "order/threads.h"

#include <algorithm>
#include <atomic>
#include <malloc.h>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <vector>

namespace {

// The workers' stacks. A worker goes no deeper than 10 KiB, 16 KiB under
// AddressSanitizer (its thread's own records at the top included), where
// the default of 8 MiB a thread, which the C library keeps mapped for reuse
// after the thread ends, would take room that a load under a memory limit
// needs.
constexpr std::size_t workerStack = std::size_t(256) << 10;

// A new thread tends to start on the CPU of the thread that starts it, and
// to wait there until the scheduler moves it, which on a machine of two
// CPUs can take as long as the work itself. So worker n first moves itself
// to the n-th of the other CPUs the process may run on, then lets itself
// run on any of them again (1M random lines on two cores: 0.420 of sort's
// time, against 0.465; the parse 29 to 43 ms, against 49 to 64).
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

unsigned allowedCpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

// What the threads of one shareWork share.
struct Sharing {
    PartWork work;
    std::size_t parts;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> outOfMemory{false};
    cpu_set_t allowed{};
    bool placed = false;
    int starter = -1;
};

void share(Sharing& sharing) {
    try {
        for (std::size_t i; (i = sharing.next++) < sharing.parts;)
            sharing.work(i);
    } catch (const std::bad_alloc&) {
        sharing.outOfMemory = true;
        sharing.next = sharing.parts; // the others stop at their next part
    }
}

struct Worker {
    Sharing* sharing;
    std::size_t n;
    pthread_t thread;
};

void* runWorker(void* argument) {
    auto& worker = *static_cast<Worker*>(argument);
    if (worker.sharing->placed)
        startAway(worker.sharing->allowed, worker.sharing->starter, worker.n);
    share(*worker.sharing);
    return nullptr;
}

} // namespace

void shareWork(unsigned threads, std::size_t parts, PartWork work) {
    // Each thread that allocates would get an allocator arena of its own,
    // which holds 64 MiB of address space for the rest of the process; the
    // workers allocate little and seldom, and share the main one.
    static const bool oneArena = mallopt(M_ARENA_MAX, 1) == 1;
    (void)oneArena;
    Sharing sharing{work, parts};
    sharing.placed = sched_getaffinity(0, sizeof sharing.allowed, &sharing.allowed) == 0;
    sharing.starter = sched_getcpu();
    std::vector<Worker> workers;
    std::size_t started = 0;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) == 0) {
        try {
            workers.resize(std::max<std::size_t>(std::min<std::size_t>(threads, parts), 1) - 1);
        } catch (const std::bad_alloc&) {
            // No room to keep track of threads: the caller's does it all.
        }
        pthread_attr_setstacksize(&attributes, workerStack);
        for (; started < workers.size(); ++started) {
            workers[started] = Worker{&sharing, started, {}};
            // Fewer threads: the ones running share what is left.
            if (pthread_create(&workers[started].thread, &attributes, runWorker,
                               &workers[started]) != 0)
                break;
        }
        pthread_attr_destroy(&attributes);
    }
    share(sharing);
    for (std::size_t i = 0; i < started; ++i)
        pthread_join(workers[i].thread, nullptr);
    if (sharing.outOfMemory)
        throw std::bad_alloc();
}
