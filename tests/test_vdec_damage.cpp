// Damaged streams give failed frames, never a crash or a hang; faults injected
// into every call of a channel's life leave nothing behind.
#include <gtest/gtest.h>

#include <random>

#include "acl_env.h"
#include "test_vdec_support.h"

using namespace vdectest;

namespace {

// Room for any clip of these tests, with no output size given: the decoder
// writes the stream's own size and says so in the description.
constexpr int kRoomW = 256, kRoomH = 256;

// The fixed seed gives the same bytes on each run, so a failure can be repeated.
Bytes garbage(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    // The pass below reads b in place, after its own earlier changes: 00 00 01 becomes 00 00 80,
    // and 00 00 00 becomes 00 00 80 as well.
    for (auto &x : b) x = uint8_t(rng() & 0xFF);
    // Never a start code by chance: the bytes stay one damaged unit.
    for (size_t i = 2; i < n; ++i)
        if (b[i] <= 1 && b[i - 1] == 0 && b[i - 2] == 0) b[i] = 0x80;
    return b;
}

// clip and make are function pointers, so building the table runs no ffmpeg; the clip is made when
// the test body calls them.
struct Damage {
    const char *name;
    const Clip &(*clip)();
    // The frames to send, made from the clip's.
    std::vector<Bytes> (*make)(const Clip &);
    // Zero also makes the test demand at least one failed frame, whichever it is.
    size_t intact;  // frames at the start that must come out exactly
    // Frames (by sending index) that must fail.
    std::vector<int> failing;
};

// Inverts up to 16 bytes from the middle of frames 8, 9 and 15, leaving the start of each as it
// was. Frame 8 is the first one touched, hence the 8 intact frames in the table. The clip must
// have at least 16 frames, as v[i] is not checked.
std::vector<Bytes> flipBytes(const Clip &c) {
    std::vector<Bytes> v = c.frames;
    // A frame of 100 bytes has bytes 50 to 65 inverted; one of 20 bytes has only 10 to 19, as the
    // second bound stops at its end.
    for (size_t i : {8u, 9u, 15u})
        for (size_t k = v[i].size() / 2; k < v[i].size() / 2 + 16 && k < v[i].size(); ++k) v[i][k] ^= 0xFF;
    return v;
}
// Frame 5 keeps its first third, rounded down (100 bytes become 33); frame 6 keeps 5 bytes, little
// more than a start code. Frames 0 to 4 stay whole, which is the 5 in the table.
std::vector<Bytes> cutFrames(const Clip &c) {
    std::vector<Bytes> v = c.frames;
    v[5].resize(v[5].size() / 3);
    v[6].resize(5);
    return v;
}
// Replaces frames 10 to 13, each seeded with its own index so that they differ. The frames from 14
// on are whole but may refer to pictures that were lost, so the table promises nothing about them.
std::vector<Bytes> garbageFrames(const Clip &c) {
    std::vector<Bytes> v = c.frames;
    for (size_t i = 10; i < 14; ++i) v[i] = garbage(300, unsigned(i));
    return v;
}
// Eight units of 64, 164 and so on up to 764 bytes. The clip's frames are not used, but the
// parameter is needed to fit Damage::make; the clip still sets the channel's codec.
std::vector<Bytes> onlyGarbage(const Clip &) {
    std::vector<Bytes> v;
    for (unsigned i = 0; i < 8; ++i) v.push_back(garbage(64 + 100 * i, i));
    return v;
}
// The channel is opened with the type of the row's own clip, H.264, while these bytes are H.265.
std::vector<Bytes> otherCodec(const Clip &) { return h265Clip().frames; }

// In each row intact must not exceed the lowest index its maker touches, and failing lists only
// frames that cannot give a picture. Flipped or cut frames may still decode to something, so their
// lists are empty.
const std::vector<Damage> &damages() {
    static const std::vector<Damage> d = {
        {"FlippedBytes", h264Clip, flipBytes, 8, {}},
        {"FlippedBytesH265", h265Clip, flipBytes, 8, {}},
        {"CutFrames", h264Clip, cutFrames, 5, {}},
        {"CutFramesH265", h265Clip, cutFrames, 5, {}},
        {"GarbageFrames", h264Clip, garbageFrames, 10, {10, 11, 12, 13}},
        {"GarbageFramesH265", h265Clip, garbageFrames, 10, {10, 11, 12, 13}},
        {"OnlyGarbage", h264Clip, onlyGarbage, 0, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"H265IntoH264", h264Clip, otherCodec, 0, {}},
    };
    return d;
}

class Damaged : public ::testing::TestWithParam<Damage> {};

// Sends the damaged frames through a new channel for each output mode, then checks the log: one
// callback per frame, in order, right pictures before the damage and failures where the table
// demands them.
TEST_P(Damaged, EveryFrameHasItsCallbackAndNothingBreaks) {
    const Damage &k = GetParam();
    const Clip &c = k.clip();
    ASSERT_FALSE(c.frames.empty());
    const std::vector<Bytes> sent = k.make(c);
    for (uint32_t mode : {0u, 1u}) {
        SCOPED_TRACE("output mode " + std::to_string(mode));
        Channel ch(ChannelSetup{c.type(), mode, PIXEL_FORMAT_YUV_SEMIPLANAR_420, 0});
        ASSERT_EQ(ch.create(), ACL_SUCCESS);
        // Held by pointer because the address of each Frame's sent member goes to the decoder as
        // userData; growing the vector must not move it.
        std::vector<std::unique_ptr<Frame>> fs;
        for (size_t i = 0; i < sent.size(); ++i) {
            // The last argument leaves the sizes out of the output description, so
            // packedAsDescribed below reads those the decoder wrote there.
            fs.push_back(std::make_unique<Frame>(&ch.log, int(i), sent[i], kRoomW, kRoomH,
                                                 PIXEL_FORMAT_YUV_SEMIPLANAR_420, false));
            ASSERT_EQ(fs.back()->send(ch.desc), ACL_SUCCESS) << i;
        }
        // The log is read straight after this with no wait, so the test counts on the eos send
        // returning only when the callbacks of all frames have run.
        ASSERT_EQ(sendEos(ch.desc), ACL_SUCCESS);
        const std::vector<Event> ev = ch.log.copy();
        ASSERT_EQ(ev.size(), sent.size());
        // Here -2 marks a frame without a callback; it differs from 0 for success and from the -1
        // that onFrame logs without an output.
        std::vector<int64_t> ret(sent.size(), -2);
        // Clips without B frames: decoded or failed, callbacks in sending order.
        for (size_t i = 0; i < ev.size(); ++i) EXPECT_EQ(ev[i].index, int(i));
        // There are as many events as frames and no frame is met twice, so together the two checks
        // prove that each frame had exactly one callback.
        for (const Event &e : ev) {
            ASSERT_EQ(ret[size_t(e.index)], -2) << "two callbacks for frame " << e.index;
            ret[size_t(e.index)] = e.ret;
        }
        // One index serves for event, frame and reference picture, which holds only because these
        // clips have no B frames.
        for (size_t i = 0; i < k.intact; ++i) {
            ASSERT_EQ(ev[i].index, int(i));
            EXPECT_EQ(ev[i].ret, 0) << i;
            EXPECT_TRUE(fs[i]->packedAsDescribed() == c.nv12[i]) << i;
        }
        for (int i : k.failing) EXPECT_NE(ret[size_t(i)], 0) << "frame " << i;
        // Decoded or failed: each one said which.
        size_t failed = 0;
        for (int64_t r : ret) failed += r != 0;
        // For H265IntoH264, whose failing list is empty, this is the only check that the wrong
        // codec was noticed at all.
        if (k.intact == 0) {
            EXPECT_GT(failed, 0u);
        }
        ASSERT_EQ(ch.destroy(), ACL_SUCCESS);
    }
}

// The row's name becomes the end of the test's name, so it must be unique and made of letters and
// digits, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Streams, Damaged, ::testing::ValuesIn(damages()),
                         [](const ::testing::TestParamInfo<Damage> &i) { return std::string(i.param.name); });

