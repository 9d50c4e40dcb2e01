#include "stream_worker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "acl/acl.h"
#include "acl/ops/acl_dvpp.h"
#include "frame_convert.h"
#include "log.h"
#include "thread_name.h"
#include "tracking.h"

namespace {

using Clock = std::chrono::steady_clock;
double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Set once a detector of this run has started.
std::atomic<bool> gModelLoaded{false};

// Whether the device has no DVPP channel left: the likeliest reason a
// detector that loaded elsewhere in the run cannot start (it holds one).
bool outOfChannels() {
    acldvppChannelDesc *desc = acldvppCreateChannelDesc();
    if (desc == nullptr) {
        return false;
    }
    const aclError e = acldvppCreateChannel(desc);
    if (e == ACL_SUCCESS) {
        acldvppDestroyChannel(desc);
    }
    acldvppDestroyChannelDesc(desc);
    return e == ACL_ERROR_RT_OVER_LIMIT;
}

}  // namespace

StreamWorker::StreamWorker(std::string name, std::unique_ptr<FrameSource> source, const Options &o, Output &out)
    : name_(std::move(name)), source_(std::move(source)), o_(o), out_(out), queue_(static_cast<size_t>(o.queue)) {
    if (const char *t = std::getenv("TQ_DETECT_THROW")) {
        const std::string target = t;
        if (target.rfind(name_ + ":", 0) == 0) {
            testThrow_ = target.substr(name_.size() + 1);
        }
    }
}

StreamWorker::~StreamWorker() { join(); }

void StreamWorker::start() {
    start_ = Clock::now();
    if (!o_.snapshots.empty()) {
        // TQ_DETECT_SNAPSHOTS_HELD=1 holds the snapshots back until the stream
        // ends, for the tests that fill their queue.
        const char *held = std::getenv("TQ_DETECT_SNAPSHOTS_HELD");
        snapshots_ = std::make_unique<SnapshotWriter>(name_, o_.snapshots, o_.lines,
                                                      held != nullptr && std::strcmp(held, "1") == 0);
        snapshots_->start();
    }
    if (out_.drawing()) {
        DrawnFrames &self = *this;
        sink_ = std::make_unique<DrawingSink>(name_, source_->isVideo(), *source_, o_, out_, self, times_);
    }
    reader_ = std::thread(&StreamWorker::guarded, this, "reading", &StreamWorker::readLoop);
    detector_ = std::thread(&StreamWorker::guarded, this, "detection", &StreamWorker::detectLoop);
    if (sink_) {
        sink_->start();
    }
}

void StreamWorker::guarded(const char *thread, void (StreamWorker::*loop)()) {
    nameThisThread(std::string("tq-") + thread);
    try {
        (this->*loop)();
    } catch (const std::exception &e) {
        fail(thread, e.what());
    } catch (...) {
        fail(thread, "an exception of unknown type");
    }
}

// The stream ends: nothing more is read, and its queues are closed so that
// no other thread of it waits for this one forever (what they hold is still
// handed out and written).
void StreamWorker::fail(const char *thread, const std::string &what) {
    const std::string why = "its " + std::string(thread) + " thread threw: " + what;
    {
        std::lock_guard<std::mutex> lk(failureMu_);
        if (failure_.empty()) {
            failure_ = why;
        }
    }
    detect_log::error(name_ + ": stream ended: " + why);
    source_->stop();
    queue_.close();
    if (sink_) {
        sink_->abort();
    }
}

std::string StreamWorker::failure() const {
    std::lock_guard<std::mutex> lk(failureMu_);
    return failure_;
}

void StreamWorker::testThrow(const char *thread) const {
    if (testThrow_ == thread) {
        throw std::runtime_error(std::string("TQ_DETECT_THROW on the ") + thread + " thread");
    }
}

void StreamWorker::join() {
    if (reader_.joinable()) {
        reader_.join();
    }
    if (detector_.joinable()) {
        detector_.join();
    }
    if (sink_) {
        sink_->join();
    }
    // Tracking is over: what is queued is still written.
    if (snapshots_) {
        snapshots_->close();
        snapshots_->join();
    }
    times_.read = readTime_;
}

void StreamWorker::readLoop() {
    // A video decoded on VDEC is driven from this thread.
    const bool device = aclrtSetDevice(0) == ACL_SUCCESS;
    while (true) {
        Frame f;
        const auto t0 = Clock::now();
        const FrameSource::Next n = source_->next(f);
        readTime_ += secondsSince(t0);
        if (n == FrameSource::Next::End) {
            break;
        }
        testThrow("reading");
        if (n == FrameSource::Next::Failed) {
            ++failedInputs_;
            continue;
        }
        if (source_->live() && !source_->ending()) {
            queueDrops_ += static_cast<int64_t>(queue_.pushDropOldest(std::move(f)));
        } else if (!queue_.push(std::move(f))) {
            ++undetected_;
            break;  // the detector gave up
        }
    }
    source_->finish();
    queue_.close();
    if (device) {
        aclrtResetDevice(0);
    }
}

