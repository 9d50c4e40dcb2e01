// The stand-in's video decoder: pictures as libavcodec gives them, in display
// order, on the callback thread only; output modes, end of stream, skipped
// frames and destroying a channel with frames in flight.
#include <gtest/gtest.h>

#include <set>

#include "acl_env.h"
#include "test_vdec_support.h"

using namespace vdectest;

namespace {

// The clip is held as a function, not as a value, so registering the cases makes no clip; it is
// fetched when the test body calls it.
struct Case {
    const char *name;
    const Clip &(*clip)();
    uint32_t outMode;
    acldvppPixelFormat format;
};

class Decode : public ::testing::TestWithParam<Case> {};

// Streams whose decoder holds pictures long after their frames were sent:
// HEVC as libx265 makes it, deep and flat B pyramids, interlaced coding.
const Clip &deep(const char *name, bool hevc, const std::string &codec) {
    return clip(name, hevc, 192, 128, 40, codec);
}
// Ends inside the -x265-params value, so the clips below can append further options as
// ":key=value". Anything else added after it has to keep that form.
const char *const kX265 = "-c:v libx265 -x265-params log-level=error";
const Clip &x265Default() { return deep("x265", true, kX265); }
const Clip &x265B8() { return deep("x265_b8", true, std::string(kX265) + ":bframes=8"); }
// With b-pyramid=0 no B frame serves as a reference for others, unlike in the pyramid clips.
const Clip &x265FlatB() { return deep("x265_flat", true, std::string(kX265) + ":b-pyramid=0"); }
const Clip &x265Interlaced() { return deep("x265_tff", true, std::string(kX265) + ":interlace=tff"); }
const Clip &x264B8() { return deep("x264_b8", false, "-c:v libx264 -bf 8 -x264-params b-pyramid=normal"); }
const Clip &x264B16() { return deep("x264_b16", false, "-c:v libx264 -bf 16 -x264-params b-pyramid=normal"); }

// Swaps the chroma bytes of packed NV12 into NV21.
Bytes toNv21(Bytes b, int w, int h) {
    // Luma fills the first w * h bytes, so for 192 x 128 the chroma pairs start at byte 24576. The
    // bound i + 1 keeps the swap inside the buffer, and b is a copy, so the clip's own picture
    // stays NV12.
    for (size_t i = size_t(w) * h; i + 1 < b.size(); i += 2) std::swap(b[i], b[i + 1]);
    return b;
}

// Sends a whole clip, ends the stream, then compares callback by callback. The i-th callback must
// carry the i-th picture in display order, whichever frame's buffer it was written to.
TEST_P(Decode, PicturesAsLibavcodecGivesThemInDisplayOrder) {
    const Case &k = GetParam();
    const Clip &c = k.clip();
    ASSERT_FALSE(c.frames.empty());
    ASSERT_EQ(c.frames.size(), c.nv12.size());
    Channel ch(ChannelSetup{c.type(), k.outMode, k.format, 0});
    ASSERT_EQ(ch.create(), ACL_SUCCESS);
    // The frames own the buffers the decoder reads and writes, so fs has to stay alive until the
    // eos has returned.
    auto fs = frames(&ch.log, c, k.format);
    for (auto &f : fs) ASSERT_EQ(f->send(ch.desc), ACL_SUCCESS);
    ASSERT_EQ(sendEos(ch.desc), ACL_SUCCESS);
    // Eos returns after the last callback: nothing to wait for.
    const std::vector<Event> ev = ch.log.copy();
    ASSERT_EQ(ev.size(), c.frames.size());
    std::set<int> seen;
    for (size_t i = 0; i < ev.size(); ++i) {
        const Event &e = ev[i];
        SCOPED_TRACE("callback " + std::to_string(i) + ", frame " + std::to_string(e.index));
        EXPECT_EQ(e.ret, 0);
        // Callbacks may run only on the subscribed reporter thread, not on the sending thread.
        EXPECT_EQ(e.thread, ch.reporter.id());
        EXPECT_TRUE(e.sameInput);
        EXPECT_TRUE(e.sameOutput);
        // insert reports false for an index seen before. Together with the equal counts above,
        // this shows that each frame gets exactly one callback.
        ASSERT_TRUE(seen.insert(e.index).second);
        // The expected picture is chosen by i, the buffer by e.index. With B frames these differ:
        // if callback 1 names frame 3, frame 3's buffer must hold picture 1 of the display order.
        Bytes want = k.format == PIXEL_FORMAT_YVU_SEMIPLANAR_420 ? toNv21(c.nv12[i], c.w, c.h) : c.nv12[i];
        EXPECT_TRUE(fs[size_t(e.index)]->packed(c.w, c.h) == want);
    }
    ASSERT_EQ(ch.destroy(), ACL_SUCCESS);
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_VDEC_CHANNELS), 0u);
}

