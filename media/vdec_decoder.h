// A video stream decoded on the media engine's decoder (VDEC): Annex-B
// packets go from a bounded pool of DVPP input buffers to a channel, and the
// pictures come back, in display order, in a bounded pool of DVPP output
// pictures, handed over by the callback thread the decoder runs on. Pixels
// never pass through host memory. A stream that changes size gets a channel
// and a pool of its new size from the first packet of that size on.
#ifndef TQ_MEDIA_VDEC_DECODER_H
#define TQ_MEDIA_VDEC_DECODER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "video_decoder.h"

struct AVBSFContext;
struct AVCodecContext;
struct AVCodecParameters;
struct AVCodecParserContext;
struct AVPacket;
struct aclvdecChannelDesc;
struct acldvppStreamDesc;
struct acldvppPicDesc;
class VideoLogTarget;

// Why VDEC cannot take the stream (empty: it can): H.264 or H.265, 8-bit
// 4:2:0 in limited range, even sizes within 128..4096.
std::string vdecUnsuitable(const AVCodecParameters *par);

class VdecDecoder {
public:
    struct Picture {
        std::shared_ptr<uint8_t> data;  // DVPP memory; given back to the pool when the last copy goes
        int width = 0, height = 0;
        int64_t pts = 0;  // as sent with the packet that carried it
    };

    VdecDecoder() = default;
    ~VdecDecoder();
    VdecDecoder(const VdecDecoder &) = delete;
    VdecDecoder &operator=(const VdecDecoder &) = delete;

    // The most pictures the decoder may hold before it gives one back: a full
    // picture buffer (16), the picture being decoded and output mode 0's
    // few. The pictures sent are where its pictures go: with fewer free it
    // waits for a send that the caller, waiting for a picture, never makes.
    static constexpr int kDecoderHolds = 16 + 1 + 3;

    // pictures: the most the caller holds at once (queued, detected, drawn);
    // the pool, made as needed, has kDecoderHolds more. name: the stream's, for
    // messages. live: a stream watched as it comes, which, when its parameter
    // sets say no picture waits for a later one, decodes in fast output mode.
    bool open(const AVCodecParameters *par, int pictures, const std::string &name, bool live, std::string &err);
    // The channel's output mode: 1 (fast, each picture as soon as it is decoded) or 0.
    uint32_t outMode() const { return fast_ ? 1 : 0; }
    // Destroys the channel (after every callback) and ends the callback thread.
    void close();
    bool isOpen() const { return channel_ != nullptr; }

    // Waits until a packet can be sent (an input buffer and an output picture
    // are free) or a picture is waiting; false when neither comes (stopped).
    bool waitForRoom(const std::atomic<bool> &stop);
    bool roomToSend();
    // Queues one Annex-B packet; false (message in err) when the channel
    // refuses it. A packet of another size than the channel's finishes the
    // channel (its pictures come out) and opens one of the new size; one of a
    // size VDEC cannot take is not sent and fails.
    bool send(const AVPacket *pkt, int64_t pts, std::string &err);
    // Sends the end of the stream: returns once every picture is out.
    bool flush(std::string &err);
    // The next picture in display order; false when none is waiting.
    bool take(Picture &p);
    // Frames that failed: reported so by the decoder (damaged, not fitting), described in a
    // layout other than the detector's, or of a size it cannot take.
    int64_t failed() const { return failed_; }

private:
    struct Pool;
    struct Sent;
    static void onPicture(acldvppStreamDesc *input, acldvppPicDesc *output, void *userData);
    void callbackLoop();
    void reclaim();
    bool openChannel(int width, int height, int profile, std::string &err);
    void closeChannel();
    bool eos(std::string &err);

    std::shared_ptr<Pool> pool_;
    aclvdecChannelDesc *channel_ = nullptr;
    std::thread callbacks_;
    std::atomic<bool> stopCallbacks_{false};
    std::atomic<int64_t> failed_{0};
    std::string name_;
    uint32_t channelId_ = 0;
    bool haveId_ = false;
    int width_ = 0, height_ = 0;  // the channel's
    int codecId_ = 0;
    size_t pictures_ = 0;
    bool hostMode_ = true;
    bool fast_ = false;
    // Reads each packet's parameter sets: the size it decodes to, before it is sent.
    AVCodecParserContext *parser_ = nullptr;
    AVCodecContext *parserCtx_ = nullptr;
};

// VdecDecoder behind the decoders' interface: the demuxer's packets through
// the Annex-B filter VDEC needs, sent as the pool has room. The reading
// thread needs the device open (aclrtSetDevice).
class VdecVideoDecoder : public VideoDecoder {
public:
    // log: the input its messages name and count against; stop: ends a wait
    // for room, and what was sent comes out; pictures and live as for VdecDecoder::open.
    VdecVideoDecoder(VideoLogTarget &log, const std::atomic<bool> &stop, int pictures, bool live)
        : log_(log), stop_(stop), pictures_(pictures), live_(live) {}
    ~VdecVideoDecoder() override;
    VdecVideoDecoder(const VdecVideoDecoder &) = delete;
    VdecVideoDecoder &operator=(const VdecVideoDecoder &) = delete;

    bool open(const AVCodecParameters *par, const AVRational &timeBase, std::string &err) override;
    Got receive() override;
    void send(AVPacket *pkt, int64_t index) override;
    void flush() override;
    int64_t picturePts() const override { return picture_.pts; }
    bool picture(Frame &f) override;
    void drop() override { picture_.data.reset(); }
    void close() override;

private:
    // The filtered packet waiting to go to VDEC, and the next the filter holds.
    void sendWaiting();

    VideoLogTarget &log_;
    const std::atomic<bool> &stop_;
    const int pictures_;
    const bool live_;
    std::unique_ptr<VdecDecoder> vdec_;
    AVBSFContext *bsf_ = nullptr;
    AVPacket *annexB_ = nullptr;
    bool annexBWaiting_ = false;
    bool eos_ = false;
    bool drained_ = false;
    VdecDecoder::Picture picture_;
};

#endif
