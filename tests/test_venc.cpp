// The stand-in's video encoder: frames back in order on the subscribed
// thread, decodable to their pictures; key frames; eos; pictures freed
// before their turn; what is refused; the channel limit; faults.
#include <functional>

#include "acl_env.h"
#include "test_venc_support.h"

// libx265 (3.5) keeps some bytes of every encoder it opens after the encoder
// is closed (its frame filter's rows, the copies of string parameters): not
// the stand-in's to free. Read by LeakSanitizer in the sanitizer build.
extern "C" const char *__lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace {

using namespace venctest;

struct Row {
    const char *name;
    acldvppStreamFormat type;
    acldvppPixelFormat format;
};

class VencRoundTrip : public ::testing::TestWithParam<Row> {};

TEST_P(VencRoundTrip, EachFrameComesBackInOrderOnTheSubscribedThreadAndDecodesToItsPicture) {
    const Row row = GetParam();
    const int w = 320, h = 240;
    const std::vector<Bytes> &src = pictures(w, h);
    ASSERT_GE(src.size(), 12u);
    ChannelSetup s;
    s.type = row.type;
    s.format = row.format;
    Channel ch(s);
    ASSERT_EQ(ch.create(), ACL_SUCCESS);
    std::vector<std::unique_ptr<Picture>> pics;
    for (int i = 0; i < 12; ++i) {
        const Bytes b = row.format == PIXEL_FORMAT_YVU_SEMIPLANAR_420 ? toNv21(src[size_t(i)], w, h) : src[size_t(i)];
        pics.push_back(std::make_unique<Picture>(&ch.log, i, b, w, h));
        // The picture's own format is not the one used: the channel's is.
        ASSERT_EQ(acldvppSetPicDescFormat(pics.back()->desc, PIXEL_FORMAT_YUV_400), ACL_SUCCESS);
        ASSERT_EQ(pics.back()->send(ch.desc), ACL_SUCCESS);
    }
    ASSERT_EQ(sendEos(ch.desc), ACL_SUCCESS);
    // eos returns after the last callback.
    const std::vector<Event> ev = ch.log.copy();
    ASSERT_EQ(ev.size(), 12u);
    std::vector<Bytes> stream;
    for (size_t i = 0; i < ev.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(ev[i].index, int(i));
        EXPECT_EQ(ev[i].thread, ch.reporter.id());
        EXPECT_TRUE(ev[i].sameInput);
        EXPECT_EQ(ev[i].ret, 0u);
        ASSERT_GE(ev[i].bytes.size(), 4u);
        // Annex B: a start code first.
        EXPECT_TRUE(ev[i].bytes[0] == 0 && ev[i].bytes[1] == 0 &&
                    (ev[i].bytes[2] == 1 || (ev[i].bytes[2] == 0 && ev[i].bytes[3] == 1)));
        stream.push_back(ev[i].bytes);
        // The platform's memory: gone once the callback returned.
        Bytes probe(4);
        EXPECT_NE(aclrtMemcpy(probe.data(), 4, ev[i].data, 4, ACL_MEMCPY_DEVICE_TO_HOST), ACL_SUCCESS);
        EXPECT_EQ(acldvppGetStreamDescData(ev[i].output), nullptr);
    }
    // One frame out per frame in, no reordering: each decoded picture is its own.
    const std::vector<Decoded> dec = decode(stream, row.type == H265_MAIN_LEVEL);
    ASSERT_EQ(dec.size(), 12u);
    EXPECT_TRUE(dec[0].key);
    for (size_t i = 0; i < dec.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const double own = planePsnr(src[i], dec[i].y, size_t(w) * h);
        EXPECT_GE(own, 32.0);
        // Chroma in its place, NV21 as NV12.
        EXPECT_GE(planePsnr(chromaOf(src[i], w, h, 0), dec[i].u, size_t(w) * h / 4), 30.0);
        EXPECT_GE(planePsnr(chromaOf(src[i], w, h, 1), dec[i].v, size_t(w) * h / 4), 30.0);
        if (i > 0) {
            EXPECT_GT(own, planePsnr(src[i - 1], dec[i].y, size_t(w) * h) + 3);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Types, VencRoundTrip,
                         ::testing::Values(Row{"H264Baseline", H264_BASELINE_LEVEL, PIXEL_FORMAT_YUV_SEMIPLANAR_420},
                                           Row{"H264Main", H264_MAIN_LEVEL, PIXEL_FORMAT_YUV_SEMIPLANAR_420},
                                           Row{"H264High", H264_HIGH_LEVEL, PIXEL_FORMAT_YUV_SEMIPLANAR_420},
                                           Row{"H264HighNv21", H264_HIGH_LEVEL, PIXEL_FORMAT_YVU_SEMIPLANAR_420},
                                           Row{"H265Main", H265_MAIN_LEVEL, PIXEL_FORMAT_YUV_SEMIPLANAR_420},
                                           Row{"H265MainNv21", H265_MAIN_LEVEL, PIXEL_FORMAT_YVU_SEMIPLANAR_420}),
                         [](const ::testing::TestParamInfo<Row> &i) { return std::string(i.param.name); });

class VencKeyFrames : public ::testing::TestWithParam<acldvppStreamFormat> {};

TEST_P(VencKeyFrames, AtTheIntervalAndWhereForcedWhichRestartsTheInterval) {
    const int w = 320, h = 240;
    const std::vector<Bytes> &src = pictures(w, h);
    ChannelSetup s;
    s.type = GetParam();
    s.keyInt = 5;
    Channel ch(s);
    ASSERT_EQ(ch.create(), ACL_SUCCESS);
    aclvencFrameConfig *force = aclvencCreateFrameConfig();
    ASSERT_EQ(aclvencSetFrameConfigForceIFrame(force, 1), ACL_SUCCESS);
    EXPECT_EQ(aclvencGetFrameConfigForceIFrame(force), 1);
    std::vector<std::unique_ptr<Picture>> pics;
    for (int i = 0; i < 14; ++i) {
        pics.push_back(std::make_unique<Picture>(&ch.log, i, src[size_t(i)], w, h));
        ASSERT_EQ(pics.back()->send(ch.desc, i == 7 ? force : nullptr), ACL_SUCCESS);
    }
    ASSERT_EQ(sendEos(ch.desc), ACL_SUCCESS);
    EXPECT_EQ(aclvencDestroyFrameConfig(force), ACL_SUCCESS);
    std::vector<Bytes> stream;
    for (const Event &e : ch.log.copy()) stream.push_back(e.bytes);
    const std::vector<Decoded> dec = decode(stream, s.type == H265_MAIN_LEVEL);
    ASSERT_EQ(dec.size(), 14u);
    std::vector<int> keys;
    for (size_t i = 0; i < dec.size(); ++i)
        if (dec[i].key) keys.push_back(int(i));
    EXPECT_EQ(keys, (std::vector<int>{0, 5, 7, 12}));
}

INSTANTIATE_TEST_SUITE_P(Types, VencKeyFrames, ::testing::Values(H264_MAIN_LEVEL, H265_MAIN_LEVEL));

// Bytes of the clip's first 24 pictures encoded at a rate control.
size_t encodedBytes(uint32_t rcMode, uint32_t kbps) {
    const int w = 320, h = 240;
    const std::vector<Bytes> &src = pictures(w, h);
    Channel ch;
    EXPECT_EQ(aclvencSetChannelDescRcMode(ch.desc, rcMode), ACL_SUCCESS);
    EXPECT_EQ(aclvencSetChannelDescMaxBitRate(ch.desc, kbps), ACL_SUCCESS);
    EXPECT_EQ(aclvencSetChannelDescSrcRate(ch.desc, 24), ACL_SUCCESS);
    EXPECT_EQ(ch.create(), ACL_SUCCESS);
    std::vector<std::unique_ptr<Picture>> pics;
    for (int i = 0; i < 24; ++i) {
        pics.push_back(std::make_unique<Picture>(&ch.log, i, src[size_t(i)], w, h));
        EXPECT_EQ(pics.back()->send(ch.desc), ACL_SUCCESS);
    }
    EXPECT_EQ(sendEos(ch.desc), ACL_SUCCESS);
    size_t n = 0;
    for (const Event &e : ch.log.copy()) n += e.bytes.size();
    EXPECT_EQ(ch.log.size(), 24u);
    return n;
}

TEST(VencStream, TheBitRateCapsVbrAndCbrOverTheirBuffer) {
    // One second of pictures at 100 kbit/s, with a buffer of one second: at
    // most 200 kbit, both modes (measured: 184 and 148).
    const size_t vbr = encodedBytes(1, 100), cbr = encodedBytes(2, 100), dflt = encodedBytes(0, 0);
    EXPECT_LE(vbr, 200000u / 8);
    EXPECT_LE(cbr, 200000u / 8);
    EXPECT_GE(cbr, 50000u / 8);
    // The default (2000 kbit/s) far more than either (measured: 716).
    EXPECT_GT(dflt, 2 * std::max(vbr, cbr));
}

TEST(VencStream, EosWithAPictureEncodesItFlushesAndANewStreamFollowsOnTheChannel) {
    const int w = 320, h = 240;
    const std::vector<Bytes> &src = pictures(w, h);
    Channel ch;
    ASSERT_EQ(ch.create(), ACL_SUCCESS);
    aclvencFrameConfig *eos = aclvencCreateFrameConfig();
    ASSERT_EQ(aclvencSetFrameConfigEos(eos, 1), ACL_SUCCESS);
    std::vector<std::unique_ptr<Picture>> pics;
    for (int i = 0; i < 6; ++i) pics.push_back(std::make_unique<Picture>(&ch.log, i, src[size_t(i)], w, h));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(pics[size_t(i)]->send(ch.desc), ACL_SUCCESS);
    // The last picture of the first stream carries the eos; the call returns
    // after its callback.
    ASSERT_EQ(pics[3]->send(ch.desc, eos), ACL_SUCCESS);
    EXPECT_EQ(ch.log.size(), 4u);
    for (int i = 4; i < 6; ++i) ASSERT_EQ(pics[size_t(i)]->send(ch.desc), ACL_SUCCESS);
    // A destroy waits for every callback.
    ASSERT_EQ(ch.destroy(), ACL_SUCCESS);
    EXPECT_EQ(aclvencDestroyFrameConfig(eos), ACL_SUCCESS);
    const std::vector<Event> ev = ch.log.copy();
    ASSERT_EQ(ev.size(), 6u);
    std::vector<Bytes> second;
    for (size_t i = 0; i < ev.size(); ++i) {
        EXPECT_EQ(ev[i].index, int(i));
        EXPECT_EQ(ev[i].ret, 0u);
        if (i >= 4) second.push_back(ev[i].bytes);
    }
    // The second stream decodes by itself: it starts with a key frame.
    const std::vector<Decoded> dec = decode(second, false);
    ASSERT_EQ(dec.size(), 2u);
    EXPECT_TRUE(dec[0].key);
    EXPECT_GE(planePsnr(src[4], dec[0].y, size_t(w) * h), 32.0);
}

TEST(VencStream, APictureFreedOrReplacedBeforeItsTurnFailsItsOwnFrameOnly) {
    const int w = 320, h = 240;
    const std::vector<Bytes> &src = pictures(w, h);
    Channel ch;
    ASSERT_EQ(ch.create(), ACL_SUCCESS);
    std::vector<std::unique_ptr<Picture>> pics;
    for (int i = 0; i < 7; ++i) pics.push_back(std::make_unique<Picture>(&ch.log, i, src[size_t(i)], w, h));
    // No callback runs: the encoder stops a few frames ahead of them, so the
    // later pictures are not read yet.
    ch.reporter.pause(true);
    const size_t blocks = hostaclTestLiveCount(HOSTACL_DVPP_BLOCKS);
    for (auto &p : pics) ASSERT_EQ(p->send(ch.desc), ACL_SUCCESS);
    // Three frames encoded (their bytes in blocks of the platform's), and no
    // more while their callbacks wait.
    const auto until = std::chrono::steady_clock::now() + vdectest::kDeadline;
    while (hostaclTestLiveCount(HOSTACL_DVPP_BLOCKS) < blocks + 3 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_DVPP_BLOCKS), blocks + 3);
    pics[5]->block.reset();
    // Another block, perhaps at the same address, is not the picture either.
    pics[6]->block.reset();
    DvppBlock again(src[6]);
    ch.reporter.pause(false);
    ASSERT_EQ(sendEos(ch.desc), ACL_SUCCESS);
    const std::vector<Event> ev = ch.log.copy();
    ASSERT_EQ(ev.size(), 7u);
    for (size_t i = 0; i < ev.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(ev[i].index, int(i));
        EXPECT_TRUE(ev[i].sameInput);
        if (i < 5) {
            EXPECT_EQ(ev[i].ret, 0u);
            EXPECT_FALSE(ev[i].bytes.empty());
        } else {
            EXPECT_EQ(ev[i].ret, HOSTACL_VENC_RET_UNREADABLE);
            EXPECT_TRUE(ev[i].bytes.empty());
        }
    }
}

// The test hook's hold: while it lasts no picture is read, not even the
// first, so one freed meanwhile fails its frame every time.
TEST(VencStream, WhileHeldNoPictureIsRead) {
    const int w = 320, h = 240;
    const std::vector<Bytes> &src = pictures(w, h);
    Channel ch;
    ASSERT_EQ(ch.create(), ACL_SUCCESS);
    std::vector<std::unique_ptr<Picture>> pics;
    for (int i = 0; i < 2; ++i) pics.push_back(std::make_unique<Picture>(&ch.log, i, src[size_t(i)], w, h));
    hostaclTestHoldVenc(1);
    for (auto &p : pics) ASSERT_EQ(p->send(ch.desc), ACL_SUCCESS);
    pics[0]->block.reset();
    hostaclTestHoldVenc(0);
    ASSERT_EQ(sendEos(ch.desc), ACL_SUCCESS);
    const std::vector<Event> ev = ch.log.copy();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].ret, HOSTACL_VENC_RET_UNREADABLE);
    EXPECT_TRUE(ev[0].bytes.empty());
    EXPECT_EQ(ev[1].ret, 0u);
    EXPECT_FALSE(ev[1].bytes.empty());
}

