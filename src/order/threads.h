// The loading's threads: work in parts, shared by a few threads that are
// started and joined within one call.
#pragma once

#include <cstddef>
#include <functional>

// Runs work(i) for every i below parts, on up to threads threads (the
// caller's among them), each taking the next part left. A thread that
// cannot be started leaves its parts to the others. Running out of memory
// in any of them throws std::bad_alloc here, once all have stopped.
void shareWork(unsigned threads, std::size_t parts, const std::function<void(std::size_t)>& work);
