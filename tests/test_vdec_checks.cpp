// What the video decoder and the callback-thread calls refuse: channel
// settings, channels, sends, a second thread on a channel, waits from the
// callback thread, the 256-channel limit shared with the JPEG decoder.
#include <gtest/gtest.h>

#include <functional>

#include "acl_env.h"
#include "test_vdec_support.h"

using namespace vdectest;

namespace {

// Each setter call carries one value that must be refused. The description is a parameter so that
// the same case can also be tried on NULL.
struct SetterCase {
    const char *name;
    std::function<aclError(aclvdecChannelDesc *)> set;
};

// Checks the defaults, then that each refused value leaves all the settings alone, then that
// values at the edge of a range are taken, and last that a destroyed description is recognised.
TEST(VdecChecks, ChannelSettingsOutOfRangeAreRefusedAndLeaveTheDescription) {
    const std::vector<SetterCase> cases = {
        {"channel id 256", [](aclvdecChannelDesc *d) { return aclvdecSetChannelDescChannelId(d, 256); }},
        {"thread id 0", [](aclvdecChannelDesc *d) { return aclvdecSetChannelDescThreadId(d, 0); }},
        {"callback NULL", [](aclvdecChannelDesc *d) { return aclvdecSetChannelDescCallback(d, nullptr); }},
        {"type 4", [](aclvdecChannelDesc *d) { return aclvdecSetChannelDescEnType(d, acldvppStreamFormat(4)); }},
        {"format YUV400",
         [](aclvdecChannelDesc *d) { return aclvdecSetChannelDescOutPicFormat(d, PIXEL_FORMAT_YUV_400); }},
        {"format YUYV",
         [](aclvdecChannelDesc *d) { return aclvdecSetChannelDescOutPicFormat(d, PIXEL_FORMAT_YUYV_PACKED_422); }},
        {"width 127", [](aclvdecChannelDesc *d) { return aclvdecSetChannelDescOutPicWidth(d, 127); }},
        {"width 4097", [](aclvdecChannelDesc *d) { return aclvdecSetChannelDescOutPicWidth(d, 4097); }},
        {"height 127", [](aclvdecChannelDesc *d) { return aclvdecSetChannelDescOutPicHeight(d, 127); }},
        {"height 4097", [](aclvdecChannelDesc *d) { return aclvdecSetChannelDescOutPicHeight(d, 4097); }},
        {"ref frames 17", [](aclvdecChannelDesc *d) { return aclvdecSetChannelDescRefFrameNum(d, 17); }},
        {"out mode 2", [](aclvdecChannelDesc *d) { return aclvdecSetChannelDescOutMode(d, 2); }},
        {"bit depth 2", [](aclvdecChannelDesc *d) { return aclvdecSetChannelDescBitDepth(d, 2); }},
    };
    aclvdecChannelDesc *d = aclvdecCreateChannelDesc();
    ASSERT_NE(d, nullptr);
    // Reads the settings back through the getters into one vector, so a single comparison shows a
    // change in any of them. The callback is recorded only as set or not set.
    auto snapshot = [d] {
        return std::vector<uint64_t>{
            aclvdecGetChannelDescChannelId(d),        aclvdecGetChannelDescThreadId(d),
            uint64_t(aclvdecGetChannelDescEnType(d)), uint64_t(aclvdecGetChannelDescOutPicFormat(d)),
            aclvdecGetChannelDescOutPicWidth(d),      aclvdecGetChannelDescOutPicHeight(d),
            aclvdecGetChannelDescRefFrameNum(d),      aclvdecGetChannelDescOutMode(d),
            aclvdecGetChannelDescBitDepth(d),         uint64_t(aclvdecGetChannelDescCallback(d) != nullptr)};
    };
    // The platform's defaults.
    EXPECT_EQ(snapshot(), (std::vector<uint64_t>{0, 0, uint64_t(H265_MAIN_LEVEL),
                                                 uint64_t(PIXEL_FORMAT_YUV_SEMIPLANAR_420), 4096, 4096, 8, 0, 0, 0}));
    const std::vector<uint64_t> before = snapshot();
    for (const SetterCase &c : cases) {
        EXPECT_EQ(c.set(d), ACL_ERROR_INVALID_PARAM) << c.name;
        EXPECT_EQ(snapshot(), before) << c.name;
        EXPECT_EQ(c.set(nullptr), ACL_ERROR_INVALID_PARAM) << c.name;
    }
    // The edges of each range are taken.
    EXPECT_EQ(aclvdecSetChannelDescChannelId(d, 255), ACL_SUCCESS);
    EXPECT_EQ(aclvdecSetChannelDescOutPicWidth(d, 128), ACL_SUCCESS);
    EXPECT_EQ(aclvdecSetChannelDescOutPicHeight(d, 4096), ACL_SUCCESS);
    EXPECT_EQ(aclvdecSetChannelDescRefFrameNum(d, 16), ACL_SUCCESS);
    // This value needs 33 bits. The setter accepts it, but the getter returns the low 32, so the
    // leading 1 is lost.
    EXPECT_EQ(aclvdecSetChannelDescThreadId(d, 0x123456789ull), ACL_SUCCESS);
    EXPECT_EQ(aclvdecGetChannelDescThreadId(d), 0x23456789u);  // declared 32 bits wide
    EXPECT_EQ(aclvdecDestroyChannelDesc(d), ACL_SUCCESS);
    // A destroyed description is no longer one.
    EXPECT_EQ(aclvdecSetChannelDescOutMode(d, 1), ACL_ERROR_INVALID_HANDLE);
    // A description that has been destroyed gives a different code from NULL, which the loop above
    // expects to be an invalid parameter.
    EXPECT_EQ(aclvdecDestroyChannelDesc(d), ACL_ERROR_INVALID_HANDLE);
}

// Covers settings that can be stored but not opened, missing callback or thread, a channel opened
// twice, a channel id in use, and the order in which channel and description must be destroyed.
TEST(VdecChecks, ChannelsThatCannotBeOpenedAreRefused) {
    {
        Channel ch;
        ASSERT_EQ(aclvdecSetChannelDescBitDepth(ch.desc, 1), ACL_SUCCESS);
        EXPECT_EQ(ch.create(), ACL_ERROR_FEATURE_UNSUPPORTED);  // 10 bit: not built
        // Puts the bit depth back, so that the next refusal can only come from the output format.
        // It also shows that a failed create leaves the description open to change.
        ASSERT_EQ(aclvdecSetChannelDescBitDepth(ch.desc, 0), ACL_SUCCESS);
        // The setter takes RGB_888, unlike YUV_400 and YUYV in the test above; it is the create
        // that refuses it.
        ASSERT_EQ(aclvdecSetChannelDescOutPicFormat(ch.desc, PIXEL_FORMAT_RGB_888), ACL_SUCCESS);
        EXPECT_EQ(ch.create(), ACL_ERROR_FEATURE_UNSUPPORTED);
    }
    {
        // Neither a callback nor a thread: nothing to hand the frames to.
        aclvdecChannelDesc *d = aclvdecCreateChannelDesc();
        EXPECT_EQ(aclvdecCreateChannel(d), ACL_ERROR_INVALID_PARAM);
        ASSERT_EQ(aclvdecSetChannelDescCallback(d, onFrame), ACL_SUCCESS);
        // The callback is now set, but the thread id still has its default of 0, so the
        // description is still incomplete.
        EXPECT_EQ(aclvdecCreateChannel(d), ACL_ERROR_INVALID_PARAM);
        EXPECT_EQ(aclvdecDestroyChannelDesc(d), ACL_SUCCESS);
    }
    Channel a(ChannelSetup{H264_MAIN_LEVEL, 0, PIXEL_FORMAT_YUV_SEMIPLANAR_420, 7});
    ASSERT_EQ(a.create(), ACL_SUCCESS);
    // The three calls below must leave channel a as it is: it keeps its id 7, which the block
    // after them depends on.
    EXPECT_EQ(aclvdecCreateChannel(a.desc), ACL_ERROR_REPEAT_INITIALIZE);
    EXPECT_EQ(aclvdecSetChannelDescOutMode(a.desc, 1), ACL_ERROR_INVALID_PARAM);            // open: settings are fixed
    EXPECT_EQ(aclvdecDestroyChannelDesc(a.desc), ACL_ERROR_RELATIVE_RESOURCE_NOT_CLEARED);  // the channel goes first
    {
        Channel b(ChannelSetup{H264_MAIN_LEVEL, 0, PIXEL_FORMAT_YUV_SEMIPLANAR_420, 7});
        EXPECT_EQ(b.create(), ACL_ERROR_INVALID_PARAM);  // id 7 is taken
        // The settings are fixed only while a channel is open. The refused create opened nothing,
        // so b can still move to the free id 8.
        ASSERT_EQ(aclvdecSetChannelDescChannelId(b.desc, 8), ACL_SUCCESS);
        EXPECT_EQ(b.create(), ACL_SUCCESS);
    }
    ASSERT_EQ(a.destroy(), ACL_SUCCESS);
    EXPECT_EQ(a.destroy(), ACL_ERROR_INVALID_HANDLE);
    // Channel b was never destroyed by hand; it closed when its block ended. A count of zero
    // therefore covers both channels.
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_VDEC_CHANNELS), 0u);
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_STREAMS), 0u);
}