// Calls on the channel from inside its callback.
struct Inside {
    aclvencChannelDesc *desc = nullptr;
    aclError eos = -1, destroy = -1;
};

TEST(VencStream, NeitherEosNorDestroyFromInsideACallbackNorTheDescriptionFirst) {
    const int w = 320, h = 240;
    const std::vector<Bytes> &src = pictures(w, h);
    Channel ch;
    ASSERT_EQ(ch.create(), ACL_SUCCESS);
    Inside inside{ch.desc};
    Picture p(&ch.log, 0, src[0], w, h);
    p.sent.also = [&inside] {
        inside.eos = sendEos(inside.desc);
        inside.destroy = aclvencDestroyChannel(inside.desc);
    };
    ASSERT_EQ(p.send(ch.desc), ACL_SUCCESS);
    ASSERT_TRUE(ch.log.waitFor(1));
    ASSERT_EQ(sendEos(ch.desc), ACL_SUCCESS);
    EXPECT_EQ(inside.eos, ACL_ERROR_RT_SELF_WAIT);
    EXPECT_EQ(inside.destroy, ACL_ERROR_RT_SELF_WAIT);
    EXPECT_EQ(aclvencDestroyChannelDesc(ch.desc), ACL_ERROR_RELATIVE_RESOURCE_NOT_CLEARED);
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_VENC_CHANNEL_DESCS), 1u);
    ASSERT_EQ(ch.destroy(), ACL_SUCCESS);
    EXPECT_EQ(aclvencDestroyChannel(ch.desc), ACL_ERROR_INVALID_HANDLE);
}