// As on the device, a damaged stream is told by the ret codes alone: the
// decoder writes nothing on stderr.
TEST(VdecDamage, DamageIsQuiet) {
    const Clip &c = h264Clip();
    Channel ch(ChannelSetup{c.type(), 1, PIXEL_FORMAT_YUV_SEMIPLANAR_420, 0});
    ASSERT_EQ(ch.create(), ACL_SUCCESS);
    std::vector<Bytes> sent = garbageFrames(c);
    // Keeps ten good frames, the four garbage ones and two whole frames after them, so that going
    // on after the damage is covered too.
    sent.resize(16);
    std::vector<std::unique_ptr<Frame>> fs;
    ::testing::internal::CaptureStderr();
    for (size_t i = 0; i < sent.size(); ++i) {
        fs.push_back(std::make_unique<Frame>(&ch.log, int(i), sent[i], c.w, c.h, PIXEL_FORMAT_YUV_SEMIPLANAR_420));
        // EXPECT and not ASSERT while stderr is captured: an ASSERT would leave the test before
        // the capture is ended.
        EXPECT_EQ(fs.back()->send(ch.desc), ACL_SUCCESS);
    }
    // The eos must come before the captured text is fetched, so that the decoding of all frames
    // falls within the capture.
    EXPECT_EQ(sendEos(ch.desc), ACL_SUCCESS);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "");
    EXPECT_EQ(ch.log.size(), sent.size());
}

