// media/'s VENC wrapper: an MP4 of one frame per picture sent, each decoding
// back to its own picture at the source's frame rate, in both run modes and
// both codecs; every picture held until its frame's callback; sizes VENC
// refuses said before any platform call; a fault at a platform call fails
// that video alone, with its frames counted, and leaves nothing behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "acl/acl.h"
#include "acl/ops/acl_dvpp.h"
#include "acl_env.h"
#include "file_bytes.h"
#include "hostacl/testing.h"
#include "temp_dir.h"
#include "test_venc_support.h"
#include "tool_support.h"
#include "venc_encoder.h"

// libx265 keeps a few kilobytes of every encoder after it is closed (the
// stand-in's H.265), none of ours. Read by LeakSanitizer in the sanitizer build.
extern "C" const char *__lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace {

using tq_tool_test::quote;
using venctest::Bytes;
namespace fs = std::filesystem;

constexpr int kW = 192, kH = 144, kFps = 10;
constexpr int kFrames = 12;

const std::vector<Bytes> &sources() { return venctest::pictures(kW, kH); }

fs::path scratch() {
    static tq_test::TempDir dir("tq_venc_encoder_");
    return dir.path();
}

std::string command(const std::string &cmd) {
    const tq_tool_test::RunResult r = tq_tool_test::runShell(cmd, scratch());
    EXPECT_EQ(r.status, 0) << cmd << ": " << r.err;
    return r.out;
}

// The file's pictures as libavcodec decodes them, packed NV12 of w x h.
std::vector<Bytes> decodedFile(const fs::path &file, int w, int h) {
    const fs::path raw = scratch() / "decoded.nv12";
    EXPECT_TRUE(vdectest::run("ffmpeg -hide_banner -loglevel error -y -i " + quote(file.string()) +
                              " -f rawvideo -pix_fmt nv12 " + quote(raw.string())));
    const Bytes all = tq_test::readBytes(raw.string());
    fs::remove(raw);
    std::vector<Bytes> frames;
    const size_t one = size_t(w) * h * 3 / 2;
    for (size_t at = 0; at + one <= all.size(); at += one)
        frames.emplace_back(all.begin() + long(at), all.begin() + long(at + one));
    return frames;
}

// Fills a picture of the encoder's pool with src (the wrapper's layout is packed rows of the width's stride).
bool fill(const std::shared_ptr<uint8_t> &pic, const Bytes &src, aclrtRunMode mode) {
    return pic &&
           aclrtMemcpy(pic.get(), src.size(), src.data(), src.size(),
                       mode == ACL_HOST ? ACL_MEMCPY_HOST_TO_DEVICE : ACL_MEMCPY_DEVICE_TO_DEVICE) == ACL_SUCCESS;
}

// For each decoded frame, the source picture it is nearest to (luma PSNR), and that PSNR.
struct Match {
    size_t nearest;
    double psnr;
};
std::vector<Match> matches(const std::vector<Bytes> &decoded, const std::vector<Bytes> &src) {
    std::vector<Match> m;
    const size_t luma = size_t(kW) * kH;
    for (const Bytes &d : decoded) {
        Match best{0, -1};
        for (size_t i = 0; i < src.size(); ++i) {
            const double p = venctest::planePsnr(src[i], d, luma);
            if (p > best.psnr) best = Match{i, p};
        }
        m.push_back(best);
    }
    return m;
}

class RunModes : public ::testing::TestWithParam<aclrtRunMode> {
protected:
    void SetUp() override { hostaclTestSetRunMode(GetParam()); }
    void TearDown() override {
        hostaclTestHoldVenc(0);
        hostaclTestClearFaults();
        hostaclTestSetRunMode(ACL_HOST);
    }
};

TEST_P(RunModes, EachFrameDecodesBackToItsOwnPictureAtTheFrameRate) {
    ASSERT_GE(sources().size(), size_t(kFrames));
    for (const bool h265 : {false, true}) {
        SCOPED_TRACE(h265 ? "H.265" : "H.264");
        const size_t before = hostaclTestLiveTotal();
        const fs::path file = scratch() / (h265 ? "own.h265.mp4" : "own.h264.mp4");
        {
            VencEncoder enc;
            std::string err;
            ASSERT_TRUE(enc.open(file.string(), kW, kH, kFps, h265, err)) << err;
            for (int i = 0; i < kFrames; ++i) {
                std::shared_ptr<uint8_t> pic = enc.picture(err);
                ASSERT_TRUE(fill(pic, sources()[size_t(i)], GetParam())) << err;
                ASSERT_TRUE(enc.send(std::move(pic), err)) << err;
            }
            ASSERT_TRUE(enc.close(err)) << err;
            EXPECT_EQ(enc.sent(), kFrames);
            EXPECT_EQ(enc.written(), kFrames);
            EXPECT_EQ(enc.failed(), 0);
        }
        EXPECT_EQ(hostaclTestLiveTotal(), before);
        EXPECT_EQ(command("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,profile,width,height,"
                          "avg_frame_rate -of csv=p=0 " +
                          quote(file.string())),
                  std::string(h265 ? "hevc" : "h264") + ",Main,192,144,10/1\n");
        // One packet a frame, each shown a tenth of a second after the one before.
        std::istringstream times(command(
            "ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 " + quote(file.string())));
        std::vector<double> pts;
        for (double t; times >> t;) pts.push_back(t);
        ASSERT_EQ(pts.size(), size_t(kFrames));
        for (size_t i = 0; i < pts.size(); ++i) EXPECT_NEAR(pts[i], double(i) / kFps, 1e-6) << i;
        const std::vector<Bytes> decoded = decodedFile(file, kW, kH);
        ASSERT_EQ(decoded.size(), size_t(kFrames));
        const std::vector<Match> m = matches(decoded, sources());
        for (size_t i = 0; i < m.size(); ++i) {
            EXPECT_EQ(m[i].nearest, i);
            EXPECT_GE(m[i].psnr, 30.0) << i;
        }
    }
}

// Pictures sent while VENC reads none (the stand-in's hold): each stays its
// own until its callback, whether it is the pool's (filled again only once
// it is back) or the caller's (let go of only after its callback).
TEST_P(RunModes, APictureIsHeldUntilItsCallback) {
    const size_t before = hostaclTestLiveTotal();
    const fs::path file = scratch() / "held.mp4";
    constexpr int kHeld = VencEncoder::kInFlight;
    int letGo = 0;
    {
        VencEncoder enc;
        std::string err;
        ASSERT_TRUE(enc.open(file.string(), kW, kH, kFps, false, err)) << err;
        hostaclTestHoldVenc(1);
        for (int i = 0; i < kHeld; ++i) {
            std::shared_ptr<uint8_t> pic;
            if (i % 2 == 0) {
                pic = enc.picture(err);
            } else {
                void *own = nullptr;
                ASSERT_EQ(acldvppMalloc(&own, VencEncoder::pictureBytes(kW, kH)), ACL_SUCCESS);
                pic = std::shared_ptr<uint8_t>(static_cast<uint8_t *>(own), [&letGo](uint8_t *p) {
                    ++letGo;
                    acldvppFree(p);
                });
            }
            ASSERT_TRUE(fill(pic, sources()[size_t(i)], GetParam())) << err;
            ASSERT_TRUE(enc.send(std::move(pic), err)) << err;
        }
        EXPECT_EQ(letGo, 0) << "a picture of the caller's went before VENC read it";
        hostaclTestHoldVenc(0);
        ASSERT_TRUE(enc.close(err)) << err;
        EXPECT_EQ(letGo, kHeld / 2);
    }
    EXPECT_EQ(hostaclTestLiveTotal(), before);
    const std::vector<Bytes> decoded = decodedFile(file, kW, kH);
    ASSERT_EQ(decoded.size(), size_t(kHeld));
    const std::vector<Match> m = matches(decoded, sources());
    for (size_t i = 0; i < m.size(); ++i) {
        EXPECT_EQ(m[i].nearest, i);
        EXPECT_GE(m[i].psnr, 30.0) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, RunModes, ::testing::Values(ACL_HOST, ACL_DEVICE),
                         [](const testing::TestParamInfo<aclrtRunMode> &i) {
                             return i.param == ACL_HOST ? std::string("Host") : std::string("Device");
                         });

// Sizes VENC cannot take are said before any platform call: no channel, no file.
TEST(VencEncoder, RefusesSizesVencCannotTake) {
    struct Case {
        int w, h;
        bool h265;
        const char *why;
    } const cases[] = {
        {126, 144, false, "size 126x144 outside 128..4096"},
        {192, 120, false, "size 192x120 outside 128..4096"},
        {4112, 144, true, "size 4112x144 outside 128..4096"},
        {191, 144, false, "odd size 191x144"},
        {192, 143, true, "odd size 192x143"},
        {4096, 2306, false, "size 4096x2306 over 4096 x 2304 pixels for H.264"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        const fs::path file = scratch() / "refused.mp4";
        hostaclTestClearFaults();
        VencEncoder enc;
        std::string err;
        EXPECT_FALSE(enc.open(file.string(), c.w, c.h, kFps, c.h265, err));
        EXPECT_EQ(err, std::string("VENC cannot encode it: ") + c.why);
        EXPECT_EQ(VencEncoder::unsuitable(c.w, c.h, c.h265), c.why);
        EXPECT_EQ(hostaclTestCallCount("aclvencCreateChannelDesc"), 0);
        EXPECT_FALSE(fs::exists(file));
        EXPECT_FALSE(enc.isOpen());
    }
    // The largest each codec takes.
    EXPECT_EQ(VencEncoder::unsuitable(4096, 2304, false), "");
    EXPECT_EQ(VencEncoder::unsuitable(4096, 4096, true), "");
    EXPECT_EQ(VencEncoder::unsuitable(128, 128, false), "");
}

// A fault at one platform call fails the video it hits, said, with its
// frames counted; a video opened beside it is whole; nothing is left behind.
TEST(VencEncoder, AFaultFailsThatVideoAlone) {
    struct Case {
        const char *fn;
        int nth;
        const char *step;  // where it shows: open, send or close
        const char *message;
    } const cases[] = {
        {"aclvencCreateChannelDesc", 1, "open", "cannot describe a VENC channel"},
        {"aclvencCreateFrameConfig", 1, "open", "cannot describe a VENC channel"},
        {"aclvencSetChannelDescThreadId", 1, "open", "cannot describe a VENC channel"},
        {"aclvencSetChannelDescPicWidth", 1, "open", "cannot describe a VENC channel"},
        {"aclvencCreateChannel", 1, "open", "cannot open a VENC channel"},
        {"acldvppMalloc", 1, "send", "cannot allocate DVPP memory"},
        {"acldvppCreatePicDesc", 3, "send", "cannot describe a picture"},
        {"acldvppSetPicDescWidthStride", 2, "send", "cannot describe a picture"},
        {"aclvencSendFrame", 4, "send", "VENC refused a picture"},
        {"acldvppGetStreamDescData", 2, "close", "VENC gave no frame for 1 of 6 pictures"},
        {"aclvencDestroyChannel", 1, "close", "cannot destroy the VENC channel"},
    };
    constexpr int kSent = 6;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fn);
        const size_t before = hostaclTestLiveTotal();
        const fs::path hit = scratch() / "hit.mp4", beside = scratch() / "beside.mp4";
        std::string err, besideErr;
        VencEncoder other;
        ASSERT_TRUE(other.open(beside.string(), kW, kH, kFps, false, besideErr)) << besideErr;
        hostaclTestClearFaults();
        hostaclTestInjectFault(c.fn, c.nth, ACL_ERROR_INVALID_PARAM);
        std::string step = "none";
        {
            VencEncoder enc;
            if (!enc.open(hit.string(), kW, kH, kFps, false, err)) {
                step = "open";
            }
            for (int i = 0; step == "none" && i < kSent; ++i) {
                std::shared_ptr<uint8_t> pic = enc.picture(err);
                if (!pic || !enc.send(pic, err)) step = "send";
            }
            std::string closeErr;
            if (!enc.close(closeErr) && step == "none") {
                step = "close";
                err = closeErr;
            }
            if (std::string(c.step) == "close") {
                EXPECT_EQ(enc.sent(), kSent);
                EXPECT_EQ(enc.written() + enc.failed(), kSent);
            }
        }
        EXPECT_STREQ(hostaclTestLastFault(), c.fn);
        hostaclTestClearFaults();
        EXPECT_EQ(step, c.step);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        for (int i = 0; i < kSent; ++i) {
            std::shared_ptr<uint8_t> pic = other.picture(besideErr);
            ASSERT_TRUE(fill(pic, sources()[size_t(i)], ACL_HOST)) << besideErr;
            ASSERT_TRUE(other.send(std::move(pic), besideErr)) << besideErr;
        }
        EXPECT_TRUE(other.close(besideErr)) << besideErr;
        EXPECT_EQ(other.written(), kSent);
        EXPECT_EQ(decodedFile(beside, kW, kH).size(), size_t(kSent));
        EXPECT_EQ(hostaclTestLiveTotal(), before);
        EXPECT_EQ(hostaclTestLiveCount(HOSTACL_VENC_CHANNELS), 0u);
    }
}

}  // namespace
