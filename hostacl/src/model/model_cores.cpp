#include "model_cores.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_scheduler_observer.h>
#include <opencv2/core.hpp>
#include <opencv2/core/parallel/parallel_backend.hpp>

#include "hostacl/testing.h"

namespace hostacl {

namespace {

constexpr int kMaxCores = 512;

std::atomic<int> gCores{1};
std::atomic<int> gExecuting{0};
std::atomic<uint64_t> gOwnLoops{0};
thread_local bool tlsExecuting = false;
// TBB's workers, the stand-in's cores for the models, named as the device's
// own work ("acl-model") when they first join one of its arenas.
class WorkerNames : public tbb::task_scheduler_observer {
public:
    explicit WorkerNames(tbb::task_arena &a) : tbb::task_scheduler_observer(a) { observe(true); }
    ~WorkerNames() override { observe(false); }
    void on_scheduler_entry(bool worker) override {
        if (worker) pthread_setname_np(pthread_self(), "acl-model");
    }
};

// An arena and the threads it was made for (an arena of one reports more
// before its first use).
struct Arena {
    explicit Arena(int n) : size(n), arena(n), names(arena) {}
    const int size;
    tbb::task_arena arena;
    WorkerNames names;
};

thread_local Arena *tlsArena = nullptr;  // the execution's share of the cores
thread_local bool tlsInLoop = false;     // inside a body of one of the loops below

int affinityCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return std::min(n, kMaxCores);
    }
    return std::max(1, std::min(static_cast<int>(std::thread::hardware_concurrency()), kMaxCores));
}

// Arenas are made on first use and kept for the process (TBB's workers move
// between them as they are needed; an arena of n caps its loops at n threads).
// An execution borrows one of its share's size for its lifetime.
class ArenaPool {
public:
    Arena *acquire(int n) {
        std::lock_guard<std::mutex> lk(mu_);
        std::vector<Arena *> &free = free_[n];
        if (free.empty()) {
            all_.push_back(std::make_unique<Arena>(n));
            return all_.back().get();
        }
        Arena *a = free.back();
        free.pop_back();
        return a;
    }
    void release(Arena *a) {
        std::lock_guard<std::mutex> lk(mu_);
        free_[a->size].push_back(a);
    }

private:
    std::mutex mu_;
    std::array<std::vector<Arena *>, kMaxCores + 1> free_;
    std::vector<std::unique_ptr<Arena>> all_;
};

ArenaPool &arenas() {
    static ArenaPool *pool = new ArenaPool;  // outlives every thread's last execution
    return *pool;
}

// OpenCV's own loops (outside model executions, or when the interposer below
// is not the definition in effect) come here.
class SharedCores : public cv::parallel::ParallelForAPI {
public:
    void parallel_for(int tasks, FN_parallel_for_body_cb_t body, void *data) override {
        const int n = threads();
        if (n <= 1 || tasks <= 1) {
            body(0, tasks, data);
            return;
        }
        shared(n)->arena.execute([&] {
            tbb::parallel_for(tbb::blocked_range<int>(0, tasks),
                              [&](const tbb::blocked_range<int> &r) { body(r.begin(), r.end(), data); });
        });
    }
    int getThreadNum() const override { return std::max(0, tbb::this_task_arena::current_thread_index()); }
    // Layers cut their work into stripes by this count: the same whatever
    // an execution's share, and so are the network's results.
    int getNumThreads() const override { return gCores.load(); }
    int setNumThreads(int n) override {
        const int old = gCores.load();
        gCores = n > 0 ? std::min(n, kMaxCores) : affinityCores();
        return old;
    }
    const char *getName() const override { return "hostacl"; }

private:
    // OpenCV runs one of its loops at a time: a loop started in an execution
    // while another runs keeps its caller's thread alone, so this one takes
    // what the others leave. Never fewer than an execution's own share.
    static int threads() {
        const int cores = gCores.load();
        if (!tlsExecuting) return cores;
        const int own = tlsArena != nullptr ? tlsArena->size : 1;
        return std::max(own, cores - (gExecuting.load() - 1));
    }
    static Arena *shared(int n) {
        static std::array<std::atomic<Arena *>, kMaxCores + 1> table{};
        Arena *a = table[n].load(std::memory_order_acquire);
        if (a == nullptr) {
            static std::mutex mu;
            std::lock_guard<std::mutex> lk(mu);
            a = table[n].load(std::memory_order_relaxed);
            if (a == nullptr) {
                a = arenas().acquire(n);  // kept by the pool, never given back
                table[n].store(a, std::memory_order_release);
            }
        }
        return a;
    }
};

using ParallelFor = void (*)(const cv::Range &, const cv::ParallelLoopBody &, double);

ParallelFor openCvParallelFor() {
    static const ParallelFor next =
        reinterpret_cast<ParallelFor>(dlsym(RTLD_NEXT, "_ZN2cv13parallel_for_ERKNS_5RangeERKNS_16ParallelLoopBodyEd"));
    return next;
}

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
        const int k = ++gExecuting;
        // Rounded down: executions that take more than the cores slow each other.
        tlsArena = arenas().acquire(std::max(1, gCores.load() / k));
    }
}

CoreShare::~CoreShare() {
    if (outer_) {
        arenas().release(tlsArena);
        tlsArena = nullptr;
        --gExecuting;
        tlsExecuting = false;
    }
}

}  // namespace hostacl

extern "C" ACL_FUNC_VISIBILITY uint64_t hostaclTestModelLoopsOnShare(void) { return hostacl::gOwnLoops.load(); }

// OpenCV lets one parallel loop run at a time in a process, whatever thread
// starts it: K model executions in flight would take turns at the cores. The
// stand-in's own definition comes first in the programs that load it before
// OpenCV, and runs a model execution's loops on that execution's share of the
// cores; every other loop goes to OpenCV's. Stripes split the range as
// OpenCV's do.
namespace cv {

__attribute__((visibility("default"))) void parallel_for_(const Range &range, const ParallelLoopBody &body,
                                                          double nstripes) {
    using namespace hostacl;
    if (range.empty()) return;
    if (tlsInLoop) {
        body(range);  // nested: on this thread, as OpenCV runs nested loops
        return;
    }
    if (!tlsExecuting || tlsArena == nullptr) {
        if (ParallelFor next = openCvParallelFor()) {
            next(range, body, nstripes);
        } else {
            body(range);
        }
        return;
    }
    ++gOwnLoops;
    // One call of the body per stripe, however many threads run them: the
    // network's results then do not depend on the share.
    const int64_t len = static_cast<int64_t>(range.end) - range.start;
    const int64_t stripes =
        nstripes <= 0 ? len : std::max<int64_t>(1, std::min<int64_t>(len, static_cast<int64_t>(std::lround(nstripes))));
    auto bound = [&](int64_t s) {
        return s >= stripes ? range.end : static_cast<int>(range.start + (s * len + stripes / 2) / stripes);
    };
    auto run = [&](int64_t from, int64_t to) {
        struct InLoop {
            bool outer = tlsInLoop;
            InLoop() { tlsInLoop = true; }
            ~InLoop() { tlsInLoop = outer; }
        } inLoop;
        for (int64_t s = from; s < to; ++s) body(Range(bound(s), bound(s + 1)));
    };
    if (tlsArena->size <= 1) {
        run(0, stripes);
        return;
    }
    tlsArena->arena.execute([&] {
        tbb::parallel_for(tbb::blocked_range<int64_t>(0, stripes),
                          [&](const tbb::blocked_range<int64_t> &r) { run(r.begin(), r.end()); });
    });
}

}  // namespace cv