// A reused output description keeps a failure's code until it is reset.
TEST(VdecDamage, AReusedOutputKeepsItsFailureUntilReset) {
    const Clip &c = h264Clip();
    Channel ch(ChannelSetup{c.type(), 1, PIXEL_FORMAT_YUV_SEMIPLANAR_420, 0});
    ASSERT_EQ(ch.create(), ACL_SUCCESS);
    // This frame's output description is the one used again below; its code is what the test
    // follows.
    Frame bad(&ch.log, 0, garbage(200, 1), c.w, c.h, PIXEL_FORMAT_YUV_SEMIPLANAR_420);
    ASSERT_EQ(bad.send(ch.desc), ACL_SUCCESS);
    ASSERT_EQ(sendEos(ch.desc), ACL_SUCCESS);
    ASSERT_EQ(ch.log.size(), 1u);
    EXPECT_EQ(ch.log.copy()[0].ret, int64_t(HOSTACL_VDEC_RET_UNDECODABLE));
    // The same output description with good frames: first as it is, then reset.
    std::vector<std::unique_ptr<Frame>> good;
    // Only the inputs and sent members of these frames are used; their own outputs are never sent.
    // Log indexes 1 and 2 follow the bad frame's 0.
    for (int i = 0; i < 2; ++i) {
        good.push_back(
            std::make_unique<Frame>(&ch.log, 1 + i, c.frames[size_t(i)], c.w, c.h, PIXEL_FORMAT_YUV_SEMIPLANAR_420));
    }
    // Frame::send would pass the frame's own output, so the send is written out here and the
    // counter raised by hand.
    ch.log.sent++;
    ASSERT_EQ(aclvdecSendFrame(ch.desc, good[0]->input, bad.output, nullptr, &good[0]->sent), ACL_SUCCESS);
    // A wait and not an eos, as the next frame belongs to the same stream and may refer to this
    // one.
    ASSERT_TRUE(ch.log.waitFor(2));
    EXPECT_EQ(ch.log.copy()[1].ret, int64_t(HOSTACL_VDEC_RET_UNDECODABLE));
    // Must come after the second callback, which still has to show the old code, and before the
    // next send.
    ASSERT_EQ(acldvppSetPicDescRetCode(bad.output, 0), ACL_SUCCESS);
    ch.log.sent++;
    ASSERT_EQ(aclvdecSendFrame(ch.desc, good[1]->input, bad.output, nullptr, &good[1]->sent), ACL_SUCCESS);
    ASSERT_EQ(sendEos(ch.desc), ACL_SUCCESS);
    ASSERT_EQ(ch.log.size(), 3u);
    EXPECT_EQ(ch.log.copy()[2].ret, 0);
    // The picture is that of the clip's second frame, written to the bad frame's block. It comes
    // out right only if the first good frame was decoded too, although its callback still showed
    // the old failure.
    EXPECT_TRUE(bad.packed(c.w, c.h) == c.nv12[1]);
}

