// Bytes shared by everything in flight: a share is taken before memory is
// used and given back when it is freed, so the total never passes the limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

class TByteBudget {
public:
    explicit TByteBudget(int64_t limit) : FLimit(limit) {}

    int64_t Limit() const { return FLimit; }
    int64_t Used() const {
        const std::lock_guard lock(FLock);
        return FUsed;
    }

    // A share of bytes, given back when it ends.
    class TShare {
    public:
        TShare() = default;
        TShare(TShare&& other) noexcept
            : FBudget(std::exchange(other.FBudget, nullptr)), FBytes(other.FBytes) {}
        TShare& operator=(TShare&& other) noexcept {
            if (this != &other) {
                Release();
                FBudget = std::exchange(other.FBudget, nullptr);
                FBytes = other.FBytes;
            }
            return *this;
        }
        ~TShare() { Release(); }

        explicit operator bool() const { return FBudget != nullptr; }
        // Keeps only this many of the share's bytes, giving back the rest.
        void Shrink(int64_t bytes) {
            if (!FBudget || bytes >= FBytes) return;
            FBudget->Give(FBytes - bytes);
            FBytes = bytes;
        }

    private:
        friend class TByteBudget;
        TShare(TByteBudget* budget, int64_t bytes) : FBudget(budget), FBytes(bytes) {}
        void Release() {
            if (FBudget) FBudget->Give(FBytes);
            FBudget = nullptr;
        }
        TByteBudget* FBudget = nullptr;
        int64_t FBytes = 0;
    };

    // A share of n bytes, waiting up to wait for others to give theirs back;
    // an empty share when they do not in time, or n is past the limit.
    TShare Take(int64_t n, std::chrono::milliseconds wait) {
        std::unique_lock lock(FLock);
        if (n > FLimit) return {};
        if (!FFreed.wait_for(lock, wait, [&] { return FUsed + n <= FLimit; })) return {};
        FUsed += n;
        return TShare(this, n);
    }

private:
    void Give(int64_t n) {
        {
            const std::lock_guard lock(FLock);
            FUsed -= n;
        }
        FFreed.notify_all();
    }

    const int64_t FLimit;
    mutable std::mutex FLock;
    std::condition_variable FFreed;
    int64_t FUsed = 0;
};
