#include "model_cores.h"

#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <opencv2/core.hpp>
#include <opencv2/core/parallel/parallel_backend.hpp>

namespace hostacl {

namespace {

constexpr int kMaxCores = 512;

std::atomic<int> gCores{1};
std::atomic<int> gExecuting{0};
thread_local bool tlsExecuting = false;

int affinityCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return std::min(n, kMaxCores);
    }
    return std::max(1, std::min(static_cast<int>(std::thread::hardware_concurrency()), kMaxCores));
}

// One task arena per thread count, made on first use and kept for the
// process: TBB's workers move between arenas as they are needed, and an
// arena of n caps the loops run in it at n threads.
tbb::task_arena &arenaOf(int n) {
    static std::array<std::atomic<tbb::task_arena *>, kMaxCores + 1> arenas{};
    static std::mutex mu;
    tbb::task_arena *a = arenas[n].load(std::memory_order_acquire);
    if (a == nullptr) {
        std::lock_guard<std::mutex> lk(mu);
        a = arenas[n].load(std::memory_order_relaxed);
        if (a == nullptr) {
            a = new tbb::task_arena(n);  // reachable from the table until exit
            arenas[n].store(a, std::memory_order_release);
        }
    }
    return *a;
}

class SharedCores : public cv::parallel::ParallelForAPI {
public:
    void parallel_for(int tasks, FN_parallel_for_body_cb_t body, void *data) override {
        const int n = threads();
        if (n <= 1 || tasks <= 1) {
            body(0, tasks, data);
            return;
        }
        arenaOf(n).execute([&] {
            tbb::parallel_for(tbb::blocked_range<int>(0, tasks),
                              [&](const tbb::blocked_range<int> &r) { body(r.begin(), r.end(), data); });
        });
    }
    int getThreadNum() const override { return std::max(0, tbb::this_task_arena::current_thread_index()); }
    int getNumThreads() const override { return threads(); }
    int setNumThreads(int n) override {
        const int old = gCores.load();
        gCores = n > 0 ? std::min(n, kMaxCores) : affinityCores();
        return old;
    }
    const char *getName() const override { return "hostacl"; }

private:
    static int threads() {
        const int cores = gCores.load();
        return tlsExecuting ? std::max(1, cores - (gExecuting.load() - 1)) : cores;
    }
};

}  // namespace

void installSharedCores() {
    static std::once_flag once;
    std::call_once(once, [] {
        gCores = affinityCores();
        cv::parallel::setParallelForBackend(std::make_shared<SharedCores>(), false);
    });
}

CoreShare::CoreShare() : outer_(!tlsExecuting) {
    if (outer_) {
        tlsExecuting = true;
        ++gExecuting;
    }
}

CoreShare::~CoreShare() {
    if (outer_) {
        --gExecuting;
        tlsExecuting = false;
    }
}

}  // namespace hostacl