// An input or output freed before its frame is decoded fails the frame, also
// when the same address is handed out again: the decoder neither reads the
// new block nor writes into it. The other frames come out whole.
TEST(VdecDamage, BlocksFreedBeforeTheFrameIsDecodedFailIt) {
    // Tied to a scope so that the hold is also lifted when an ASSERT leaves the test early.
    struct Hold {
        Hold() { hostaclTestHoldVdec(1); }
        ~Hold() { hostaclTestHoldVdec(0); }
    };
    const Clip &c = h264Clip();
    for (const bool input : {true, false}) {
        for (const bool again : {false, true}) {
            SCOPED_TRACE(std::string(input ? "input" : "output") + (again ? " freed and allocated again" : " freed"));
            Channel ch(ChannelSetup{c.type(), 0, PIXEL_FORMAT_YUV_SEMIPLANAR_420, 0});
            ASSERT_EQ(ch.create(), ACL_SUCCESS);
            auto fs = frames(&ch.log, c);
            const size_t last = fs.size() - 1;  // no later frame refers to it
            // Declared outside the hold's scope so that the new block is still allocated while the
            // frames are decoded.
            std::unique_ptr<DvppBlock> reused;
            {
                // All frames are sent and the block is freed under the hold, so that the last
                // frame cannot be decoded before its block is gone. The scope ends before the eos
                // is sent.
                Hold hold;
                for (auto &f : fs) ASSERT_EQ(f->send(ch.desc), ACL_SUCCESS);
                // A reference to the frame's own pointer: the reset below frees the block and
                // leaves the frame empty-handed, so it is not freed twice.
                std::unique_ptr<DvppBlock> &block = input ? fs[last]->in : fs[last]->out;
                void *const was = block->p;
                // For an input the new block gets the very same data, so a decoder that went by
                // the address alone would succeed and be caught. For an output it gets a pattern
                // that shows any write. Both are taken before the reset, while block->n can still
                // be read.
                const Bytes bytes = input ? c.frames[last] : Bytes(block->n, 0x5A);
                block.reset();
                if (again) {
                    reused = std::make_unique<DvppBlock>(bytes);
                    // Without the same address the case would prove nothing. The new block has the
                    // old one's size to make this likely.
                    ASSERT_EQ(reused->p, was);
                }
            }
            ASSERT_EQ(sendEos(ch.desc), ACL_SUCCESS);
            const std::vector<Event> ev = ch.log.copy();
            ASSERT_EQ(ev.size(), fs.size());
            for (size_t i = 0; i < ev.size(); ++i) {
                if (ev[i].index != int(last)) {
                    EXPECT_EQ(ev[i].ret, 0) << ev[i].index;
                    EXPECT_TRUE(fs[size_t(ev[i].index)]->packed(c.w, c.h) == c.nv12[i]) << i;
                    continue;
                }
                // The code tells which side was lost: a missing input counts as undecodable, a
                // missing output as a picture that has no place.
                EXPECT_EQ(ev[i].ret, int64_t(input ? HOSTACL_VDEC_RET_UNDECODABLE : HOSTACL_VDEC_RET_NO_FIT));
                if (reused && !input) {
                    EXPECT_TRUE(reused->read() == Bytes(reused->n, 0x5A));
                }
            }
        }
    }
}

