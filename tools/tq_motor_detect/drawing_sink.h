// A stream's drawings (--draw): a thread that tracks and draws each detected
// frame behind a bounded queue and, for a video, a thread that encodes the
// drawings behind a short second one, so drawing never holds up detection
// and a frame is drawn while the one before it is encoded.
#ifndef TQ_TOOLS_TQ_MOTOR_DETECT_DRAWING_SINK_H
#define TQ_TOOLS_TQ_MOTOR_DETECT_DRAWING_SINK_H

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <opencv2/core.hpp>

#include "bounded_queue.h"
#include "frame.h"
#include "frame_source.h"
#include "options.h"
#include "output.h"
#include "tq_det_motor.h"
#include "tracking.h"
#include "video_writer.h"

struct StreamTimes;

// What the sink's threads ask of the stream they draw for.
class DrawnFrames {
public:
    virtual ~DrawnFrames() = default;
    // Throws on the thread the tests name.
    virtual void testThrow(const char *thread) const = 0;
    virtual void track(const Frame &f, const tq_motor_result &r, FrameTracks &tracks) = 0;
    // The frame's JSON line, with the drawing it went to.
    virtual void finish(const Frame &f, const tq_motor_result &r, const std::string &drawingPath,
                        const FrameTracks &tracks) = 0;
    // What one of the sink's threads threw: the stream ends.
    virtual void fail(const char *thread, const std::string &what) = 0;
    // The last frame drawn or encoded.
    virtual void ended() = 0;
};

class DrawingSink {
public:
    // A detected frame on its way through drawing and encoding; a drawn
    // video frame has given its pixels back and carries its picture instead.
    struct Detected {
        Frame frame;
        tq_motor_result result;
        FrameTracks tracks;
        VideoPicture picture;
    };

    // video: the drawings go to one video (name.mp4 or the like) at the
    // source's frame rate; else each to a picture of its own.
    DrawingSink(std::string name, bool video, const FrameSource &source, const Options &o, Output &out,
                DrawnFrames &stream, StreamTimes &times);
    ~DrawingSink();
    void start();
    // Waits for room: no drawing is lost. False once the sink is closed.
    bool push(std::unique_ptr<Detected> d);
    // No more frames: what was pushed is still drawn and encoded.
    void close();
    // The stream ended: the threads stop waiting for each other.
    void abort();
    void join();

private:
    void guarded(const char *thread, void (DrawingSink::*loop)());
    void drawLoop();
    void encodeLoop();
    // The frame's pixels in host memory: VDEC's copied out of DVPP memory.
    const Frame &drawable(const Frame &f);
    void drawPicture(Detected &d);
    void drawVideoFrame(Detected &d);
    void encode(Detected &d);

    std::string name_;
    const bool video_;
    const Options &o_;
    Output &out_;
    DrawnFrames &stream_;
    const FrameSource &source_;  // its frame rate, known once it opened
    StreamTimes &times_;         // draw on the drawing thread, encode on the encoding thread
    BoundedQueue<std::unique_ptr<Detected>> drawQueue_, encodeQueue_;
    std::thread drawer_, encoder_;
    // The drawing thread's: pixels copied out of DVPP memory, the picture
    // drawn on, the size of the video's first picture.
    Frame host_;
    cv::Mat bgr_;
    int videoWidth_ = 0, videoHeight_ = 0;
    // The encoding thread's.
    std::unique_ptr<VideoWriter> writer_;
    bool videoEnded_ = false;
    // Set by either thread when the video is given up: nothing more is converted for it.
    std::atomic<bool> videoFailed_{false};
    // Pictures encoded, back to the drawing thread to be filled again.
    BoundedQueue<VideoPicture> spares_;
};

#endif