// A frame with its pieces, to spoil one at a time.
struct SendCase {
    const char *name;
    aclError want;
    std::function<void(Frame &)> spoil;
};

// Spoils one property per send and expects a matching code, then proves with an eos that nothing
// reached the decoder. The same channel must afterwards still decode a whole frame.
TEST(VdecChecks, SendsTheDecoderCannotTakeAreRefusedAndQueueNothing) {
    const Clip &c = h264Clip();
    ASSERT_FALSE(c.frames.empty());
    Channel ch(ChannelSetup{c.type(), 1, PIXEL_FORMAT_YUV_SEMIPLANAR_420, 0});
    ASSERT_EQ(ch.create(), ACL_SUCCESS);
    // The two blocks stand for the wrong kinds of memory: neither comes from the DVPP allocator.
    // They are freed only after the last eos, when no send can still refer to them.
    void *host = std::malloc(1 << 20);
    void *device = nullptr;
    ASSERT_EQ(aclrtMalloc(&device, 1 << 20, ACL_MEM_MALLOC_NORMAL_ONLY), ACL_SUCCESS);
    // ws is the width rounded up to a multiple of 16: a width of 170 would give 176, and 176 stays
    // 176.
    const uint32_t w = uint32_t(c.w), h = uint32_t(c.h), ws = align(w, 16);
    // The offsets aim at the named rule. ws - 16 is less than the width but still a multiple of
    // 16, and h - 2 is less than the height but still even, so neither trips the rule of the case
    // before it. In the same way, 16384 + 16 breaks the upper limit but not the alignment.
    const std::vector<SendCase> cases = {
        {"output NV21 on an NV12 channel", ACL_ERROR_INVALID_PARAM,
         [](Frame &f) { acldvppSetPicDescFormat(f.output, PIXEL_FORMAT_YVU_SEMIPLANAR_420); }},
        {"output width only", ACL_ERROR_INVALID_PARAM,
         [](Frame &f) {
             // Only the width is left. An output must give all four sizes or none; the frame
             // without any sizes is accepted further down.
             acldvppSetPicDescHeight(f.output, 0);
             acldvppSetPicDescWidthStride(f.output, 0);
             acldvppSetPicDescHeightStride(f.output, 0);
         }},
        {"three sizes of four", ACL_ERROR_INVALID_PARAM, [](Frame &f) { acldvppSetPicDescHeightStride(f.output, 0); }},
        {"odd width", ACL_ERROR_INVALID_PARAM, [w](Frame &f) { acldvppSetPicDescWidth(f.output, w - 1); }},
        {"odd height", ACL_ERROR_INVALID_PARAM, [h](Frame &f) { acldvppSetPicDescHeight(f.output, h - 1); }},
        {"width stride not a multiple of 16", ACL_ERROR_INVALID_PARAM,
         [ws](Frame &f) { acldvppSetPicDescWidthStride(f.output, ws + 8); }},
        {"width stride below the width", ACL_ERROR_INVALID_PARAM,
         [ws](Frame &f) { acldvppSetPicDescWidthStride(f.output, ws - 16); }},
        {"odd height stride", ACL_ERROR_INVALID_PARAM,
         [h](Frame &f) { acldvppSetPicDescHeightStride(f.output, h + 1); }},
        {"height stride below the height", ACL_ERROR_INVALID_PARAM,
         [h](Frame &f) { acldvppSetPicDescHeightStride(f.output, h - 2); }},
        {"width stride above 16384", ACL_ERROR_INVALID_PARAM,
         [](Frame &f) { acldvppSetPicDescWidthStride(f.output, 16384 + 16); }},
        {"output 8 wide", ACL_ERROR_INVALID_PARAM, [](Frame &f) { acldvppSetPicDescWidth(f.output, 8); }},
        {"size below stride x rows x 3/2", ACL_ERROR_INVALID_PARAM,
         [](Frame &f) { acldvppSetPicDescSize(f.output, uint32_t(f.out->n - 2)); }},
        {"output in host memory", ACL_ERROR_INVALID_MEMORY,
         [host](Frame &f) { acldvppSetPicDescData(f.output, host); }},
        {"output in aclrtMalloc memory", ACL_ERROR_INVALID_MEMORY,
         [device](Frame &f) { acldvppSetPicDescData(f.output, device); }},
        {"output past its block", ACL_ERROR_INVALID_MEMORY,
         [](Frame &f) { acldvppSetPicDescData(f.output, static_cast<uint8_t *>(f.out->p) + 64); }},
        {"input in host memory", ACL_ERROR_INVALID_MEMORY,
         [host](Frame &f) { acldvppSetStreamDescData(f.input, host); }},
        {"input past its block", ACL_ERROR_INVALID_MEMORY,
         [](Frame &f) { acldvppSetStreamDescSize(f.input, uint32_t(f.in->n + 1)); }},
        {"input without data", ACL_ERROR_INVALID_PARAM, [](Frame &f) { acldvppSetStreamDescData(f.input, nullptr); }},
        {"empty input", ACL_ERROR_INVALID_PARAM, [](Frame &f) { acldvppSetStreamDescSize(f.input, 0); }},
    };
    for (const SendCase &k : cases) {
        // A new frame for each case, since spoil changes its descriptions for good and one fault
        // must not carry over into the next case.
        Frame f(&ch.log, 0, c.frames[0], c.w, c.h, PIXEL_FORMAT_YUV_SEMIPLANAR_420);
        k.spoil(f);
        EXPECT_EQ(f.send(ch.desc), k.want) << k.name;
    }
    {
        Frame f(&ch.log, 0, c.frames[0], c.w, c.h, PIXEL_FORMAT_YUV_SEMIPLANAR_420);
        // Separates two kinds of refusal: a missing input, output or channel is an invalid
        // parameter, while a pointer to a live object of another kind is an invalid handle.
        EXPECT_EQ(aclvdecSendFrame(ch.desc, f.input, nullptr, nullptr, nullptr), ACL_ERROR_INVALID_PARAM);
        EXPECT_EQ(aclvdecSendFrame(ch.desc, nullptr, f.output, nullptr, nullptr), ACL_ERROR_INVALID_PARAM);
        auto *notInput = reinterpret_cast<acldvppStreamDesc *>(f.output);
        EXPECT_EQ(aclvdecSendFrame(ch.desc, notInput, f.output, nullptr, nullptr), ACL_ERROR_INVALID_HANDLE);
        auto *notConfig = reinterpret_cast<aclvdecFrameConfig *>(f.input);
        EXPECT_EQ(aclvdecSendFrame(ch.desc, f.input, f.output, notConfig, nullptr), ACL_ERROR_INVALID_HANDLE);
        EXPECT_EQ(aclvdecSendFrame(nullptr, f.input, f.output, nullptr, nullptr), ACL_ERROR_INVALID_PARAM);
    }
    // The eos returns after the last callback, so an empty log now means that none of the refused
    // sends was queued. Reading the log without it could miss a callback still to come.
    ASSERT_EQ(sendEos(ch.desc), ACL_SUCCESS);
    EXPECT_EQ(ch.log.size(), 0u) << "a refused send reached the decoder";
    // What was refused above is taken when whole: a live frame config, and
    // an output that gives no size at all (the stream's own is used).
    aclvdecFrameConfig *config = aclvdecCreateFrameConfig();
    ASSERT_NE(config, nullptr);
    Frame f(&ch.log, 0, c.frames[0], c.w, c.h, PIXEL_FORMAT_YUV_SEMIPLANAR_420, false);
    // The frame goes straight to aclvdecSendFrame in order to pass a config, so the log's count of
    // sent frames is raised here by hand, before a callback can run.
    ch.log.sent++;
    EXPECT_EQ(aclvdecSendFrame(ch.desc, f.input, f.output, config, &f.sent), ACL_SUCCESS);
    ASSERT_EQ(sendEos(ch.desc), ACL_SUCCESS);
    ASSERT_EQ(ch.log.size(), 1u);
    EXPECT_EQ(ch.log.copy()[0].ret, 0);
    // The output went in without sizes, and the decoder has filled them in from the stream: the
    // width stride rounded up to 16, the height stride equal to the height.
    EXPECT_EQ(acldvppGetPicDescWidth(f.output), w);
    EXPECT_EQ(acldvppGetPicDescHeight(f.output), h);
    EXPECT_EQ(acldvppGetPicDescWidthStride(f.output), ws);
    EXPECT_EQ(acldvppGetPicDescHeightStride(f.output), h);
    EXPECT_TRUE(f.packed(c.w, c.h) == c.nv12[0]);
    EXPECT_EQ(aclvdecDestroyFrameConfig(config), ACL_SUCCESS);
    EXPECT_EQ(aclrtFree(device), ACL_SUCCESS);
    std::free(host);
    // The description outlives its channel, so the send below passes a pointer that still exists
    // but no longer stands for an open channel.
    ASSERT_EQ(ch.destroy(), ACL_SUCCESS);
    Frame g(&ch.log, 0, c.frames[0], c.w, c.h, PIXEL_FORMAT_YUV_SEMIPLANAR_420);
    EXPECT_EQ(g.send(ch.desc), ACL_ERROR_INVALID_HANDLE);  // the channel is closed
}

