/*
 * Shares out one process-wide count of threads under a lock. A TExtraThreads takes what is free
 * when built, perhaps nothing, rather than wait for more, and its destructor returns the same
 * number.
 */
#include "ThreadBudget.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace {

struct TBudget {
    std::mutex Lock;
    int Threads = CoreCount();
    int Free = CoreCount() - 1; // the shares beyond the first thread's
};

TBudget& Budget() {
    static TBudget budget;
    return budget;
}

} // namespace

int CoreCount() {
    return int(std::max(1u, std::thread::hardware_concurrency()));
}

void SetThreadBudget(int threads) {
    TBudget& b = Budget();
    const std::lock_guard lock(b.Lock);
    threads = std::max(1, threads);
    // Shares already taken stay taken; the free ones follow the new size.
    b.Free += threads - b.Threads;
    b.Threads = threads;
}

int ThreadBudget() {
    TBudget& b = Budget();
    const std::lock_guard lock(b.Lock);
    return b.Threads;
}

TExtraThreads::TExtraThreads(int wanted) {
    TBudget& b = Budget();
    const std::lock_guard lock(b.Lock);
    // Free can be below zero after the budget shrinks: with 8 threads and 7 shares out, setting 4
    // leaves -4, so nobody gets more until shares return.
    FCount = std::clamp(b.Free, 0, std::max(0, wanted));
    b.Free -= FCount;
}

TExtraThreads::~TExtraThreads() {
    TBudget& b = Budget();
    const std::lock_guard lock(b.Lock);
    b.Free += FCount;
}
