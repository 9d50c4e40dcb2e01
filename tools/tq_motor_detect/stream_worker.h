// One stream: a thread that reads and decodes its frames into a bounded
// queue, a thread that detects them with a detector of its own and, with
// --draw, a thread that draws them behind another bounded queue and, for a
// video, a thread that encodes the drawings behind a short third one, so a
// slow or stalled stream never holds up the others, drawing never holds up
// detection and a frame is drawn while the one before it is encoded.
#ifndef TQ_TOOLS_DETECT_STREAM_WORKER_H
#define TQ_TOOLS_DETECT_STREAM_WORKER_H

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bounded_queue.h"
#include "frame_source.h"
#include "options.h"
#include "output.h"
#include "tracking.h"
#include "video_writer.h"

struct StreamTimes {
    double read = 0;    // reading, decoding, conversion to NV12
    double detect = 0;  // tq_motor_process_batch
    double draw = 0;    // drawing and writing the annotated pictures, drawing the video's
    double encode = 0;  // encoding and writing the annotated video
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

private:
    // A frame on its way through drawing and encoding; a drawn video
    // frame has given its pixels back and carries its picture instead.
    struct Detected {
        Frame frame;
        tq_motor_result result;
        FrameTracks tracks;
        VideoPicture picture;
    };
    // Runs one of the stream's threads: what its work throws ends the stream.
    void guarded(const char *thread, void (StreamWorker::*loop)());
    void fail(const char *thread, const std::string &what);
    // Throws on the thread named by TQ_DETECT_THROW=STREAM:THREAD, for the tests.
    void testThrow(const char *thread) const;
    void readLoop();
    // A detector that cannot start lets go of the frames waiting for it.
    void dropQueued();
    void detectLoop();
    void drawLoop();
    void encodeLoop();
    void detectBatch(void *handle, std::vector<Frame> &frames);
    void detectRun(void *handle, std::vector<Frame> &frames, size_t first, size_t end);
    void emit(Frame &f, const tq_motor_result &r);
    void track(const Frame &f, const tq_motor_result &r, FrameTracks &tracks);
    // The frame's pixels in host memory: VDEC's copied out of DVPP memory.
    const Frame &drawable(const Frame &f);
    void drawPicture(Detected &d);
    void drawVideoFrame(Detected &d);
    void encode(Detected &d);
    void finish(const Frame &f, const tq_motor_result &r, const std::string &drawingPath, const FrameTracks &tracks);

    std::string name_;
    std::unique_ptr<FrameSource> source_;
    const Options &o_;
    Output &out_;
    BoundedQueue<Frame> queue_;
    BoundedQueue<std::unique_ptr<Detected>> drawQueue_, encodeQueue_;
    std::thread reader_, detector_, drawer_, encoder_;
    bool encoding_ = false;  // drawings go to a video, on the encoding thread
    std::vector<tq_motor_result> results_;
    std::unique_ptr<StreamTracking> tracking_;
    // The drawing thread's: pixels copied out of DVPP memory, the picture
    // drawn on, the size of the video's first picture.
    Frame host_;
    cv::Mat bgr_;
    int videoWidth_ = 0, videoHeight_ = 0;
    // The encoding thread's.
    std::unique_ptr<VideoWriter> video_;
    bool videoEnded_ = false;
    // Set by either thread when the video is given up: nothing more is converted for it.
    std::atomic<bool> videoFailed_{false};
    // Pictures encoded, back to the drawing thread to be filled again.
    BoundedQueue<VideoPicture> spares_;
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
