// The global operator new of the memory tests: it fails every allocation
// once allocationsLeft reaches 0, and counts down to that while positive;
// workerAllocationsLeft does the same for the allocations of every thread
// but the process's first. Kept apart from every new-expression, so that
// no compiler pairs them.
#include <atomic>
#include <cstdlib>
#include <new>
#include <unistd.h>

std::atomic<long long> allocationsLeft{-1};
std::atomic<long long> workerAllocationsLeft{-1};
std::atomic<long long> workerAllocationsRefused{0};

namespace {

bool allowed(std::atomic<long long>& left) {
    long long now = left.load(std::memory_order_relaxed);
    if (now == 0)
        return false;
    if (now > 0)
        left.store(now - 1, std::memory_order_relaxed);
    return true;
}

} // namespace

void* operator new(std::size_t size) {
    if (!allowed(allocationsLeft))
        throw std::bad_alloc();
    if (workerAllocationsLeft.load(std::memory_order_relaxed) >= 0 && gettid() != getpid() &&
        !allowed(workerAllocationsLeft)) {
        ++workerAllocationsRefused;
        throw std::bad_alloc();
    }
    if (void* memory = std::malloc(size ? size : 1))
        return memory;
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept {
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
