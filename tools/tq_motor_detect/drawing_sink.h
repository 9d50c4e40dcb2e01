// A stream's drawings (--draw): a thread that tracks and draws each detected
// frame behind a bounded queue, into the NV12 frame itself where the host may
// touch it, and, for a video, a thread that sends the drawings to the media
// engine's video encoder (VENC) behind a short second one, so drawing never
// holds up detection. Drawn pictures are encoded on JPEGE.
#ifndef TQ_TOOLS_TQ_MOTOR_DETECT_DRAWING_SINK_H
#define TQ_TOOLS_TQ_MOTOR_DETECT_DRAWING_SINK_H

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <mutex>
#include <vector>

#include "bounded_queue.h"
#include "frame.h"
#include "frame_source.h"
#include "jpeg_encoder.h"
#include "options.h"
#include "output.h"
#include "tq_det_motor.h"
#include "tracking.h"
#include "venc_encoder.h"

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
    // A detected frame on its way through drawing and encoding. A VDEC
    // picture drawn in host run mode has gone back to its pool and its
    // drawing is in host.
    struct Detected {
        Frame frame;
        tq_motor_result result;
        FrameTracks tracks;
        std::vector<uint8_t> host;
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
    // The video went to VENC (once its first frame was sent).
    bool onVenc() const { return onVenc_; }
    // Or, in a size VENC refuses, to JPEGE as MJPEG.
    bool onJpege() const { return onJpege_; }
    // Why VENC refused the video; empty when it did not.
    std::string refusal() const;

private:
    void guarded(const char *thread, void (DrawingSink::*loop)());
    void drawLoop();
    void encodeLoop();
    // Draws the frame where the host may touch it: a host frame and, in
    // device run mode, a DVPP picture no one else holds in place; else a
    // DVPP picture copied out into d.host (which lets the picture go).
    bool drawFrame(Detected &d);
    void drawPicture(Detected &d);
    void drawVideoFrame(Detected &d);
    void encode(Detected &d);
    bool openVideo(const Frame &f, std::string &err);
    bool sendToVenc(Detected &d, std::string &err);
    bool writeMjpeg(Detected &d, std::string &err);

    std::string name_;
    const bool video_;
    const Options &o_;
    Output &out_;
    DrawnFrames &stream_;
    const FrameSource &source_;  // its frame rate, known once it opened
    StreamTimes &times_;         // draw on the drawing thread, encode on the encoding thread
    BoundedQueue<std::unique_ptr<Detected>> drawQueue_, encodeQueue_;
    std::thread drawer_, encoder_;
    bool hostMode_ = true;  // the run mode: DVPP memory is not the host's
    // The drawing thread's: the pictures' encoder.
    JpegEncoder jpeg_;
    // The encoding thread's: VENC, or where it refuses the size, JPEGE's
    // pictures in an AVI.
    VencEncoder venc_;
    JpegEncoder mjpeg_;
    VideoWriter avi_;
    int64_t aviFrames_ = 0;
    int videoWidth_ = 0, videoHeight_ = 0;  // the first frame's
    int64_t otherSize_ = 0;                 // frames of another size, not drawn
    bool videoEnded_ = false;
    // Set by either thread when the video is given up: nothing more is drawn for it.
    std::atomic<bool> videoFailed_{false};
    std::atomic<bool> onVenc_{false}, onJpege_{false};
    mutable std::mutex refusalMu_;
    std::string refusal_;
    // Host copies sent, back to the drawing thread to be filled again.
    BoundedQueue<std::vector<uint8_t>> spares_;
};

#endif
