// Helpers of the video encoder's tests: pictures in DVPP memory, a channel
// with its callback thread, the callbacks as they came, and the frames
// decoded back with libavcodec.
#ifndef TQ_TESTS_TEST_VENC_SUPPORT_H
#define TQ_TESTS_TEST_VENC_SUPPORT_H

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cmath>

#include "test_vdec_support.h"

namespace venctest {

using vdectest::Bytes;
using vdectest::DvppBlock;
using vdectest::Reporter;

// Source pictures: ffmpeg's test pattern (moving), packed NV12 at w x h
// (w a multiple of 16, so the packed rows are the stride the encoder wants).
inline const std::vector<Bytes> &pictures(int w, int h) {
    const vdectest::Clip &c = vdectest::clip("venc_src_" + std::to_string(w) + "x" + std::to_string(h), false, w, h, 24,
                                             "-c:v libx264 -preset ultrafast -qp 0");
    return c.nv12;
}

inline Bytes toNv21(Bytes b, int w, int h) {
    for (size_t i = size_t(w) * h; i + 1 < b.size(); i += 2) std::swap(b[i], b[i + 1]);
    return b;
}

// One callback as it arrived.
struct Event {
    int index = -1;
    uint64_t thread = 0;
    bool sameInput = false;
    uint32_t ret = 0;
    Bytes bytes;           // the frame, copied out during the callback
    void *data = nullptr;  // where it was
    acldvppStreamDesc *output = nullptr;
};

struct Log {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Event> events;
    size_t size() {
        std::lock_guard<std::mutex> lk(mu);
        return events.size();
    }
    std::vector<Event> copy() {
        std::lock_guard<std::mutex> lk(mu);
        return events;
    }
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, vdectest::kDeadline, [&] { return events.size() >= n; });
    }
};

struct Sent {
    Log *log = nullptr;
    int index = 0;
    acldvppPicDesc *input = nullptr;
    // Run inside the callback, after it is logged (null: nothing).
    std::function<void()> also;
};

inline void onFrame(acldvppPicDesc *input, acldvppStreamDesc *output, void *userData) {
    auto *s = static_cast<Sent *>(userData);
    Event e;
    e.index = s->index;
    e.thread = static_cast<uint64_t>(pthread_self());
    e.sameInput = input == s->input;
    e.ret = acldvppGetStreamDescRetCode(output);
    e.data = acldvppGetStreamDescData(output);
    e.output = output;
    const uint32_t n = acldvppGetStreamDescSize(output);
    if (e.data != nullptr && n > 0) {
        e.bytes.resize(n);
        // A failed copy (an injected fault) leaves no bytes.
        if (aclrtMemcpy(e.bytes.data(), n, e.data, n, ACL_MEMCPY_DEVICE_TO_HOST) != ACL_SUCCESS) e.bytes.clear();
    }
    {
        std::lock_guard<std::mutex> lk(s->log->mu);
        s->log->events.push_back(std::move(e));
    }
    s->log->cv.notify_all();
    if (s->also) s->also();
}

struct ChannelSetup {
    acldvppStreamFormat type = H264_HIGH_LEVEL;
    acldvppPixelFormat format = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
    uint32_t w = 320, h = 240;
    uint32_t keyInt = 0;  // 0: not set
};

// A channel description with its callback thread; create() makes the channel.
struct Channel {
    Reporter reporter;
    Log log;
    aclvencChannelDesc *desc = aclvencCreateChannelDesc();
    bool open = false;

    explicit Channel(const ChannelSetup &s = ChannelSetup()) {
        EXPECT_NE(desc, nullptr);
        EXPECT_EQ(aclvencSetChannelDescThreadId(desc, reporter.id()), ACL_SUCCESS);
        EXPECT_EQ(aclvencSetChannelDescCallback(desc, onFrame), ACL_SUCCESS);
        EXPECT_EQ(aclvencSetChannelDescEnType(desc, s.type), ACL_SUCCESS);
        EXPECT_EQ(aclvencSetChannelDescPicFormat(desc, s.format), ACL_SUCCESS);
        EXPECT_EQ(aclvencSetChannelDescPicWidth(desc, s.w), ACL_SUCCESS);
        EXPECT_EQ(aclvencSetChannelDescPicHeight(desc, s.h), ACL_SUCCESS);
        if (s.keyInt != 0) {
            EXPECT_EQ(aclvencSetChannelDescKeyFrameInterval(desc, s.keyInt), ACL_SUCCESS);
        }
    }
    aclError create() {
        aclError e = aclvencCreateChannel(desc);
        open = e == ACL_SUCCESS;
        return e;
    }
    aclError destroy() {
        aclError e = aclvencDestroyChannel(desc);
        if (e == ACL_SUCCESS) open = false;
        return e;
    }
    ~Channel() {
        reporter.pause(false);
        if (open) {
            EXPECT_EQ(aclvencDestroyChannel(desc), ACL_SUCCESS);
        }
        EXPECT_EQ(aclvencDestroyChannelDesc(desc), ACL_SUCCESS);
    }
    Channel(const Channel &) = delete;
    Channel &operator=(const Channel &) = delete;
};

