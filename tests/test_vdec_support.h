// Helpers of the video decoder's tests: clips made with ffmpeg and split into
// frames, a callback thread, a channel, and one run of a clip through it.
#ifndef TQ_TESTS_TEST_VDEC_SUPPORT_H
#define TQ_TESTS_TEST_VDEC_SUPPORT_H

extern "C" {
#include <libavcodec/avcodec.h>
}
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "acl/acl.h"
#include "acl/ops/acl_dvpp.h"
#include "file_bytes.h"
#include "hostacl/testing.h"
#include "temp_dir.h"

namespace vdectest {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The device opened on a thread of a test's own (a context to call with).
struct DeviceOnThisThread {
    DeviceOnThisThread() { EXPECT_EQ(aclrtSetDevice(0), ACL_SUCCESS); }
    ~DeviceOnThisThread() { EXPECT_EQ(aclrtResetDevice(0), ACL_SUCCESS); }
};

// Deadlines for what a test waits for, long enough for the emulated build.
constexpr auto kDeadline = std::chrono::seconds(60);

inline const fs::path &clipDir() {
    static tq_test::TempDir dir("tq_vdec_");
    return dir.path();
}

inline bool run(const std::string &cmd) { return std::system(cmd.c_str()) == 0; }

// Frames of an Annex-B stream, one access unit each, as the parser splits it.
inline std::vector<Bytes> splitFrames(const Bytes &stream, bool hevc) {
    std::vector<Bytes> frames;
    AVCodecParserContext *parser = av_parser_init(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    const AVCodec *codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    if (parser == nullptr || ctx == nullptr) return frames;
    Bytes padded(stream);
    padded.resize(stream.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    const uint8_t *p = padded.data();
    int left = static_cast<int>(stream.size());
    while (true) {
        uint8_t *out = nullptr;
        int outSize = 0;
        int used = av_parser_parse2(parser, ctx, &out, &outSize, p, left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (outSize > 0) frames.emplace_back(out, out + outSize);
        if (left == 0) break;
        p += used;
        left -= used;
    }
    av_parser_close(parser);
    avcodec_free_context(&ctx);
    return frames;
}

struct Clip {
    std::string name;
    bool hevc = false;
    int w = 0, h = 0;
    std::vector<Bytes> frames;  // decoding order, as sent
    std::vector<Bytes> nv12;    // the pictures in display order, packed w x h
    acldvppStreamFormat type() const { return hevc ? H265_MAIN_LEVEL : H264_HIGH_LEVEL; }
};

// A clip of ffmpeg's test pattern (made once per program) and libavcodec's
// own pictures of it, read back by ffmpeg.
inline const Clip &clip(const std::string &name, bool hevc, int w, int h, int count, const std::string &codec) {
    static std::mutex mu;
    static std::map<std::string, std::unique_ptr<Clip>> clips;
    std::lock_guard<std::mutex> lk(mu);
    auto &slot = clips[name];
    if (slot) return *slot;
    slot = std::make_unique<Clip>();
    Clip &c = *slot;
    c.name = name;
    c.hevc = hevc;
    c.w = w;
    c.h = h;
    const fs::path es = clipDir() / (name + (hevc ? ".hevc" : ".h264"));
    const fs::path raw = clipDir() / (name + ".nv12");
    const std::string q = "'";
    const bool made =
        run("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" +
            std::to_string(h) + ":rate=10 -frames:v " + std::to_string(count) + " -pix_fmt yuv420p " + codec + " -f " +
            (hevc ? "hevc" : "h264") + " " + q + es.string() + q) &&
        run("ffmpeg -hide_banner -loglevel error -y -i " + q + es.string() + q + " -f rawvideo -pix_fmt nv12 " + q +
            raw.string() + q);
    EXPECT_TRUE(made) << "ffmpeg could not make " << name;
    if (!made) return c;
    c.frames = splitFrames(tq_test::readBytes(es), hevc);
    const Bytes pics = tq_test::readBytes(raw);
    const size_t one = size_t(w) * h * 3 / 2;
    for (size_t off = 0; off + one <= pics.size(); off += one)
        c.nv12.emplace_back(pics.begin() + long(off), pics.begin() + long(off + one));
    return c;
}

// Small clips: H.264 without and with B frames, H.265.
inline const Clip &h264Clip() {
    return clip("h264", false, 176, 144, 24, "-c:v libx264 -preset ultrafast -bf 0 -g 12");
}
inline const Clip &h264BClip() { return clip("h264b", false, 200, 130, 24, "-c:v libx264 -preset fast -bf 2 -g 12"); }
inline const Clip &h265Clip() {
    return clip("h265", true, 192, 128, 20,
                "-c:v libx265 -preset ultrafast -x265-params log-level=error:bframes=0:keyint=10");
}

// A callback thread: runs the reports of whatever it is subscribed to until
// it is stopped. While paused it runs none.
class Reporter {
public:
    Reporter() {
        thread_ = std::thread([this] { loop(); });
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [this] { return id_ != 0; });
    }
    ~Reporter() {
        {
            std::lock_guard<std::mutex> lk(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    Reporter(const Reporter &) = delete;
    Reporter &operator=(const Reporter &) = delete;
    uint64_t id() const { return id_; }
    // Returns once the thread is outside aclrtProcessReport (pausing).
    void pause(bool p) {
        std::unique_lock<std::mutex> lk(mu_);
        paused_ = p;
        cv_.notify_all();
        if (p) cv_.wait(lk, [this] { return parked_; });
    }

private:
    void loop() {
        DeviceOnThisThread device;  // callbacks may call the decoder back
        {
            std::lock_guard<std::mutex> lk(mu_);
            id_ = static_cast<uint64_t>(pthread_self());
        }
        cv_.notify_all();
        while (true) {
            {
                std::unique_lock<std::mutex> lk(mu_);
                if (stop_) return;
                if (paused_) {
                    parked_ = true;
                    cv_.notify_all();
                    cv_.wait(lk, [this] { return !paused_ || stop_; });
                    parked_ = false;
                    continue;
                }
            }
            if (aclrtProcessReport(5) == ACL_ERROR_RT_THREAD_SUBSCRIBE)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    uint64_t id_ = 0;
    bool stop_ = false, paused_ = false, parked_ = false;
    std::thread thread_;
};

// One callback as it arrived.
struct Event {
    int index = -1;          // the frame's place in sending order
    int64_t ret = -1;        // its ret code, -1 without an output
    uint64_t thread = 0;     // the thread it ran on
    bool sameInput = false;  // the stream description sent
    bool sameOutput = false;
    int sentBefore = 0;  // frames sent when it ran
};

struct Log {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Event> events;
    std::atomic<int> sent{0};

    size_t size() {
        std::lock_guard<std::mutex> lk(mu);
        return events.size();
    }
    std::vector<Event> copy() {
        std::lock_guard<std::mutex> lk(mu);
        return events;
    }
    // False when the deadline passes first.
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, kDeadline, [&] { return events.size() >= n; });
    }
};

// What a frame's userData points to.
struct Sent {
    Log *log = nullptr;
    int index = 0;
    acldvppStreamDesc *input = nullptr;
    acldvppPicDesc *output = nullptr;
};

inline void onFrame(acldvppStreamDesc *input, acldvppPicDesc *output, void *userData) {
    auto *s = static_cast<Sent *>(userData);
    Event e;
    e.index = s->index;
    e.ret = output != nullptr ? int64_t(acldvppGetPicDescRetCode(output)) : -1;
    e.thread = static_cast<uint64_t>(pthread_self());
    e.sameInput = input == s->input;
    e.sameOutput = output == s->output;
    e.sentBefore = s->log->sent.load();
    std::lock_guard<std::mutex> lk(s->log->mu);
    s->log->events.push_back(e);
    s->log->cv.notify_all();
}

struct ChannelSetup {
    acldvppStreamFormat type = H264_HIGH_LEVEL;
    uint32_t outMode = 0;
    acldvppPixelFormat format = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
    uint32_t id = 0;
};

// A channel description with its callback thread; open() makes the channel.
struct Channel {
    Reporter reporter;
    Log log;
    aclvdecChannelDesc *desc = aclvdecCreateChannelDesc();
    bool open = false;

    explicit Channel(const ChannelSetup &s = ChannelSetup()) {
        EXPECT_NE(desc, nullptr);
        EXPECT_EQ(aclvdecSetChannelDescChannelId(desc, s.id), ACL_SUCCESS);
        EXPECT_EQ(aclvdecSetChannelDescThreadId(desc, reporter.id()), ACL_SUCCESS);
        EXPECT_EQ(aclvdecSetChannelDescCallback(desc, onFrame), ACL_SUCCESS);
        EXPECT_EQ(aclvdecSetChannelDescEnType(desc, s.type), ACL_SUCCESS);
        EXPECT_EQ(aclvdecSetChannelDescOutPicFormat(desc, s.format), ACL_SUCCESS);
        EXPECT_EQ(aclvdecSetChannelDescOutMode(desc, s.outMode), ACL_SUCCESS);
    }
    aclError create() {
        aclError e = aclvdecCreateChannel(desc);
        open = e == ACL_SUCCESS;
        return e;
    }
    aclError destroy() {
        aclError e = aclvdecDestroyChannel(desc);
        if (e == ACL_SUCCESS) open = false;
        return e;
    }
    ~Channel() {
        reporter.pause(false);  // a test that stopped half-way leaves no wait behind
        if (open) {
            EXPECT_EQ(aclvdecDestroyChannel(desc), ACL_SUCCESS);
        }
        EXPECT_EQ(aclvdecDestroyChannelDesc(desc), ACL_SUCCESS);
    }
    Channel(const Channel &) = delete;
    Channel &operator=(const Channel &) = delete;
};

inline uint32_t align(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

// A DVPP block holding bytes.
struct DvppBlock {
    void *p = nullptr;
    size_t n = 0;
    explicit DvppBlock(size_t size) : n(size) { EXPECT_EQ(acldvppMalloc(&p, size), ACL_SUCCESS); }
    DvppBlock(const Bytes &b) : DvppBlock(b.size()) {
        if (p != nullptr) {
            EXPECT_EQ(aclrtMemcpy(p, n, b.data(), b.size(), ACL_MEMCPY_HOST_TO_DEVICE), ACL_SUCCESS);
        }
    }
    ~DvppBlock() {
        if (p != nullptr) {
            EXPECT_EQ(acldvppFree(p), ACL_SUCCESS);
        }
    }
    Bytes read() const {
        Bytes b(n);
        EXPECT_EQ(aclrtMemcpy(b.data(), n, p, n, ACL_MEMCPY_DEVICE_TO_HOST), ACL_SUCCESS);
        return b;
    }
    DvppBlock(const DvppBlock &) = delete;
    DvppBlock &operator=(const DvppBlock &) = delete;
};

// One frame in device memory with its descriptions and output picture.
struct Frame {
    std::unique_ptr<DvppBlock> in, out;
    acldvppStreamDesc *input = acldvppCreateStreamDesc();
    acldvppPicDesc *output = acldvppCreatePicDesc();
    Sent sent;
    uint32_t ws = 0, hs = 0;

    // sized: the output description gives all four sizes (else none).
    Frame(Log *log, int index, const Bytes &data, int w, int h, acldvppPixelFormat format, bool sized = true) {
        in = std::make_unique<DvppBlock>(data);
        ws = std::max(align(uint32_t(w), 16), 32u);
        hs = align(uint32_t(h), 2);
        out = std::make_unique<DvppBlock>(size_t(ws) * hs * 3 / 2);
        EXPECT_EQ(acldvppSetStreamDescData(input, in->p), ACL_SUCCESS);
        EXPECT_EQ(acldvppSetStreamDescSize(input, uint32_t(data.size())), ACL_SUCCESS);
        EXPECT_EQ(acldvppSetPicDescData(output, out->p), ACL_SUCCESS);
        EXPECT_EQ(acldvppSetPicDescSize(output, uint32_t(out->n)), ACL_SUCCESS);
        EXPECT_EQ(acldvppSetPicDescFormat(output, format), ACL_SUCCESS);
        if (sized) {
            EXPECT_EQ(acldvppSetPicDescWidth(output, uint32_t(w)), ACL_SUCCESS);
            EXPECT_EQ(acldvppSetPicDescHeight(output, uint32_t(h)), ACL_SUCCESS);
            EXPECT_EQ(acldvppSetPicDescWidthStride(output, ws), ACL_SUCCESS);
            EXPECT_EQ(acldvppSetPicDescHeightStride(output, hs), ACL_SUCCESS);
        }
        sent = Sent{log, index, input, output};
    }
    ~Frame() {
        EXPECT_EQ(acldvppDestroyStreamDesc(input), ACL_SUCCESS);
        EXPECT_EQ(acldvppDestroyPicDesc(output), ACL_SUCCESS);
    }
    Frame(const Frame &) = delete;
    Frame &operator=(const Frame &) = delete;

    aclError send(aclvdecChannelDesc *desc) {
        sent.log->sent++;
        aclError e = aclvdecSendFrame(desc, input, output, nullptr, &sent);
        if (e != ACL_SUCCESS) sent.log->sent--;
        return e;
    }
    aclError skip(aclvdecChannelDesc *desc) {
        sent.log->sent++;
        aclError e = aclvdecSendSkippedFrame(desc, input, nullptr, &sent);
        if (e != ACL_SUCCESS) sent.log->sent--;
        return e;
    }
    // The picture at the size and strides its description now gives.
    Bytes packedAsDescribed() {
        ws = acldvppGetPicDescWidthStride(output);
        hs = acldvppGetPicDescHeightStride(output);
        return packed(int(acldvppGetPicDescWidth(output)), int(acldvppGetPicDescHeight(output)));
    }
    // The picture packed w x h, as the reference holds it.
    Bytes packed(int w, int h) const {
        const Bytes all = out->read();
        Bytes b;
        for (int r = 0; r < h; ++r)
            b.insert(b.end(), all.begin() + long(size_t(r) * ws), all.begin() + long(size_t(r) * ws + w));
        const size_t uv = size_t(ws) * hs;
        for (int r = 0; r < h / 2; ++r)
            b.insert(b.end(), all.begin() + long(uv + size_t(r) * ws), all.begin() + long(uv + size_t(r) * ws + w));
        return b;
    }
};

inline std::vector<std::unique_ptr<Frame>> frames(Log *log, const Clip &c,
                                                  acldvppPixelFormat f = PIXEL_FORMAT_YUV_SEMIPLANAR_420) {
    std::vector<std::unique_ptr<Frame>> v;
    for (size_t i = 0; i < c.frames.size(); ++i)
        v.push_back(std::make_unique<Frame>(log, int(i), c.frames[i], c.w, c.h, f));
    return v;
}

// Sends the end of stream; returns what the send returned.
inline aclError sendEos(aclvdecChannelDesc *desc) {
    acldvppStreamDesc *eos = acldvppCreateStreamDesc();
    EXPECT_EQ(acldvppSetStreamDescEos(eos, 1), ACL_SUCCESS);
    aclError e = aclvdecSendFrame(desc, eos, nullptr, nullptr, nullptr);
    EXPECT_EQ(acldvppDestroyStreamDesc(eos), ACL_SUCCESS);
    return e;
}

}  // namespace vdectest

#endif
