// What /metrics shows: the server's counts, in Prometheus's text format.
#pragma once

#include <QByteArray>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

// What /metrics shows: requests by status, cards drawn, a latency
// histogram and the requests in flight.
class TMetrics {
public:
    // Upper bounds of the histogram's buckets, in seconds. They must stay ascending, and FBuckets
    // takes its size from them.
    static constexpr std::array<double, 12> Bounds = {0.0005, 0.001, 0.002, 0.005, 0.01, 0.025,
                                                      0.05,   0.1,   0.25,  0.5,   1,    2.5};
    // Only read in this class: whoever takes and finishes requests must raise and lower it.
    std::atomic<int64_t> InFlight{0};
    // Raised before the lock is taken, so it may briefly run ahead of FCount. Text does not print
    // it.
    std::atomic<int64_t> Answered{0};
    // Connections open, cut at their head's deadline and cut for room, when
    // the server has them.
    std::function<std::array<int64_t, 3>()> Connections;

    // Records one answered request under a single lock, so that a scrape sees its status, buckets,
    // count and sum change together. A request counts as at most one card, but adds as many unread
    // photos as it had.
    void Observe(int status, double seconds, bool card, int unreadPhotos, bool timedOut) {
        ++Answered;
        const std::lock_guard lock(FLock);
        ++FByStatus[status];
        if (card) ++FCards;
        if (timedOut) ++FTimedOut;
        FUnreadPhotos += unreadPhotos;
        // Buckets are cumulative, as Prometheus expects: a request adds to each bound it does not
        // exceed. One of 0.003 s raises the nine buckets from 0.005 up; one of 3 s raises none and
        // shows only in FCount, which is printed as +Inf.
        for (size_t i = 0; i < Bounds.size(); ++i)
            if (seconds <= Bounds[i]) ++FBuckets[i];
        ++FCount;
        FSum += seconds;
    }

    // Builds the whole text under the lock, so the histogram's +Inf bucket, sum and count agree
    // with one another. Observe waits meanwhile.
    QByteArray Text() const {
        const std::lock_guard lock(FLock);
        QByteArray text;
        text += "# HELP marvolet_requests_total HTTP requests answered, by status.\n"
                "# TYPE marvolet_requests_total counter\n";
        // A status has a line only once it has been answered; the map's order lists them
        // ascending.
        for (const auto& [status, n] : FByStatus)
            text += "marvolet_requests_total{status=\"" + QByteArray::number(status) + "\"} " +
                    QByteArray::number(n) + '\n';
        text += "# HELP marvolet_cards_total Cards drawn.\n# TYPE marvolet_cards_total counter\n"
                "marvolet_cards_total " +
                QByteArray::number(FCards) + '\n';
        text += "# HELP marvolet_deadlines_passed_total Requests cut at their deadline "
                "(--deadline) or by the server's stopping, answered 503.\n"
                "# TYPE marvolet_deadlines_passed_total counter\nmarvolet_deadlines_passed_total " +
                QByteArray::number(FTimedOut) + '\n';
        text += "# HELP marvolet_unread_photos_total Senders' photos that could not be read, "
                "drawn as their initials' tiles.\n# TYPE marvolet_unread_photos_total counter\n"
                "marvolet_unread_photos_total " +
                QByteArray::number(FUnreadPhotos) + '\n';
        text += "# HELP marvolet_request_duration_seconds Time from a request's headers to its "
                "answer's end.\n# TYPE marvolet_request_duration_seconds histogram\n";
        // The stored counts are already cumulative, so they are printed as they are; summing them
        // here would count requests twice.
        for (size_t i = 0; i < Bounds.size(); ++i)
            text += "marvolet_request_duration_seconds_bucket{le=\"" +
                    QByteArray::number(Bounds[i], 'g', 6) + "\"} " +
                    QByteArray::number(FBuckets[i]) + '\n';
        text += "marvolet_request_duration_seconds_bucket{le=\"+Inf\"} " +
                QByteArray::number(FCount) + '\n';
        text += "marvolet_request_duration_seconds_sum " + QByteArray::number(FSum, 'f', 6) + '\n';
        text += "marvolet_request_duration_seconds_count " + QByteArray::number(FCount) + '\n';
        text += "# HELP marvolet_requests_in_flight Requests read or being answered.\n"
                "# TYPE marvolet_requests_in_flight gauge\nmarvolet_requests_in_flight " +
                QByteArray::number(InFlight.load()) + '\n';
        // Called with FLock held, so the function must not call Observe or Text on this object,
        // which would deadlock. Assigning it takes no lock, so it has to be set before other
        // threads can ask for the text. While it is empty, the three connection metrics are left
        // out.
        if (Connections) {
            // The order is fixed by position: open, cut at the deadline, shed for room.
            const auto [open, cut, shed] = Connections();
            text += "# HELP marvolet_connections_open Connections open.\n"
                    "# TYPE marvolet_connections_open gauge\nmarvolet_connections_open " +
                    QByteArray::number(open) +
                    "\n# HELP marvolet_connections_cut_total Connections shut down for a "
                    "request head not whole within its deadline.\n"
                    "# TYPE marvolet_connections_cut_total counter\n"
                    "marvolet_connections_cut_total " +
                    QByteArray::number(cut) +
                    "\n# HELP marvolet_connections_shed_total Connections without a whole "
                    "request head shut down, the oldest first, to keep room for others.\n"
                    "# TYPE marvolet_connections_shed_total counter\n"
                    "marvolet_connections_shed_total " +
                    QByteArray::number(shed) + '\n';
        }
        return text;
    }

private:
    // Guards the counts below, not the two atomics or Connections; mutable so that the const Text
    // can lock it.
    mutable std::mutex FLock;
    std::map<int, int64_t> FByStatus;
    // Running totals since this object was made; nothing resets them, as Prometheus counters
    // require.
    int64_t FCards = 0, FCount = 0, FUnreadPhotos = 0, FTimedOut = 0;
    std::array<int64_t, Bounds.size()> FBuckets{};
    double FSum = 0;
};
