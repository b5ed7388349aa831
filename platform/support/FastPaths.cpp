/*
 * Keeps one atomic counter for each fast path; TFastPathCounts copies them when made, and reading
 * it subtracts that copy.
 */
#include "FastPaths.h"

#include <atomic>

namespace {

std::atomic<uint64_t> Counts[size_t(TFastPath::Count)];

} // namespace

void CountFastPath(TFastPath path, uint64_t times) {
    Counts[size_t(path)].fetch_add(times, std::memory_order_relaxed);
}

uint64_t FastPathCount(TFastPath path) {
    return Counts[size_t(path)].load(std::memory_order_relaxed);
}

TFastPathCounts::TFastPathCounts() {
    for (size_t i = 0; i < size_t(TFastPath::Count); ++i)
        FStart[i] = FastPathCount(TFastPath(i));
}

uint64_t TFastPathCounts::operator[](TFastPath path) const {
    // With 5 at the start and 8 now this gives 3, whichever threads did the counting.
    return FastPathCount(path) - FStart[size_t(path)];
}