void StreamWorker::detectLoop() {
    // Each thread that drives a detector has the device context current.
    if (aclrtSetDevice(0) != ACL_SUCCESS) {
        detect_log::error(name_ + ": cannot open the device on this thread");
        modelFailed_ = true;
        dropQueued();
        closeSink();
        source_->stop();
        return;
    }
    void *handle = nullptr;
    tq_motor_param param{};
    param.model_path = o_.model.c_str();
    param.conf_threshold = o_.threshold;
    if (tq_motor_init(&handle, &param) != 0) {
        modelFailed_ = true;
        // The stream fails alone where the model is not at fault: the
        // channels ran out, or it loaded for another stream (the channel a
        // probe finds may have been freed meanwhile by a stream that ended).
        if (outOfChannels()) {
            detect_log::error(name_ + ": cannot start its detector: all 256 DVPP channels in use");
            noChannel_ = true;
        } else if (gModelLoaded) {
            detect_log::error(name_ + ": cannot start its detector (the model loaded for other streams)");
        } else {
            detect_log::error(name_ + ": cannot load model " + o_.model);
            modelRefused_ = true;
        }
        dropQueued();
        closeSink();
        source_->stop();
        aclrtResetDevice(0);
        return;
    }
    gModelLoaded = true;
    // Released on a throw too: the frames, declared after it, go back first.
    struct Held {
        void *handle;
        ~Held() {
            if (handle != nullptr) {
                tq_motor_release(handle);
                aclrtResetDevice(0);
            }
        }
    } held{handle};
    results_.resize(static_cast<size_t>(o_.batch));
    std::vector<Frame> frames;
    Frame f;
    while (queue_.pop(f)) {
        testThrow("detection");
        frames.clear();
        frames.push_back(std::move(f));
        // Take what is waiting, up to a batch, without waiting for more.
        while (frames.size() < static_cast<size_t>(o_.batch) && queue_.tryPop(f)) {
            frames.push_back(std::move(f));
        }
        detectBatch(handle, frames);
    }
    frames.clear();  // VDEC's pictures go back while the device is open here
    f = Frame{};
    held.handle = nullptr;
    tq_motor_release(handle);
    closeSink();
    aclrtResetDevice(0);
    if (!out_.drawing()) {
        seconds_ = secondsSince(start_);
    }
}

void StreamWorker::dropQueued() {
    // What the reader pushed before the close is counted here, what it
    // pushes after by the reader.
    queue_.close();
    Frame f;
    while (queue_.tryPop(f)) {
        ++undetected_;
    }
}

void StreamWorker::detectBatch(void *handle, std::vector<Frame> &frames) {
    // Frames in DVPP memory (VDEC's) and in host memory go in calls of their own.
    size_t from = 0;
    while (from < frames.size()) {
        size_t to = from + 1;
        while (to < frames.size() && static_cast<bool>(frames[to].dvpp) == static_cast<bool>(frames[from].dvpp)) {
            ++to;
        }
        detectRun(handle, frames, from, to);
        from = to;
    }
}

void StreamWorker::detectRun(void *handle, std::vector<Frame> &frames, size_t first, size_t end) {
    const bool dvpp = static_cast<bool>(frames[first].dvpp);
    const size_t n = end - first;
    std::vector<zr_img> imgs(n);
    for (size_t i = 0; i < n; ++i) {
        Frame &f = frames[first + i];
        imgs[i] = zr_img{dvpp ? f.dvpp.get() : f.nv12.data(), f.width, f.height, 0};
        results_[i].num_boxes = -1;  // the library writes it only for frames it finished
    }
    size_t start = 0;
    while (start < n) {
        const auto t0 = Clock::now();
        const int32_t status =
            o_.tiles ? tiler_.detect(handle, &imgs[start], static_cast<int32_t>(n - start), dvpp, &results_[start])
            : dvpp
                ? tq_motor_process_batch_dvpp(handle, &imgs[start], static_cast<int32_t>(n - start), &results_[start])
                : tq_motor_process_batch(handle, &imgs[start], static_cast<int32_t>(n - start), &results_[start]);
        times_.detect += secondsSince(t0);
        size_t done = start;
        while (done < n && results_[done].num_boxes >= 0) {
            ++done;
        }
        for (size_t i = start; i < done; ++i) {
            emit(frames[first + i], results_[i]);
        }
        if (status == 0 || done >= n) {
            break;
        }
        // The frames before it are written; the run goes on after it.
        const Frame &bad = frames[first + done];
        detect_log::error(bad.source + ": frame " + std::to_string(bad.index) + " (" + std::to_string(bad.width) + "x" +
                          std::to_string(bad.height) + ") refused by the detector with status " +
                          std::to_string(status));
        ++failedFrames_;
        start = done + 1;
    }
}

void StreamWorker::emit(Frame &f, const tq_motor_result &r) {
    if (!out_.drawing()) {
        FrameTracks tracks;
        track(f, r, tracks);
        finish(f, r, std::string(), tracks);
        return;
    }
    // A full queue holds detection up rather than lose a drawing.
    auto d = std::make_unique<DrawingSink::Detected>();
    d->frame = std::move(f);
    std::memcpy(&d->result, &r, sizeof r);
    sink_->push(std::move(d));
}

void StreamWorker::track(const Frame &f, const tq_motor_result &r, FrameTracks &tracks) {
    if (!o_.track) {
        return;
    }
    const auto t0 = Clock::now();
    if (!tracking_) {
        tracking_ = std::make_unique<StreamTracking>(name_, source_->frameRate(), o_.lines, out_.counts());
    }
    tracking_->process(f, r, out_.drawing(), tracks);
    if (snapshots_) {
        snapshots_->take(f, r, tracks);
    }
    times_.track += secondsSince(t0);
}

void StreamWorker::finish(const Frame &f, const tq_motor_result &r, const std::string &drawingPath,
                          const FrameTracks &tracks) {
    const auto t0 = Clock::now();
    out_.write(name_, f, r, drawingPath, o_.track ? &tracks : nullptr);
    times_.output += secondsSince(t0);
    ++frames_;
}

void StreamWorker::ended() { seconds_ = secondsSince(start_); }

void StreamWorker::closeSink() {
    if (sink_) {
        sink_->close();
    }
}