TEST(VencStream, ASecondThreadInsideACallOnTheChannelIsRefused) {
    const int w = 320, h = 240;
    const std::vector<Bytes> &src = pictures(w, h);
    Channel ch;
    ASSERT_EQ(ch.create(), ACL_SUCCESS);
    Picture p(&ch.log, 0, src[0], w, h), q(&ch.log, 1, src[1], w, h);
    // p's callback (the callback thread) sends while this thread is inside
    // the eos that waits for that very callback: refused, until then taken.
    std::atomic<aclError> e{ACL_SUCCESS};
    std::atomic<int> taken{0};
    p.sent.also = [&] {
        const auto until = std::chrono::steady_clock::now() + vdectest::kDeadline;
        while (std::chrono::steady_clock::now() < until) {
            e = q.send(ch.desc);
            if (e != ACL_SUCCESS) break;
            ++taken;
            std::this_thread::yield();
        }
    };
    ASSERT_EQ(p.send(ch.desc), ACL_SUCCESS);
    // Refused the other way round too, while the callback thread is inside a send.
    aclError r = ACL_ERROR_RT_CHANNEL_BUSY;
    while ((r = sendEos(ch.desc)) == ACL_ERROR_RT_CHANNEL_BUSY) std::this_thread::yield();
    EXPECT_EQ(r, ACL_SUCCESS);
    EXPECT_EQ(e.load(), ACL_ERROR_RT_CHANNEL_BUSY);
    // Every frame taken had its callback before the eos returned.
    EXPECT_EQ(ch.log.size(), size_t(1 + taken.load()));
}

