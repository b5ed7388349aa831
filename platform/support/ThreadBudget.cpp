#include "ThreadBudget.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sched.h>
#include <string>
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

namespace {

// The cores a cgroup (v2) quota allows this process, rounded up: the
// smallest quota on the way from its cgroup to the root; 0 when none is set.
int QuotaCores() {
    std::ifstream groups("/proc/self/cgroup");
    std::string line, path;
    while (std::getline(groups, line))
        if (line.rfind("0::", 0) == 0) path = line.substr(3);
    if (path.empty()) return 0;
    int cores = 0;
    for (;;) {
        std::ifstream max("/sys/fs/cgroup" + path + "/cpu.max");
        std::string quota;
        long long period = 0;
        if (max >> quota >> period && quota != "max" && period > 0) {
            const long long q = std::atoll(quota.c_str());
            if (q > 0) {
                const int n = int(std::max<long long>(1, (q + period - 1) / period));
                cores = cores ? std::min(cores, n) : n;
            }
        }
        if (path.empty() || path == "/") break;
        const size_t slash = path.rfind('/');
        path = slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
    }
    return cores;
}

} // namespace

int CoreCount() {
    // The cores this process may run on (its affinity, as taskset sets it),
    // within its container's CPU quota.
    static const int cores = [] {
        int n = int(std::max(1u, std::thread::hardware_concurrency()));
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof set, &set) == 0) n = std::max(1, CPU_COUNT(&set));
        const int quota = QuotaCores();
        return quota ? std::min(n, quota) : n;
    }();
    return cores;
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
    FCount = std::clamp(b.Free, 0, std::max(0, wanted));
    b.Free -= FCount;
}

TExtraThreads::~TExtraThreads() {
    TBudget& b = Budget();
    const std::lock_guard lock(b.Lock);
    b.Free += FCount;
}

void ParallelParts(int parts, const std::function<void(int)>& part) {
    if (parts <= 0) return;
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    const auto work = [&] {
        for (int i; !failed && (i = next++) < parts;) {
            try {
                part(i);
            } catch (...) {
                failed = true;
                throw;
            }
        }
    };
    const TExtraThreads extra(parts - 1);
    TThreadGroup helpers(extra.Count(), [&](int) { work(); });
    std::exception_ptr error;
    try {
        work();
    } catch (...) {
        error = std::current_exception();
    }
    try {
        helpers.Join();
    } catch (...) {
        if (!error) error = std::current_exception();
    }
    if (error) std::rethrow_exception(error);
}
