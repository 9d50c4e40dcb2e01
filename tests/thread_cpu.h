// The calling thread's CPU time, and a job that takes a known amount of it:
// for the checks of what the stand-in counts as the device's work.
#ifndef TQ_TESTS_THREAD_CPU_H
#define TQ_TESTS_THREAD_CPU_H

#include <pthread.h>
#include <time.h>

#include <string>

namespace tq_test {

inline double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Spins until the calling thread has used at least this much CPU.
inline void burnCpu(double seconds) {
    const double until = threadCpuSeconds() + seconds;
    volatile unsigned sink = 0;
    while (threadCpuSeconds() < until) {
        for (int i = 0; i < 1000; ++i) sink = sink + static_cast<unsigned>(i);
    }
}

// Names the calling thread (at most 15 bytes).
inline void nameThread(const std::string &name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

}  // namespace tq_test

#endif
