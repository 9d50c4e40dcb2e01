// Video encoder (VENC): a channel encodes NV12/NV21 pictures to H.264 (x264)
// or H.265 (x265) through libavcodec on its encoding stream (a stream that
// runs by itself) and hands each frame's bitstream to the channel's callback
// thread as a report. The encoders run without B frames or look-ahead, so
// each picture gives its frame at once, in the order sent. Choices made where
// the platform's behaviour is not known are listed in VENC.md beside this file.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}
#include <libyuv.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "dvpp_objects.h"

namespace hostacl {
namespace venc {
// Declared ahead because the global aclvencChannelDesc holds a pointer to it, while the class
// itself needs that description complete.
class Channel;
}
}  // namespace hostacl

// Flags for one call of aclvencSendFrame. The setters admit 0 and 1 only. send reads both flags
// before it returns and copies forceIFrame into the queued Send, so a configuration can be changed
// or destroyed after the call without touching pictures still in the queue.
struct aclvencFrameConfig {
    uint8_t forceIFrame = 0;
    uint8_t eos = 0;
};

// The settings a caller fills in before the channel is created. Channel takes a copy at creation
// and works from that. A zero threadId, callback, picWidth or picHeight means not set and stops
// creation, while a zero keyFrameInterval, srcRate or maxBitRate is replaced by a default in
// copyConfig.
struct aclvencChannelDesc {
    uint64_t threadId = 0;
    aclvencCallback callback = nullptr;
    acldvppPixelFormat picFormat = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
    acldvppStreamFormat enType = H265_MAIN_LEVEL;
    uint32_t picWidth = 0, picHeight = 0;
    uint32_t keyFrameInterval = 0;  // 0: not set
    void *bufAddr = nullptr;
    // 8 MiB. This is also the limit for one encoded frame: receive reports a larger one as
    // HOSTACL_VENC_RET_NO_ROOM, whether or not bufAddr is set.
    uint32_t bufSize = 8u << 20;
    uint32_t rcMode = 0, srcRate = 0, maxBitRate = 0, maxIpProp = 0;
    // Owned through this pointer: aclvencCreateChannel sets it once the channel works,
    // aclvencDestroyChannel clears it and deletes the object.
    hostacl::venc::Channel *channel = nullptr;  // while the channel is open
    // The thread inside a call on the channel, 0 when none.
    std::atomic<uint64_t> caller{0};
};

