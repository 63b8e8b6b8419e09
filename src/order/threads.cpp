// One pool of workers for a run. They are started when work is first shared
// out, as many as that work asks for, and wait on a condition variable
// between calls, so that a run that shares work five times pays for
// starting each thread once (40 to 60 us a thread), and starts at most one
// fewer than the CPUs it may run on. A call posts its work and wakes every
// worker; those it does not need go back to waiting. The costs: parked
// workers keep their stacks until the run ends them, and one call shares at
// a time, so that a call made while another shares, from inside a part or
// from another thread, does all its parts itself.
#include "order/threads.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <initializer_list>
#include <malloc.h>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <thread>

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
// time, against 0.465; with the pool, 210 ms against 240 ms, 31 paired
// rounds). This is the CPU it moves to, or -1.
int cpuAway(const cpu_set_t& allowed, int starter, std::size_t n) {
    int others = CPU_COUNT(&allowed) - (starter >= 0 && CPU_ISSET(starter, &allowed) ? 1 : 0);
    if (others < 1)
        return -1;
    auto wanted = static_cast<int>(n % static_cast<std::size_t>(others));
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed) && cpu != starter && wanted-- == 0)
            return cpu;
    return -1;
}

// Only a placement: where a call fails, the thread runs where the
// scheduler puts it.
void startAway(int cpu) {
    cpu_set_t allowed, one;
    if (cpu < 0 || sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) == 0)
        sched_setaffinity(0, sizeof allowed, &allowed);
}

// The signals a worker holds off for good: every one but those a thread's
// own fault or write raises (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP,
// SIGSYS, SIGABRT, SIGPIPE), so that a signal sent to the process reaches
// the thread that called for the work, which holds them off while it must
// not be ended (a file written in place) and takes them after.
sigset_t workerHeldSignals() {
    sigset_t set;
    sigfillset(&set);
    for (int own : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT, SIGPIPE})
        sigdelset(&set, own);
    return set;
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
    pthread_t thread;
    int cpu;            // where it starts, or -1
    std::uint64_t seen; // the last call it looked at
};

// The run's workers. Every field is the lock's, but for the workers'
// records, which the one call that shares at a time writes before it
// starts them.
struct Pool {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t posted = PTHREAD_COND_INITIALIZER; // work, or the end
    pthread_cond_t left = PTHREAD_COND_INITIALIZER;   // the last helper is done
    Sharing* work = nullptr;                          // open to helpers while set
    std::size_t helpers = 0;                          // the workers numbered below take part
    std::size_t inside = 0;                           // workers on the work now
    std::uint64_t calls = 0;                          // the calls that posted work
    std::size_t started = 0;
    bool sharing = false;     // a call shares its work
    bool ending = false;      // the workers are to end
    bool cannotStart = false; // a thread could not be started this run
    Worker workers[CPU_SETSIZE];
};

Pool pool;

void* runWorker(void* argument) {
    Worker& self = *static_cast<Worker*>(argument);
    startAway(self.cpu);
    auto n = static_cast<std::size_t>(&self - pool.workers);
    pthread_mutex_lock(&pool.lock);
    for (;;) {
        while (!pool.ending && self.seen == pool.calls)
            pthread_cond_wait(&pool.posted, &pool.lock);
        if (pool.ending)
            break;
        self.seen = pool.calls;
        Sharing* work = pool.work;
        if (!work || n >= pool.helpers)
            continue;
        ++pool.inside;
        pthread_mutex_unlock(&pool.lock);
        share(*work);
        pthread_mutex_lock(&pool.lock);
        if (--pool.inside == 0 && !pool.work)
            pthread_cond_signal(&pool.left);
    }
    pthread_mutex_unlock(&pool.lock);
    return nullptr;
}