// A stream that changes size mid-way without an eos: pictures of both sizes
// come out whole, each described at its own size.
TEST(VdecDamage, SizeChangeMidStream) {
    const Clip &a = h264Clip(), &b = h264BClip();
    Channel ch(ChannelSetup{H264_HIGH_LEVEL, 0, PIXEL_FORMAT_YUV_SEMIPLANAR_420, 0});
    ASSERT_EQ(ch.create(), ACL_SUCCESS);
    std::vector<std::unique_ptr<Frame>> fs;
    // Indexes run on across both clips, 176 x 144 first and then 200 x 130, and no eos is sent
    // between them.
    for (const Clip *c : {&a, &b})
        for (const Bytes &f : c->frames) {
            fs.push_back(std::make_unique<Frame>(&ch.log, int(fs.size()), f, kRoomW, kRoomH,
                                                 PIXEL_FORMAT_YUV_SEMIPLANAR_420, false));
            ASSERT_EQ(fs.back()->send(ch.desc), ACL_SUCCESS);
        }
    ASSERT_EQ(sendEos(ch.desc), ACL_SUCCESS);
    const std::vector<Event> ev = ch.log.copy();
    ASSERT_EQ(ev.size(), fs.size());
    for (size_t i = 0; i < ev.size(); ++i) {
        // Events are expected in display order: with 24 pictures in the first clip, event 30 is
        // picture 6 of the second. The index in the event tells whose buffer holds it, since with
        // B frames sending and display order differ.
        const Bytes &want = i < a.nv12.size() ? a.nv12[i] : b.nv12[i - a.nv12.size()];
        EXPECT_EQ(ev[i].ret, 0) << i;
        EXPECT_TRUE(fs[size_t(ev[i].index)]->packedAsDescribed() == want) << i;
    }
}

