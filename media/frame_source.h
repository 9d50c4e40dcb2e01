// Where a stream's frames come from: pictures and raw frames, or a video.
#ifndef TQ_MEDIA_FRAME_SOURCE_H
#define TQ_MEDIA_FRAME_SOURCE_H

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
    // A video's frames as counted on input (its packets), and those of them
    // that never reached the detector for a reason of their own: the Annex-B
    // filter refused them, they were still in the decoder when the stream
    // ended without its flush (stopped), --every skipped them. The rest are
    // the stream's detected, refused, unreadable and dropped frames.
    virtual int64_t framesRead() const { return 0; }
    virtual int64_t filterDrops() const { return 0; }
    virtual int64_t lostAtEnd() const { return 0; }
    virtual int64_t skipped() const { return 0; }
    // True while the frames a stream held come out at its end: nothing newer
    // follows them, so a live stream keeps them all rather than its latest.
    virtual bool ending() const { return false; }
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
    // Reading is over (on the reading thread): what the source still holds
    // is let go and counted.
    virtual void finish() {}
};

#endif
