// Streams: jobs run later, one at a time, in the order they were queued. A
// held stream (the default) keeps every job until the stream is synchronised
// or destroyed, and the waiting thread runs them; an unheld one has a worker
// thread that runs each job as soon as it gets to it (STREAMS.md).
#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <new>
#include <thread>

#include "runtime/state.h"

using hostacl::State;
using hostacl::state;

namespace hostacl {

struct StreamQueue {
    std::mutex mu;
    std::condition_variable wake;  // the worker: jobs released, or closing
    std::condition_variable idle;  // waiters: a job finished
    std::deque<std::function<aclError()>> jobs;
    uint64_t queued = 0;             // jobs ever queued
    uint64_t released = 0;           // jobs that may run (a prefix of the queue)
    uint64_t finished = 0;           // jobs that have run
    aclError failure = ACL_SUCCESS;  // first since the last synchronisation
    bool hold = true;
    bool running = false;                 // a thread is running a job
    bool closed = false;                  // destroyed: nothing more is queued
    pid_t owner = 0;                      // process of the worker
    std::unique_ptr<std::thread> worker;  // unheld streams only

    // Caller holds mu and no job is running. Runs the next job with the lock
    // dropped.
    void runOne(std::unique_lock<std::mutex> &lk) {
        std::function<aclError()> job = std::move(jobs.front());
        jobs.pop_front();
        running = true;
        lk.unlock();
        aclError r = ACL_SUCCESS;
        try {
            if (job) r = job();
        } catch (const std::bad_alloc &) {
            r = ACL_ERROR_BAD_ALLOC;
        } catch (...) {
            r = ACL_ERROR_INTERNAL_ERROR;
        }
        job = nullptr;  // what the job holds goes before the waiters wake
        lk.lock();
        running = false;
        ++finished;
        if (r != ACL_SUCCESS && failure == ACL_SUCCESS) failure = r;
        idle.notify_all();
    }

    void loop() {
        std::unique_lock<std::mutex> lk(mu);
        while (true) {
            wake.wait(lk, [this] { return finished < released || (closed && jobs.empty()); });
            if (finished < released) {
                runOne(lk);
                continue;
            }
            return;
        }
    }

    bool ownWorker() const { return worker != nullptr && owner == getpid(); }

    // Caller holds mu. Releases every job queued so far and waits until they
    // have run: the worker runs them if there is one, otherwise the waiting
    // threads do, one job at a time (a handoff to a thread would cost every
    // synchronisation a wake-up).
    void drain(std::unique_lock<std::mutex> &lk) {
        released = queued;
        const uint64_t target = queued;
        if (ownWorker()) {
            wake.notify_one();
            idle.wait(lk, [this, target] { return finished >= target; });
            return;
        }
        // A forked child has no copy of the worker: it runs the jobs too.
        while (finished < target) {
            if (running)
                idle.wait(lk);
            else
                runOne(lk);
        }
    }
};

namespace {

std::shared_ptr<StreamQueue> findQueue(aclrtStream stream) {
    if (stream == nullptr) return nullptr;
    State &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    auto it = s.streams.find(stream);
    return it == s.streams.end() ? nullptr : it->second;
}

}  // namespace

bool streamAlive(aclrtStream stream) { return findQueue(stream) != nullptr; }

aclError enqueue(aclrtStream stream, const std::function<aclError()> &job) {
    std::shared_ptr<StreamQueue> q = findQueue(stream);
    if (q == nullptr) return ACL_ERROR_STREAM_INVALID;
    std::lock_guard<std::mutex> lk(q->mu);
    if (q->closed) return ACL_ERROR_STREAM_INVALID;
    q->jobs.push_back(job);
    ++q->queued;
    if (!q->hold) {
        q->released = q->queued;
        q->wake.notify_one();
    }
    return ACL_SUCCESS;
}

aclError setStreamHold(aclrtStream stream, bool hold, const char *worker) {
    std::shared_ptr<StreamQueue> q = findQueue(stream);
    if (q == nullptr) return ACL_ERROR_STREAM_INVALID;
    std::unique_lock<std::mutex> lk(q->mu);
    if (q->closed) return ACL_ERROR_STREAM_INVALID;
    if (!hold && q->worker == nullptr) {
        // Wait for a synchronising thread still running a job: from now on
        // only the worker runs them.
        q->idle.wait(lk, [&q] { return !q->running; });
        try {
            const std::string name = worker != nullptr ? std::string(worker).substr(0, 15) : "acl-stream";
            q->worker.reset(new std::thread([raw = q.get(), name] {
                pthread_setname_np(pthread_self(), name.c_str());
                raw->loop();
            }));
        } catch (const std::exception &) {
            return ACL_ERROR_BAD_ALLOC;
        }
        q->owner = getpid();
    }
    q->hold = hold;
    if (!hold) {
        q->released = q->queued;
        q->wake.notify_one();
    }
    return ACL_SUCCESS;
}

}  // namespace hostacl

extern "C" {

ACL_FUNC_VISIBILITY aclError aclrtCreateStream(aclrtStream *stream) {
    if (aclError e = hostacl::enter("aclrtCreateStream")) return e;
    if (aclError e = hostacl::requireContext()) return e;
    if (stream == nullptr) return ACL_ERROR_INVALID_PARAM;
    auto q = std::make_shared<hostacl::StreamQueue>();
    char *h = new char(0);
    State &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    s.streams[h] = std::move(q);
    s.handles[HOSTACL_STREAMS].insert(h);
    *stream = h;
    return ACL_SUCCESS;
}

ACL_FUNC_VISIBILITY aclError aclrtSynchronizeStream(aclrtStream stream) {
    aclError injected = hostacl::enter("aclrtSynchronizeStream");
    if (injected == ACL_SUCCESS) {
        if (aclError e = hostacl::requireContext()) return e;
    }
    std::shared_ptr<hostacl::StreamQueue> q = hostacl::findQueue(stream);
    if (q == nullptr) return injected != ACL_SUCCESS ? injected : ACL_ERROR_STREAM_INVALID;
    std::unique_lock<std::mutex> lk(q->mu);
    // An injected failure still waits, and takes the jobs' own failure with
    // it: the caller gives up the buffers of jobs that have run.
    q->drain(lk);
    aclError r = q->failure;
    q->failure = ACL_SUCCESS;
    return injected != ACL_SUCCESS ? injected : r;
}

ACL_FUNC_VISIBILITY aclError aclrtDestroyStream(aclrtStream stream) {
    if (aclError e = hostacl::enter("aclrtDestroyStream")) return e;
    if (aclError e = hostacl::requireContext()) return e;
    State &s = state();
    std::shared_ptr<hostacl::StreamQueue> q;
    {
        std::lock_guard<std::mutex> lk(s.mu);
        auto it = stream == nullptr ? s.streams.end() : s.streams.find(stream);
        if (it == s.streams.end()) return ACL_ERROR_STREAM_INVALID;
        q = std::move(it->second);
        s.streams.erase(it);
        s.handles[HOSTACL_STREAMS].erase(stream);
    }
    {
        // The jobs still queued run before the stream goes.
        std::unique_lock<std::mutex> lk(q->mu);
        q->closed = true;
        q->drain(lk);
        q->wake.notify_one();
    }
    if (q->ownWorker())
        q->worker->join();
    else
        q->worker.release();  // none, or a forked child's copy that names no thread of its own
    // A subscription does not outlive its stream (nor pass to a new one at the same address).
    hostacl::unsubscribeStream(stream);
    delete static_cast<char *>(stream);
    return ACL_SUCCESS;
}

}  // extern "C"