// Settings out of range: refused, the description left as it was.
TEST(VencChecks, ChannelSettingsOutOfRangeAreRefused) {
    aclvencChannelDesc *d = aclvencCreateChannelDesc();
    ASSERT_NE(d, nullptr);
    struct Bad {
        aclvencChannelDescParamType type;
        uint64_t value;
    };
    const Bad bad[] = {
        {ACL_VENC_THREAD_ID_UINT64, 0},
        {ACL_VENC_PIXEL_FORMAT_UINT32, PIXEL_FORMAT_YUV_400},
        {ACL_VENC_PIXEL_FORMAT_UINT32, PIXEL_FORMAT_RGB_888},
        {ACL_VENC_ENCODE_TYPE_UINT32, 4},
        {ACL_VENC_PIC_WIDTH_UINT32, 126},
        {ACL_VENC_PIC_WIDTH_UINT32, 4098},
        {ACL_VENC_PIC_WIDTH_UINT32, 321},
        {ACL_VENC_PIC_HEIGHT_UINT32, 0},
        {ACL_VENC_PIC_HEIGHT_UINT32, 4100},
        {ACL_VENC_PIC_HEIGHT_UINT32, 241},
        {ACL_VENC_KEY_FRAME_INTERVAL_UINT32, 0},
        {ACL_VENC_KEY_FRAME_INTERVAL_UINT32, 65537},
        {ACL_VENC_BUF_SIZE_UINT32, (5u << 20) - 1},
        {ACL_VENC_RC_MODE_UINT32, 3},
        {ACL_VENC_SRC_RATE_UINT32, 241},
        {ACL_VENC_MAX_BITRATE_UINT32, 1},
        {ACL_VENC_MAX_BITRATE_UINT32, 614401},
        {ACL_VENC_MAX_IP_PROP_UINT32, 101},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE("type " + std::to_string(int(b.type)) + " value " + std::to_string(b.value));
        const size_t n = b.type == ACL_VENC_THREAD_ID_UINT64 ? 8 : 4;
        uint32_t v32 = uint32_t(b.value);
        const void *p = n == 8 ? static_cast<const void *>(&b.value) : &v32;
        EXPECT_EQ(aclvencSetChannelDescParam(d, b.type, n, p), ACL_ERROR_INVALID_PARAM);
    }
    // A good value through the wrong length, and through the setters.
    const uint32_t w = 320;
    EXPECT_EQ(aclvencSetChannelDescParam(d, ACL_VENC_PIC_WIDTH_UINT32, 8, &w), ACL_ERROR_INVALID_PARAM);
    EXPECT_EQ(aclvencSetChannelDescPicWidth(d, 4098), ACL_ERROR_INVALID_PARAM);
    EXPECT_EQ(aclvencSetChannelDescCallback(d, nullptr), ACL_ERROR_INVALID_PARAM);
    EXPECT_EQ(aclvencGetChannelDescPicWidth(d), 0u);
    EXPECT_EQ(aclvencGetChannelDescBufSize(d), 8u << 20);
    // Good values read back both ways.
    EXPECT_EQ(aclvencSetChannelDescParam(d, ACL_VENC_PIC_WIDTH_UINT32, 4, &w), ACL_SUCCESS);
    EXPECT_EQ(aclvencSetChannelDescMaxBitRate(d, 4000), ACL_SUCCESS);
    uint32_t got = 0;
    size_t len = 0;
    EXPECT_EQ(aclvencGetChannelDescParam(d, ACL_VENC_MAX_BITRATE_UINT32, 4, &len, &got), ACL_SUCCESS);
    EXPECT_EQ(got, 4000u);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(aclvencGetChannelDescPicWidth(d), 320u);
    EXPECT_EQ(aclvencDestroyChannelDesc(d), ACL_SUCCESS);
}

