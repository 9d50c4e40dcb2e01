// CPU time of the device's work that the stand-in runs on a caller's thread
// (DEVICE_CPU.md): kept by the thread's name, given to the tests and, with
// HOSTACL_DEVICE_CPU set, written to a file at exit.
#include <pthread.h>
#include <sys/prctl.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "internal.h"

namespace hostacl {

namespace {

struct Totals {
    std::mutex mu;
    std::map<std::string, uint64_t> ns;  // by thread name
};

Totals &totals() {
    static Totals *t = new Totals;  // never destroyed: read by the exit handler
    return *t;
}

thread_local int tlsDepth = 0;

int64_t threadCpuNs() {
    timespec ts;
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void add(int64_t ns) {
    if (ns <= 0) return;
    char name[17] = {};
    if (prctl(PR_GET_NAME, name, 0, 0, 0) != 0) name[0] = '\0';
    Totals &t = totals();
    std::lock_guard<std::mutex> lk(t.mu);
    t.ns[name] += static_cast<uint64_t>(ns);
}

// A forked child starts with nothing of its parent's: its file holds its own work.
void beforeFork() { totals().mu.lock(); }
void afterForkParent() { totals().mu.unlock(); }
void afterForkChild() {
    totals().ns.clear();
    totals().mu.unlock();
}

void writeAtExit() {
    const char *path = std::getenv("HOSTACL_DEVICE_CPU");
    if (path == nullptr || *path == '\0') return;
    Totals &t = totals();
    std::lock_guard<std::mutex> lk(t.mu);
    FILE *f = std::fopen(path, "w");
    if (f == nullptr) {
        std::fprintf(stderr, "hostacl: cannot write HOSTACL_DEVICE_CPU file %s\n", path);
        return;
    }
    for (const auto &kv : t.ns)
        std::fprintf(f, "%s %.6f\n", kv.first.empty() ? "?" : kv.first.c_str(), static_cast<double>(kv.second) / 1e9);
    std::fclose(f);
}

struct Install {
    Install() {
        totals();
        pthread_atfork(beforeFork, afterForkParent, afterForkChild);
        std::atexit(writeAtExit);
    }
} install;

}  // namespace

DeviceWork::DeviceWork() : start_(tlsDepth++ == 0 ? threadCpuNs() : -1) {}

DeviceWork::~DeviceWork() {
    --tlsDepth;
    if (start_ >= 0) add(threadCpuNs() - start_);
}

}  // namespace hostacl

extern "C" ACL_FUNC_VISIBILITY double hostaclTestDeviceCpuOnThreads(const char *name) {
    hostacl::Totals &t = hostacl::totals();
    std::lock_guard<std::mutex> lk(t.mu);
    uint64_t ns = 0;
    for (const auto &kv : t.ns)
        if (name == nullptr || kv.first == name) ns += kv.second;
    return static_cast<double>(ns) / 1e9;
}