// The last argument names each run after Case::name; gtest needs these names to be unique and free
// of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Clips, Decode,
                         ::testing::Values(Case{"H264", h264Clip, 0, PIXEL_FORMAT_YUV_SEMIPLANAR_420},
                                           Case{"H264Fast", h264Clip, 1, PIXEL_FORMAT_YUV_SEMIPLANAR_420},
                                           Case{"H264Nv21", h264Clip, 0, PIXEL_FORMAT_YVU_SEMIPLANAR_420},
                                           Case{"H264BFrames", h264BClip, 0, PIXEL_FORMAT_YUV_SEMIPLANAR_420},
                                           Case{"H265", h265Clip, 0, PIXEL_FORMAT_YUV_SEMIPLANAR_420},
                                           Case{"H265Fast", h265Clip, 1, PIXEL_FORMAT_YUV_SEMIPLANAR_420},
                                           Case{"X265Default", x265Default, 0, PIXEL_FORMAT_YUV_SEMIPLANAR_420},
                                           Case{"X265B8", x265B8, 0, PIXEL_FORMAT_YUV_SEMIPLANAR_420},
                                           Case{"X265FlatB", x265FlatB, 0, PIXEL_FORMAT_YUV_SEMIPLANAR_420},
                                           Case{"X265Interlaced", x265Interlaced, 0, PIXEL_FORMAT_YUV_SEMIPLANAR_420},
                                           Case{"X264B8", x264B8, 0, PIXEL_FORMAT_YUV_SEMIPLANAR_420},
                                           Case{"X264B16", x264B16, 0, PIXEL_FORMAT_YUV_SEMIPLANAR_420}),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

// Without B frames, decoding order and display order are the same, so callback i must name frame
// i.
TEST(Vdec, WithoutBFramesFramesComeOutInSendingOrder) {
    for (const Clip *c : {&h264Clip(), &h265Clip()}) {
        Channel ch(ChannelSetup{c->type(), 0, PIXEL_FORMAT_YUV_SEMIPLANAR_420, 0});
        ASSERT_EQ(ch.create(), ACL_SUCCESS);
        auto fs = frames(&ch.log, *c);
        for (auto &f : fs) ASSERT_EQ(f->send(ch.desc), ACL_SUCCESS);
        ASSERT_EQ(sendEos(ch.desc), ACL_SUCCESS);
        const std::vector<Event> ev = ch.log.copy();
        ASSERT_EQ(ev.size(), fs.size());
        for (size_t i = 0; i < ev.size(); ++i) EXPECT_EQ(ev[i].index, int(i)) << c->name;
    }
}