TEST(VencChecks, ChannelsThatCannotBeOpenedAreRefused) {
    const size_t streams = hostaclTestLiveCount(HOSTACL_STREAMS);
    struct Case {
        const char *name;
        acldvppStreamFormat type;
        uint32_t w, h;
        aclError code;
    };
    const Case cases[] = {
        {"H.264 over 4096 x 2304", H264_HIGH_LEVEL, 4096, 2320, ACL_ERROR_INVALID_PARAM},
        {"H.264 at 4096 x 2304", H264_BASELINE_LEVEL, 4096, 2304, ACL_SUCCESS},
        {"H.265 at 4096 x 4096", H265_MAIN_LEVEL, 4096, 4096, ACL_SUCCESS},
        {"smallest", H264_MAIN_LEVEL, 128, 128, ACL_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChannelSetup s;
        s.type = c.type;
        s.w = c.w;
        s.h = c.h;
        Channel ch(s);
        EXPECT_EQ(ch.create(), c.code);
    }
    // Without a size, a callback or a thread.
    Reporter r;
    aclvencChannelDesc *d = aclvencCreateChannelDesc();
    EXPECT_EQ(aclvencCreateChannel(d), ACL_ERROR_INVALID_PARAM);
    EXPECT_EQ(aclvencSetChannelDescThreadId(d, r.id()), ACL_SUCCESS);
    EXPECT_EQ(aclvencSetChannelDescCallback(d, onFrame), ACL_SUCCESS);
    EXPECT_EQ(aclvencCreateChannel(d), ACL_ERROR_INVALID_PARAM);
    EXPECT_EQ(aclvencSetChannelDescPicWidth(d, 320), ACL_SUCCESS);
    EXPECT_EQ(aclvencCreateChannel(d), ACL_ERROR_INVALID_PARAM);
    EXPECT_EQ(aclvencSetChannelDescPicHeight(d, 240), ACL_SUCCESS);
    // A buffer of the caller's that is not DVPP memory of its size.
    std::vector<uint8_t> host(8u << 20);
    EXPECT_EQ(aclvencSetChannelDescBufAddr(d, host.data()), ACL_SUCCESS);
    EXPECT_EQ(aclvencCreateChannel(d), ACL_ERROR_INVALID_MEMORY);
    EXPECT_EQ(aclvencSetChannelDescBufAddr(d, nullptr), ACL_SUCCESS);
    EXPECT_EQ(aclvencCreateChannel(d), ACL_SUCCESS);
    EXPECT_EQ(aclvencCreateChannel(d), ACL_ERROR_REPEAT_INITIALIZE);
    // Settings are refused while it is open.
    EXPECT_EQ(aclvencSetChannelDescPicWidth(d, 640), ACL_ERROR_INVALID_PARAM);
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_STREAMS), streams + 2);
    EXPECT_EQ(aclvencDestroyChannel(d), ACL_SUCCESS);
    EXPECT_EQ(aclvencDestroyChannelDesc(d), ACL_SUCCESS);
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_STREAMS), streams);
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_VENC_CHANNELS), 0u);
}