// One thread per channel: while one is inside a call (an eos waiting for its
// callbacks), another thread's calls on the channel are refused.
TEST(VdecChecks, ASecondThreadOnAChannelIsRefused) {
    const Clip &c = h264Clip();
    Channel ch(ChannelSetup{c.type(), 0, PIXEL_FORMAT_YUV_SEMIPLANAR_420, 0});
    ASSERT_EQ(ch.create(), ACL_SUCCESS);
    auto fs = frames(&ch.log, c);
    // With the reporter paused no callback can run, which keeps the other thread inside its eos
    // for as long as the checks need.
    ch.reporter.pause(true);
    // Holds the last frame back. It serves for the refused sends below and is sent for real at the
    // end.
    for (size_t i = 0; i + 1 < fs.size(); ++i) ASSERT_EQ(fs[i]->send(ch.desc), ACL_SUCCESS);
    // -1 means that the eos has not returned yet. The value is atomic because the other thread
    // writes it while this one reads it.
    std::atomic<aclError> eos{-1};
    std::thread other([&] {
        // In AscendCL the current device belongs to a thread, so each new thread has to set its
        // own before it calls the runtime.
        DeviceOnThisThread device;
        eos = sendEos(ch.desc);
    });
    // Whatever fails below, the other thread is let go and joined.
    struct LetGo {
        // letGo is declared after the thread and the channel, so it is destroyed before them and
        // its references are still valid then.
        Channel &ch;
        std::thread &t;
        // The pause must end before the join, or the eos would never return. Destroying a thread
        // that is still joinable would end the program; on the normal path the thread has already
        // been joined, hence the test.
        ~LetGo() {
            ch.reporter.pause(false);
            if (t.joinable()) t.join();
        }
    } letGo{ch, other};
    // A send with no input tells a busy channel from an idle one.
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    aclError probe = ACL_SUCCESS;
    // The probe can be repeated without effect, because a missing input is never queued. An idle
    // channel answers with an invalid parameter, a busy one with the busy code, which shows that
    // the other thread is now inside its eos.
    while ((probe = aclvdecSendFrame(ch.desc, nullptr, nullptr, nullptr, nullptr)) != ACL_ERROR_RT_CHANNEL_BUSY &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(probe, ACL_ERROR_RT_CHANNEL_BUSY) << "the eos returned " << eos.load();
    // Valid calls are refused as well: a whole frame, a skipped frame and the destroy.
    EXPECT_EQ(fs.back()->send(ch.desc), ACL_ERROR_RT_CHANNEL_BUSY);
    EXPECT_EQ(aclvdecSendSkippedFrame(ch.desc, fs.back()->input, nullptr, nullptr), ACL_ERROR_RT_CHANNEL_BUSY);
    EXPECT_EQ(aclvdecDestroyChannel(ch.desc), ACL_ERROR_RT_CHANNEL_BUSY);
    EXPECT_EQ(eos.load(), -1);  // still waiting for the callbacks
    ch.reporter.pause(false);
    other.join();
    EXPECT_EQ(eos.load(), ACL_SUCCESS);
    // One less than the number of frames: the last frame was refused twice and must not have been
    // queued either time.
    EXPECT_EQ(ch.log.size(), fs.size() - 1);
    // Between calls the channel may pass to another thread.
    std::thread([&] {
        // This third thread is joined at once, so the channel is still used by one thread at a
        // time.
        DeviceOnThisThread device;
        EXPECT_EQ(fs.back()->send(ch.desc), ACL_SUCCESS);
    }).join();
    ASSERT_EQ(ch.destroy(), ACL_SUCCESS);
    // The destroy has waited for the last frame's callback. Only the count is checked, since after
    // the eos this frame arrives without the frames sent before it.
    EXPECT_EQ(ch.log.size(), fs.size());
}

// The callback thread cannot wait for its own callbacks.
struct Reentry {
    // Set before the first frame is sent, because the callback reads it without a lock.
    aclvdecChannelDesc *desc = nullptr;
    // Both start at -1, so a call that was never made cannot pass for one that returned the
    // expected code.
    std::atomic<aclError> destroy{-1}, eos{-1};
    std::atomic<int> calls{0};
};
// The callback reaches its state through this global, since it makes no use of its arguments.
Reentry reentry;

// Tries the two calls that wait for callbacks, from inside a callback, and keeps their codes for
// the test to check. It writes nothing to the channel's log.
void onFrameReenter(acldvppStreamDesc *, acldvppPicDesc *, void *) {
    // calls++ yields the old value, so only the first callback goes on; the later ones are just
    // counted.
    if (reentry.calls++ != 0) return;
    reentry.destroy = aclvdecDestroyChannel(reentry.desc);
    reentry.eos = sendEos(reentry.desc);
}

TEST(VdecChecks, NeitherEosNorDestroyFromInsideACallback) {
    const Clip &c = h265Clip();
    Channel ch(ChannelSetup{c.type(), 1, PIXEL_FORMAT_YUV_SEMIPLANAR_420, 0});
    // The callback has to be replaced before the create, since an open channel refuses changes to
    // its settings.
    ASSERT_EQ(aclvdecSetChannelDescCallback(ch.desc, onFrameReenter), ACL_SUCCESS);
    ASSERT_EQ(ch.create(), ACL_SUCCESS);
    reentry.desc = ch.desc;
    auto fs = frames(&ch.log, c);
    // The callbacks run once this thread has left the channel alone.
    ch.reporter.pause(true);
    for (auto &f : fs) ASSERT_EQ(f->send(ch.desc), ACL_SUCCESS);
    // Were the callbacks let loose earlier, the calls made inside them could meet this thread
    // still in a send and get the busy code in place of the self-wait code.
    ch.reporter.pause(false);
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    // Polls the counter and does not send an eos yet, because waiting inside an eos would again
    // put this thread in the channel while the callback makes its own calls.
    while (reentry.calls.load() < int(fs.size()) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(reentry.calls.load(), int(fs.size()));
    // The channel still works after the two refusals. This eos also makes sure that the callbacks
    // have finished before their stored codes are read.
    ASSERT_EQ(sendEos(ch.desc), ACL_SUCCESS);
    EXPECT_EQ(reentry.destroy.load(), ACL_ERROR_RT_SELF_WAIT);
    EXPECT_EQ(reentry.eos.load(), ACL_ERROR_RT_SELF_WAIT);
}

// At most 256 media channels at once, the JPEG decoder's and the video
// decoder's together; a place freed is taken again.
TEST(VdecChecks, TwoHundredFiftySixChannelsWithTheJpegDecoders) {
    // 253 JPEG channels and 3 video channels fill the 256 places, so the next create of either
    // kind must fail.
    std::vector<acldvppChannelDesc *> jpeg;
    for (int i = 0; i < 253; ++i) {
        jpeg.push_back(acldvppCreateChannelDesc());
        ASSERT_EQ(acldvppCreateChannel(jpeg.back()), ACL_SUCCESS) << i;
    }
    std::vector<std::unique_ptr<Channel>> video;
    for (uint32_t i = 0; i < 3; ++i) {
        video.push_back(
            std::make_unique<Channel>(ChannelSetup{H264_MAIN_LEVEL, 0, PIXEL_FORMAT_YUV_SEMIPLANAR_420, i}));
        ASSERT_EQ(video.back()->create(), ACL_SUCCESS) << i;
    }
    // Id 10 is not in use, so the refusal comes from the limit and not from a clash of ids, which
    // would give an invalid parameter.
    Channel extra(ChannelSetup{H264_MAIN_LEVEL, 0, PIXEL_FORMAT_YUV_SEMIPLANAR_420, 10});
    EXPECT_EQ(extra.create(), ACL_ERROR_RT_OVER_LIMIT);
    acldvppChannelDesc *one = acldvppCreateChannelDesc();
    EXPECT_EQ(acldvppCreateChannel(one), ACL_ERROR_RT_OVER_LIMIT);
    // The refused channel left nothing behind.
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_STREAMS), 6u);
    // Frees one JPEG place, which the video channel extra takes: 252 + 3 + 1 is 256 again, so the
    // JPEG channel one is still refused.
    ASSERT_EQ(acldvppDestroyChannel(jpeg.back()), ACL_SUCCESS);
    EXPECT_EQ(extra.create(), ACL_SUCCESS);
    EXPECT_EQ(acldvppCreateChannel(one), ACL_ERROR_RT_OVER_LIMIT);
    // The other way round: a place freed by a video channel goes to a JPEG channel.
    ASSERT_EQ(video.front()->destroy(), ACL_SUCCESS);
    EXPECT_EQ(acldvppCreateChannel(one), ACL_SUCCESS);
    EXPECT_EQ(acldvppDestroyChannel(one), ACL_SUCCESS);
    EXPECT_EQ(acldvppDestroyChannelDesc(one), ACL_SUCCESS);
    // The last entry's channel was already destroyed above, so the result of this destroy is not
    // checked. The descriptions all still exist, and each must be destroyed with success.
    for (acldvppChannelDesc *d : jpeg) {
        acldvppDestroyChannel(d);
        EXPECT_EQ(acldvppDestroyChannelDesc(d), ACL_SUCCESS);
    }
}

