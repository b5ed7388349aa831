// The time a piece of work on one thread may take: a request's drawing is
// given a deadline, and long loops (messages, lines) check it, so that no
// request holds a drawing thread past it.
#pragma once

#include <chrono>

// This thread's work has a deadline while the scope lives; scopes do not nest.
class TDeadlineScope {
public:
    explicit TDeadlineScope(std::chrono::milliseconds limit);
    ~TDeadlineScope();
    TDeadlineScope(const TDeadlineScope&) = delete;
    TDeadlineScope& operator=(const TDeadlineScope&) = delete;
};

// EDeadline when this thread's work is past its deadline, or all work with
// a deadline is being cut; nothing for work without one.
void CheckDeadline();

// From now on every piece of work with a deadline is past it (a server
// stopping after its drain).
void CutWorkWithDeadlines();