// A picture description changed by one field from a good one.
struct SendCase {
    const char *name;
    std::function<void(acldvppPicDesc *, void *dvpp, void *device, void *host)> change;
    aclError code;
    bool on310 = false;  // with the chip named Ascend310 (DVPP memory only)
};

TEST(VencChecks, SendsTheEncoderCannotTakeAreRefusedAndQueueNothing) {
    const uint32_t w = 320, h = 240, size = w * h * 3 / 2;
    Channel ch;
    ASSERT_EQ(ch.create(), ACL_SUCCESS);
    DvppBlock dvpp(size + 64);
    void *device = nullptr;
    ASSERT_EQ(aclrtMalloc(&device, size, ACL_MEM_MALLOC_HUGE_FIRST), ACL_SUCCESS);
    std::vector<uint8_t> host(size);
    const SendCase cases[] = {
        {"good", [](acldvppPicDesc *, void *, void *, void *) {}, ACL_SUCCESS},
        {"larger size",
         [](acldvppPicDesc *p, void *, void *, void *) { acldvppSetPicDescSize(p, 320 * 240 * 3 / 2 + 64); },
         ACL_SUCCESS},
        {"height stride not set",
         [](acldvppPicDesc *p, void *, void *, void *) { acldvppSetPicDescHeightStride(p, 0); }, ACL_SUCCESS},
        {"aclrtMalloc memory on the 310P",
         [](acldvppPicDesc *p, void *, void *dev, void *) { acldvppSetPicDescData(p, dev); }, ACL_SUCCESS},
        {"aclrtMalloc memory on the 310",
         [](acldvppPicDesc *p, void *, void *dev, void *) { acldvppSetPicDescData(p, dev); }, ACL_ERROR_INVALID_MEMORY,
         true},
        {"host memory", [](acldvppPicDesc *p, void *, void *, void *hst) { acldvppSetPicDescData(p, hst); },
         ACL_ERROR_INVALID_MEMORY},
        {"past its block",
         [](acldvppPicDesc *p, void *dv, void *, void *) {
             acldvppSetPicDescData(p, static_cast<uint8_t *>(dv) + 128);
         },
         ACL_ERROR_INVALID_MEMORY},
        {"no data", [](acldvppPicDesc *p, void *, void *, void *) { acldvppSetPicDescData(p, nullptr); },
         ACL_ERROR_INVALID_PARAM},
        {"size 0", [](acldvppPicDesc *p, void *, void *, void *) { acldvppSetPicDescSize(p, 0); },
         ACL_ERROR_INVALID_PARAM},
        {"size short",
         [](acldvppPicDesc *p, void *, void *, void *) { acldvppSetPicDescSize(p, 320 * 240 * 3 / 2 - 1); },
         ACL_ERROR_INVALID_PARAM},
        {"another width", [](acldvppPicDesc *p, void *, void *, void *) { acldvppSetPicDescWidth(p, 304); },
         ACL_ERROR_INVALID_PARAM},
        {"another height", [](acldvppPicDesc *p, void *, void *, void *) { acldvppSetPicDescHeight(p, 238); },
         ACL_ERROR_INVALID_PARAM},
        {"width stride wider", [](acldvppPicDesc *p, void *, void *, void *) { acldvppSetPicDescWidthStride(p, 336); },
         ACL_ERROR_INVALID_PARAM},
        {"width stride narrower",
         [](acldvppPicDesc *p, void *, void *, void *) { acldvppSetPicDescWidthStride(p, 304); },
         ACL_ERROR_INVALID_PARAM},
        {"height stride rounded up",
         [](acldvppPicDesc *p, void *, void *, void *) { acldvppSetPicDescHeightStride(p, 256); },
         ACL_ERROR_INVALID_PARAM},
    };
    Log &log = ch.log;
    size_t accepted = 0;
    std::vector<Sent> sent(std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const SendCase &c = cases[i];
        SCOPED_TRACE(c.name);
        acldvppPicDesc *p = acldvppCreatePicDesc();
        acldvppSetPicDescData(p, dvpp.p);
        acldvppSetPicDescSize(p, size);
        acldvppSetPicDescWidth(p, w);
        acldvppSetPicDescHeight(p, h);
        acldvppSetPicDescWidthStride(p, w);
        acldvppSetPicDescHeightStride(p, h);
        c.change(p, dvpp.p, device, host.data());
        if (c.on310) hostaclTestSetSocName("Ascend310");
        sent[i] = Sent{&log, int(i), p, nullptr};
        EXPECT_EQ(aclvencSendFrame(ch.desc, p, nullptr, nullptr, &sent[i]), c.code);
        hostaclTestSetSocName("Ascend310P3");
        if (c.code == ACL_SUCCESS) ++accepted;
        ASSERT_EQ(sendEos(ch.desc), ACL_SUCCESS);
        EXPECT_EQ(log.size(), accepted);
        EXPECT_EQ(acldvppDestroyPicDesc(p), ACL_SUCCESS);
    }
    for (const Event &e : log.copy()) EXPECT_EQ(e.ret, 0u) << cases[e.index].name;
    // Neither a dead description nor a dead frame configuration.
    acldvppPicDesc *gone = acldvppCreatePicDesc();
    ASSERT_EQ(acldvppDestroyPicDesc(gone), ACL_SUCCESS);
    EXPECT_EQ(aclvencSendFrame(ch.desc, gone, nullptr, nullptr, nullptr), ACL_ERROR_INVALID_HANDLE);
    aclvencFrameConfig *cfg = aclvencCreateFrameConfig();
    ASSERT_EQ(aclvencDestroyFrameConfig(cfg), ACL_SUCCESS);
    EXPECT_EQ(aclvencSendFrame(ch.desc, nullptr, nullptr, cfg, nullptr), ACL_ERROR_INVALID_HANDLE);
    EXPECT_EQ(aclvencSendFrame(ch.desc, nullptr, nullptr, nullptr, nullptr), ACL_ERROR_INVALID_PARAM);
    EXPECT_EQ(aclrtFree(device), ACL_SUCCESS);
}