// Callback threads on their own.
std::atomic<int> launched{0};
// Holds the thread that ran the latest callback, to be compared with the subscribed one.
std::atomic<uint64_t> launchedOn{0};
// Adds the number behind userData to launched, so the total tells which callbacks ran: 1 for the
// first, then 3 once the one carrying 2 has run. That number must stay alive until the callback
// has run.
void onLaunch(void *userData) {
    launchedOn = static_cast<uint64_t>(pthread_self());
    launched += *static_cast<int *>(userData);
}

// Walks two streams through their life: unsubscribed, subscribed to this thread, served by a
// reporter thread, and destroyed. The steps build on each other, as the expected totals of
// launched and of the subscriptions carry over.
TEST(ReportChecks, SubscriptionsAndTheirRefusals) {
    aclrtStream s = nullptr, t = nullptr;
    ASSERT_EQ(aclrtCreateStream(&s), ACL_SUCCESS);
    ASSERT_EQ(aclrtCreateStream(&t), ACL_SUCCESS);
    // Not subscribed: nothing to wait for.
    EXPECT_EQ(aclrtProcessReport(0), ACL_ERROR_RT_THREAD_SUBSCRIBE);
    // -1 is the wait without end used below; other negative times are refused.
    EXPECT_EQ(aclrtProcessReport(-2), ACL_ERROR_INVALID_PARAM);
    int one = 1;
    // A callback needs a subscribed thread to run on, so without one it is refused when it is
    // launched.
    EXPECT_EQ(aclrtLaunchCallback(onLaunch, &one, ACL_CALLBACK_NO_BLOCK, s), ACL_ERROR_RT_STREAM_NO_CB_REG);
    EXPECT_EQ(aclrtUnSubscribeReport(static_cast<uint64_t>(pthread_self()), s), ACL_ERROR_RT_STREAM_SUBSCRIBE);
    const uint64_t me = static_cast<uint64_t>(pthread_self());
    EXPECT_EQ(aclrtSubscribeReport(0, s), ACL_ERROR_INVALID_PARAM);
    EXPECT_EQ(aclrtSubscribeReport(me, nullptr), ACL_ERROR_STREAM_INVALID);
    ASSERT_EQ(aclrtSubscribeReport(me, s), ACL_SUCCESS);
    EXPECT_EQ(aclrtSubscribeReport(me + 1, s), ACL_ERROR_REPEAT_SUBSCRIBE);  // one thread per stream
    EXPECT_EQ(aclrtSubscribeReport(me, s), ACL_ERROR_REPEAT_SUBSCRIBE);
    EXPECT_EQ(aclrtSubscribeReport(me, t), ACL_SUCCESS);  // many streams per thread
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_REPORT_SUBSCRIPTIONS), 2u);
    // This thread is now subscribed but nothing is queued, so the wait of 1 ms runs out.
    EXPECT_EQ(aclrtProcessReport(1), ACL_ERROR_RT_REPORT_TIMEOUT);
    // me + 1 has no subscription at all, hence the thread error. A stream without a subscription,
    // as for s above, gives the stream error.
    EXPECT_EQ(aclrtUnSubscribeReport(me + 1, s), ACL_ERROR_RT_THREAD_SUBSCRIBE);
    // A callback queued on a stream runs on its thread, in the thread's
    // aclrtProcessReport, once the stream's work before it has run.
    EXPECT_EQ(aclrtLaunchCallback(nullptr, &one, ACL_CALLBACK_NO_BLOCK, s), ACL_ERROR_INVALID_PARAM);
    EXPECT_EQ(aclrtLaunchCallback(onLaunch, &one, aclrtCallbackBlockType(2), s), ACL_ERROR_INVALID_PARAM);
    ASSERT_EQ(aclrtLaunchCallback(onLaunch, &one, ACL_CALLBACK_NO_BLOCK, s), ACL_SUCCESS);
    // A non-blocking callback does not hold the stream up: the sync returns although the callback
    // has not run, and launched is still 0. It runs only in the aclrtProcessReport call that
    // follows.
    ASSERT_EQ(aclrtSynchronizeStream(s), ACL_SUCCESS);
    EXPECT_EQ(launched.load(), 0);
    EXPECT_EQ(aclrtProcessReport(-1), ACL_SUCCESS);
    EXPECT_EQ(launched.load(), 1);
    EXPECT_EQ(launchedOn.load(), me);
    // A callback whose stream loses its thread before it runs fails the wait.
    ASSERT_EQ(aclrtLaunchCallback(onLaunch, &one, ACL_CALLBACK_NO_BLOCK, s), ACL_SUCCESS);
    EXPECT_EQ(aclrtUnSubscribeReport(me, s), ACL_SUCCESS);
    // The callback has no thread left to run on. The sync reports this and does not wait for ever,
    // and launched stays at 1 because the callback is dropped.
    EXPECT_EQ(aclrtSynchronizeStream(s), ACL_ERROR_RT_STREAM_NO_CB_REG);
    EXPECT_EQ(launched.load(), 1);
    EXPECT_EQ(aclrtUnSubscribeReport(me, s), ACL_ERROR_RT_STREAM_SUBSCRIBE);
    // A blocking callback: the stream's sync returns only once it has run
    // on the subscribed thread.
    Reporter reporter;
    // The blocking callback needs a thread other than this one, which is about to wait in the sync
    // and could not process reports meanwhile.
    ASSERT_EQ(aclrtSubscribeReport(reporter.id(), s), ACL_SUCCESS);
    int two = 2;
    ASSERT_EQ(aclrtLaunchCallback(onLaunch, &two, ACL_CALLBACK_BLOCK, s), ACL_SUCCESS);
    ASSERT_EQ(aclrtSynchronizeStream(s), ACL_SUCCESS);
    // 1 from the first callback and 2 from this one; the dropped callback added nothing.
    EXPECT_EQ(launched.load(), 3);
    EXPECT_EQ(launchedOn.load(), reporter.id());
    // Destroying a stream ends its subscription.
    EXPECT_EQ(aclrtDestroyStream(s), ACL_SUCCESS);
    // The one left is this thread's subscription to t.
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_REPORT_SUBSCRIPTIONS), 1u);
    // A thread waiting for ever is let go when its last subscription ends.
    EXPECT_EQ(aclrtUnSubscribeReport(me, t), ACL_SUCCESS);
    // Holds the waiter back until it is subscribed. Without this it could call aclrtProcessReport
    // too early and get the same error merely for never having been subscribed.
    std::atomic<bool> go{false};
    std::atomic<aclError> waited{-1};
    std::thread waiter([&] {
        while (!go) std::this_thread::yield();
        // With -1 there is no time limit, so only the end of the subscription can bring this call
        // back.
        waited = aclrtProcessReport(-1);
    });
    // For a pthread-based std::thread the native handle is the same id that pthread_self gives
    // inside the thread. It must be read before the join.
    const uint64_t wid = static_cast<uint64_t>(waiter.native_handle());
    ASSERT_EQ(aclrtSubscribeReport(wid, t), ACL_SUCCESS);
    go = true;
    EXPECT_EQ(aclrtUnSubscribeReport(wid, t), ACL_SUCCESS);
    waiter.join();
    EXPECT_EQ(waited.load(), ACL_ERROR_RT_THREAD_SUBSCRIBE);
    EXPECT_EQ(aclrtDestroyStream(t), ACL_SUCCESS);
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_REPORT_SUBSCRIPTIONS), 0u);
}

