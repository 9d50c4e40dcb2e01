// A video encoded on the media engine's encoder (VENC): NV12 pictures in DVPP
// memory go to a channel, each frame's Annex-B bytes come back on a callback
// thread of the encoder's own, are copied out there and muxed by libavformat
// into an MP4 as they are (no re-encoding). Pictures to send come from a small
// pool of DVPP pictures of the channel's size, or are the caller's own DVPP
// pictures; either way each is held until its frame's callback has run.
#ifndef TQ_MEDIA_VENC_ENCODER_H
#define TQ_MEDIA_VENC_ENCODER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "video_writer.h"

struct aclvencChannelDesc;
struct aclvencFrameConfig;
struct acldvppPicDesc;
struct acldvppStreamDesc;

class VencEncoder {
public:
    VencEncoder() = default;
    ~VencEncoder();
    VencEncoder(const VencEncoder &) = delete;
    VencEncoder &operator=(const VencEncoder &) = delete;

    // Why VENC cannot take pictures of this size (empty: it can): even sides
    // within 128..4096, for H.264 at most 4096 x 2304 pixels.
    static std::string unsuitable(int width, int height, bool h265);
    // The bytes of a picture VENC takes: rows of the width rounded up to 16,
    // the chroma plane right after the luma plane's height rows.
    static size_t pictureBytes(int width, int height);

    // H.264 main, or H.265 main when asked for. fps <= 0: 25. Opens the
    // channel and the file; the file's header waits for the first frame,
    // whose parameter sets it carries.
    bool open(const std::string &path, int width, int height, double fps, bool h265, std::string &err);
    bool isOpen() const { return channel_ != nullptr; }
    // A picture of the pool to fill (DVPP memory of pictureBytes()); waits
    // until a callback gives one back. Null when none can be had (err says why).
    std::shared_ptr<uint8_t> picture(std::string &err);
    // Queues a picture of the channel's size and layout, held until its
    // callback. Waits while a few frames are already in flight.
    bool send(std::shared_ptr<uint8_t> picture, std::string &err);
    // Sends the end of the stream (every frame comes out), destroys the
    // channel and finishes the file; false when any of it failed.
    bool close(std::string &err);

    const std::string &path() const { return file_.path(); }
    int64_t sent() const { return sent_; }
    int64_t written() const { return written_; }
    // Frames whose callback came back without a frame, or that could not be
    // written into the file.
    int64_t failed() const { return failed_; }

    // Frames sent whose callbacks have not run, at most.
    static constexpr int kInFlight = 4;

private:
    struct Pool;
    struct Sent;
    static void onFrame(acldvppPicDesc *input, acldvppStreamDesc *output, void *userData);
    void callbackLoop();
    void reclaim();
    void destroyChannel();

    int width_ = 0, height_ = 0;
    bool h265_ = false;
    bool hostMode_ = true;
    std::shared_ptr<Pool> pool_;
    aclvencChannelDesc *channel_ = nullptr;
    aclvencFrameConfig *config_ = nullptr;
    std::thread callbacks_;
    std::atomic<bool> stopCallbacks_{false};
    // The file, written on the callback thread (and finished by close() once
    // every callback ran).
    std::mutex fileMu_;
    VideoWriter file_;
    std::string fileError_;      // the first frame that could not be written
    std::vector<uint8_t> copy_;  // the callback thread's: the frame copied out
    std::atomic<int64_t> sent_{0}, written_{0}, failed_{0};
};

#endif