// Pictures that do not fit fail with their own code; the stream goes on.
TEST(VdecDamage, PicturesThatDoNotFitFail) {
    const Clip &c = h264Clip();
    {
        // Wider than the channel's largest stream.
        Channel ch(ChannelSetup{c.type(), 1, PIXEL_FORMAT_YUV_SEMIPLANAR_420, 0});
        // The limit is 160 for a clip 176 wide, so each of the four frames sent must fail.
        ASSERT_EQ(aclvdecSetChannelDescOutPicWidth(ch.desc, uint32_t(c.w - 16)), ACL_SUCCESS);
        ASSERT_EQ(ch.create(), ACL_SUCCESS);
        auto fs = frames(&ch.log, c);
        for (size_t i = 0; i < 4; ++i) ASSERT_EQ(fs[i]->send(ch.desc), ACL_SUCCESS);
        ASSERT_EQ(sendEos(ch.desc), ACL_SUCCESS);
        ASSERT_EQ(ch.log.size(), 4u);
        for (const Event &e : ch.log.copy()) EXPECT_EQ(e.ret, int64_t(HOSTACL_VDEC_RET_NO_FIT));
    }
    {
        // Below the decoder's smallest stream (128 x 128).
        const Clip &low = clip("h264low", false, 160, 112, 3, "-c:v libx264 -preset ultrafast -bf 0");
        ASSERT_EQ(low.frames.size(), 3u);
        Channel ch(ChannelSetup{low.type(), 1, PIXEL_FORMAT_YUV_SEMIPLANAR_420, 0});
        ASSERT_EQ(ch.create(), ACL_SUCCESS);
        auto fs = frames(&ch.log, low);
        for (auto &f : fs) ASSERT_EQ(f->send(ch.desc), ACL_SUCCESS);
        ASSERT_EQ(sendEos(ch.desc), ACL_SUCCESS);
        ASSERT_EQ(ch.log.size(), 3u);
        for (const Event &e : ch.log.copy()) EXPECT_EQ(e.ret, int64_t(HOSTACL_VDEC_RET_NO_FIT));
    }
    {
        // No size given and a buffer too small for the stream's.
        Channel ch(ChannelSetup{c.type(), 1, PIXEL_FORMAT_YUV_SEMIPLANAR_420, 0});
        ASSERT_EQ(ch.create(), ACL_SUCCESS);
        // The buffer holds 176 x 128 x 3 / 2 = 33792 bytes, while the picture needs 176 x 144 x 3
        // / 2 = 38016.
        Frame small(&ch.log, 0, c.frames[0], c.w, c.h - 16, PIXEL_FORMAT_YUV_SEMIPLANAR_420, false);
        Frame fits(&ch.log, 1, c.frames[1], c.w, c.h, PIXEL_FORMAT_YUV_SEMIPLANAR_420, false);
        ASSERT_EQ(small.send(ch.desc), ACL_SUCCESS);
        ASSERT_EQ(fits.send(ch.desc), ACL_SUCCESS);
        ASSERT_EQ(sendEos(ch.desc), ACL_SUCCESS);
        const std::vector<Event> ev = ch.log.copy();
        ASSERT_EQ(ev.size(), 2u);
        EXPECT_EQ(ev[0].ret, int64_t(HOSTACL_VDEC_RET_NO_FIT));
        EXPECT_EQ(ev[1].ret, 0);
        // A right second picture shows that the first was still decoded and kept as a reference,
        // though it could not be written out.
        EXPECT_TRUE(fits.packedAsDescribed() == c.nv12[1]);
    }
    {
        // A smaller output size given: the picture is scaled to it.
        Channel ch(ChannelSetup{c.type(), 1, PIXEL_FORMAT_YUV_SEMIPLANAR_420, 0});
        ASSERT_EQ(ch.create(), ACL_SUCCESS);
        Frame half(&ch.log, 0, c.frames[0], c.w / 2, c.h / 2, PIXEL_FORMAT_YUV_SEMIPLANAR_420);
        ASSERT_EQ(half.send(ch.desc), ACL_SUCCESS);
        ASSERT_EQ(sendEos(ch.desc), ACL_SUCCESS);
        ASSERT_EQ(ch.log.size(), 1u);
        EXPECT_EQ(ch.log.copy()[0].ret, 0);
        // At 88 x 72 the rows lie 96 bytes apart in the block; packed drops the 8 spare bytes of
        // each, so got has a stride of c.w / 2.
        const Bytes got = half.packed(c.w / 2, c.h / 2), &full = c.nv12[0];
        // Each luma sample near the mean of the 2 x 2 it stands for.
        int worst = 0;
        for (int y = 0; y < c.h / 2; ++y)
            for (int x = 0; x < c.w / 2; ++x) {
                // For y = 1 and x = 3 this is offset 2 * 176 + 6 = 358, the top left of the four
                // samples; p[c.w] is the one below it.
                const uint8_t *p = &full[size_t(2 * y) * c.w + 2 * x];
                // Adding 2 rounds to the nearest: 10, 11, 12 and 13 sum to 46, and 48 / 4 gives
                // 12.
                int mean = (p[0] + p[1] + p[c.w] + p[c.w + 1] + 2) / 4;
                worst = std::max(worst, std::abs(int(got[size_t(y) * (c.w / 2) + x]) - mean));
            }
        // The bound leaves room for a scaler that does not take a plain mean. Chroma is not
        // compared.
        EXPECT_LE(worst, 24);
    }
}

// One life of a channel: every step checked; on the first failure what was
// made is undone. Returns the frames accepted and the callbacks they got.
struct Life {
    int accepted = 0;
    size_t callbacks = 0;
    // Set by failed steps of the teardown too, not only of the setup.
    bool failedSomewhere = false;
};