// Mode 1 gives each picture before the next frame is sent; mode 0 holds a
// few before the first.
TEST(Vdec, FastOutputHoldsNothingDefaultOutputHoldsAFew) {
    const Clip &c = h264Clip();
    {
        // The braces end this channel before the next one opens, as both use channel id 0.
        Channel ch(ChannelSetup{c.type(), 1, PIXEL_FORMAT_YUV_SEMIPLANAR_420, 0});
        ASSERT_EQ(ch.create(), ACL_SUCCESS);
        auto fs = frames(&ch.log, c);
        for (size_t i = 0; i < fs.size(); ++i) {
            ASSERT_EQ(fs[i]->send(ch.desc), ACL_SUCCESS);
            // Waits for i + 1 callbacks before the next send: after frame 0 one must have come,
            // after frame 1 two. A decoder that held a picture back would run into the time limit
            // here.
            ASSERT_TRUE(ch.log.waitFor(i + 1)) << "frame " << i << " held in fast output mode";
        }
        ASSERT_EQ(sendEos(ch.desc), ACL_SUCCESS);
        EXPECT_EQ(ch.log.size(), fs.size());
    }
    {
        Channel ch(ChannelSetup{c.type(), 0, PIXEL_FORMAT_YUV_SEMIPLANAR_420, 0});
        ASSERT_EQ(ch.create(), ACL_SUCCESS);
        auto fs = frames(&ch.log, c);
        for (auto &f : fs) ASSERT_EQ(f->send(ch.desc), ACL_SUCCESS);
        ASSERT_TRUE(ch.log.waitFor(1));
        // The first picture came out only once more frames had been sent.
        EXPECT_GE(ch.log.copy().front().sentBefore, 3);
        ASSERT_EQ(sendEos(ch.desc), ACL_SUCCESS);
        EXPECT_EQ(ch.log.size(), fs.size());
    }
}

// No eos is sent here: destroy alone must bring out the pictures still held and wait for their
// callbacks.
TEST(Vdec, DestroyWaitsForEveryFrameSent) {
    const Clip &c = h265Clip();
    Channel ch(ChannelSetup{c.type(), 0, PIXEL_FORMAT_YUV_SEMIPLANAR_420, 0});
    ASSERT_EQ(ch.create(), ACL_SUCCESS);
    auto fs = frames(&ch.log, c);
    ch.reporter.pause(true);
    for (auto &f : fs) ASSERT_EQ(f->send(ch.desc), ACL_SUCCESS);
    // Sending only queues: no callback ran on this thread or any other.
    EXPECT_EQ(ch.log.size(), 0u);
    // The reporter has to run again before the destroy, which would otherwise wait for callbacks
    // that cannot happen.
    ch.reporter.pause(false);
    ASSERT_EQ(ch.destroy(), ACL_SUCCESS);
    const std::vector<Event> ev = ch.log.copy();
    ASSERT_EQ(ev.size(), fs.size());
    for (const Event &e : ev) EXPECT_EQ(e.ret, 0);
    // The channel's streams and their report subscriptions must be gone along with it.
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_STREAMS), 0u);
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_REPORT_SUBSCRIPTIONS), 0u);
}

// A skipped frame is decoded (later frames that refer to it are right) but
// gives no picture: its callback gets output NULL.
TEST(Vdec, SkippedFramesDecodeWithoutOutput) {
    const Clip &c = h264Clip();
    Channel ch(ChannelSetup{c.type(), 0, PIXEL_FORMAT_YUV_SEMIPLANAR_420, 0});
    ASSERT_EQ(ch.create(), ACL_SUCCESS);
    auto fs = frames(&ch.log, c);
    // Skips frames 1, 4, 7 and so on. Frame 0 is sent normally.
    for (size_t i = 0; i < fs.size(); ++i)
        ASSERT_EQ(i % 3 == 1 ? fs[i]->skip(ch.desc) : fs[i]->send(ch.desc), ACL_SUCCESS);
    ASSERT_EQ(sendEos(ch.desc), ACL_SUCCESS);
    const std::vector<Event> ev = ch.log.copy();
    ASSERT_EQ(ev.size(), fs.size());
    for (size_t i = 0; i < ev.size(); ++i) {
        // This clip has no B frames, so skipped frames too must report in sending order.
        ASSERT_EQ(ev[i].index, int(i));
        if (i % 3 == 1) {
            EXPECT_EQ(ev[i].ret, -1) << i;
        } else {
            EXPECT_EQ(ev[i].ret, 0) << i;
            // Frame 2 follows the skipped frame 1, so its pixels come out right only if frame 1
            // was decoded as well.
            EXPECT_TRUE(fs[i]->packed(c.w, c.h) == c.nv12[i]) << i;
        }
    }
    // Eos is not a frame that can be skipped.
    acldvppStreamDesc *eos = acldvppCreateStreamDesc();
    ASSERT_EQ(acldvppSetStreamDescEos(eos, 1), ACL_SUCCESS);
    EXPECT_EQ(aclvdecSendSkippedFrame(ch.desc, eos, nullptr, nullptr), ACL_ERROR_INVALID_PARAM);
    // The refused call did not take the description over, so it is still destroyed here.
    EXPECT_EQ(acldvppDestroyStreamDesc(eos), ACL_SUCCESS);
}

