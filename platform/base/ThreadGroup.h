// The one way the program starts threads: a group of threads each running
// part(i), joined when the group ends. Free of Qt and header-only, so the
// front end's warm-up starts its thread by it too.
//
// An exception on a thread is caught on that thread, and Join rethrows the
// first one on the caller. A thread the system cannot start is not started:
// Count says how many run, and the caller does the rest of the work itself.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

class TThreadGroup {
public:
    TThreadGroup() = default;
    TThreadGroup(int threads, std::function<void(int)> part) : FPart(std::move(part)) {
        FThreads.reserve(size_t(threads > 0 ? threads : 0));
        for (int i = 0; i < threads; ++i) {
            try {
                if (TakeFailingStart())
                    throw std::system_error(
                        std::make_error_code(std::errc::resource_unavailable_try_again));
                FThreads.emplace_back([this, i] { Run(i); });
            } catch (const std::system_error&) {
                break; // out of threads: those started do the work, with the caller
            }
        }
        FCount = int(FThreads.size());
    }
    ~TThreadGroup() { Wait(); }
    TThreadGroup(const TThreadGroup&) = delete;
    TThreadGroup& operator=(const TThreadGroup&) = delete;

    // The threads that were started.
    int Count() const { return FCount; }

    // Waits for every thread, then rethrows the first exception one raised.
    void Join() {
        Wait();
        if (FError) std::rethrow_exception(std::exchange(FError, nullptr));
    }

    // For tests: the next n threads fail to start, as on a system out of them.
    static void FailStartsForTesting(int n) { FailingStarts() = n; }

private:
    static std::atomic<int>& FailingStarts() {
        static std::atomic<int> failing{0};
        return failing;
    }
    static bool TakeFailingStart() {
        int n = FailingStarts().load();
        while (n > 0 && !FailingStarts().compare_exchange_weak(n, n - 1)) {
        }
        return n > 0;
    }

    void Run(int i) noexcept {
        try {
            FPart(i);
        } catch (...) {
            const std::lock_guard lock(FLock);
            if (!FError) FError = std::current_exception();
        }
    }

    void Wait() noexcept {
        for (std::thread& t : FThreads)
            if (t.joinable()) t.join();
        FThreads.clear();
    }

    std::function<void(int)> FPart;
    std::vector<std::thread> FThreads;
    int FCount = 0;
    std::mutex FLock;
    std::exception_ptr FError;
};