// Makes the calls directly and not through Channel and Frame, which expect each call to succeed.
// Here any step may fail, and the teardown must then undo just what was made. The reporter comes
// from the caller, so one callback thread serves all runs.
Life live(const Clip &c, Reporter &reporter, uint32_t mode) {
    Life life;
    Log log;
    aclvdecChannelDesc *d = aclvdecCreateChannelDesc();
    if (d == nullptr) {
        life.failedSomewhere = true;
        return life;
    }
    bool ok = aclvdecSetChannelDescChannelId(d, 3) == ACL_SUCCESS &&
              aclvdecSetChannelDescThreadId(d, reporter.id()) == ACL_SUCCESS &&
              aclvdecSetChannelDescCallback(d, onFrame) == ACL_SUCCESS &&
              aclvdecSetChannelDescEnType(d, c.type()) == ACL_SUCCESS &&
              aclvdecSetChannelDescOutMode(d, mode) == ACL_SUCCESS && aclvdecCreateChannel(d) == ACL_SUCCESS;
    // Kept apart from ok, which a later frame may turn false: the channel must be closed whenever
    // it was created.
    const bool open = ok;
    struct Parts {
        void *in = nullptr, *out = nullptr;
        acldvppStreamDesc *input = nullptr;
        acldvppPicDesc *output = nullptr;
        Sent sent;
    };
    // Sized once and never grown, as the decoder is given the address of each part's sent member.
    // It stays empty when the channel could not be made.
    std::vector<Parts> parts(ok ? 5 : 0);
    const uint32_t ws = align(uint32_t(c.w), 16), size = ws * uint32_t(c.h) * 3 / 2;
    for (size_t i = 0; i < parts.size() && ok; ++i) {
        Parts &p = parts[i];
        const Bytes &f = c.frames[i];
        // Each pointer is stored in p as soon as it is made, and the chain stops at the first
        // failure, so the teardown can go by which ones are not null.
        ok = acldvppMalloc(&p.in, f.size()) == ACL_SUCCESS &&
             aclrtMemcpy(p.in, f.size(), f.data(), f.size(), ACL_MEMCPY_HOST_TO_DEVICE) == ACL_SUCCESS &&
             acldvppMalloc(&p.out, size) == ACL_SUCCESS && (p.input = acldvppCreateStreamDesc()) != nullptr &&
             acldvppSetStreamDescData(p.input, p.in) == ACL_SUCCESS &&
             acldvppSetStreamDescSize(p.input, uint32_t(f.size())) == ACL_SUCCESS &&
             (p.output = acldvppCreatePicDesc()) != nullptr && acldvppSetPicDescData(p.output, p.out) == ACL_SUCCESS &&
             acldvppSetPicDescSize(p.output, size) == ACL_SUCCESS &&
             acldvppSetPicDescFormat(p.output, PIXEL_FORMAT_YUV_SEMIPLANAR_420) == ACL_SUCCESS;
        // Filled in before the send, because the callback may run on the reporter's thread before
        // the send returns.
        p.sent = Sent{&log, int(i), p.input, p.output};
        if (ok) {
            log.sent++;
            ok = aclvdecSendFrame(d, p.input, p.output, nullptr, &p.sent) == ACL_SUCCESS;
            if (ok) life.accepted++;
        }
    }
    life.failedSomewhere = !ok;
    // Runs a release and, if it fails, once more. The injected fault is spent by then, so the
    // second call must succeed; this also demands that a failed release leaves its object in
    // place.
    auto twice = [&life](const std::function<aclError()> &f) {
        if (f() != ACL_SUCCESS) {
            life.failedSomewhere = true;
            EXPECT_EQ(f(), ACL_SUCCESS);
        }
    };
    if (open) {
        // With a fault in one of these steps no eos reaches the channel. The caller's count of
        // callbacks must still match, so the destroy below then has to see the accepted frames
        // through.
        acldvppStreamDesc *eos = acldvppCreateStreamDesc();
        if (eos == nullptr || acldvppSetStreamDescEos(eos, 1) != ACL_SUCCESS ||
            aclvdecSendFrame(d, eos, nullptr, nullptr, nullptr) != ACL_SUCCESS)
            life.failedSomewhere = true;
        if (eos != nullptr) twice([&] { return acldvppDestroyStreamDesc(eos); });
        // A destroy that failed by a fault is tried again: faults fire once.
        aclError e = aclvdecDestroyChannel(d);
        if (e != ACL_SUCCESS) {
            life.failedSomewhere = true;
            EXPECT_EQ(aclvdecDestroyChannel(d), ACL_SUCCESS);
        }
    }
    // Counted only after the channel is destroyed, when no more callbacks are due.
    life.callbacks = log.size();
    // The blocks and descriptions go after the channel, which may use them until it is destroyed.
    for (Parts &p : parts) {
        if (p.input != nullptr) twice([&] { return acldvppDestroyStreamDesc(p.input); });
        if (p.output != nullptr) twice([&] { return acldvppDestroyPicDesc(p.output); });
        if (p.in != nullptr) twice([&] { return acldvppFree(p.in); });
        if (p.out != nullptr) twice([&] { return acldvppFree(p.out); });
    }
    twice([&] { return aclvdecDestroyChannelDesc(d); });
    return life;
}

