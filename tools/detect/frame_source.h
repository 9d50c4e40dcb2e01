// Where a stream's frames come from: pictures and raw frames, or a video.
#ifndef TQ_TOOLS_DETECT_FRAME_SOURCE_H
#define TQ_TOOLS_DETECT_FRAME_SOURCE_H

#include <cstdint>
#include <string>

#include "frame.h"

class FrameSource {
public:
    enum class Next { Frame, Failed, End };
    virtual ~FrameSource() = default;
    // Frame: f holds the next frame. Failed: an input could not be read (the
    // message is already out); the stream goes on. End: nothing more.
    virtual Next next(Frame &f) = 0;
    // Frames still expected (for the time left), or -1 when unknown.
    virtual int64_t remaining() const { return -1; }
    // A live stream drops its oldest waiting frame rather than wait for the detector.
    virtual bool live() const { return false; }
    // Frames per second of a video (0 when unknown or not a video).
    virtual double frameRate() const { return 0; }
    virtual bool isVideo() const { return false; }
    // Reconnections made, damaged inputs seen.
    virtual int reconnects() const { return 0; }
    virtual int64_t damaged() const { return 0; }
    // Frames the decoder reported as failed (on VDEC: damaged, or not fitting).
    virtual int64_t failedDecodes() const { return 0; }
    // True once frames were decoded on VDEC.
    virtual bool onVdec() const { return false; }
    // True when the source ended in a way that makes the run fail (never opened).
    virtual bool failed() const { return false; }
    // A network stream given up after its reconnections; an input that opened
    // and yielded no frame. Both make the run fail.
    virtual bool gaveUp() const { return false; }
    virtual bool noFrames() const { return false; }
    // Asks a blocking read to give up (from another thread).
    virtual void stop() {}
};

#endif
