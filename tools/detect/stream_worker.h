// One stream: a thread that reads and decodes its frames into a bounded
// queue, a thread that detects them with a detector of its own and, with
// --draw, a thread that draws and encodes them behind another bounded queue,
// so a slow or stalled stream never holds up the others and drawing never
// holds up detection.
#ifndef TQ_TOOLS_DETECT_STREAM_WORKER_H
#define TQ_TOOLS_DETECT_STREAM_WORKER_H

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bounded_queue.h"
#include "frame_source.h"
#include "options.h"
#include "output.h"

class VideoWriter;
class StreamTracking;

struct StreamTimes {
    double read = 0;    // reading, decoding, conversion to NV12
    double detect = 0;  // tq_motor_process_batch
    double draw = 0;    // drawing and writing the annotated pictures or video
    double output = 0;  // JSON lines and broker messages
    double track = 0;   // tracking and line counting
};

class StreamWorker {
public:
    StreamWorker(std::string name, std::unique_ptr<FrameSource> source, const Options &o, Output &out);
    ~StreamWorker();
    void start();
    void join();
    // Stops reading; what was read is still detected and written.
    void stop() { source_->stop(); }

    const std::string &name() const { return name_; }
    const FrameSource &source() const { return *source_; }
    int64_t frames() const { return frames_; }
    int64_t failedFrames() const { return failedFrames_; }
    int64_t failedInputs() const { return failedInputs_; }
    int64_t queueDrops() const { return queueDrops_; }
    bool modelFailed() const { return modelFailed_; }
    bool modelRefused() const { return modelRefused_; }  // tq_motor_init refused the model file
    double seconds() const { return seconds_; }
    const StreamTimes &times() const { return times_; }

private:
    struct Detected {
        Frame frame;
        tq_motor_result result;
    };
    void readLoop();
    void detectLoop();
    void drawLoop();
    void detectBatch(void *handle, std::vector<Frame> &frames);
    void detectRun(void *handle, std::vector<Frame> &frames, size_t first, size_t end);
    void emit(Frame &f, const tq_motor_result &r);
    void write(const Frame &f, const tq_motor_result &r);

    std::string name_;
    std::unique_ptr<FrameSource> source_;
    const Options &o_;
    Output &out_;
    BoundedQueue<Frame> queue_;
    BoundedQueue<std::unique_ptr<Detected>> drawQueue_;
    std::thread reader_, detector_, drawer_;
    std::vector<tq_motor_result> results_;
    std::unique_ptr<VideoWriter> video_;
    std::unique_ptr<StreamTracking> tracking_;
    bool videoFailed_ = false;
    std::atomic<int64_t> frames_{0}, failedFrames_{0}, failedInputs_{0}, queueDrops_{0};
    std::atomic<bool> modelFailed_{false}, modelRefused_{false};
    std::chrono::steady_clock::time_point start_;
    double seconds_ = 0;
    StreamTimes times_;
    double readTime_ = 0;
};

#endif