TEST(VencChecks, TwoHundredFiftySixChannelsWithTheOtherMediaChannels) {
    std::vector<acldvppChannelDesc *> others;
    for (int i = 0; i < 255; ++i) {
        others.push_back(acldvppCreateChannelDesc());
        ASSERT_EQ(acldvppCreateChannel(others.back()), ACL_SUCCESS);
    }
    {
        Channel a, b;
        EXPECT_EQ(a.create(), ACL_SUCCESS);
        EXPECT_EQ(b.create(), ACL_ERROR_RT_OVER_LIMIT);
        acldvppChannelDesc *more = acldvppCreateChannelDesc();
        EXPECT_EQ(acldvppCreateChannel(more), ACL_ERROR_RT_OVER_LIMIT);
        ASSERT_EQ(a.destroy(), ACL_SUCCESS);
        EXPECT_EQ(b.create(), ACL_SUCCESS);
        EXPECT_EQ(acldvppDestroyChannelDesc(more), ACL_SUCCESS);
    }
    for (acldvppChannelDesc *d : others) {
        EXPECT_EQ(acldvppDestroyChannel(d), ACL_SUCCESS);
        EXPECT_EQ(acldvppDestroyChannelDesc(d), ACL_SUCCESS);
    }
}

// One life of a channel: every step checked; on the first failure what was
// made is undone. Returns the frames accepted and the callbacks they got.
struct Life {
    int accepted = 0;
    size_t callbacks = 0;
    bool failedSomewhere = false;
};

Life live(const std::vector<Bytes> &src, Reporter &reporter) {
    Life life;
    Log log;
    const uint32_t w = 320, h = 240, size = w * h * 3 / 2;
    aclvencChannelDesc *d = aclvencCreateChannelDesc();
    if (d == nullptr) {
        life.failedSomewhere = true;
        return life;
    }
    bool ok = aclvencSetChannelDescThreadId(d, reporter.id()) == ACL_SUCCESS &&
              aclvencSetChannelDescCallback(d, onFrame) == ACL_SUCCESS &&
              aclvencSetChannelDescEnType(d, H264_MAIN_LEVEL) == ACL_SUCCESS &&
              aclvencSetChannelDescPicWidth(d, w) == ACL_SUCCESS &&
              aclvencSetChannelDescPicHeight(d, h) == ACL_SUCCESS && aclvencCreateChannel(d) == ACL_SUCCESS;
    const bool open = ok;
    struct Parts {
        void *in = nullptr;
        acldvppPicDesc *pic = nullptr;
        Sent sent;
    };
    std::vector<Parts> parts(ok ? 4 : 0);
    aclvencFrameConfig *cfg = ok ? aclvencCreateFrameConfig() : nullptr;
    ok = ok && cfg != nullptr && aclvencSetFrameConfigForceIFrame(cfg, 1) == ACL_SUCCESS;
    for (size_t i = 0; i < parts.size() && ok; ++i) {
        Parts &p = parts[i];
        ok = acldvppMalloc(&p.in, size) == ACL_SUCCESS &&
             aclrtMemcpy(p.in, size, src[i].data(), size, ACL_MEMCPY_HOST_TO_DEVICE) == ACL_SUCCESS &&
             (p.pic = acldvppCreatePicDesc()) != nullptr && acldvppSetPicDescData(p.pic, p.in) == ACL_SUCCESS &&
             acldvppSetPicDescSize(p.pic, size) == ACL_SUCCESS && acldvppSetPicDescWidth(p.pic, w) == ACL_SUCCESS &&
             acldvppSetPicDescHeight(p.pic, h) == ACL_SUCCESS && acldvppSetPicDescWidthStride(p.pic, w) == ACL_SUCCESS;
        p.sent = Sent{&log, int(i), p.pic, nullptr};
        if (ok) {
            ok = aclvencSendFrame(d, p.pic, nullptr, i == 2 ? cfg : nullptr, &p.sent) == ACL_SUCCESS;
            if (ok) life.accepted++;
        }
    }
    life.failedSomewhere = !ok;
    auto twice = [&life](const std::function<aclError()> &f) {
        if (f() != ACL_SUCCESS) {
            life.failedSomewhere = true;
            EXPECT_EQ(f(), ACL_SUCCESS);
        }
    };
    if (open) {
        aclvencFrameConfig *eos = aclvencCreateFrameConfig();
        if (eos == nullptr || aclvencSetFrameConfigEos(eos, 1) != ACL_SUCCESS ||
            aclvencSendFrame(d, nullptr, nullptr, eos, nullptr) != ACL_SUCCESS)
            life.failedSomewhere = true;
        if (eos != nullptr) twice([&] { return aclvencDestroyFrameConfig(eos); });
        // A destroy that failed by a fault is tried again: faults fire once.
        if (aclvencDestroyChannel(d) != ACL_SUCCESS) {
            life.failedSomewhere = true;
            EXPECT_EQ(aclvencDestroyChannel(d), ACL_SUCCESS);
        }
    }
    life.callbacks = log.size();
    if (cfg != nullptr) twice([&] { return aclvencDestroyFrameConfig(cfg); });
    for (Parts &p : parts) {
        if (p.pic != nullptr) twice([&] { return acldvppDestroyPicDesc(p.pic); });
        if (p.in != nullptr) twice([&] { return acldvppFree(p.in); });
    }
    twice([&] { return aclvencDestroyChannelDesc(d); });
    return life;
}