// After eos the channel takes a new stream, even of another size.
TEST(Vdec, AChannelDecodesStreamAfterStream) {
    // One channel serves all three passes and is never reopened; only an eos separates the
    // streams.
    Channel ch(ChannelSetup{H264_HIGH_LEVEL, 0, PIXEL_FORMAT_YUV_SEMIPLANAR_420, 0});
    ASSERT_EQ(ch.create(), ACL_SUCCESS);
    size_t total = 0;
    for (const Clip *c : {&h264Clip(), &h264BClip(), &h264Clip()}) {
        // The last eos returned after its callbacks and nothing has been sent since, so no
        // callback is using the log. Clearing it lets the counts and indexes of each pass start
        // from zero.
        ch.log.events.clear();
        auto fs = frames(&ch.log, *c);
        for (auto &f : fs) ASSERT_EQ(f->send(ch.desc), ACL_SUCCESS);
        ASSERT_EQ(sendEos(ch.desc), ACL_SUCCESS);
        const std::vector<Event> ev = ch.log.copy();
        ASSERT_EQ(ev.size(), fs.size()) << c->name;
        for (size_t i = 0; i < ev.size(); ++i) {
            EXPECT_EQ(ev[i].ret, 0);
            EXPECT_TRUE(fs[size_t(ev[i].index)]->packed(c->w, c->h) == c->nv12[i]) << c->name << " " << i;
        }
        total += ev.size();
    }
    // Each pass only compares its callbacks with its own frames, which an empty clip would also
    // satisfy. The fixed sum rules that out.
    EXPECT_EQ(total, 72u);
}

// Software on the device's own CPU: the same pictures.
TEST(Vdec, DecodesInDeviceRunMode) {
    // The run mode is shared by the whole program. The destructor puts ACL_HOST back even when an
    // assertion leaves the test early, and since mode is declared before the channel, that happens
    // after the channel is gone.
    struct RunMode {
        RunMode() { hostaclTestSetRunMode(ACL_DEVICE); }
        ~RunMode() { hostaclTestSetRunMode(ACL_HOST); }
    } mode;
    const Clip &c = h265Clip();
    Channel ch(ChannelSetup{c.type(), 1, PIXEL_FORMAT_YUV_SEMIPLANAR_420, 0});
    ASSERT_EQ(ch.create(), ACL_SUCCESS);
    auto fs = frames(&ch.log, c);
    for (auto &f : fs) ASSERT_EQ(f->send(ch.desc), ACL_SUCCESS);
    ASSERT_EQ(sendEos(ch.desc), ACL_SUCCESS);
    const std::vector<Event> ev = ch.log.copy();
    ASSERT_EQ(ev.size(), fs.size());
    for (size_t i = 0; i < ev.size(); ++i) {
        EXPECT_EQ(ev[i].ret, 0);
        EXPECT_TRUE(fs[size_t(ev[i].index)]->packed(c.w, c.h) == c.nv12[i]) << i;
    }
}

}  // namespace
