// Where a request's bytes are read: what its framing may be, the
// deadlines of its head and body, and the bounds of its size and of the
// connections the server holds.
#pragma once

#include "Routes.h"
#include "Server.h"

#include "ThreadBudget.h"

#include <microhttpd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

using TSteadyClock = std::chrono::steady_clock;

// A card has a dozen fields: a query of hundreds of words is no card's.
constexpr qsizetype MaxQueryWords = 256;

QByteArray Header(MHD_Connection* connection, const char* name);

// What RFC 9112 forbids in a request's framing, answered before any of its
// body is read (and the connection closed): a request whose end two parties
// could see in two places is how one request hides another.
std::optional<TReply> FramingError(MHD_Connection* connection);

// Past the bounds of a body: larger than allowed (by its Content-Length,
// or as it came), or come too slowly.
std::optional<TReply> BodyFault(qsizetype received, TSteadyClock::duration elapsed,
                                const TServeSettings& settings);

// The connections the server takes: as many descriptors as may be opened,
// less what the rest of the server needs (fonts and its own files, the 64
// avatars each drawing thread's request may hold, the 16 addresses each
// fetching thread's may fetch), so that a connection past them is refused
// by libmicrohttpd rather than an accept failing, whatever the requests
// hold. Many stalled clients must not use up the descriptors.
unsigned ConnectionBound(int drawing, int fetching);

// Connections waiting for a request's head. Each byte that comes resets the
// idle timeout, so a head trickled a byte at a time would hold its
// connection for ever: one not whole within the deadline is shut down, as
// nginx's client_header_timeout does.
//
// Slots are admitted the same way: when the connections open pass three
// quarters of the server's bound, those still without a whole head (a
// trickler's, an idle keep-alive's) are cut, the oldest first, down to
// half, so that a fresh client always finds room however many addresses
// the tricklers come from (the quarter left holds those cut until
// libmicrohttpd has closed them).
class THeadDeadlines {
public:
    THeadDeadlines(std::chrono::seconds limit, size_t bound)
        : FLimit(limit), FHigh(std::max<size_t>(bound - bound / 4, 1)),
          FLow(std::max<size_t>(bound / 2, 1)), FSweeper(1, [this](int) { Sweep(); }) {}
    ~THeadDeadlines() {
        {
            const std::lock_guard lock(FLock);
            FStopping = true;
        }
        FWake.notify_all();
    }

    void Opened(MHD_Connection* connection) {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (!info) return;
        const std::lock_guard lock(FLock);
        FWaiting[connection] = {info->connect_fd, TSteadyClock::now(), true, false};
        if (FWaiting.size() - FCutOpen > FHigh) Shed();
    }
    // Called before libmicrohttpd closes the socket: no shutdown reaches a
    // descriptor that another connection has since been given.
    void Closed(MHD_Connection* connection) {
        const std::lock_guard lock(FLock);
        const auto it = FWaiting.find(connection);
        if (it == FWaiting.end()) return;
        if (it->second.Cut) --FCutOpen;
        FWaiting.erase(it);
    }
    void HeadCame(MHD_Connection* connection) { Set(connection, false); }
    // The request is answered: the next one's head is waited for from now.
    void Answered(MHD_Connection* connection) { Set(connection, true); }

    int64_t Open() const {
        const std::lock_guard lock(FLock);
        return int64_t(FWaiting.size());
    }
    int64_t Cut() const { return FCut; }
    int64_t ShedCount() const { return FShed; }

private:
    struct TWait {
        MHD_socket Fd;
        TSteadyClock::time_point Since;
        bool Waiting;
        bool Cut; // shut down, not yet closed by libmicrohttpd
    };

    void Set(MHD_Connection* connection, bool waiting) {
        const std::lock_guard lock(FLock);
        const auto it = FWaiting.find(connection);
        if (it != FWaiting.end())
            it->second = {it->second.Fd, TSteadyClock::now(), waiting && !it->second.Cut,
                          it->second.Cut};
    }

    void CutOne(TWait& wait) {
        ::shutdown(wait.Fd, SHUT_RDWR); // libmicrohttpd then closes it
        wait.Waiting = false;
        wait.Cut = true;
        ++FCutOpen;
    }

    // Cuts the oldest connections waiting for a head until no more than
    // the low mark are open (or none waits). Under the lock.
    void Shed() {
        std::vector<std::pair<TSteadyClock::time_point, TWait*>> waiting;
        for (auto& [connection, wait] : FWaiting)
            if (wait.Waiting) waiting.emplace_back(wait.Since, &wait);
        const size_t cut = std::min(waiting.size(), FWaiting.size() - FCutOpen - FLow);
        std::partial_sort(waiting.begin(), waiting.begin() + std::ptrdiff_t(cut), waiting.end(),
                          [](const auto& a, const auto& b) { return a.first < b.first; });
        for (size_t i = 0; i < cut; ++i) {
            CutOne(*waiting[i].second);
        }
        FShed += int64_t(cut);
    }

    void Sweep() {
        std::unique_lock lock(FLock);
        while (
            !FWake.wait_for(lock, std::chrono::milliseconds(250), [this] { return FStopping; })) {
            const auto now = TSteadyClock::now();
            for (auto& [connection, wait] : FWaiting)
                if (wait.Waiting && now - wait.Since > FLimit) {
                    CutOne(wait);
                    ++FCut;
                }
        }
    }

    const std::chrono::seconds FLimit;
    const size_t FHigh, FLow; // connections open past which waiting ones are cut, and down to
    mutable std::mutex FLock;
    std::condition_variable FWake;
    bool FStopping = false;
    std::unordered_map<MHD_Connection*, TWait> FWaiting;
    size_t FCutOpen = 0; // of them, those cut
    std::atomic<int64_t> FCut{0}, FShed{0};
    TThreadGroup FSweeper; // last: it ends before what it reads
};
