// Preloaded into a run of the tool, makes the process look as if it may
// run on QUENDRA_TEST_CPUS CPUs (numbered from 0), so that a load takes
// that many threads on a machine of fewer cores: the byte-for-byte
// comparisons of CI run at 1, 2 and 4 threads wherever they run.
#include <cstdlib>
#include <dlfcn.h>
#include <sched.h>

namespace {

int wantedCpus() {
    const char* wanted = std::getenv("QUENDRA_TEST_CPUS");
    return wanted ? std::atoi(wanted) : 0;
}

} // namespace

extern "C" int sched_getaffinity(pid_t pid, std::size_t size, cpu_set_t* mask) {
    int count = wantedCpus();
    if (count <= 0 || static_cast<std::size_t>(count) > 8 * size) {
        using Real = int (*)(pid_t, std::size_t, cpu_set_t*);
        return reinterpret_cast<Real>(dlsym(RTLD_NEXT, "sched_getaffinity"))(pid, size, mask);
    }
    CPU_ZERO_S(size, mask);
    for (int cpu = 0; cpu < count; ++cpu)
        CPU_SET_S(static_cast<std::size_t>(cpu), size, mask);
    return 0;
}

// The CPUs reported are not the ones the run was given: a thread moved onto
// one of them would leave those. It stays where it is.
extern "C" int sched_setaffinity(pid_t pid, std::size_t size, const cpu_set_t* mask) {
    if (wantedCpus() > 0)
        return 0;
    using Real = int (*)(pid_t, std::size_t, const cpu_set_t*);
    return reinterpret_cast<Real>(dlsym(RTLD_NEXT, "sched_setaffinity"))(pid, size, mask);
}
