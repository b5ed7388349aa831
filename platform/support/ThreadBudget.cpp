#include "ThreadBudget.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sched.h>
#include <sstream>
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

// The cores one cgroup's quota files allow, rounded up; 0 for none.
int QuotaOf(long long quota, long long period) {
    if (quota <= 0 || period <= 0) return 0;
    return int(std::clamp<long long>((quota + period - 1) / period, 1, 1 << 20));
}

// cgroup v2: "max" or a quota, and a period, in cpu.max.
int V2Quota(const std::string& dir) {
    std::ifstream max(dir + "/cpu.max");
    std::string quota;
    long long period = 0;
    if (!(max >> quota >> period) || quota == "max") return 0;
    return QuotaOf(std::atoll(quota.c_str()), period);
}

// cgroup v1: cpu.cfs_quota_us (-1 for none) and cpu.cfs_period_us.
int V1Quota(const std::string& dir) {
    std::ifstream quotaFile(dir + "/cpu.cfs_quota_us"), periodFile(dir + "/cpu.cfs_period_us");
    long long quota = 0, period = 0;
    if (!(quotaFile >> quota) || !(periodFile >> period)) return 0;
    return QuotaOf(quota, period);
}

// The smallest quota from a cgroup up to its hierarchy's root, as read by
// read in each folder; 0 when none is set.
template <class TRead> int SmallestUpward(const std::string& mount, std::string path, TRead read) {
    int cores = 0;
    for (;;) {
        const int n = read(mount + (path == "/" ? std::string() : path));
        if (n) cores = cores ? std::min(cores, n) : n;
        if (path.empty() || path == "/") break;
        const size_t slash = path.rfind('/');
        path = slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
    }
    return cores;
}

} // namespace

int QuotaCoresOf(const std::string& cgroups, const std::string& root) {
    std::istringstream lines(cgroups);
    std::string line;
    int cores = 0;
    const auto take = [&](int n) {
        if (n) cores = cores ? std::min(cores, n) : n;
    };
    while (std::getline(lines, line)) {
        // hierarchy-id:controllers:path
        const size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (line.compare(0, first, "0") == 0 && controllers.empty()) {
            take(SmallestUpward(root, path, V2Quota));
            continue;
        }
        std::istringstream names(controllers);
        std::string name;
        bool cpu = false;
        while (std::getline(names, name, ','))
            cpu = cpu || name == "cpu";
        if (!cpu) continue;
        // The cpu hierarchy is mounted by its own name or with cpuacct; a
        // container sees its own cgroup at the mount's root, whatever path
        // the host gives it, so the walk ends there too.
        for (const std::string& mount : {root + "/cpu", root + "/cpu,cpuacct",
                                         root + "/cpuacct,cpu", root + "/" + controllers})
            if (std::ifstream(mount + "/cpu.cfs_period_us")) {
                take(SmallestUpward(mount, path, V1Quota));
                break;
            }
    }
    return cores;
}

namespace {

// The cores the cgroup quotas (v2's cpu.max, v1's CFS quota) allow this
// process, rounded up; 0 when none is set.
int QuotaCores() {
    std::ifstream groups("/proc/self/cgroup");
    std::stringstream text;
    text << groups.rdbuf();
    return QuotaCoresOf(text.str(), "/sys/fs/cgroup");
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