// A child of fork has none of the workers: it starts its own.
void forkLock() {
    pthread_mutex_lock(&pool.lock);
}
void forkUnlock() {
    pthread_mutex_unlock(&pool.lock);
}
void forkChild() {
    pool.work = nullptr;
    pool.inside = 0;
    pool.started = 0;
    pool.sharing = false;
    pool.ending = false;
    pool.cannotStart = false;
    pthread_cond_init(&pool.posted, nullptr);
    pthread_cond_init(&pool.left, nullptr);
    pthread_mutex_unlock(&pool.lock);
}

// Starts workers from pool.started up to wanted, each on a CPU other than
// this thread's; stops at the first that cannot be started.
void startWorkers(std::size_t wanted) {
    // Each thread that allocates would get an allocator arena of its own,
    // which holds 64 MiB of address space for the rest of the process; the
    // workers allocate little and seldom, and share the main one.
    static const bool oneArena = mallopt(M_ARENA_MAX, 1) == 1;
    static const bool forkHandled = pthread_atfork(forkLock, forkUnlock, forkChild) == 0;
    (void)oneArena;
    (void)forkHandled;
    cpu_set_t allowed;
    bool placed = sched_getaffinity(0, sizeof allowed, &allowed) == 0;
    int starter = sched_getcpu();
    pthread_attr_t attributes;
    std::size_t started = pool.started;
    bool failed = pthread_attr_init(&attributes) != 0;
    // A new thread starts with its starter's mask: held here, the signals
    // are held by every worker from its first instruction on.
    sigset_t held = workerHeldSignals(), old;
    pthread_sigmask(SIG_BLOCK, &held, &old);
    if (!failed) {
        pthread_attr_setstacksize(&attributes, workerStack);
        for (; started < wanted; ++started) {
            Worker& worker = pool.workers[started];
            worker.cpu = placed ? cpuAway(allowed, starter, started) : -1;
            worker.seen = 0;
            // Fewer threads: the ones running share what is left.
            if (pthread_create(&worker.thread, &attributes, runWorker, &worker) != 0) {
                failed = true;
                break;
            }
        }
        pthread_attr_destroy(&attributes);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_mutex_lock(&pool.lock);
    pool.started = started;
    pool.cannotStart = failed;
    pthread_mutex_unlock(&pool.lock);
}

} // namespace

void shareWork(unsigned threads, std::size_t parts, PartWork work) {
    Sharing sharing{work, parts};
    std::size_t helpers = std::min<std::size_t>({threads, parts, CPU_SETSIZE + 1});
    helpers = helpers > 0 ? helpers - 1 : 0;
    pthread_mutex_lock(&pool.lock);
    bool shared = helpers > 0 && !pool.sharing;
    std::size_t toStart = 0;
    if (shared) {
        pool.sharing = true;
        pool.work = &sharing;
        pool.helpers = helpers;
        ++pool.calls;
        if (!pool.cannotStart && pool.started < helpers)
            toStart = helpers;
    }
    bool wake = shared && pool.started > 0;
    pthread_mutex_unlock(&pool.lock);
    if (wake)
        pthread_cond_broadcast(&pool.posted);
    if (toStart > 0)
        startWorkers(toStart);
    share(sharing);
    if (shared) {
        pthread_mutex_lock(&pool.lock);
        pool.work = nullptr;
        while (pool.inside > 0)
            pthread_cond_wait(&pool.left, &pool.lock);
        pool.sharing = false;
        pthread_mutex_unlock(&pool.lock);
    }
    if (sharing.outOfMemory)
        throw std::bad_alloc();
}

void endWorkers() {
    pthread_mutex_lock(&pool.lock);
    std::size_t started = pool.started;
    pool.ending = true;
    pthread_cond_broadcast(&pool.posted);
    pthread_mutex_unlock(&pool.lock);
    for (std::size_t i = 0; i < started; ++i)
        pthread_join(pool.workers[i].thread, nullptr);
    pthread_mutex_lock(&pool.lock);
    pool.started = 0;
    pool.ending = false;
    pool.cannotStart = false;
    pthread_mutex_unlock(&pool.lock);
}
