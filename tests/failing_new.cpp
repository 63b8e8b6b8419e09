// The global operator new of the memory tests: it fails every allocation
// once allocationsLeft reaches 0, and counts down to that while positive.
// Kept apart from every new-expression, so that no compiler pairs them.
#include <atomic>
#include <cstdlib>
#include <new>

std::atomic<long long> allocationsLeft{-1};

void* operator new(std::size_t size) {
    long long left = allocationsLeft.load(std::memory_order_relaxed);
    if (left == 0)
        throw std::bad_alloc();
    if (left > 0)
        allocationsLeft.store(left - 1, std::memory_order_relaxed);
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