// One picture in DVPP memory with its description.
struct Picture {
    std::unique_ptr<DvppBlock> block;
    acldvppPicDesc *desc = acldvppCreatePicDesc();
    Sent sent;

    Picture(Log *log, int index, const Bytes &nv12, uint32_t w, uint32_t h) {
        block = std::make_unique<DvppBlock>(nv12);
        EXPECT_EQ(acldvppSetPicDescData(desc, block->p), ACL_SUCCESS);
        EXPECT_EQ(acldvppSetPicDescSize(desc, uint32_t(nv12.size())), ACL_SUCCESS);
        EXPECT_EQ(acldvppSetPicDescFormat(desc, PIXEL_FORMAT_YUV_SEMIPLANAR_420), ACL_SUCCESS);
        EXPECT_EQ(acldvppSetPicDescWidth(desc, w), ACL_SUCCESS);
        EXPECT_EQ(acldvppSetPicDescHeight(desc, h), ACL_SUCCESS);
        EXPECT_EQ(acldvppSetPicDescWidthStride(desc, (w + 15) / 16 * 16), ACL_SUCCESS);
        EXPECT_EQ(acldvppSetPicDescHeightStride(desc, h), ACL_SUCCESS);
        sent.log = log;
        sent.index = index;
        sent.input = desc;
    }
    ~Picture() { EXPECT_EQ(acldvppDestroyPicDesc(desc), ACL_SUCCESS); }
    Picture(const Picture &) = delete;
    Picture &operator=(const Picture &) = delete;

    aclError send(aclvencChannelDesc *ch, aclvencFrameConfig *cfg = nullptr) {
        return aclvencSendFrame(ch, desc, nullptr, cfg, &sent);
    }
};

// Ends the stream: an empty picture with eos.
inline aclError sendEos(aclvencChannelDesc *ch) {
    aclvencFrameConfig *cfg = aclvencCreateFrameConfig();
    EXPECT_EQ(aclvencSetFrameConfigEos(cfg, 1), ACL_SUCCESS);
    aclError e = aclvencSendFrame(ch, nullptr, nullptr, cfg, nullptr);
    EXPECT_EQ(aclvencDestroyFrameConfig(cfg), ACL_SUCCESS);
    return e;
}

// A decoded picture: its luma (w x h, packed) and whether it was a key frame.
struct Decoded {
    Bytes y, u, v;  // u and v: w/2 x h/2
    bool key = false;
};

// Decodes an Annex-B stream sent frame by frame, as libavcodec sees it.
inline std::vector<Decoded> decode(const std::vector<Bytes> &frames, bool hevc) {
    std::vector<Decoded> out;
    const AVCodec *codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = 1;
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(ctx, codec, nullptr) < 0) return out;
    AVPacket *pkt = av_packet_alloc();
    AVFrame *f = av_frame_alloc();
    auto drainFrames = [&] {
        while (avcodec_receive_frame(ctx, f) == 0) {
            Decoded d;
            d.key = f->key_frame != 0;
            for (int r = 0; r < f->height; ++r)
                d.y.insert(d.y.end(), f->data[0] + size_t(r) * f->linesize[0],
                           f->data[0] + size_t(r) * f->linesize[0] + f->width);
            for (int r = 0; r < f->height / 2; ++r) {
                d.u.insert(d.u.end(), f->data[1] + size_t(r) * f->linesize[1],
                           f->data[1] + size_t(r) * f->linesize[1] + f->width / 2);
                d.v.insert(d.v.end(), f->data[2] + size_t(r) * f->linesize[2],
                           f->data[2] + size_t(r) * f->linesize[2] + f->width / 2);
            }
            out.push_back(std::move(d));
            av_frame_unref(f);
        }
    };
    for (const Bytes &b : frames) {
        Bytes padded(b);
        padded.resize(b.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        pkt->data = padded.data();
        pkt->size = int(b.size());
        if (avcodec_send_packet(ctx, pkt) == 0) drainFrames();
    }
    avcodec_send_packet(ctx, nullptr);
    drainFrames();
    av_frame_free(&f);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return out;
}

// One chroma plane (0 U, 1 V) of a packed NV12 picture.
inline Bytes chromaOf(const Bytes &nv12, int w, int h, int c) {
    Bytes p;
    for (size_t i = size_t(w) * h + size_t(c); i < size_t(w) * h * 3 / 2; i += 2) p.push_back(nv12[i]);
    return p;
}

// PSNR of the first n bytes of b against those of a (a plane against a plane).
inline double planePsnr(const Bytes &a, const Bytes &b, size_t n) {
    if (a.size() < n || b.size() < n) return 0;
    double se = 0;
    for (size_t i = 0; i < n; ++i) {
        const double d = double(a[i]) - double(b[i]);
        se += d * d;
    }
    if (se == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 * double(n) / se);
}

}  // namespace venctest

#endif