TEST(VdecFaults, EveryCallOfAChannelLifeFailsCleanly) {
    const Clip &c = h264Clip();
    ASSERT_FALSE(c.frames.empty());
    Reporter reporter;
    // Some of these are not called by live itself: acldvppGetPicDescRetCode comes from onFrame,
    // and the stream and report calls have to come from within the channel's own calls.
    const std::vector<std::string> fns = {
        "aclvdecCreateChannelDesc",
        "aclvdecSetChannelDescChannelId",
        "aclvdecSetChannelDescThreadId",
        "aclvdecSetChannelDescCallback",
        "aclvdecSetChannelDescEnType",
        "aclvdecSetChannelDescOutMode",
        "aclvdecCreateChannel",
        "aclrtCreateStream",
        "aclrtSubscribeReport",
        "acldvppMalloc",
        "aclrtMemcpy",
        "acldvppCreateStreamDesc",
        "acldvppSetStreamDescData",
        "acldvppSetStreamDescSize",
        "acldvppCreatePicDesc",
        "acldvppSetPicDescData",
        "acldvppSetPicDescSize",
        "acldvppSetPicDescFormat",
        "aclvdecSendFrame",
        "acldvppSetStreamDescEos",
        "aclvdecDestroyChannel",
        "aclrtDestroyStream",
        "acldvppDestroyStreamDesc",
        "acldvppDestroyPicDesc",
        "acldvppFree",
        "aclvdecDestroyChannelDesc",
        "acldvppGetPicDescRetCode",
    };
    // Taken after the clip and the reporter are made, so what they hold is part of the base and
    // not seen as a leak.
    const size_t base = hostaclTestLiveTotal();
    hostaclTestClearFaults();
    const Life clean = live(c, reporter, 0);
    ASSERT_FALSE(clean.failedSomewhere);
    ASSERT_EQ(clean.accepted, 5);
    ASSERT_EQ(clean.callbacks, 5u);
    // One step for each call the clean run made: live sends five frames and an eos, so
    // aclvdecSendFrame gives steps 1 to 6. The list is complete before the first fault, as the
    // runs with faults make calls of their own.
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
        // Odd call numbers run in output mode 1 and even ones in mode 0, so a function called once
        // is tried in mode 1 only.
        const Life life = live(c, reporter, step.second % 2);
        // Every frame accepted had its callback; nothing is left behind.
        EXPECT_EQ(life.callbacks, size_t(life.accepted));
        EXPECT_EQ(hostaclTestLiveTotal(), base);
        EXPECT_EQ(hostaclTestLiveCount(HOSTACL_VDEC_CHANNELS), 0u);
        EXPECT_EQ(hostaclTestLiveCount(HOSTACL_STREAMS), 0u);
        EXPECT_EQ(hostaclTestLiveCount(HOSTACL_REPORT_SUBSCRIPTIONS), 0u);
    }
    // A fault that never fired must not reach the tests that follow.
    hostaclTestClearFaults();
}

}  // namespace
