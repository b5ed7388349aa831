// A bounded queue from one thread to the workers that drain it: a batch's
// records, the server's cards.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

template <typename T> class TWorkQueue {
public:
    explicit TWorkQueue(size_t capacity) : FCapacity(capacity) {}

    // Waits for room.
    void Push(T item) {
        std::unique_lock lock(FLock);
        FRoom.wait(lock, [&] { return FItems.size() < FCapacity; });
        FItems.push_back(std::move(item));
        FReady.notify_one();
    }
    // Takes the item only when there is room and the queue is open.
    bool TryPush(T& item) {
        const std::lock_guard lock(FLock);
        if (FClosed || FItems.size() >= FCapacity) return false;
        FItems.push_back(std::move(item));
        FReady.notify_one();
        return true;
    }
    // Waits for an item; false once the queue is closed and empty.
    bool Pop(T& item) {
        std::unique_lock lock(FLock);
        FReady.wait(lock, [&] { return !FItems.empty() || FClosed; });
        if (FItems.empty()) return false;
        item = std::move(FItems.front());
        FItems.pop_front();
        FRoom.notify_one();
        return true;
    }
    // What is queued is still taken; nothing more is.
    void Close() {
        const std::lock_guard lock(FLock);
        FClosed = true;
        FReady.notify_all();
    }

private:
    std::mutex FLock;
    std::condition_variable FReady, FRoom;
    std::deque<T> FItems;
    const size_t FCapacity;
    bool FClosed = false;
};