namespace hostacl {
namespace venc {

// The platform's limits and this stand-in's own choices (VENC.md).
constexpr uint32_t kMinSide = 128, kMaxSide = 4096;
// 9437184 pixels, applied to the H.264 types only. 4096x2304 just passes, while 4096x2306 needs
// H.265 although each side alone is within kMaxSide.
constexpr uint64_t kMaxH264Area = 4096ull * 2304;
constexpr uint32_t kMinBufSize = 5u << 20;
constexpr uint32_t kMaxKeyFrameInterval = 65536, kDefaultKeyFrameInterval = 30;
constexpr uint32_t kMaxSrcRate = 240, kDefaultSrcRate = 30;
constexpr uint32_t kMinBitRate = 2, kMaxBitRate = 614400, kDefaultBitRate = 2000;  // kbit/s
// VBR: constant quality, capped by the maximum bit rate over a second's buffer.
constexpr const char *kVbrCrf = "23";
// Measured on 1080p (bench_venc): superfast with no psychovisual tuning gave
// the best luma PSNR at 2000 kbit/s of the x264 presets up to "faster", at
// the least CPU. zerolatency: no B frames, no look-ahead, one frame out per
// frame in.
constexpr const char *kX264Preset = "superfast", *kX264Tune = "psnr,zerolatency";
constexpr const char *kX265Preset = "ultrafast", *kX265Tune = "zerolatency";
// Frames encoded ahead of their callbacks: the encoder waits for a callback
// to return before it takes another picture (the device's output buffer
// holds a few frames), so a picture is read late, when its turn comes.
constexpr uint64_t kAhead = 3;

// Rounds v up to a multiple of a, which must not be 0. For example alignUp(1918, 16) is 1933 / 16
// * 16 = 1920, and 1920 stays 1920.
uint32_t alignUp(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

// The test hook: encoding held.
std::mutex holdMu;
std::condition_variable holdCv;
// Guarded by holdMu.
bool held = false;

// Called by encode before it touches a picture, so a hold stops the encoding stream's worker at
// its next picture and everything queued behind it. A caller in drain with pictures outstanding
// waits as long as the hold lasts.
void waitWhileHeld() {
    std::unique_lock<std::mutex> lk(holdMu);
    holdCv.wait(lk, [] { return !held; });
}

// Input pictures: DVPP blocks, or on the 310P ordinary device blocks too.
bool inputBlock(const void *p, uint64_t n, uint64_t *serial) {
    BlockInfo b;
    if (p == nullptr || !findBlock(p, &b)) return false;
    if (b.kind != Mem::Dvpp && !(b.kind == Mem::Device && dvpp::is310P())) return false;
    // The offset is tested before the subtraction, which would wrap for a pointer past the
    // requested bytes, and n is compared with what is left instead of adding off + n, which could
    // overflow. With 100 bytes requested and an offset of 40, n = 60 passes and n = 61 fails.
    uint64_t off = static_cast<uint64_t>(static_cast<const uint8_t *>(p) - b.base);
    if (off >= b.requested || n > b.requested - off) return false;
    *serial = b.serial;
    return true;
}

// The channel whose callback the calling thread is running, if any.
thread_local const aclvencChannelDesc *tlsInCallback = nullptr;

// One picture sent: what the callback gets back and where the bytes are.
struct Send {
    // Given by queue. It travels through the encoder as the frame's pts, which is how receive
    // finds the picture a packet belongs to, and reaches the callback as the timestamp.
    uint64_t seq = 0;
    acldvppPicDesc *input = nullptr;
    void *userData = nullptr;
    const uint8_t *data = nullptr;
    // Identifies the allocation that data lay in when it was sent, for the second check in encode.
    uint64_t serial = 0;
    bool forceI = false;
    // Filled in by the encoder.
    bool done = false;
    // 0 for success, otherwise a HOSTACL_VENC_RET code; the callback sees it as retCode.
    uint32_t ret = 0;
    // Set only together with ret 0, so a failed picture has no block to free. The report's done
    // step in release frees it.
    void *out = nullptr;  // a DVPP block of the stand-in's own
    uint32_t outSize = 0;
};

// The channel's settings with the defaults filled in. Channel holds it as a const member, so the
// encoding worker and the calling threads can read it without a lock.
struct Config {
    uint64_t threadId;
    aclvencCallback callback;
    acldvppPixelFormat format;
    acldvppStreamFormat enType;
    uint32_t width, height, keyInt, bufSize, rcMode, srcRate, bitRate;
};

// The values are matched to the members of Config by position, so this list must keep their order:
// several neighbours are uint32_t, and a swap would compile without a word. An interval of 0
// becomes 30 frames, a rate of 0 becomes 30 pictures a second and a bit rate of 0 becomes 2000
// kbit/s.
Config copyConfig(const aclvencChannelDesc &d) {
    return Config{d.threadId,
                  d.callback,
                  d.picFormat,
                  d.enType,
                  d.picWidth,
                  d.picHeight,
                  d.keyFrameInterval != 0 ? d.keyFrameInterval : kDefaultKeyFrameInterval,
                  d.bufSize,
                  d.rcMode,
                  d.srcRate != 0 ? d.srcRate : kDefaultSrcRate,
                  d.maxBitRate != 0 ? d.maxBitRate : kDefaultBitRate};
}

// The release function for buffers that wrap the caller's picture. Passing a null function to
// av_buffer_create instead would select libavutil's default, which frees the memory.
void noFree(void *, uint8_t *) {}

// An open channel. Callers' threads enter through queue and drain, the encoding stream's worker
// runs encode and flush, and the subscribed thread runs the reports that release posts. The three
// sides meet in the counters under mu_; the codec objects belong to the worker between open and
// close. The order of use is open, makeStreams, any number of queue and drain calls, close, then
// delete.
class Channel {
public:
    explicit Channel(aclvencChannelDesc *desc) : desc_(desc), cfg_(copyConfig(*desc)) {}
    // Frees the codec objects only. The streams must already be gone through close, since their
    // tasks and reports hold a pointer to this object.
    ~Channel() { closeCodec(); }

    // Builds the encoder from cfg_. flush calls it again for each new stream, so the packet and
    // frame are kept if they exist, but ctx_ is overwritten and has to be null on entry. After a
    // failure, whatever was allocated stays for close or flush to free.
    aclError open() {
        const bool hevc = cfg_.enType == H265_MAIN_LEVEL;
        // Looked up by name because the options set below, such as crf and x264-params, belong to
        // these particular encoders and not to every H.264 or H.265 encoder libavcodec may offer.
        const AVCodec *codec = avcodec_find_encoder_by_name(hevc ? "libx265" : "libx264");
        if (codec == nullptr) return ACL_ERROR_FEATURE_UNSUPPORTED;
        ctx_ = avcodec_alloc_context3(codec);
        if (pkt_ == nullptr) pkt_ = av_packet_alloc();
        if (frame_ == nullptr) frame_ = av_frame_alloc();
        if (ctx_ == nullptr || pkt_ == nullptr || frame_ == nullptr) return ACL_ERROR_BAD_ALLOC;
        ctx_->width = int(cfg_.width);
        ctx_->height = int(cfg_.height);
        // One tick per picture, which lets encode use the bare sequence number as pts: at 30
        // pictures a second, picture 60 stands at 2 seconds.
        ctx_->time_base = AVRational{1, int(cfg_.srcRate)};
        ctx_->framerate = AVRational{int(cfg_.srcRate), 1};
        // x264 takes the semi-planar layouts as they are; x265 wants planes.
        ctx_->pix_fmt = hevc ? AV_PIX_FMT_YUV420P
                             : (cfg_.format == PIXEL_FORMAT_YUV_SEMIPLANAR_420 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_NV21);
        ctx_->gop_size = int(cfg_.keyInt);
        ctx_->max_b_frames = 0;
        // One thread, as the decoder: the encoder's own threads would escape
        // the stand-in's thread checks, and frame threads add delay.
        ctx_->thread_count = 1;
        // libavutil adds this offset to the level of the context's messages. An error, level 16,
        // becomes 208, well above the most talkative threshold.
        ctx_->log_level_offset = 192;  // the device prints nothing
        // From kbit/s to bit/s, in 64 bits: the default 2000 gives 2000000.
        const int64_t bps = int64_t(cfg_.bitRate) * 1000;
        ctx_->rc_max_rate = bps;
        // The buffer holds one second at the maximum rate. The field is an int, hence the cap; the
        // largest rate the setters accept gives 614400000, which still fits.
        ctx_->rc_buffer_size = int(bps > INT32_MAX ? INT32_MAX : bps);
        AVDictionary *opts = nullptr;
        // Modes 0 and 1 are treated alike and take the constant quality branch; only 2 asks for a
        // constant rate.
        if (cfg_.rcMode == 2)
            ctx_->bit_rate = bps;  // CBR: the rate itself, held by the buffer
        else
            av_dict_set(&opts, "crf", kVbrCrf, 0);
        av_dict_set(&opts, "preset", hevc ? kX265Preset : kX264Preset, 0);
        av_dict_set(&opts, "tune", hevc ? kX265Tune : kX264Tune, 0);
        av_dict_set(&opts, "forced-idr", "1", 0);
        if (hevc) {
            // x265 has its own logger and thread pools, which the context's settings do not fully
            // govern, so both are also turned off here. pools=none and frame-threads=1 keep the
            // work on the calling thread.
            av_dict_set(&opts, "x265-params", "log-level=none:bframes=0:scenecut=0:pools=none:frame-threads=1", 0);
        } else {
            av_dict_set(&opts, "profile",
                        cfg_.enType == H264_BASELINE_LEVEL ? "baseline"
                        : cfg_.enType == H264_MAIN_LEVEL   ? "main"
                                                           : "high",
                        0);
            av_dict_set(&opts, "x264-params", "bframes=0:scenecut=0", 0);
        }
        // avcodec_open2 leaves the entries it did not use in opts, so the dictionary has to be
        // freed after success as well as failure.
        const int r = avcodec_open2(ctx_, codec, &opts);
        av_dict_free(&opts);
        return r < 0 ? ACL_ERROR_FAILURE : ACL_SUCCESS;
    }

    // The encoding stream runs by itself: its results are announced by the
    // callbacks, not by a synchronisation the caller would make.
    aclError makeStreams() {
        // Each step returns its error at once and leaves the streams made so far in the members,
        // where close finds them.
        if (aclError e = aclrtCreateStream(&encodeStream_)) return e;
        if (aclError e = setStreamHold(encodeStream_, false)) return e;
        if (aclError e = aclrtCreateStream(&callbackStream_)) return e;
        // Ties the callback stream's reports to the thread the caller named; from here on that
        // thread runs the callbacks release posts.
        return aclrtSubscribeReport(cfg_.threadId, callbackStream_);
    }

    // Undoes open and makeStreams, whichever ran. Destroying the encoding
    // stream runs what is still queued on it and ends its worker.
    void close() {
        // The encoding stream has to go first: tasks still queued on it run during its destruction
        // and may post reports on the callback stream.
        for (aclrtStream *s : {&encodeStream_, &callbackStream_}) {
            if (*s == nullptr) continue;
            unsubscribeStream(*s);
            // The channel's own clean-up: an injected fault fails one call only.
            for (int i = 0; i < 64 && aclrtDestroyStream(*s) != ACL_SUCCESS && streamAlive(*s); ++i) {
            }
            *s = nullptr;
        }
        // Only now, with the worker ended, is nobody left who could be using the encoder.
        closeCodec();
    }

    // Queues a picture (flush false) or the end of the stream.
    aclError queue(Send s, bool flush) {
        {
            // The picture is counted before it is enqueued, because the worker may encode it and
            // its callback may return before enqueue does. Counting afterwards could let finished_
            // run ahead of sent_. A flush has no callback and is not counted.
            std::lock_guard<std::mutex> lk(mu_);
            if (!flush) {
                s.seq = nextSeq_++;
                ++sent_;
            }
        }
        // The task keeps its own copy of s, since the caller's is gone by the time it runs. The
        // pointer to the channel stays valid because close ends the stream before the channel is
        // deleted.
        aclError e = enqueue(encodeStream_, [this, s, flush]() {
            if (flush)
                this->flush();
            else
                encode(s);
            // A picture that cannot be encoded is no error of the stream: it is reported through
            // its callback's return code.
            return ACL_SUCCESS;
        });
        if (e != ACL_SUCCESS && !flush) {
            std::lock_guard<std::mutex> lk(mu_);
            // No callback will come for this picture, so drain must not wait for one. Its sequence
            // number is not given out again; the gap does no harm, as numbers are compared for
            // equality only.
            --sent_;
        }
        return e;
    }

    // Flushes and waits until every picture sent has had its callback.
    aclError drain() {
        // The flush lies behind the pictures sent before it, so by the time it runs each of them
        // has been through encode.
        if (aclError e = queue(Send{}, true)) return e;
        std::unique_lock<std::mutex> lk(mu_);
        // With 5 sent and 3 finished this waits for two more callbacks, so it must not be called
        // on the thread that runs them. It does not wait for the flush task itself, which may
        // still be building the next encoder; later pictures queue behind it.
        doneCv_.wait(lk, [this] { return finished_ == sent_; });
        return ACL_SUCCESS;
    }

    // Lets a caller on the callback thread find out whether drain would wait for callbacks that
    // only this thread can run.
    bool outstanding() {
        std::lock_guard<std::mutex> lk(mu_);
        return finished_ != sent_;
    }

    const Config &config() const { return cfg_; }
    // NV12/NV21 size: a full luma plane plus half as much chroma, with rows padded to 16 bytes.
    // 1918x1080 gives 1920 * 1080 * 3 / 2 = 3110400. The largest picture, 4096x4096, gives
    // 25165824, far from overflowing, and even heights keep the halving exact.
    uint32_t pictureBytes() const { return alignUp(cfg_.width, 16) * cfg_.height * 3 / 2; }

private:
    // The libav free functions accept null and reset the pointers, so close and the destructor can
    // both come through here.
    void closeCodec() {
        avcodec_free_context(&ctx_);
        av_packet_free(&pkt_);
        av_frame_free(&frame_);
    }

    // Points frame_ at the picture (x264: its own bytes, no copy; x265: planes).
    bool fill(const uint8_t *pic) {
        // Also resets the frame's size, format and timing fields, which is why they are set again
        // for each picture.
        av_frame_unref(frame_);
        frame_->width = int(cfg_.width);
        frame_->height = int(cfg_.height);
        frame_->format = ctx_->pix_fmt;
        // ws is the length of a row in memory, w the visible part. The interleaved chroma starts
        // right after ws * h bytes of luma, for 1920x1080 at offset 2073600.
        const int ws = int(alignUp(cfg_.width, 16)), w = int(cfg_.width), h = int(cfg_.height);
        if (ctx_->pix_fmt != AV_PIX_FMT_YUV420P) {
            // With a reference-counted buffer behind it the frame can be passed on by reference; a
            // frame without one would be copied by libavutil. The read-only flag marks the
            // caller's bytes as not writable, so code that wants to change them has to make a
            // copy.
            frame_->buf[0] = av_buffer_create(const_cast<uint8_t *>(pic), size_t(pictureBytes()), noFree, nullptr,
                                              AV_BUFFER_FLAG_READONLY);
            if (frame_->buf[0] == nullptr) return false;
            frame_->data[0] = const_cast<uint8_t *>(pic);
            frame_->data[1] = const_cast<uint8_t *>(pic) + size_t(ws) * h;
            frame_->linesize[0] = frame_->linesize[1] = ws;
            return true;
        }
        // Allocates planes from the width, height and format set above. Their row lengths are
        // libavutil's choice, so the conversion goes by linesize and not by w.
        if (av_frame_get_buffer(frame_, 0) < 0) return false;
        const uint8_t *uv = pic + size_t(ws) * h;
        // The two layouts differ in the order of the chroma pair, U first in NV12 and V first in
        // NV21. Both calls put U in data[1] and V in data[2].
        if (cfg_.format == PIXEL_FORMAT_YUV_SEMIPLANAR_420)
            libyuv::NV12ToI420(pic, ws, uv, ws, frame_->data[0], frame_->linesize[0], frame_->data[1],
                               frame_->linesize[1], frame_->data[2], frame_->linesize[2], w, h);
        else
            libyuv::NV21ToI420(pic, ws, uv, ws, frame_->data[0], frame_->linesize[0], frame_->data[1],
                               frame_->linesize[1], frame_->data[2], frame_->linesize[2], w, h);
        return true;
    }

    // Runs on the encoding stream's worker, one picture at a time. Whatever goes wrong, the
    // picture is marked finished with a code instead of being dropped, because drain counts on one
    // callback for each picture sent.
    void encode(Send s) {
        waitWhileHeld();
        {
            // Holds the worker back while three callbacks are posted and not yet returned. With 5
            // posted and 2 finished it waits; the next return makes the difference 2 and lets it
            // go on. The mutex is released before encoding, so queue and finishOne are not blocked
            // meanwhile.
            std::unique_lock<std::mutex> lk(mu_);
            doneCv_.wait(lk, [this] { return posted_ - finished_ < kAhead; });
        }
        // Entered in the list before anything can fail, so that failures keep their place in the
        // order too. The reference taken next stays valid because only release removes entries,
        // and it runs last.
        pending_.push_back(s);
        Send &p = pending_.back();
        // Still the live block it was sent in (it may have been freed since).
        const uint8_t *pic = reachBlock(s.data, pictureBytes(), s.serial);
        if (pic == nullptr) {
            finish(p, HOSTACL_VENC_RET_UNREADABLE);
        } else if (ctx_ == nullptr || !fill(pic)) {
            finish(p, HOSTACL_VENC_RET_FAILED);
        } else {
            // Comes back as the packet's pts, by which receive recognises the picture.
            frame_->pts = int64_t(s.seq);
            // NONE leaves the choice of frame type to the encoder.
            frame_->pict_type = s.forceI ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
            const int r = avcodec_send_frame(ctx_, frame_);
            av_frame_unref(frame_);  // the encoder has its own copy now
            // receive still runs afterwards, as packets may be waiting; it skips this picture
            // because it is already done.
            if (r < 0) finish(p, HOSTACL_VENC_RET_FAILED);
            receive();
        }
        release();
    }

    // Ends the current bitstream and prepares the next one. Runs on the worker, so it cannot
    // overlap an encode.
    void flush() {
        // A null frame tells the encoder that no more input comes, after which receive collects
        // what it still holds.
        if (ctx_ != nullptr && avcodec_send_frame(ctx_, nullptr) == 0) receive();
        // Pictures that got no packet even now will not get one. Marking them failed lets release
        // post their callbacks, without which drain would wait forever.
        for (Send &p : pending_)
            if (!p.done) finish(p, HOSTACL_VENC_RET_FAILED);
        release();
        // A new stream on the same channel starts with a key frame and its
        // parameter sets: a fresh encoder.
        avcodec_free_context(&ctx_);
        // If the new encoder cannot be opened, ctx_ is left null, and encode then reports
        // HOSTACL_VENC_RET_FAILED for the pictures that follow until a later flush manages to open
        // one.
        if (open() != ACL_SUCCESS) avcodec_free_context(&ctx_);
    }

    void receive() {
        // Ends when the encoder wants more input, is fully drained or fails; the three are not
        // told apart here. Pictures left without a packet stay in pending_ for a later call or for
        // flush.
        while (avcodec_receive_packet(ctx_, pkt_) == 0) {
            for (Send &p : pending_) {
                // The done test keeps a picture that has already been given a result from
                // receiving a second one.
                if (p.done || int64_t(p.seq) != pkt_->pts) continue;
                // A frame of exactly bufSize bytes still fits.
                if (pkt_->size <= 0 || uint32_t(pkt_->size) > cfg_.bufSize) {
                    finish(p, pkt_->size <= 0 ? HOSTACL_VENC_RET_FAILED : HOSTACL_VENC_RET_NO_ROOM);
                    break;
                }
                // The size rounded up to 32 bytes, plus another 32: a 100 byte frame gets 128 + 32
                // = 160, a 64 byte frame 64 + 32 = 96. At least 32 bytes therefore lie behind the
                // data.
                const size_t n = size_t(pkt_->size), extent = ((n + 31) & ~size_t(31)) + 32;
                void *block = allocDeviceBlock(n, extent, Mem::Dvpp);
                uint8_t *dst = block != nullptr ? reach(block, n) : nullptr;
                // Either step may have failed. The block is not yet recorded in p.out, so nothing
                // else would free it.
                if (dst == nullptr) {
                    if (block != nullptr) freeDeviceBlock(block, Mem::Dvpp);
                    finish(p, HOSTACL_VENC_RET_FAILED);
                    break;
                }
                std::memcpy(dst, pkt_->data, n);
                p.out = block;
                p.outSize = uint32_t(n);
                finish(p, 0);
                break;
            }
            // Drops the encoder's buffer, whose bytes have been copied by now. A packet that
            // matched no waiting picture ends here as well.
            av_packet_unref(pkt_);
        }
    }

    // Only records the result. The callback is left to release, which keeps the sending order.
    static void finish(Send &p, uint32_t ret) {
        p.done = true;
        p.ret = ret;
    }

    // Posts the callbacks of the finished pictures at the front, in order.
    void release() {
        // Stops at the first picture without a result: if 7 is still open and 8 is done, neither
        // is posted until 7 is done.
        while (!pending_.empty() && pending_.front().done) {
            Send s = pending_.front();
            pending_.pop_front();
            // The description handed to the callback. It is registered as a handle before the
            // report is posted, and unregistered and deleted in the report's done step, so the
            // callback must not keep the pointer.
            auto *out = new acldvppStreamDesc;
            out->data = s.out;
            out->size = s.outSize;
            out->format = cfg_.enType;
            out->timestamp = s.seq;
            out->retCode = s.ret;
            addHandle(HOSTACL_STREAM_DESCS, out);
            Report rep;
            const aclvencChannelDesc *desc = desc_;
            aclvencCallback cb = cfg_.callback;
            // Captures by value, since the entry has left pending_ and the report runs later on
            // another thread. tlsInCallback is set around the call so that an end of stream or a
            // destroy from inside the callback is refused instead of waiting for itself.
            rep.run = [desc, cb, s, out]() {
                tlsInCallback = desc;
                cb(s.input, out, s.userData);
                tlsInCallback = nullptr;
            };
            // The frame's memory is the platform's: gone once its callback returned.
            {
                std::lock_guard<std::mutex> lk(mu_);
                // Must come before postReport. If the report finished first, finished_ would pass
                // posted_, and the unsigned difference in encode would wrap to a huge number and
                // hold the worker back.
                ++posted_;
            }
            // finishOne comes last: once the last picture is counted, drain may return and its
            // caller may delete the channel, so nothing after it may touch this object.
            rep.done = [this, s, out]() {
                removeHandle(HOSTACL_STREAM_DESCS, out);
                delete out;
                if (s.out != nullptr) freeDeviceBlock(s.out, Mem::Dvpp);
                finishOne();
            };
            // Without a subscriber (it was ended behind the channel's back)
            // the callback is lost but nothing waits for it forever.
            if (postReport(callbackStream_, rep) != ACL_SUCCESS) rep.done();
        }
    }

    // Wakes both waiters, encode for its limit and drain for the end. Notifying with the mutex
    // held keeps drain from returning, and the channel from being deleted, while notify_all is
    // still at work.
    void finishOne() {
        std::lock_guard<std::mutex> lk(mu_);
        ++finished_;
        doneCv_.notify_all();
    }

    // Serves as the value of tlsInCallback during a callback; the settings are read from cfg_.
    aclvencChannelDesc *desc_;
    const Config cfg_;
    aclrtStream encodeStream_ = nullptr, callbackStream_ = nullptr;

    std::mutex mu_;
    std::condition_variable doneCv_;
    // Guarded by mu_, with finished_ <= posted_ <= sent_. They count over the channel's whole life
    // and are not reset by a flush, so timestamps go on rising across an end of stream.
    uint64_t nextSeq_ = 0, sent_ = 0, posted_ = 0, finished_ = 0;

    // The encoding stream's worker's own.
    AVCodecContext *ctx_ = nullptr;
    AVPacket *pkt_ = nullptr;
    AVFrame *frame_ = nullptr;
    std::deque<Send> pending_;  // sent, callback not yet posted, in sending order
};

// Marks the calling thread as the one inside a call on the channel; refuses
// a second thread while the first is inside.
class CallGuard {
public:
    // Claims the channel if caller is 0. Otherwise the exchange leaves the present holder in
    // expected: another thread's number means busy, while the caller's own means a nested call,
    // which is let in without owning the mark.
    explicit CallGuard(aclvencChannelDesc *d) : d_(d) {
        const uint64_t me = selfThreadId();
        uint64_t expected = 0;
        if (d->caller.compare_exchange_strong(expected, me))
            owner_ = true;
        else
            busy_ = expected != me;
    }
    // A nested guard leaves the mark alone, so the channel stays claimed until the outermost call
    // returns.
    ~CallGuard() {
        if (owner_) d_->caller.store(0);
    }
    bool busy() const { return busy_; }

private:
    aclvencChannelDesc *d_;
    bool owner_ = false, busy_ = false;
};

// The pointer is looked up among the known handles before anything is read through it. The
// description has to exist and also have a channel open on it.
aclError checkOpen(const aclvencChannelDesc *desc) {
    if (desc == nullptr) return ACL_ERROR_INVALID_PARAM;
    if (!hasHandle(HOSTACL_VENC_CHANNEL_DESCS, desc)) return ACL_ERROR_INVALID_HANDLE;
    if (!hasHandle(HOSTACL_VENC_CHANNELS, desc)) return ACL_ERROR_INVALID_HANDLE;
    return ACL_SUCCESS;
}

// A picture as the channel takes it: its size, the stride of its width, the
// bytes that hold it in device memory.
aclError checkPicture(const Channel &ch, const dvpp::Pic &p, uint64_t *serial) {
    const Config &c = ch.config();
    if (p.width != c.width || p.height != c.height) return ACL_ERROR_INVALID_PARAM;
    // For a width of 1918 the stride must be 1920 exactly; a larger stride is refused because fill
    // computes the offsets from the aligned width. A height stride of 0 is taken as equal to the
    // height.
    if (p.widthStride != alignUp(p.width, 16)) return ACL_ERROR_INVALID_PARAM;
    if (p.heightStride != 0 && p.heightStride != p.height) return ACL_ERROR_INVALID_PARAM;
    if (p.size < ch.pictureBytes()) return ACL_ERROR_INVALID_PARAM;
    // The whole size the caller declared must lie in the block, not just the bytes the encoder
    // reads. serial is written only when this holds.
    if (!inputBlock(p.data, p.size, serial)) return ACL_ERROR_INVALID_MEMORY;
    return ACL_SUCCESS;
}

// Sends a picture, ends the stream, or does both in one call, in which case the picture is queued
// first and then drained. Without end of stream it returns once the picture is queued.
aclError send(aclvencChannelDesc *desc, acldvppPicDesc *input, aclvencFrameConfig *config, void *userData) {
    if (aclError e = enter("aclvencSendFrame")) return e;
    if (aclError e = requireContext()) return e;
    if (aclError e = checkOpen(desc)) return e;
    if (config != nullptr && !hasHandle(HOSTACL_VENC_FRAME_CONFIGS, config)) return ACL_ERROR_INVALID_HANDLE;
    const bool eos = config != nullptr && config->eos != 0;
    // Inside a callback its thread cannot wait for callbacks.
    if (eos && tlsInCallback != nullptr) return ACL_ERROR_RT_SELF_WAIT;
    // Held until the return, so also during drain: other threads get ACL_ERROR_RT_CHANNEL_BUSY for
    // as long as an end of stream waits.
    CallGuard guard(desc);
    if (guard.busy()) return ACL_ERROR_RT_CHANNEL_BUSY;
    Channel &ch = *desc->channel;
    dvpp::Pic p;
    if (input != nullptr) {
        if (aclError e = dvpp::readPic(input, &p)) return e;
    }
    // A description without data or with size 0 counts as no picture, which is accepted only
    // together with end of stream.
    const bool empty = p.data == nullptr || p.size == 0;
    if (empty && !eos) return ACL_ERROR_INVALID_PARAM;
    // Its callbacks run on this very thread: waiting here would never end.
    if (eos && ch.config().threadId == selfThreadId() && (ch.outstanding() || !empty)) return ACL_ERROR_RT_SELF_WAIT;
    if (!empty) {
        Send s;
        // Checked before anything is queued, so a refused picture leaves the counters as they were
        // and gets no callback. With end of stream set, the drain is skipped too.
        if (aclError e = checkPicture(ch, p, &s.serial)) return e;
        // Kept only to be handed back to the callback; encoding works from the address and serial
        // taken here.
        s.input = input;
        s.userData = userData;
        s.data = p.data;
        s.forceI = config != nullptr && config->forceIFrame != 0;
        if (aclError e = ch.queue(s, false)) return e;
    }
    return eos ? ch.drain() : ACL_SUCCESS;
}

// Channel settings are refused while the channel is open.
template <typename T>
aclError setChannel(const char *fn, aclvencChannelDesc *d, T aclvencChannelDesc::*field, T value, bool valid) {
    if (aclError e = enter(fn)) return e;
    if (d == nullptr) return ACL_ERROR_INVALID_PARAM;
    if (!hasHandle(HOSTACL_VENC_CHANNEL_DESCS, d)) return ACL_ERROR_INVALID_HANDLE;
    if (!valid || hasHandle(HOSTACL_VENC_CHANNELS, d)) return ACL_ERROR_INVALID_PARAM;
    d->*field = value;
    return ACL_SUCCESS;
}

// Reads a setting, also while the channel is open. A failed check is answered with none, which for
// some fields is a value they can hold too.
template <typename T>
T getChannel(const char *fn, const aclvencChannelDesc *d, T aclvencChannelDesc::*field, T none) {
    if (enter(fn) != ACL_SUCCESS) return none;
    if (d == nullptr || !hasHandle(HOSTACL_VENC_CHANNEL_DESCS, d)) return none;
    return d->*field;
}

// Sides must be even because 4:2:0 chroma has half the luma's width and height. 128 and 4096 pass;
// 127, 129 and 4098 do not.
bool validSide(uint32_t v) { return v >= kMinSide && v <= kMaxSide && v % 2 == 0; }

// The field of a parameter type with its size and the rule a value obeys.
struct Field {
    size_t size = 0;
    // valid and store read size bytes from the caller's pointer and load writes as many, so the
    // length has to be compared with size before any of them is called. store does not check the
    // value itself.
    bool (*valid)(const void *) = nullptr;
    void (*store)(aclvencChannelDesc *, const void *) = nullptr;
    void (*load)(const aclvencChannelDesc *, void *) = nullptr;
};

// Copies the bytes instead of casting the pointer, as the caller's buffer need not be aligned for
// T.
template <typename T>
T read(const void *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// A macro because rule is an expression over v, the value just read, and member is a name. The
// lambdas capture nothing, so they convert to the plain function pointers of Field. The cast of v
// to void is for rules that do not look at it, such as the one for bufAddr.
#define HOSTACL_VENC_FIELD(T, member, rule)                                                     \
    Field {                                                                                     \
        sizeof(T),                                                                              \
            [](const void *p) {                                                                 \
                T v = read<T>(p);                                                               \
                (void)v;                                                                        \
                return bool(rule);                                                              \
            },                                                                                  \
            [](aclvencChannelDesc *d, const void *p) { d->member = read<T>(p); },               \
            [](const aclvencChannelDesc *d, void *p) { std::memcpy(p, &d->member, sizeof(T)); } \
    }

// The single table behind the setters and aclvencGetChannelDescParam. An unknown type returns
// false and leaves *f untouched. A new parameter needs a case here and the member it names.
bool fieldOf(aclvencChannelDescParamType type, Field *f) {
    switch (type) {
        case ACL_VENC_THREAD_ID_UINT64:
            *f = HOSTACL_VENC_FIELD(uint64_t, threadId, v != 0);
            return true;
        case ACL_VENC_CALLBACK_PTR:
            *f = HOSTACL_VENC_FIELD(aclvencCallback, callback, v != nullptr);
            return true;
        case ACL_VENC_PIXEL_FORMAT_UINT32:
            *f = HOSTACL_VENC_FIELD(acldvppPixelFormat, picFormat, dvpp::isYuv420sp(v));
            return true;
        // Relies on the accepted stream formats being consecutive, from H265_MAIN_LEVEL to
        // H264_HIGH_LEVEL.
        case ACL_VENC_ENCODE_TYPE_UINT32:
            *f = HOSTACL_VENC_FIELD(acldvppStreamFormat, enType, v >= H265_MAIN_LEVEL && v <= H264_HIGH_LEVEL);
            return true;
        // Each side is judged alone, as the two may be set in any order; the area limit for H.264
        // waits until the channel is created.
        case ACL_VENC_PIC_WIDTH_UINT32:
            *f = HOSTACL_VENC_FIELD(uint32_t, picWidth, validSide(v));
            return true;
        case ACL_VENC_PIC_HEIGHT_UINT32:
            *f = HOSTACL_VENC_FIELD(uint32_t, picHeight, validSide(v));
            return true;
        // 0 is refused, so once an interval has been set the description cannot go back to the
        // default by way of 0.
        case ACL_VENC_KEY_FRAME_INTERVAL_UINT32:
            *f = HOSTACL_VENC_FIELD(uint32_t, keyFrameInterval, v >= 1 && v <= kMaxKeyFrameInterval);
            return true;
        case ACL_VENC_BUF_ADDR_PTR:
            *f = HOSTACL_VENC_FIELD(void *, bufAddr, true);
            return true;
        case ACL_VENC_BUF_SIZE_UINT32:
            *f = HOSTACL_VENC_FIELD(uint32_t, bufSize, v >= kMinBufSize);
            return true;
        case ACL_VENC_RC_MODE_UINT32:
            *f = HOSTACL_VENC_FIELD(uint32_t, rcMode, v <= 2);
            return true;
        // 0 is accepted and selects the default rate.
        case ACL_VENC_SRC_RATE_UINT32:
            *f = HOSTACL_VENC_FIELD(uint32_t, srcRate, v <= kMaxSrcRate);
            return true;
        // 0 selects the default, 1 is refused, and 2 to 614400 are taken as they are.
        case ACL_VENC_MAX_BITRATE_UINT32:
            *f = HOSTACL_VENC_FIELD(uint32_t, maxBitRate, v == 0 || (v >= kMinBitRate && v <= kMaxBitRate));
            return true;
        case ACL_VENC_MAX_IP_PROP_UINT32:
            *f = HOSTACL_VENC_FIELD(uint32_t, maxIpProp, v <= 100);
            return true;
    }
    return false;
}
#undef HOSTACL_VENC_FIELD

aclError setParam(const char *fn, aclvencChannelDesc *d, aclvencChannelDescParamType type, size_t length,
                  const void *param) {
    if (aclError e = enter(fn)) return e;
    if (d == nullptr || param == nullptr) return ACL_ERROR_INVALID_PARAM;
    if (!hasHandle(HOSTACL_VENC_CHANNEL_DESCS, d)) return ACL_ERROR_INVALID_HANDLE;
    Field f;
    // The order matters: f is filled in only when fieldOf succeeds, and the value is read only
    // once the length is known to match.
    if (!fieldOf(type, &f) || length != f.size || !f.valid(param)) return ACL_ERROR_INVALID_PARAM;
    // An open channel works from its own copy, so a change now would have no effect on it and is
    // refused.
    if (hasHandle(HOSTACL_VENC_CHANNELS, d)) return ACL_ERROR_INVALID_PARAM;
    f.store(d, param);
    return ACL_SUCCESS;
}

// Sends the typed setters through setParam, so they obey the same rules as the generic call. T
// must have the size of the field's type in fieldOf, or the length test refuses the call.
template <typename T>
aclError setTyped(const char *fn, aclvencChannelDesc *d, aclvencChannelDescParamType type, T value) {
    return setParam(fn, d, type, sizeof value, &value);
}

}  // namespace venc
}  // namespace hostacl

using hostacl::addHandle;
using hostacl::hasHandle;
using hostacl::removeHandle;
namespace ve = hostacl::venc;

extern "C" {

// Channel descriptions.

ACL_FUNC_VISIBILITY aclvencChannelDesc *aclvencCreateChannelDesc(void) {
    if (hostacl::enter("aclvencCreateChannelDesc") != ACL_SUCCESS) return nullptr;
    auto *d = new aclvencChannelDesc;
    addHandle(HOSTACL_VENC_CHANNEL_DESCS, d);
    return d;
}

ACL_FUNC_VISIBILITY aclError aclvencDestroyChannelDesc(aclvencChannelDesc *channelDesc) {
    if (aclError e = hostacl::enter("aclvencDestroyChannelDesc")) return e;
    if (channelDesc == nullptr) return ACL_ERROR_INVALID_PARAM;
    if (!hasHandle(HOSTACL_VENC_CHANNEL_DESCS, channelDesc)) return ACL_ERROR_INVALID_HANDLE;
    // The channel goes first; its description outlives it.
    if (hasHandle(HOSTACL_VENC_CHANNELS, channelDesc)) return ACL_ERROR_RELATIVE_RESOURCE_NOT_CLEARED;
    // Removing the handle decides who deletes: if two threads both passed the checks above, only
    // the one whose removal succeeds goes on.
    if (!removeHandle(HOSTACL_VENC_CHANNEL_DESCS, channelDesc)) return ACL_ERROR_INVALID_HANDLE;
    delete channelDesc;
    return ACL_SUCCESS;
}

ACL_FUNC_VISIBILITY aclError aclvencSetChannelDescParam(aclvencChannelDesc *channelDesc,
                                                        aclvencChannelDescParamType paramType, size_t length,
                                                        const void *param) {
    return ve::setParam("aclvencSetChannelDescParam", channelDesc, paramType, length, param);
}

ACL_FUNC_VISIBILITY aclError aclvencGetChannelDescParam(const aclvencChannelDesc *channelDesc,
                                                        aclvencChannelDescParamType paramType, size_t length,
                                                        size_t *paramRetSize, void *param) {
    if (aclError e = hostacl::enter("aclvencGetChannelDescParam")) return e;
    if (channelDesc == nullptr || param == nullptr || paramRetSize == nullptr) return ACL_ERROR_INVALID_PARAM;
    if (!hasHandle(HOSTACL_VENC_CHANNEL_DESCS, channelDesc)) return ACL_ERROR_INVALID_HANDLE;
    ve::Field f;
    // Unlike the setter, this accepts a buffer larger than the value: 8 bytes for the picture
    // width are fine, 4 are written and paramRetSize becomes 4.
    if (!ve::fieldOf(paramType, &f) || length < f.size) return ACL_ERROR_INVALID_PARAM;
    f.load(channelDesc, param);
    *paramRetSize = f.size;
    return ACL_SUCCESS;
}

ACL_FUNC_VISIBILITY aclError aclvencSetChannelDescThreadId(aclvencChannelDesc *channelDesc, uint64_t threadId) {
    return ve::setTyped("aclvencSetChannelDescThreadId", channelDesc, ACL_VENC_THREAD_ID_UINT64, threadId);
}
ACL_FUNC_VISIBILITY aclError aclvencSetChannelDescCallback(aclvencChannelDesc *channelDesc, aclvencCallback callback) {
    return ve::setTyped("aclvencSetChannelDescCallback", channelDesc, ACL_VENC_CALLBACK_PTR, callback);
}
ACL_FUNC_VISIBILITY aclError aclvencSetChannelDescPicFormat(aclvencChannelDesc *channelDesc,
                                                            acldvppPixelFormat picFormat) {
    return ve::setTyped("aclvencSetChannelDescPicFormat", channelDesc, ACL_VENC_PIXEL_FORMAT_UINT32, picFormat);
}
ACL_FUNC_VISIBILITY aclError aclvencSetChannelDescEnType(aclvencChannelDesc *channelDesc, acldvppStreamFormat enType) {
    return ve::setTyped("aclvencSetChannelDescEnType", channelDesc, ACL_VENC_ENCODE_TYPE_UINT32, enType);
}
ACL_FUNC_VISIBILITY aclError aclvencSetChannelDescPicWidth(aclvencChannelDesc *channelDesc, uint32_t picWidth) {
    return ve::setTyped("aclvencSetChannelDescPicWidth", channelDesc, ACL_VENC_PIC_WIDTH_UINT32, picWidth);
}
ACL_FUNC_VISIBILITY aclError aclvencSetChannelDescPicHeight(aclvencChannelDesc *channelDesc, uint32_t picHeight) {
    return ve::setTyped("aclvencSetChannelDescPicHeight", channelDesc, ACL_VENC_PIC_HEIGHT_UINT32, picHeight);
}
ACL_FUNC_VISIBILITY aclError aclvencSetChannelDescKeyFrameInterval(aclvencChannelDesc *channelDesc,
                                                                   uint32_t keyFrameInterval) {
    return ve::setTyped("aclvencSetChannelDescKeyFrameInterval", channelDesc, ACL_VENC_KEY_FRAME_INTERVAL_UINT32,
                        keyFrameInterval);
}
ACL_FUNC_VISIBILITY aclError aclvencSetChannelDescBufAddr(aclvencChannelDesc *channelDesc, void *bufAddr) {
    return ve::setTyped("aclvencSetChannelDescBufAddr", channelDesc, ACL_VENC_BUF_ADDR_PTR, bufAddr);
}
ACL_FUNC_VISIBILITY aclError aclvencSetChannelDescBufSize(aclvencChannelDesc *channelDesc, uint32_t bufSize) {
    return ve::setTyped("aclvencSetChannelDescBufSize", channelDesc, ACL_VENC_BUF_SIZE_UINT32, bufSize);
}
ACL_FUNC_VISIBILITY aclError aclvencSetChannelDescRcMode(aclvencChannelDesc *channelDesc, uint32_t rcMode) {
    return ve::setTyped("aclvencSetChannelDescRcMode", channelDesc, ACL_VENC_RC_MODE_UINT32, rcMode);
}
ACL_FUNC_VISIBILITY aclError aclvencSetChannelDescSrcRate(aclvencChannelDesc *channelDesc, uint32_t srcRate) {
    return ve::setTyped("aclvencSetChannelDescSrcRate", channelDesc, ACL_VENC_SRC_RATE_UINT32, srcRate);
}
ACL_FUNC_VISIBILITY aclError aclvencSetChannelDescMaxBitRate(aclvencChannelDesc *channelDesc, uint32_t maxBitRate) {
    return ve::setTyped("aclvencSetChannelDescMaxBitRate", channelDesc, ACL_VENC_MAX_BITRATE_UINT32, maxBitRate);
}

ACL_FUNC_VISIBILITY uint64_t aclvencGetChannelDescThreadId(const aclvencChannelDesc *channelDesc) {
    return ve::getChannel("aclvencGetChannelDescThreadId", channelDesc, &aclvencChannelDesc::threadId, uint64_t(0));
}
ACL_FUNC_VISIBILITY aclvencCallback aclvencGetChannelDescCallback(const aclvencChannelDesc *channelDesc) {
    // The type is spelled out because nullptr would make T deduce as std::nullptr_t, in conflict
    // with the field's type.
    return ve::getChannel<aclvencCallback>("aclvencGetChannelDescCallback", channelDesc, &aclvencChannelDesc::callback,
                                           nullptr);
}
ACL_FUNC_VISIBILITY acldvppPixelFormat aclvencGetChannelDescPicFormat(const aclvencChannelDesc *channelDesc) {
    return ve::getChannel("aclvencGetChannelDescPicFormat", channelDesc, &aclvencChannelDesc::picFormat,
                          PIXEL_FORMAT_YUV_400);
}
// The answer for an invalid description is also the default type, so a caller cannot tell the two
// apart.
ACL_FUNC_VISIBILITY acldvppStreamFormat aclvencGetChannelDescEnType(const aclvencChannelDesc *channelDesc) {
    return ve::getChannel("aclvencGetChannelDescEnType", channelDesc, &aclvencChannelDesc::enType, H265_MAIN_LEVEL);
}
ACL_FUNC_VISIBILITY uint32_t aclvencGetChannelDescPicWidth(const aclvencChannelDesc *channelDesc) {
    return ve::getChannel("aclvencGetChannelDescPicWidth", channelDesc, &aclvencChannelDesc::picWidth, 0u);
}
ACL_FUNC_VISIBILITY uint32_t aclvencGetChannelDescPicHeight(const aclvencChannelDesc *channelDesc) {
    return ve::getChannel("aclvencGetChannelDescPicHeight", channelDesc, &aclvencChannelDesc::picHeight, 0u);
}
// 0 stands for an interval not set as well as for a failed call; the default of 30 is filled in
// only in the channel's copy and is not seen here.
ACL_FUNC_VISIBILITY uint32_t aclvencGetChannelDescKeyFrameInterval(const aclvencChannelDesc *channelDesc) {
    return ve::getChannel("aclvencGetChannelDescKeyFrameInterval", channelDesc, &aclvencChannelDesc::keyFrameInterval,
                          0u);
}
ACL_FUNC_VISIBILITY void *aclvencGetChannelDescBufAddr(const aclvencChannelDesc *channelDesc) {
    return ve::getChannel<void *>("aclvencGetChannelDescBufAddr", channelDesc, &aclvencChannelDesc::bufAddr, nullptr);
}
// A description holds at least 5 MiB here, so 0 does mean that the call failed.
ACL_FUNC_VISIBILITY uint32_t aclvencGetChannelDescBufSize(const aclvencChannelDesc *channelDesc) {
    return ve::getChannel("aclvencGetChannelDescBufSize", channelDesc, &aclvencChannelDesc::bufSize, 0u);
}
ACL_FUNC_VISIBILITY uint32_t aclvencGetChannelDescRcMode(const aclvencChannelDesc *channelDesc) {
    return ve::getChannel("aclvencGetChannelDescRcMode", channelDesc, &aclvencChannelDesc::rcMode, 0u);
}
ACL_FUNC_VISIBILITY uint32_t aclvencGetChannelDescSrcRate(const aclvencChannelDesc *channelDesc) {
    return ve::getChannel("aclvencGetChannelDescSrcRate", channelDesc, &aclvencChannelDesc::srcRate, 0u);
}
ACL_FUNC_VISIBILITY uint32_t aclvencGetChannelDescMaxBitRate(const aclvencChannelDesc *channelDesc) {
    return ve::getChannel("aclvencGetChannelDescMaxBitRate", channelDesc, &aclvencChannelDesc::maxBitRate, 0u);
}

// Frame configurations.

ACL_FUNC_VISIBILITY aclvencFrameConfig *aclvencCreateFrameConfig(void) {
    if (hostacl::enter("aclvencCreateFrameConfig") != ACL_SUCCESS) return nullptr;
    auto *c = new aclvencFrameConfig;
    addHandle(HOSTACL_VENC_FRAME_CONFIGS, c);
    return c;
}

ACL_FUNC_VISIBILITY aclError aclvencDestroyFrameConfig(aclvencFrameConfig *config) {
    if (aclError e = hostacl::enter("aclvencDestroyFrameConfig")) return e;
    if (config == nullptr) return ACL_ERROR_INVALID_PARAM;
    // Unregistered before it is deleted, so a second destroy of the same pointer finds no handle.
    if (!removeHandle(HOSTACL_VENC_FRAME_CONFIGS, config)) return ACL_ERROR_INVALID_HANDLE;
    delete config;
    return ACL_SUCCESS;
}

namespace {

// Values other than 0 and 1 are refused before the handle is looked up.
aclError setFlag(const char *fn, aclvencFrameConfig *c, uint8_t aclvencFrameConfig::*field, uint8_t v) {
    if (aclError e = hostacl::enter(fn)) return e;
    if (c == nullptr || v > 1) return ACL_ERROR_INVALID_PARAM;
    if (!hasHandle(HOSTACL_VENC_FRAME_CONFIGS, c)) return ACL_ERROR_INVALID_HANDLE;
    c->*field = v;
    return ACL_SUCCESS;
}

// 0 is both the answer for an invalid configuration and a flag that is not set.
uint8_t getFlag(const char *fn, const aclvencFrameConfig *c, uint8_t aclvencFrameConfig::*field) {
    if (hostacl::enter(fn) != ACL_SUCCESS) return 0;
    if (c == nullptr || !hasHandle(HOSTACL_VENC_FRAME_CONFIGS, c)) return 0;
    return c->*field;
}

}  // namespace

ACL_FUNC_VISIBILITY aclError aclvencSetFrameConfigForceIFrame(aclvencFrameConfig *config, uint8_t forceIFrame) {
    return setFlag("aclvencSetFrameConfigForceIFrame", config, &aclvencFrameConfig::forceIFrame, forceIFrame);
}
ACL_FUNC_VISIBILITY aclError aclvencSetFrameConfigEos(aclvencFrameConfig *config, uint8_t eos) {
    return setFlag("aclvencSetFrameConfigEos", config, &aclvencFrameConfig::eos, eos);
}
ACL_FUNC_VISIBILITY uint8_t aclvencGetFrameConfigForceIFrame(const aclvencFrameConfig *config) {
    return getFlag("aclvencGetFrameConfigForceIFrame", config, &aclvencFrameConfig::forceIFrame);
}
ACL_FUNC_VISIBILITY uint8_t aclvencGetFrameConfigEos(const aclvencFrameConfig *config) {
    return getFlag("aclvencGetFrameConfigEos", config, &aclvencFrameConfig::eos);
}

// Channels.

ACL_FUNC_VISIBILITY aclError aclvencCreateChannel(aclvencChannelDesc *channelDesc) {
    if (aclError e = hostacl::enter("aclvencCreateChannel")) return e;
    if (aclError e = hostacl::requireContext()) return e;
    if (channelDesc == nullptr) return ACL_ERROR_INVALID_PARAM;
    if (!hasHandle(HOSTACL_VENC_CHANNEL_DESCS, channelDesc)) return ACL_ERROR_INVALID_HANDLE;
    if (hasHandle(HOSTACL_VENC_CHANNELS, channelDesc)) return ACL_ERROR_REPEAT_INITIALIZE;
    const aclvencChannelDesc &d = *channelDesc;
    // The setters refuse zero and null for these four, so finding one here means it was never set.
    if (d.callback == nullptr || d.threadId == 0 || d.picWidth == 0 || d.picHeight == 0) return ACL_ERROR_INVALID_PARAM;
    // Multiplied in 64 bits and checked here, where type, width and height are all known.
    if (d.enType != H265_MAIN_LEVEL && uint64_t(d.picWidth) * d.picHeight > ve::kMaxH264Area)
        return ACL_ERROR_INVALID_PARAM;
    // An output buffer of the caller's must be DVPP memory of its size (the
    // stand-in writes each frame into a block of its own: VENC.md).
    if (d.bufAddr != nullptr && !hostacl::dvpp::inDvppRequest(d.bufAddr, d.bufSize)) return ACL_ERROR_INVALID_MEMORY;
    // From here the description counts as open, and the setters refuse changes before Channel
    // takes its copy. Each failure below has to give the claim back.
    if (aclError e = hostacl::dvpp::claimChannel(HOSTACL_VENC_CHANNELS, channelDesc)) return e;
    auto *ch = new ve::Channel(channelDesc);
    aclError e = ch->open();
    if (e == ACL_SUCCESS) e = ch->makeStreams();
    if (e != ACL_SUCCESS) {
        // close copes with a channel that was only partly set up, so one path serves a failure of
        // open and of makeStreams.
        ch->close();
        delete ch;
        removeHandle(HOSTACL_VENC_CHANNELS, channelDesc);
        return e;
    }
    channelDesc->channel = ch;
    return ACL_SUCCESS;
}

ACL_FUNC_VISIBILITY aclError aclvencDestroyChannel(aclvencChannelDesc *channelDesc) {
    if (aclError e = hostacl::enter("aclvencDestroyChannel")) return e;
    if (aclError e = hostacl::requireContext()) return e;
    if (aclError e = ve::checkOpen(channelDesc)) return e;
    // Never inside its own callback, nor from its callback thread while that
    // thread still has callbacks of it to run.
    if (ve::tlsInCallback != nullptr) return ACL_ERROR_RT_SELF_WAIT;
    ve::Channel *ch = channelDesc->channel;
    // With nothing outstanding the callback thread may destroy the channel, since drain then has
    // no callback to wait for.
    if (ch->config().threadId == hostacl::selfThreadId() && ch->outstanding()) return ACL_ERROR_RT_SELF_WAIT;
    {
        ve::CallGuard guard(channelDesc);
        if (guard.busy()) return ACL_ERROR_RT_CHANNEL_BUSY;
        // If the flush cannot be queued, the channel stays open and registered, and the caller can
        // try again.
        if (aclError e = ch->drain()) return e;
        channelDesc->channel = nullptr;
        removeHandle(HOSTACL_VENC_CHANNELS, channelDesc);
    }
    // Ends the worker, which may still be in the flush that drain queued, before the object it
    // works on is deleted.
    ch->close();
    delete ch;
    return ACL_SUCCESS;
}

// A nonzero hold takes effect at the next picture the worker starts; one already past the check is
// finished. The hold is shared by all channels of the process.
ACL_FUNC_VISIBILITY void hostaclTestHoldVenc(int hold) {
    {
        std::lock_guard<std::mutex> lk(ve::holdMu);
        ve::held = hold != 0;
    }
    ve::holdCv.notify_all();
}

// The picture's bytes are read later by the worker, so after a call without end of stream the
// caller has to leave them in place and unchanged until the picture's callback.
ACL_FUNC_VISIBILITY aclError aclvencSendFrame(aclvencChannelDesc *channelDesc, acldvppPicDesc *input, void *reserve,
                                              aclvencFrameConfig *config, void *userData) {
    (void)reserve;
    return ve::send(channelDesc, input, config, userData);
}

}  // extern "C"