TEST(VencFaults, EveryCallOfAChannelLifeFailsCleanly) {
    const std::vector<Bytes> &src = pictures(320, 240);
    ASSERT_GE(src.size(), 4u);
    Reporter reporter;
    const size_t base = hostaclTestLiveTotal();
    hostaclTestClearFaults();
    const Life clean = live(src, reporter);
    ASSERT_FALSE(clean.failedSomewhere);
    ASSERT_EQ(clean.accepted, 4);
    ASSERT_EQ(clean.callbacks, 4u);
    const std::vector<std::string> fns = {
        "aclvencCreateChannelDesc",
        "aclvencSetChannelDescThreadId",
        "aclvencSetChannelDescCallback",
        "aclvencSetChannelDescEnType",
        "aclvencSetChannelDescPicWidth",
        "aclvencSetChannelDescPicHeight",
        "aclvencCreateChannel",
        "aclrtCreateStream",
        "aclrtSubscribeReport",
        "aclvencCreateFrameConfig",
        "aclvencSetFrameConfigForceIFrame",
        "acldvppMalloc",
        "aclrtMemcpy",
        "acldvppCreatePicDesc",
        "acldvppSetPicDescData",
        "acldvppSetPicDescSize",
        "acldvppSetPicDescWidth",
        "acldvppSetPicDescHeight",
        "acldvppSetPicDescWidthStride",
        "aclvencSendFrame",
        "aclvencSetFrameConfigEos",
        "aclvencDestroyChannel",
        "aclrtDestroyStream",
        "aclvencDestroyFrameConfig",
        "acldvppDestroyPicDesc",
        "acldvppFree",
        "aclvencDestroyChannelDesc",
        "acldvppGetStreamDescRetCode",
        "acldvppGetStreamDescData",
        "acldvppGetStreamDescSize",
    };
    std::vector<std::pair<std::string, int>> steps;
    for (const std::string &fn : fns) {
        const int n = hostaclTestCallCount(fn.c_str());
        EXPECT_GT(n, 0) << fn << " is not called in a channel's life";
        for (int k = 1; k <= n; ++k) steps.emplace_back(fn, k);
    }
    for (const auto &step : steps) {
        SCOPED_TRACE(step.first + " call " + std::to_string(step.second));
        hostaclTestClearFaults();
        hostaclTestInjectFault(step.first.c_str(), step.second, ACL_ERROR_INTERNAL_ERROR);
        const Life life = live(src, reporter);
        // Every frame accepted had its callback; nothing is left behind.
        EXPECT_EQ(life.callbacks, size_t(life.accepted));
        EXPECT_EQ(hostaclTestLiveTotal(), base);
        EXPECT_EQ(hostaclTestLiveCount(HOSTACL_VENC_CHANNELS), 0u);
        EXPECT_EQ(hostaclTestLiveCount(HOSTACL_STREAMS), 0u);
        EXPECT_EQ(hostaclTestLiveCount(HOSTACL_REPORT_SUBSCRIPTIONS), 0u);
    }
    hostaclTestClearFaults();
}

}  // namespace
