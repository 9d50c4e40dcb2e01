// One stream: a thread that reads and decodes its frames into a bounded
// queue and a thread that detects them with a detector of its own, so a
// slow or stalled stream never holds up the others; with --draw, its
// drawings and their encoding in a DrawingSink of the stream's, on threads
// of their own.
#ifndef TQ_TOOLS_TQ_MOTOR_DETECT_STREAM_WORKER_H
#define TQ_TOOLS_TQ_MOTOR_DETECT_STREAM_WORKER_H

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bounded_queue.h"
#include "drawing_sink.h"
#include "frame_source.h"
#include "options.h"
#include "output.h"
#include "snapshot_writer.h"
#include "tile_detect.h"
#include "tracking.h"

struct StreamTimes {
    double read = 0;    // reading, decoding, conversion to NV12
    double detect = 0;  // tq_motor_process_batch
    double draw = 0;    // drawing and writing the annotated pictures, drawing the video's
    double encode = 0;  // sending the annotated video's frames to VENC, finishing it
    double output = 0;  // JSON lines and broker messages
    double track = 0;   // tracking and line counting
};

class StreamWorker : private DrawnFrames {
public:
    StreamWorker(std::string name, std::unique_ptr<FrameSource> source, const Options &o, Output &out);
    ~StreamWorker() override;
    void start();
    void join();
    // Stops reading; what was read is still detected and written.
    void stop() { source_->stop(); }

    const std::string &name() const { return name_; }
    const FrameSource &source() const { return *source_; }
    int64_t frames() const { return frames_; }
    int64_t failedFrames() const { return failedFrames_; }
    const tiles::TileDetector &tiler() const { return tiler_; }
    int64_t failedInputs() const { return failedInputs_; }
    int64_t queueDrops() const { return queueDrops_; }
    // Frames read that never reached a detector: it could not start.
    int64_t undetected() const { return undetected_; }
    bool modelFailed() const { return modelFailed_; }
    bool modelRefused() const { return modelRefused_; }  // tq_motor_init refused the model file
    bool noChannel() const { return noChannel_; }        // no DVPP channel was left for its detector
    double seconds() const { return seconds_; }
    // What one of the stream's threads threw, which ended the stream; empty
    // when none did.
    std::string failure() const;
    const StreamTimes &times() const { return times_; }
    // With --draw: the stream's drawings.
    const DrawingSink *sink() const { return sink_.get(); }
    // With --snapshots; null without, read after join().
    const SnapshotWriter *snapshots() const { return snapshots_.get(); }

private:
    // Runs one of the stream's threads: what its work throws ends the stream.
    void guarded(const char *thread, void (StreamWorker::*loop)());
    void fail(const char *thread, const std::string &what) override;
    // Throws on the thread named by TQ_DETECT_THROW=STREAM:THREAD, for the tests.
    void testThrow(const char *thread) const override;
    void ended() override;
    void readLoop();
    // A detector that cannot start lets go of the frames waiting for it.
    void dropQueued();
    // No more frames for the drawings.
    void closeSink();
    void detectLoop();
    void detectBatch(void *handle, std::vector<Frame> &frames);
    void detectRun(void *handle, std::vector<Frame> &frames, size_t first, size_t end);
    void emit(Frame &f, const tq_motor_result &r);
    void track(const Frame &f, const tq_motor_result &r, FrameTracks &tracks) override;
    void finish(const Frame &f, const tq_motor_result &r, const std::string &drawingPath,
                const FrameTracks &tracks) override;

    std::string name_;
    std::unique_ptr<FrameSource> source_;
    const Options &o_;
    Output &out_;
    BoundedQueue<Frame> queue_;
    std::thread reader_, detector_;
    std::vector<tq_motor_result> results_;
    tiles::TileDetector tiler_;  // with --tiles
    std::unique_ptr<StreamTracking> tracking_;
    std::unique_ptr<DrawingSink> sink_;          // with --draw
    std::unique_ptr<SnapshotWriter> snapshots_;  // with --snapshots
    std::atomic<int64_t> frames_{0}, failedFrames_{0}, failedInputs_{0}, queueDrops_{0}, undetected_{0};
    std::atomic<bool> modelFailed_{false}, modelRefused_{false}, noChannel_{false};
    mutable std::mutex failureMu_;
    std::string failure_;
    std::string testThrow_;  // the thread TQ_DETECT_THROW names in this stream
    std::chrono::steady_clock::time_point start_;
    double seconds_ = 0;
    StreamTimes times_;
    double readTime_ = 0;
};

#endif
