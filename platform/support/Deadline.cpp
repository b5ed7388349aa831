/*
 * Keeps an optional due time per thread and one cut flag for the whole process; CheckDeadline
 * polls both, so work stops only where it calls that.
 */
#include "Deadline.h"

#include "Errors.h"

#include <atomic>
#include <optional>

namespace {

using TClock = std::chrono::steady_clock;

thread_local std::optional<TClock::time_point> Due;
std::atomic<bool> CutAll{false};

} // namespace

TDeadlineScope::TDeadlineScope(std::chrono::milliseconds limit) {
    Due = TClock::now() + limit;
}

TDeadlineScope::~TDeadlineScope() {
    Due.reset();
}

void CheckDeadline() {
    // Tested before the flag, so threads without a deadline keep working after
    // CutWorkWithDeadlines.
    if (!Due) return;
    if (CutAll.load(std::memory_order_relaxed))
        throw EDeadline(QStringLiteral("The server is stopping; try again."));
    if (TClock::now() > *Due)
        throw EDeadline(QStringLiteral("The request took longer than its deadline to draw; try "
                                       "a smaller one."));
}

void CutWorkWithDeadlines() {
    CutAll = true;
}
