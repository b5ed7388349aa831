// One budget of threads for every kind of parallel work: a batch's or a
// server's drawing threads, the blocks of a big PNG, the whitening of a big
// picture, the glyphs of a long text drawn ahead. It is set once, to the
// cores or --jobs; the thread that starts the work holds one share, and
// each further thread must take one, so work started inside a job never
// adds threads beyond the budget.
#pragma once

#include "ThreadGroup.h"

#include <functional>
#include <string>

// The cores this process is given, at least 1: those of its CPU affinity,
// within its cgroup's CPU quota, rounded up. What the budget starts as, and
// the most it is worth setting.
int CoreCount();

// The cores the CPU quotas allow a process whose /proc/self/cgroup reads
// cgroups, its hierarchies mounted beneath root: cgroup v2's cpu.max and
// v1's cpu.cfs_quota_us over cpu.cfs_period_us, the smallest from its own
// cgroup up to the root, rounded up; 0 when none is set.
int QuotaCoresOf(const std::string& cgroups, const std::string& root);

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

// Runs part(i) for every i in [0, parts): on this thread and on as many more
// as the budget grants, at most parts - 1, each taking the next part left.
// Parts are left to this thread where no thread was granted or could start.
// The first exception a part raised is rethrown here once all have ended,
// and no part is begun after it.
void ParallelParts(int parts, const std::function<void(int)>& part);
