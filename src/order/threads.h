// The loading's threads: how many there may be, and work in parts shared by
// the run's workers, which are started once, when work is first shared, and
// kept parked between calls until the run ends them.
#pragma once

#include <concepts>
#include <cstddef>
#include <memory>
#include <type_traits>

// The number of CPUs the process may run on (sched_getaffinity), or the
// machine's where that cannot be read.
unsigned allowedCpus();

// The work on one part, called through a reference to the caller's
// function object, so that handing it over allocates nothing.
class PartWork {
  public:
    template <typename Work>
    requires(!std::same_as<std::remove_cvref_t<Work>, PartWork>) PartWork(Work&& work)
        : work_(const_cast<void*>(static_cast<const void*>(std::addressof(work)))),
          call_([](void* work, std::size_t part) {
              (*static_cast<std::remove_reference_t<Work>*>(work))(part);
          }) {}
    void operator()(std::size_t part) const { call_(work_, part); }

  private:
    void* work_;
    void (*call_)(void*, std::size_t);
};

// Runs work(i) for every i below parts, on up to threads threads (the
// caller's among them), each taking the next part left. The workers are
// the run's: those missing are started here, each beginning on a CPU other
// than its starter's, and stay for later calls. A thread that cannot be
// started leaves its parts to the others. Called while another call runs
// (from inside a part, or from another thread), it does all its parts on
// the caller's thread. Once a part runs out of memory no thread takes
// another, and when all have stopped std::bad_alloc is thrown here: what
// the parts leave behind then is the caller's to undo.
void shareWork(unsigned threads, std::size_t parts, PartWork work);

// Ends the run's workers and joins them; the next shareWork starts its own.
// Never called while a shareWork runs.
void endWorkers();
