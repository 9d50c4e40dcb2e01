// Video files and network streams as a frame source: the demuxer's packets
// through a decoder (the CPU's or VDEC's) into NV12 frames in the library's
// layout, paced, thinned by --every, and every frame read accounted for.
#ifndef TQ_MEDIA_VIDEO_SOURCE_H
#define TQ_MEDIA_VIDEO_SOURCE_H

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "demuxer.h"
#include "frame_source.h"
#include "video_decoder.h"
#include "video_log.h"

// How a video is read: the tool's options that bear on it.
struct VideoSettings {
    std::string decoder = "auto";  // "auto", "cpu" or "vdec"
    int batch = 8;                 // the detector's batch: pictures a VDEC decoder keeps ahead
    int queue = 8;                 // frames queued for the detector
    int every = 1;                 // every n-th frame goes to the detector, the others are skipped
    bool realtime = false;         // a file paced at its frame rate, as a live stream comes
    int reconnect = 5;             // attempts to reopen a network stream
    double timeout = 5.0;          // seconds of silence before a network stream counts as lost
    int held = 0;                  // pictures the caller holds beyond the queue, the batch and the drawing
};

// On VDEC (--decoder) the reading thread needs the device open (aclrtSetDevice).
class VideoSource : public FrameSource {
public:
    VideoSource(std::string input, const VideoSettings &s);
    ~VideoSource() override;
    Next next(Frame &f) override;
    int64_t remaining() const override { return remaining_; }
    bool live() const override { return demux_.network(); }
    double frameRate() const override { return frameRate_; }  // read by the detection thread
    bool isVideo() const override { return true; }
    int reconnects() const override { return demux_.reconnects(); }
    int64_t damaged() const override { return log_.warnings(); }
    int64_t failedDecodes() const override { return failedDecodes_; }
    int64_t framesRead() const override { return demux_.packets(); }
    int64_t filterDrops() const override { return filterDrops_; }
    int64_t lostAtEnd() const override { return lost_; }
    int64_t skipped() const override { return skipped_; }
    // On the reading thread.
    bool ending() const override { return dec_ != nullptr && dec_->ending(); }
    bool onVdec() const override { return onVdec_; }
    bool failed() const override { return demux_.failed(); }
    bool gaveUp() const override { return demux_.gaveUp(); }
    bool noFrames() const override { return noFrames_; }
    void stop() override { stop_ = true; }
    void finish() override;

private:
    enum class Got { Frame, End, Error };
    // The decoder for the stream just opened: VDEC where it can and may
    // decode it, else the CPU's.
    bool openDecoder(std::string &err);
    // Closes the decoder, its counts added to the source's, and the input.
    void close();
    Got receive();
    Next end();
    void pace(double pts);

    const VideoSettings o_;
    VideoLogTarget log_;
    std::atomic<bool> stop_{false};
    Demuxer demux_;
    std::unique_ptr<VideoDecoder> dec_;
    // Frames on input are the demuxer's packets; where those that gave no
    // picture went, over every decoder this source opened.
    std::atomic<int64_t> failedDecodes_{0}, filterDrops_{0}, lost_{0}, skipped_{0};
    std::atomic<bool> onVdec_{false};
    int64_t index_ = 0;
    int64_t total_ = -1;
    std::atomic<int64_t> remaining_{-1};
    std::atomic<double> frameRate_{0};
    std::atomic<bool> noFrames_{false};
    bool paced_ = false;
    double firstPts_ = 0;
    std::chrono::steady_clock::time_point wallStart_;
};

#endif
