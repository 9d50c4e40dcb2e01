// Video decoder (VDEC): a channel decodes H.264 or H.265 with libavcodec on
// its decoding stream (a stream that runs by itself), writes NV12/NV21 pictures into the DVPP memory
// sent with each frame and hands each result to the channel's callback
// thread as a report. Choices made where the platform's behaviour is not
// known are listed in VDEC.md beside this file.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}
#include <libyuv.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "dvpp_objects.h"

namespace hostacl {
namespace vdec {
class Channel;
}
}  // namespace hostacl

struct aclvdecFrameConfig {};

struct aclvdecChannelDesc {
    uint32_t channelId = 0;
    uint64_t threadId = 0;
    aclvdecCallback callback = nullptr;
    acldvppStreamFormat enType = H265_MAIN_LEVEL;
    acldvppPixelFormat outPicFormat = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
    uint32_t outPicWidth = 4096;
    uint32_t outPicHeight = 4096;
    uint32_t refFrameNum = 8;
    uint32_t outMode = 0;
    uint32_t bitDepth = 0;
    hostacl::vdec::Channel *channel = nullptr;  // while the channel is open
    // The thread inside a call on the channel, 0 when none.
    std::atomic<uint64_t> caller{0};
};

namespace hostacl {
namespace vdec {

using dvpp::Pic;

// The platform's limits and this stand-in's own choices (VDEC.md).
constexpr uint32_t kMinSide = 128, kMaxSide = 4096;
constexpr uint32_t kMaxChannelId = 255;
constexpr uint32_t kMaxRefFrames = 16;
constexpr uint32_t kMaxStride = 16384;
constexpr size_t kHeldFrames = 3;  // output mode 0: pictures held before the first callback

uint32_t alignUp(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

// The test hooks: decoding held, channels created in each output mode.
std::mutex holdMu;
std::condition_variable holdCv;
bool held = false;
std::atomic<uint64_t> createdInMode[2];

void waitWhileHeld() {
    std::unique_lock<std::mutex> lk(holdMu);
    holdCv.wait(lk, [] { return !held; });
}

// One frame sent: what the callback gets back and what the decoder needs.
struct Send {
    uint64_t seq = 0;
    acldvppStreamDesc *input = nullptr;
    acldvppPicDesc *output = nullptr;  // null: a skipped frame
    void *userData = nullptr;
    const uint8_t *data = nullptr;
    uint32_t size = 0;
    uint64_t inSerial = 0;  // of the input's block when sent
    Pic out;                // the output description as sent, with its block's serial
    bool sized = false;     // it gave all four sizes
    uint32_t ret = 0;
};

struct Job {
    bool flush = false;
    Send send;
};

// Input bytes in device memory: DVPP blocks, or (as later versions allow)
// ordinary device blocks.
bool inputReachable(const void *p, uint32_t n) {
    if (dvpp::inDvppRequest(p, n)) return true;
    BlockInfo b;
    if (p == nullptr || !findBlock(p, &b) || b.kind != Mem::Device) return false;
    uint64_t off = static_cast<uint64_t>(static_cast<const uint8_t *>(p) - b.base);
    return off < b.requested && n <= b.requested - off;
}

// The channel whose callback the calling thread is running, if any.
thread_local const aclvdecChannelDesc *tlsInCallback = nullptr;

class Channel {
public:
    Channel(aclvdecChannelDesc *desc) : desc_(desc), cfg_(copyConfig(*desc)) {}
    ~Channel() { closeCodec(); }

    aclError open() {
        const AVCodec *codec =
            avcodec_find_decoder(cfg_.enType == H265_MAIN_LEVEL ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
        if (codec == nullptr) return ACL_ERROR_FEATURE_UNSUPPORTED;
        ctx_ = avcodec_alloc_context3(codec);
        pkt_ = av_packet_alloc();
        frame_ = av_frame_alloc();
        if (ctx_ == nullptr || pkt_ == nullptr || frame_ == nullptr) return ACL_ERROR_BAD_ALLOC;
        // One thread: frames come out as they are decoded, and the decoder's
        // own threads would escape the stand-in's thread checks.
        ctx_->thread_count = 1;
        // The device says nothing on stderr about a damaged stream: the
        // decoder's messages drop below any level a program would show (the
        // process's own FFmpeg logging is left as it is). Levels live in the
        // low byte: trace (56) + 192 still fits.
        ctx_->log_level_offset = 192;
        if (cfg_.outMode == 1) ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        if (avcodec_open2(ctx_, codec, nullptr) < 0) return ACL_ERROR_FAILURE;
        return ACL_SUCCESS;
    }

    // The decoding stream runs by itself: its results are announced by the
    // callbacks, not by a synchronisation the caller would make.
    aclError makeStreams() {
        if (aclError e = aclrtCreateStream(&decodeStream_)) return e;
        if (aclError e = setStreamHold(decodeStream_, false, "acl-vdec")) return e;
        if (aclError e = aclrtCreateStream(&callbackStream_)) return e;
        return aclrtSubscribeReport(cfg_.threadId, callbackStream_);
    }

    // Undoes open and makeStreams, whichever ran. Destroying the decoding
    // stream runs what is still queued on it and ends its worker.
    void close() {
        for (aclrtStream *s : {&decodeStream_, &callbackStream_}) {
            if (*s == nullptr) continue;
            unsubscribeStream(*s);
            // The channel's own clean-up: an injected fault fails one call only.
            for (int i = 0; i < 64 && aclrtDestroyStream(*s) != ACL_SUCCESS && streamAlive(*s); ++i) {
            }
            *s = nullptr;
        }
        closeCodec();
    }

    aclError queue(Job job) {
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (!job.flush) {
                job.send.seq = nextSeq_++;
                ++sent_;
            }
        }
        const bool frame = !job.flush;
        aclError e = enqueue(decodeStream_, [this, job]() {
            waitWhileHeld();
            if (job.flush)
                flush();
            else
                decode(job.send);
            dvpp::trimScratch();
            return ACL_SUCCESS;
        });
        if (e != ACL_SUCCESS && frame) {
            std::lock_guard<std::mutex> lk(mu_);
            --sent_;
        }
        return e;
    }

    // Flushes and waits until every frame sent has had its callback.
    aclError drain() {
        if (aclError e = queue(Job{true, Send{}})) return e;
        std::unique_lock<std::mutex> lk(mu_);
        doneCv_.wait(lk, [this] { return finished_ == sent_; });
        return ACL_SUCCESS;
    }

    bool outstanding() {
        std::lock_guard<std::mutex> lk(mu_);
        return finished_ != sent_;
    }

    uint64_t threadId() const { return cfg_.threadId; }
    acldvppPixelFormat format() const { return cfg_.outPicFormat; }

private:
    struct Config {
        uint64_t threadId;
        aclvdecCallback callback;
        acldvppStreamFormat enType;
        acldvppPixelFormat outPicFormat;
        uint32_t outPicWidth, outPicHeight, outMode;
    };
    static Config copyConfig(const aclvdecChannelDesc &d) {
        return Config{d.threadId, d.callback, d.enType, d.outPicFormat, d.outPicWidth, d.outPicHeight, d.outMode};
    }

    void closeCodec() {
        avcodec_free_context(&ctx_);
        av_packet_free(&pkt_);
        av_frame_free(&frame_);
    }

    void decode(Send s) {
        const uint64_t seq = s.seq;
        // Still the live block it was sent in: freed since, even if handed
        // out again at the same address, the frame fails.
        const uint8_t *in = inputReachable(s.data, s.size) ? reachBlock(s.data, s.size, s.inSerial) : nullptr;
        pending_.push_back(std::move(s));
        if (in == nullptr) {
            settle(pending_.size() - 1, HOSTACL_VDEC_RET_UNDECODABLE);
        } else {
            // libavcodec reads a little past the packet: a padded copy.
            packet_.assign(in, in + pending_.back().size);
            packet_.resize(packet_.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
            pkt_->data = packet_.data();
            pkt_->size = static_cast<int>(pending_.back().size);
            pkt_->pts = static_cast<int64_t>(seq);
            pkt_->dts = AV_NOPTS_VALUE;
            int r = avcodec_send_packet(ctx_, pkt_);
            if (r == AVERROR(EAGAIN)) {
                receive();
                r = avcodec_send_packet(ctx_, pkt_);
            }
            if (r < 0) {
                for (size_t i = 0; i < pending_.size(); ++i)
                    if (pending_[i].seq == seq) settle(i, HOSTACL_VDEC_RET_UNDECODABLE);
            }
            receive();
        }
        // A picture the decoder still holds comes out when it gives it, however
        // many frames later (deep B pyramids, HEVC's bumping): only the flush
        // says it never will.
        release(cfg_.outMode == 0 ? kHeldFrames : 0);
    }

    void flush() {
        if (avcodec_send_packet(ctx_, nullptr) == 0) receive();
        while (!pending_.empty()) complete(0, HOSTACL_VDEC_RET_UNDECODABLE);
        release(0);
        // Ready for a new stream on the same channel.
        avcodec_flush_buffers(ctx_);
    }

    void receive() {
        while (avcodec_receive_frame(ctx_, frame_) == 0) {
            int64_t pts = frame_->pts != AV_NOPTS_VALUE ? frame_->pts : frame_->best_effort_timestamp;
            size_t i = 0;
            while (i < pending_.size() && static_cast<int64_t>(pending_[i].seq) != pts) ++i;
            if (i == pending_.size() && pts == AV_NOPTS_VALUE && !pending_.empty()) i = 0;
            if (i < pending_.size()) settle(i, write(pending_[i], frame_));
            av_frame_unref(frame_);
        }
    }

    // Writes the picture into the frame's output; the frame's ret code.
    uint32_t write(Send &s, const AVFrame *f) {
        const bool damaged = f->decode_error_flags != 0 || (f->flags & AV_FRAME_FLAG_CORRUPT) != 0;
        if (damaged) return HOSTACL_VDEC_RET_UNDECODABLE;
        if (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P) return HOSTACL_VDEC_RET_UNDECODABLE;
        const uint32_t fw = static_cast<uint32_t>(f->width), fh = static_cast<uint32_t>(f->height);
        if (fw < kMinSide || fh < kMinSide || fw > cfg_.outPicWidth || fh > cfg_.outPicHeight)
            return HOSTACL_VDEC_RET_NO_FIT;
        if (s.output == nullptr) return 0;  // skipped: decoded, not written
        Pic o = s.out;
        if (!s.sized) {
            o.width = fw & ~1u;
            o.height = fh & ~1u;
            o.widthStride = std::max(alignUp(o.width, 16), 32u);
            o.heightStride = alignUp(o.height, 2);
        }
        const uint64_t need = uint64_t(o.widthStride) * o.heightStride * 3 / 2;
        if (need > o.size) return HOSTACL_VDEC_RET_NO_FIT;
        // The picture goes only into the block sent with the frame.
        uint8_t *dst = dvpp::reachDvpp(o.data, need, o.serial);
        if (dst == nullptr) return HOSTACL_VDEC_RET_NO_FIT;
        const int w = static_cast<int>(o.width), h = static_cast<int>(o.height), ws = static_cast<int>(o.widthStride);
        const uint8_t *y = f->data[0], *u = f->data[1], *v = f->data[2];
        int ys = f->linesize[0], cs = f->linesize[1];
        if (o.width != (fw & ~1u) || o.height != (fh & ~1u)) {
            // Another output size: the picture is scaled to it first.
            const int cw = w / 2, ch = h / 2;
            uint8_t *t = dvpp::scratch(0, size_t(w) * h + size_t(cw) * ch * 2);
            libyuv::I420Scale(y, ys, u, cs, v, f->linesize[2], static_cast<int>(fw), static_cast<int>(fh), t, w,
                              t + size_t(w) * h, cw, t + size_t(w) * h + size_t(cw) * ch, cw, w, h,
                              libyuv::kFilterBilinear);
            y = t;
            u = t + size_t(w) * h;
            v = u + size_t(cw) * ch;
            ys = w;
            cs = cw;
        } else if (f->linesize[1] != f->linesize[2]) {
            return HOSTACL_VDEC_RET_UNDECODABLE;
        }
        libyuv::CopyPlane(y, ys, dst, ws, w, h);
        dvpp::mergeUV(u, v, cs, dst + size_t(ws) * o.heightStride, ws, w / 2, h / 2,
                      o.format == PIXEL_FORMAT_YUV_SEMIPLANAR_420);
        s.out = o;
        return 0;
    }

    // The frame at pending_[i] is done. Without reordering, frames sent before
    // it that gave no picture never will: they fail first, so callbacks keep
    // the sending order.
    void settle(size_t i, uint32_t ret) {
        if (ctx_->has_b_frames == 0) {
            for (; i > 0; --i) complete(0, HOSTACL_VDEC_RET_UNDECODABLE);
        }
        complete(i, ret);
    }

    // The frame at pending_[i] is done: it joins the callbacks in the order
    // the decoder gave it.
    void complete(size_t i, uint32_t ret) {
        Send s = std::move(pending_[i]);
        pending_.erase(pending_.begin() + static_cast<long>(i));
        s.ret = ret;
        if (s.output != nullptr && hasHandle(HOSTACL_PIC_DESCS, s.output)) {
            // As on the device, only a failure is written: a reused
            // description keeps its code until the caller resets it.
            if (ret != 0) s.output->retCode = ret;
            if (ret == 0 && !s.sized) {
                s.output->width = s.out.width;
                s.output->height = s.out.height;
                s.output->widthStride = s.out.widthStride;
                s.output->heightStride = s.out.heightStride;
            }
        }
        ready_.push_back(std::move(s));
    }

    void release(size_t hold) {
        while (ready_.size() > hold) {
            Send s = std::move(ready_.front());
            ready_.pop_front();
            Report rep;
            const aclvdecChannelDesc *desc = desc_;
            aclvdecCallback cb = cfg_.callback;
            rep.run = [desc, cb, s]() {
                tlsInCallback = desc;
                cb(s.input, s.output, s.userData);
                tlsInCallback = nullptr;
            };
            rep.done = [this]() { finishOne(); };
            // Without a subscriber (it was ended behind the channel's back)
            // the callback is lost but nothing waits for it forever.
            if (postReport(callbackStream_, std::move(rep)) != ACL_SUCCESS) finishOne();
        }
    }

    void finishOne() {
        std::lock_guard<std::mutex> lk(mu_);
        ++finished_;
        doneCv_.notify_all();
    }

    aclvdecChannelDesc *desc_;
    const Config cfg_;
    aclrtStream decodeStream_ = nullptr, callbackStream_ = nullptr;

    std::mutex mu_;
    std::condition_variable doneCv_;
    uint64_t nextSeq_ = 0, sent_ = 0, finished_ = 0;

    // The decoding stream's worker's own.
    AVCodecContext *ctx_ = nullptr;
    AVPacket *pkt_ = nullptr;
    AVFrame *frame_ = nullptr;
    std::vector<uint8_t> packet_;
    std::deque<Send> pending_;  // sent, no picture yet, in sending order
    std::deque<Send> ready_;    // done, callbacks not yet posted
};

// Channel ids in use.
std::mutex idsMu;
std::set<uint32_t> ids;

// Marks the calling thread as the one inside a call on the channel; refuses
// a second thread while the first is inside.
class CallGuard {
public:
    explicit CallGuard(aclvdecChannelDesc *d) : d_(d) {
        const uint64_t me = selfThreadId();
        uint64_t expected = 0;
        if (d->caller.compare_exchange_strong(expected, me))
            owner_ = true;
        else
            busy_ = expected != me;
    }
    ~CallGuard() {
        if (owner_) d_->caller.store(0);
    }
    bool busy() const { return busy_; }

private:
    aclvdecChannelDesc *d_;
    bool owner_ = false, busy_ = false;
};

aclError checkOpen(const aclvdecChannelDesc *desc) {
    if (desc == nullptr) return ACL_ERROR_INVALID_PARAM;
    if (!hasHandle(HOSTACL_VDEC_CHANNEL_DESCS, desc)) return ACL_ERROR_INVALID_HANDLE;
    if (!hasHandle(HOSTACL_VDEC_CHANNELS, desc)) return ACL_ERROR_INVALID_HANDLE;
    return ACL_SUCCESS;
}

// An output description as the decoder takes it: all four sizes or none.
aclError checkOutput(const Channel &ch, const acldvppPicDesc *desc, Pic *out, bool *sized) {
    if (aclError e = dvpp::readPic(desc, out)) return e;
    if (out->format != ch.format()) return ACL_ERROR_INVALID_PARAM;
    const int set = (out->width != 0) + (out->height != 0) + (out->widthStride != 0) + (out->heightStride != 0);
    if (set != 0 && set != 4) return ACL_ERROR_INVALID_PARAM;
    *sized = set == 4;
    if (*sized) {
        const Pic &p = *out;
        if (p.width % 2 != 0 || p.height % 2 != 0) return ACL_ERROR_INVALID_PARAM;
        if (p.width < 10 || p.height < 6 || p.width > kMaxSide || p.height > kMaxSide) return ACL_ERROR_INVALID_PARAM;
        if (p.widthStride % 16 != 0 || p.widthStride < std::max(alignUp(p.width, 16), 32u) ||
            p.widthStride > kMaxStride)
            return ACL_ERROR_INVALID_PARAM;
        if (p.heightStride % 2 != 0 || p.heightStride < p.height || p.heightStride > kMaxStride)
            return ACL_ERROR_INVALID_PARAM;
        if (uint64_t(p.size) < uint64_t(p.widthStride) * p.heightStride * 3 / 2) return ACL_ERROR_INVALID_PARAM;
    }
    if (out->size == 0 || !dvpp::inDvppRequest(out->data, out->size)) return ACL_ERROR_INVALID_MEMORY;
    out->serial = dvpp::serialOf(out->data);
    return ACL_SUCCESS;
}

aclError send(const char *fn, aclvdecChannelDesc *desc, acldvppStreamDesc *input, acldvppPicDesc *output,
              aclvdecFrameConfig *config, void *userData, bool skipped) {
    if (aclError e = enter(fn)) return e;
    if (aclError e = requireContext()) return e;
    if (aclError e = checkOpen(desc)) return e;
    // Inside a callback its thread cannot wait for callbacks.
    if (input != nullptr && tlsInCallback != nullptr && hasHandle(HOSTACL_STREAM_DESCS, input) && input->eos != 0)
        return ACL_ERROR_RT_SELF_WAIT;
    CallGuard guard(desc);
    if (guard.busy()) return ACL_ERROR_RT_CHANNEL_BUSY;
    Channel &ch = *desc->channel;
    if (input == nullptr) return ACL_ERROR_INVALID_PARAM;
    if (!hasHandle(HOSTACL_STREAM_DESCS, input)) return ACL_ERROR_INVALID_HANDLE;
    if (config != nullptr && !hasHandle(HOSTACL_FRAME_CONFIGS, config)) return ACL_ERROR_INVALID_HANDLE;
    if (input->eos != 0) {
        if (skipped) return ACL_ERROR_INVALID_PARAM;
        // Its callbacks run on this very thread: waiting here would never end.
        if (ch.threadId() == selfThreadId() && ch.outstanding()) return ACL_ERROR_RT_SELF_WAIT;
        return ch.drain();
    }
    if (input->data == nullptr || input->size == 0) return ACL_ERROR_INVALID_PARAM;
    if (!inputReachable(input->data, input->size)) return ACL_ERROR_INVALID_MEMORY;
    Send s;
    if (!skipped) {
        if (output == nullptr) return ACL_ERROR_INVALID_PARAM;
        if (aclError e = checkOutput(ch, output, &s.out, &s.sized)) return e;
    }
    s.input = input;
    s.output = skipped ? nullptr : output;
    s.userData = userData;
    s.data = static_cast<const uint8_t *>(input->data);
    s.size = input->size;
    s.inSerial = dvpp::serialOf(input->data);
    return ch.queue(Job{false, std::move(s)});
}

template <class D, typename T>
aclError setField(const char *fn, hostaclResource kind, D *d, T D::*field, T value) {
    if (aclError e = enter(fn)) return e;
    if (d == nullptr) return ACL_ERROR_INVALID_PARAM;
    if (!hasHandle(kind, d)) return ACL_ERROR_INVALID_HANDLE;
    d->*field = value;
    return ACL_SUCCESS;
}

template <class D, typename T>
T getField(const char *fn, hostaclResource kind, const D *d, T D::*field, T none) {
    if (enter(fn) != ACL_SUCCESS) return none;
    if (d == nullptr || !hasHandle(kind, d)) return none;
    return d->*field;
}

// Channel settings are refused while the channel is open.
template <typename T>
aclError setChannel(const char *fn, aclvdecChannelDesc *d, T aclvdecChannelDesc::*field, T value, bool valid) {
    if (aclError e = enter(fn)) return e;
    if (d == nullptr) return ACL_ERROR_INVALID_PARAM;
    if (!hasHandle(HOSTACL_VDEC_CHANNEL_DESCS, d)) return ACL_ERROR_INVALID_HANDLE;
    if (!valid || hasHandle(HOSTACL_VDEC_CHANNELS, d)) return ACL_ERROR_INVALID_PARAM;
    d->*field = value;
    return ACL_SUCCESS;
}

template <typename T>
T getChannel(const char *fn, const aclvdecChannelDesc *d, T aclvdecChannelDesc::*field, T none) {
    return getField(fn, HOSTACL_VDEC_CHANNEL_DESCS, d, field, none);
}

}  // namespace vdec
}  // namespace hostacl

using hostacl::addHandle;
using hostacl::hasHandle;
using hostacl::removeHandle;
namespace vd = hostacl::vdec;

extern "C" {

// Stream descriptions.

ACL_FUNC_VISIBILITY acldvppStreamDesc *acldvppCreateStreamDesc(void) {
    if (hostacl::enter("acldvppCreateStreamDesc") != ACL_SUCCESS) return nullptr;
    auto *d = new acldvppStreamDesc;
    addHandle(HOSTACL_STREAM_DESCS, d);
    return d;
}

ACL_FUNC_VISIBILITY aclError acldvppDestroyStreamDesc(acldvppStreamDesc *streamDesc) {
    if (aclError e = hostacl::enter("acldvppDestroyStreamDesc")) return e;
    if (streamDesc == nullptr) return ACL_ERROR_INVALID_PARAM;
    if (!removeHandle(HOSTACL_STREAM_DESCS, streamDesc)) return ACL_ERROR_INVALID_HANDLE;
    delete streamDesc;
    return ACL_SUCCESS;
}

#define HOSTACL_STREAM_FIELD(Name, field, T, none)                                                                     \
    ACL_FUNC_VISIBILITY aclError acldvppSetStreamDesc##Name(acldvppStreamDesc *streamDesc, T value) {                  \
        return vd::setField("acldvppSetStreamDesc" #Name, HOSTACL_STREAM_DESCS, streamDesc, &acldvppStreamDesc::field, \
                            value);                                                                                    \
    }                                                                                                                  \
    ACL_FUNC_VISIBILITY T acldvppGetStreamDesc##Name(const acldvppStreamDesc *streamDesc) {                            \
        return vd::getField("acldvppGetStreamDesc" #Name, HOSTACL_STREAM_DESCS, streamDesc, &acldvppStreamDesc::field, \
                            static_cast<T>(none));                                                                     \
    }

HOSTACL_STREAM_FIELD(Data, data, void *, nullptr)
HOSTACL_STREAM_FIELD(Size, size, uint32_t, 0)
HOSTACL_STREAM_FIELD(Format, format, acldvppStreamFormat, H265_MAIN_LEVEL)
HOSTACL_STREAM_FIELD(Timestamp, timestamp, uint64_t, 0)
HOSTACL_STREAM_FIELD(RetCode, retCode, uint32_t, 0)
HOSTACL_STREAM_FIELD(Eos, eos, uint8_t, 0)
#undef HOSTACL_STREAM_FIELD

// Frame configurations (reserved by the platform: nothing to set).

ACL_FUNC_VISIBILITY aclvdecFrameConfig *aclvdecCreateFrameConfig(void) {
    if (hostacl::enter("aclvdecCreateFrameConfig") != ACL_SUCCESS) return nullptr;
    auto *c = new aclvdecFrameConfig;
    addHandle(HOSTACL_FRAME_CONFIGS, c);
    return c;
}

ACL_FUNC_VISIBILITY aclError aclvdecDestroyFrameConfig(aclvdecFrameConfig *vdecFrameConfig) {
    if (aclError e = hostacl::enter("aclvdecDestroyFrameConfig")) return e;
    if (vdecFrameConfig == nullptr) return ACL_ERROR_INVALID_PARAM;
    if (!removeHandle(HOSTACL_FRAME_CONFIGS, vdecFrameConfig)) return ACL_ERROR_INVALID_HANDLE;
    delete vdecFrameConfig;
    return ACL_SUCCESS;
}

// Channel descriptions.

ACL_FUNC_VISIBILITY aclvdecChannelDesc *aclvdecCreateChannelDesc(void) {
    if (hostacl::enter("aclvdecCreateChannelDesc") != ACL_SUCCESS) return nullptr;
    auto *d = new aclvdecChannelDesc;
    addHandle(HOSTACL_VDEC_CHANNEL_DESCS, d);
    return d;
}

ACL_FUNC_VISIBILITY aclError aclvdecDestroyChannelDesc(aclvdecChannelDesc *channelDesc) {
    if (aclError e = hostacl::enter("aclvdecDestroyChannelDesc")) return e;
    if (channelDesc == nullptr) return ACL_ERROR_INVALID_PARAM;
    if (!hasHandle(HOSTACL_VDEC_CHANNEL_DESCS, channelDesc)) return ACL_ERROR_INVALID_HANDLE;
    // The channel goes first; its description outlives it.
    if (hasHandle(HOSTACL_VDEC_CHANNELS, channelDesc)) return ACL_ERROR_RELATIVE_RESOURCE_NOT_CLEARED;
    if (!removeHandle(HOSTACL_VDEC_CHANNEL_DESCS, channelDesc)) return ACL_ERROR_INVALID_HANDLE;
    delete channelDesc;
    return ACL_SUCCESS;
}

ACL_FUNC_VISIBILITY aclError aclvdecSetChannelDescChannelId(aclvdecChannelDesc *channelDesc, uint32_t channelId) {
    return vd::setChannel("aclvdecSetChannelDescChannelId", channelDesc, &aclvdecChannelDesc::channelId, channelId,
                          channelId <= vd::kMaxChannelId);
}
ACL_FUNC_VISIBILITY aclError aclvdecSetChannelDescThreadId(aclvdecChannelDesc *channelDesc, uint64_t threadId) {
    return vd::setChannel("aclvdecSetChannelDescThreadId", channelDesc, &aclvdecChannelDesc::threadId, threadId,
                          threadId != 0);
}
ACL_FUNC_VISIBILITY aclError aclvdecSetChannelDescCallback(aclvdecChannelDesc *channelDesc, aclvdecCallback callback) {
    return vd::setChannel("aclvdecSetChannelDescCallback", channelDesc, &aclvdecChannelDesc::callback, callback,
                          callback != nullptr);
}
ACL_FUNC_VISIBILITY aclError aclvdecSetChannelDescEnType(aclvdecChannelDesc *channelDesc, acldvppStreamFormat enType) {
    return vd::setChannel("aclvdecSetChannelDescEnType", channelDesc, &aclvdecChannelDesc::enType, enType,
                          enType >= H265_MAIN_LEVEL && enType <= H264_HIGH_LEVEL);
}
ACL_FUNC_VISIBILITY aclError aclvdecSetChannelDescOutPicFormat(aclvdecChannelDesc *channelDesc,
                                                               acldvppPixelFormat outPicFormat) {
    return vd::setChannel("aclvdecSetChannelDescOutPicFormat", channelDesc, &aclvdecChannelDesc::outPicFormat,
                          outPicFormat,
                          hostacl::dvpp::isYuv420sp(outPicFormat) || hostacl::dvpp::isRgb888(outPicFormat));
}
ACL_FUNC_VISIBILITY aclError aclvdecSetChannelDescOutPicWidth(aclvdecChannelDesc *channelDesc, uint32_t outPicWidth) {
    return vd::setChannel("aclvdecSetChannelDescOutPicWidth", channelDesc, &aclvdecChannelDesc::outPicWidth,
                          outPicWidth, outPicWidth >= vd::kMinSide && outPicWidth <= vd::kMaxSide);
}
ACL_FUNC_VISIBILITY aclError aclvdecSetChannelDescOutPicHeight(aclvdecChannelDesc *channelDesc, uint32_t outPicHeight) {
    return vd::setChannel("aclvdecSetChannelDescOutPicHeight", channelDesc, &aclvdecChannelDesc::outPicHeight,
                          outPicHeight, outPicHeight >= vd::kMinSide && outPicHeight <= vd::kMaxSide);
}
ACL_FUNC_VISIBILITY aclError aclvdecSetChannelDescRefFrameNum(aclvdecChannelDesc *channelDesc, uint32_t refFrameNum) {
    return vd::setChannel("aclvdecSetChannelDescRefFrameNum", channelDesc, &aclvdecChannelDesc::refFrameNum,
                          refFrameNum, refFrameNum <= vd::kMaxRefFrames);
}
ACL_FUNC_VISIBILITY aclError aclvdecSetChannelDescOutMode(aclvdecChannelDesc *channelDesc, uint32_t outMode) {
    return vd::setChannel("aclvdecSetChannelDescOutMode", channelDesc, &aclvdecChannelDesc::outMode, outMode,
                          outMode <= 1);
}
ACL_FUNC_VISIBILITY aclError aclvdecSetChannelDescBitDepth(aclvdecChannelDesc *channelDesc, uint32_t bitDepth) {
    return vd::setChannel("aclvdecSetChannelDescBitDepth", channelDesc, &aclvdecChannelDesc::bitDepth, bitDepth,
                          bitDepth <= 1);
}

ACL_FUNC_VISIBILITY uint32_t aclvdecGetChannelDescChannelId(const aclvdecChannelDesc *channelDesc) {
    return vd::getChannel("aclvdecGetChannelDescChannelId", channelDesc, &aclvdecChannelDesc::channelId, 0u);
}
ACL_FUNC_VISIBILITY uint32_t aclvdecGetChannelDescThreadId(const aclvdecChannelDesc *channelDesc) {
    return static_cast<uint32_t>(
        vd::getChannel("aclvdecGetChannelDescThreadId", channelDesc, &aclvdecChannelDesc::threadId, uint64_t(0)));
}
ACL_FUNC_VISIBILITY aclvdecCallback aclvdecGetChannelDescCallback(const aclvdecChannelDesc *channelDesc) {
    return vd::getChannel<aclvdecCallback>("aclvdecGetChannelDescCallback", channelDesc, &aclvdecChannelDesc::callback,
                                           nullptr);
}
ACL_FUNC_VISIBILITY acldvppStreamFormat aclvdecGetChannelDescEnType(const aclvdecChannelDesc *channelDesc) {
    return vd::getChannel("aclvdecGetChannelDescEnType", channelDesc, &aclvdecChannelDesc::enType, H265_MAIN_LEVEL);
}
ACL_FUNC_VISIBILITY acldvppPixelFormat aclvdecGetChannelDescOutPicFormat(const aclvdecChannelDesc *channelDesc) {
    return vd::getChannel("aclvdecGetChannelDescOutPicFormat", channelDesc, &aclvdecChannelDesc::outPicFormat,
                          PIXEL_FORMAT_YUV_400);
}
ACL_FUNC_VISIBILITY uint32_t aclvdecGetChannelDescOutPicWidth(const aclvdecChannelDesc *channelDesc) {
    return vd::getChannel("aclvdecGetChannelDescOutPicWidth", channelDesc, &aclvdecChannelDesc::outPicWidth, 0u);
}
ACL_FUNC_VISIBILITY uint32_t aclvdecGetChannelDescOutPicHeight(const aclvdecChannelDesc *channelDesc) {
    return vd::getChannel("aclvdecGetChannelDescOutPicHeight", channelDesc, &aclvdecChannelDesc::outPicHeight, 0u);
}
ACL_FUNC_VISIBILITY uint32_t aclvdecGetChannelDescRefFrameNum(const aclvdecChannelDesc *channelDesc) {
    return vd::getChannel("aclvdecGetChannelDescRefFrameNum", channelDesc, &aclvdecChannelDesc::refFrameNum, 0u);
}
ACL_FUNC_VISIBILITY uint32_t aclvdecGetChannelDescOutMode(const aclvdecChannelDesc *channelDesc) {
    return vd::getChannel("aclvdecGetChannelDescOutMode", channelDesc, &aclvdecChannelDesc::outMode, 0u);
}
ACL_FUNC_VISIBILITY uint32_t aclvdecGetChannelDescBitDepth(const aclvdecChannelDesc *channelDesc) {
    return vd::getChannel("aclvdecGetChannelDescBitDepth", channelDesc, &aclvdecChannelDesc::bitDepth, 0u);
}

// Channels.

ACL_FUNC_VISIBILITY aclError aclvdecCreateChannel(aclvdecChannelDesc *channelDesc) {
    if (aclError e = hostacl::enter("aclvdecCreateChannel")) return e;
    if (aclError e = hostacl::requireContext()) return e;
    if (channelDesc == nullptr) return ACL_ERROR_INVALID_PARAM;
    if (!hasHandle(HOSTACL_VDEC_CHANNEL_DESCS, channelDesc)) return ACL_ERROR_INVALID_HANDLE;
    if (hasHandle(HOSTACL_VDEC_CHANNELS, channelDesc)) return ACL_ERROR_REPEAT_INITIALIZE;
    aclvdecChannelDesc &d = *channelDesc;
    if (d.callback == nullptr || d.threadId == 0) return ACL_ERROR_INVALID_PARAM;
    if (d.bitDepth != 0 || hostacl::dvpp::isRgb888(d.outPicFormat)) return ACL_ERROR_FEATURE_UNSUPPORTED;
    {
        std::lock_guard<std::mutex> lk(vd::idsMu);
        if (!vd::ids.insert(d.channelId).second) return ACL_ERROR_INVALID_PARAM;
    }
    auto releaseId = [&d]() {
        std::lock_guard<std::mutex> lk(vd::idsMu);
        vd::ids.erase(d.channelId);
    };
    if (aclError e = hostacl::dvpp::claimChannel(HOSTACL_VDEC_CHANNELS, channelDesc)) {
        releaseId();
        return e;
    }
    auto *ch = new vd::Channel(channelDesc);
    aclError e = ch->open();
    if (e == ACL_SUCCESS) e = ch->makeStreams();
    if (e != ACL_SUCCESS) {
        ch->close();
        delete ch;
        removeHandle(HOSTACL_VDEC_CHANNELS, channelDesc);
        releaseId();
        return e;
    }
    d.channel = ch;
    vd::createdInMode[d.outMode]++;
    return ACL_SUCCESS;
}

ACL_FUNC_VISIBILITY aclError aclvdecDestroyChannel(aclvdecChannelDesc *channelDesc) {
    if (aclError e = hostacl::enter("aclvdecDestroyChannel")) return e;
    if (aclError e = hostacl::requireContext()) return e;
    if (aclError e = vd::checkOpen(channelDesc)) return e;
    // Never inside its own callback, nor from its callback thread while that
    // thread still has callbacks of it to run.
    if (vd::tlsInCallback != nullptr) return ACL_ERROR_RT_SELF_WAIT;
    vd::Channel *ch = channelDesc->channel;
    if (ch->threadId() == hostacl::selfThreadId() && ch->outstanding()) return ACL_ERROR_RT_SELF_WAIT;
    {
        vd::CallGuard guard(channelDesc);
        if (guard.busy()) return ACL_ERROR_RT_CHANNEL_BUSY;
        if (aclError e = ch->drain()) return e;
        channelDesc->channel = nullptr;
        removeHandle(HOSTACL_VDEC_CHANNELS, channelDesc);
    }
    ch->close();
    delete ch;
    std::lock_guard<std::mutex> lk(vd::idsMu);
    vd::ids.erase(channelDesc->channelId);
    return ACL_SUCCESS;
}

ACL_FUNC_VISIBILITY aclError aclvdecSendFrame(aclvdecChannelDesc *channelDesc, acldvppStreamDesc *input,
                                              acldvppPicDesc *output, aclvdecFrameConfig *config, void *userData) {
    return vd::send("aclvdecSendFrame", channelDesc, input, output, config, userData, false);
}

ACL_FUNC_VISIBILITY aclError aclvdecSendSkippedFrame(aclvdecChannelDesc *channelDesc, acldvppStreamDesc *input,
                                                     aclvdecFrameConfig *config, void *userData) {
    return vd::send("aclvdecSendSkippedFrame", channelDesc, input, nullptr, config, userData, true);
}

ACL_FUNC_VISIBILITY void hostaclTestHoldVdec(int hold) {
    {
        std::lock_guard<std::mutex> lk(vd::holdMu);
        vd::held = hold != 0;
    }
    vd::holdCv.notify_all();
}

ACL_FUNC_VISIBILITY uint64_t hostaclTestVdecChannelsInMode(uint32_t outMode) {
    return outMode < 2 ? vd::createdInMode[outMode].load() : 0;
}

}  // extern "C"
