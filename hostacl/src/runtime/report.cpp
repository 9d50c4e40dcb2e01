// Callback threads: reports queued per subscribed thread, run by that thread
// inside aclrtProcessReport. Rules chosen where the platform's are not known
// are listed in src/dvpp/VDEC.md.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <unordered_map>
#include <utility>

#include "runtime/state.h"

namespace hostacl {
namespace {

// Routes callbacks launched on a stream to the thread subscribed to that stream.
// aclrtLaunchCallback queues a stream job; when the job runs, postReport puts a report in the
// subscribed thread's queue, and aclrtProcessReport, called on that thread, takes the whole queue
// and runs it. One mutex guards both maps and the queues, and reports are run or dropped only
// after it is released. A subscription must exist both when the callback is launched and when its
// job runs.
constexpr size_t kMaxThreads = 1024;

struct ThreadQueue {
    std::condition_variable cv;
    std::deque<std::pair<aclrtStream, Report>> reports;
    size_t streams = 0;  // subscriptions; the queue goes when they reach 0
};

// Invariant under mu: a thread id stored in streamThread has an entry in threads, whose streams
// count equals the number of streams mapped to it.
struct Reports {
    std::mutex mu;
    std::unordered_map<uint64_t, std::shared_ptr<ThreadQueue>> threads;
    std::unordered_map<const void *, uint64_t> streamThread;
};

Reports &reports() {
    static Reports *r = new Reports;  // never destroyed, like the state
    return *r;
}

// Must be called without the reports lock, since callbacks may call back into this API. With run
// false the callback is skipped but done still fires, which frees a stream job blocked on it.
void finish(std::deque<std::pair<aclrtStream, Report>> &batch, bool run) {
    for (auto &e : batch) {
        if (run && e.second.run) e.second.run();
        if (e.second.done) e.second.done();
    }
}

// Ends the stream's subscription; with checked, only when threadId holds it.
aclError unsubscribe(aclrtStream stream, uint64_t threadId, bool checked) {
    std::deque<std::pair<aclrtStream, Report>> dropped;
    {
        Reports &r = reports();
        std::lock_guard<std::mutex> lk(r.mu);
        auto it = r.streamThread.find(stream);
        if (stream == nullptr || it == r.streamThread.end()) return ACL_ERROR_RT_STREAM_SUBSCRIBE;
        if (checked && it->second != threadId) return ACL_ERROR_RT_THREAD_SUBSCRIBE;
        auto t = r.threads.find(it->second);
        r.streamThread.erase(it);
        removeHandle(HOSTACL_REPORT_SUBSCRIPTIONS, stream);
        // This copy keeps the queue alive for the notify below, after the map entry may have been
        // erased.
        std::shared_ptr<ThreadQueue> q = t->second;
        auto &queued = q->reports;
        for (auto e = queued.begin(); e != queued.end();) {
            if (e->first == stream) {
                // Moved out rather than destroyed here, so that done runs after the lock is
                // released.
                dropped.push_back(std::move(*e));
                e = queued.erase(e);
            } else {
                ++e;
            }
        }
        if (--q->streams == 0) r.threads.erase(t);
        // A thread waiting with no subscription left returns at once.
        q->cv.notify_all();
    }
    finish(dropped, false);
    return ACL_SUCCESS;
}

}  // namespace

void unsubscribeStream(aclrtStream stream) { unsubscribe(stream, 0, false); }

uint64_t selfThreadId() { return static_cast<uint64_t>(pthread_self()); }

aclError postReport(aclrtStream stream, Report report) {
    Reports &r = reports();
    std::lock_guard<std::mutex> lk(r.mu);
    auto it = r.streamThread.find(stream);
    if (stream == nullptr || it == r.streamThread.end()) return ACL_ERROR_RT_STREAM_NO_CB_REG;
    // at() cannot throw here: a subscribed stream's thread has an entry until its last
    // subscription ends.
    ThreadQueue &q = *r.threads.at(it->second);
    q.reports.emplace_back(stream, std::move(report));
    q.cv.notify_all();
    return ACL_SUCCESS;
}

}  // namespace hostacl

using hostacl::Report;
using hostacl::Reports;