// At most 1024 subscribed threads; a thread already subscribed takes more
// streams. (Thread ids are only numbers to the runtime.)
TEST(ReportChecks, TenTwentyFourThreads) {
    // One stream for each of the 1024 threads and two to spare, at indexes 1024 and 1025.
    std::vector<aclrtStream> streams(1026, nullptr);
    for (auto &s : streams) ASSERT_EQ(aclrtCreateStream(&s), ACL_SUCCESS);
    // The ids run from 1000 to 2023, so below 5000 is a new thread while 1000 and 1001 are known
    // ones.
    for (uint64_t i = 0; i < 1024; ++i) ASSERT_EQ(aclrtSubscribeReport(1000 + i, streams[i]), ACL_SUCCESS) << i;
    EXPECT_EQ(aclrtSubscribeReport(5000, streams[1024]), ACL_ERROR_RT_OVER_LIMIT);
    // The same stream that was just refused to a new thread is accepted for a known one, so the
    // limit counts threads and not subscriptions.
    EXPECT_EQ(aclrtSubscribeReport(1000, streams[1024]), ACL_SUCCESS);
    // A thread whose last stream goes frees its place.
    EXPECT_EQ(aclrtUnSubscribeReport(1001, streams[1]), ACL_SUCCESS);
    // Thread 1001 had only streams[1], so its place is free again and 5000 now fits.
    EXPECT_EQ(aclrtSubscribeReport(5000, streams[1025]), ACL_SUCCESS);
    // 1024 at first, one more for thread 1000, one less for 1001 and one more for 5000 make 1025
    // subscriptions held by 1024 threads.
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_REPORT_SUBSCRIPTIONS), 1025u);
    // No subscription is ended by hand; destroying the streams must end them all. streams[1] has
    // none left and must be destroyed with success just the same.
    for (auto s : streams) EXPECT_EQ(aclrtDestroyStream(s), ACL_SUCCESS);
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_REPORT_SUBSCRIPTIONS), 0u);
}

}  // namespace
