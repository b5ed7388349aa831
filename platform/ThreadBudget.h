// One budget of threads for every kind of parallel work: a batch's or a
// server's drawing threads, the blocks of a big PNG, the whitening of a big
// picture, the glyphs of a long text drawn ahead. It is set once, to the
// cores or --jobs; the thread that starts the work holds one share, and
// each further thread must take one, so work started inside a job never
// adds threads beyond the budget.
#pragma once

// The cores of this machine, at least 1: what the budget starts as, and
// the most it is worth setting.
int CoreCount();

// Threads that may work at a time; the cores until set. At least 1.
void SetThreadBudget(int threads);
int ThreadBudget();

// Shares of the budget beyond the caller's own, taken as far as they are
// free and given back when this ends.
class TExtraThreads {
public:
    explicit TExtraThreads(int wanted);
    ~TExtraThreads();
    TExtraThreads(const TExtraThreads&) = delete;
    TExtraThreads& operator=(const TExtraThreads&) = delete;

    // How many were taken: the caller may start this many threads.
    int Count() const { return FCount; }

private:
    int FCount = 0;
};