extern "C" {

ACL_FUNC_VISIBILITY aclError aclrtSubscribeReport(uint64_t threadId, aclrtStream stream) {
    if (aclError e = hostacl::enter("aclrtSubscribeReport")) return e;
    if (aclError e = hostacl::requireContext()) return e;
    if (threadId == 0) return ACL_ERROR_INVALID_PARAM;
    if (!hostacl::streamAlive(stream)) return ACL_ERROR_STREAM_INVALID;
    Reports &r = hostacl::reports();
    std::lock_guard<std::mutex> lk(r.mu);
    // One thread per stream: the same thread again, or another, is a repeat.
    if (r.streamThread.count(stream) != 0) return ACL_ERROR_REPEAT_SUBSCRIBE;
    auto it = r.threads.find(threadId);
    if (it == r.threads.end()) {
        // The limit counts threads, not streams: with 1024 threads present, one of them can still
        // subscribe another stream, but a new thread is refused.
        if (r.threads.size() >= hostacl::kMaxThreads) return ACL_ERROR_RT_OVER_LIMIT;
        it = r.threads.emplace(threadId, std::make_shared<hostacl::ThreadQueue>()).first;
    }
    ++it->second->streams;
    r.streamThread[stream] = threadId;
    hostacl::addHandle(HOSTACL_REPORT_SUBSCRIPTIONS, stream);
    return ACL_SUCCESS;
}

ACL_FUNC_VISIBILITY aclError aclrtUnSubscribeReport(uint64_t threadId, aclrtStream stream) {
    if (aclError e = hostacl::enter("aclrtUnSubscribeReport")) return e;
    if (aclError e = hostacl::requireContext()) return e;
    return hostacl::unsubscribe(stream, threadId, true);
}

ACL_FUNC_VISIBILITY aclError aclrtProcessReport(int32_t timeout) {
    if (aclError e = hostacl::enter("aclrtProcessReport")) return e;
    if (timeout < -1) return ACL_ERROR_INVALID_PARAM;
    std::deque<std::pair<aclrtStream, Report>> batch;
    {
        Reports &r = hostacl::reports();
        std::unique_lock<std::mutex> lk(r.mu);
        auto it = r.threads.find(hostacl::selfThreadId());
        if (it == r.threads.end()) return ACL_ERROR_RT_THREAD_SUBSCRIBE;
        // Shared ownership keeps the condition variable valid if the last unsubscribe erases the
        // map entry during the wait.
        std::shared_ptr<hostacl::ThreadQueue> q = it->second;
        auto ready = [&] { return !q->reports.empty() || q->streams == 0; };
        // -1 waits without limit; 0 tests the condition once and times out at once if nothing is
        // queued.
        if (timeout < 0)
            q->cv.wait(lk, ready);
        else if (!q->cv.wait_for(lk, std::chrono::milliseconds(timeout), ready))
            return ACL_ERROR_RT_REPORT_TIMEOUT;
        if (q->reports.empty()) return ACL_ERROR_RT_THREAD_SUBSCRIBE;
        // Takes everything queued so far. Unsubscribing can no longer drop these reports, and ones
        // posted while they run wait for the next call.
        batch.swap(q->reports);
    }
    hostacl::finish(batch, true);
    return ACL_SUCCESS;
}

ACL_FUNC_VISIBILITY aclError aclrtLaunchCallback(aclrtCallback fn, void *userData, aclrtCallbackBlockType blockType,
                                                 aclrtStream stream) {
    if (aclError e = hostacl::enter("aclrtLaunchCallback")) return e;
    if (aclError e = hostacl::requireContext()) return e;
    if (fn == nullptr) return ACL_ERROR_INVALID_PARAM;
    if (blockType != ACL_CALLBACK_NO_BLOCK && blockType != ACL_CALLBACK_BLOCK) return ACL_ERROR_INVALID_PARAM;
    if (!hostacl::streamAlive(stream)) return ACL_ERROR_STREAM_INVALID;
    {
        Reports &r = hostacl::reports();
        std::lock_guard<std::mutex> lk(r.mu);
        // An early answer for the caller; the subscription may end before the job runs, so
        // postReport checks again and its error becomes the job's result.
        if (r.streamThread.count(stream) == 0) return ACL_ERROR_RT_STREAM_NO_CB_REG;
    }
    const bool block = blockType == ACL_CALLBACK_BLOCK;
    // Runs on whichever thread executes the stream's jobs. For a blocking callback that must not
    // be the subscribed thread, which has to be free to call aclrtProcessReport.
    return hostacl::enqueue(stream, [fn, userData, block, stream]() -> aclError {
        // A blocking callback holds the stream's later work until it returns.
        auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
        auto finished = std::make_shared<bool>(false);
        Report rep;
        rep.run = [fn, userData]() { fn(userData); };
        rep.done = [state, finished]() {
            std::lock_guard<std::mutex> lk(state->first);
            *finished = true;
            state->second.notify_all();
        };
        // On failure no report exists to call done, so the job returns instead of waiting.
        if (aclError e = hostacl::postReport(stream, std::move(rep))) return e;
        if (!block) return ACL_SUCCESS;
        std::unique_lock<std::mutex> lk(state->first);
        // The flag covers a callback that finished before this wait began.
        state->second.wait(lk, [&] { return *finished; });
        return ACL_SUCCESS;
    });
}

}  // extern "C"
