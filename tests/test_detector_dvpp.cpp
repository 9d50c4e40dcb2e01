// Frames already in DVPP memory, letterboxed where they lie: the same blocks
// as the copying call on the demo model, no copy of the frame, refusals of
// frames that are not DVPP memory, the batch contract, in both run modes.
// The fault sweep over both calls is in test_detector_faults.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "acl/acl.h"
#include "acl/ops/acl_dvpp.h"
#include "acl_env.h"
#include "detector_support.h"
#include "frame_convert.h"
#include "hostacl/testing.h"
#include "tq_det_motor.h"

namespace {

using namespace tq_test;

const std::string kModelDir = std::string(TQ_BINARY_DIR) + "/model/";

struct Picture {
    std::string name;
    int w, h;
    std::vector<uint8_t> nv12;
};

// Evaluation pictures of several shapes, and odd sizes cut from one of them.
const std::vector<Picture> &Pictures() {
    // Decoded on first use and kept to the end of the process, so pointers into these buffers, as
    // HostImages hands out, stay valid.
    static const std::vector<Picture> pics = [] {
        std::vector<Picture> out;
        const std::string eval = std::string(TQ_SOURCE_DIR) + "/model/eval/";
        struct Cut {
            const char *file;
            int w, h;  // 0: the whole picture
        } cuts[] = {{"frame_000_1920x1080.jpg", 0, 0},
                    {"frame_007_480x640.jpg", 0, 0},
                    {"frame_003_1280x720.jpg", 1279, 719},
                    {"frame_004_640x480.jpg", 17, 33}};
        for (const Cut &c : cuts) {
            cv::Mat bgr = cv::imread(eval + c.file, cv::IMREAD_COLOR);
            EXPECT_FALSE(bgr.empty()) << c.file;
            // A region of a cv::Mat keeps its parent's row step. The clone gives the cut its own
            // rows without gaps.
            if (c.w != 0) bgr = bgr(cv::Rect(0, 0, c.w, c.h)).clone();
            out.push_back({c.file, bgr.cols, bgr.rows, frame_convert::bgrToNv12(bgr)});
        }
        return out;
    }();
    return pics;
}

// Runs each test once per run mode. TearDown also runs after a fatal assertion, so an injected
// fault or device mode does not leak into the next test.
class DvppBatch : public ::testing::TestWithParam<aclrtRunMode> {
protected:
    void SetUp() override { hostaclTestSetRunMode(GetParam()); }
    void TearDown() override {
        hostaclTestClearFaults();
        hostaclTestSetRunMode(ACL_HOST);
    }
};

// Host frames for the copying call: in ACL_DEVICE mode the stand-in counts
// process memory as device memory, so the same bytes serve both modes.
std::vector<zr_img> HostImages() {
    std::vector<zr_img> imgs;
    for (const Picture &p : Pictures()) {
        // The image struct takes a mutable pointer, while the shared pictures are const; the cast
        // bridges the two.
        imgs.push_back(zr_img{const_cast<uint8_t *>(p.nv12.data()), p.w, p.h, 0});
    }
    return imgs;
}

// The demo network reads the pixels, so equal blocks mean the letterbox saw
// the same picture. The copying call's blocks in host mode are the reference
// (its run modes agree, test_detector); the in-place call must give them in
// both run modes. One model and four frames: under the emulator every
// inference costs about a second.
TEST(DvppFrames, SameBlocksAsTheCopyingCallInBothRunModesAndTheFramesKeepTheirBytes) {
    void *h = InitDetector(kModelDir + "demo.om");
    ASSERT_NE(h, nullptr);
    const std::vector<zr_img> host = HostImages();
    const int32_t n = static_cast<int32_t>(host.size());
    auto want = Poisoned(host.size());
    ASSERT_EQ(tq_motor_process_batch(h, host.data(), n, want.data()), 0);
    int boxes = 0;
    for (const auto &r : want) boxes += r.num_boxes;
    EXPECT_GT(boxes, 3) << "the comparison needs boxes to compare";

    // The DvppFrame objects own the memory and dvpp holds only copies of their image structs, so
    // frames has to outlive the calls below.
    std::vector<std::unique_ptr<DvppFrame>> frames;
    std::vector<zr_img> dvpp;
    for (const Picture &p : Pictures()) {
        frames.push_back(std::make_unique<DvppFrame>(p.nv12, p.w, p.h));
        dvpp.push_back(frames.back()->img);
    }
    for (aclrtRunMode mode : {ACL_HOST, ACL_DEVICE}) {
        SCOPED_TRACE(mode == ACL_HOST ? "host mode" : "device mode");
        // The mode changes under a handle that was initialised in host mode, so one handle has to
        // serve both.
        hostaclTestSetRunMode(mode);
        auto got = Poisoned(host.size());
        ASSERT_EQ(tq_motor_process_batch_dvpp(h, dvpp.data(), n, got.data()), 0);
        for (size_t k = 0; k < host.size(); ++k) {
            SCOPED_TRACE(Pictures()[k].name);
            EXPECT_TRUE(SameBlock(got[k], want[k]));
            // The letterbox reads the frame where it lies, so a stray write would damage the
            // caller's picture; the bytes are compared after each run.
            EXPECT_EQ(frames[k]->Bytes(), Pictures()[k].nv12) << "the frame was written";
        }
    }
    hostaclTestSetRunMode(ACL_HOST);
    tq_motor_release(h);
    // The frames hold DVPP blocks of their own. They must go before the live count, which is
    // compared with zero and not with an earlier figure.
    frames.clear();
    EXPECT_EQ(hostaclTestLiveTotal(), 0u);
}

TEST_P(DvppBatch, NoCopyAndNoDvppBlockBeyondTheLetterbox) {
    void *h = InitDetector(ConstDetectorModel("dvpp_counts.om", FourRows()));
    ASSERT_NE(h, nullptr);
    HostFrame f(1920, 1080);
    DvppFrame d(f);
    struct Counts {
        int mallocs, memcpys, memsets;
    };
    // Runs one frame through either call and returns the platform calls it took. Clearing the
    // faults also restarts the counters, so init and the previous run are not included; they are
    // read before the second clear.
    const auto count = [&](bool dvpp) {
        hostaclTestClearFaults();
        auto res = Poisoned(1);
        EXPECT_EQ(dvpp ? tq_motor_process_batch_dvpp(h, &d.img, 1, res.data())
                       : tq_motor_process_batch(h, &f.img, 1, res.data()),
                  0);
        EXPECT_EQ(res[0].num_boxes, 4);
        Counts c{hostaclTestCallCount("acldvppMalloc"), hostaclTestCallCount("aclrtMemcpy"),
                 hostaclTestCallCount("aclrtMemset")};
        hostaclTestClearFaults();
        return c;
    };
    const Counts copying = count(false);
    const Counts inPlace = count(true);
    // One block for the copy of the frame and one for the letterboxed picture.
    EXPECT_EQ(copying.mallocs, 2);
    EXPECT_EQ(inPlace.mallocs, 1) << "only the letterboxed picture";
    // Stated relative to the copying call, so the test depends on the single saved copy and not on
    // how many other copies an inference needs.
    EXPECT_EQ(inPlace.memcpys, copying.memcpys - 1) << "the frame was copied";
    EXPECT_EQ(inPlace.memsets, copying.memsets - 1) << "a copy block was cleared";
    EXPECT_GE(inPlace.memcpys, 1);  // the output fetch
    tq_motor_release(h);
}

// Two pictures of a decoder's pool in one block: each read at its own address.
TEST(DvppFrames, FramesSharingOneBlock) {
    void *h = InitDetector(kModelDir + "demo.om");
    ASSERT_NE(h, nullptr);
    const Picture &a = Pictures()[1];
    const Picture &b = Pictures()[2];
    // The second 128-aligned.
    const size_t second = (a.nv12.size() + 127) & ~size_t(127);
    std::vector<uint8_t> both(second + b.nv12.size(), 0);
    std::memcpy(both.data(), a.nv12.data(), a.nv12.size());
    std::memcpy(both.data() + second, b.nv12.data(), b.nv12.size());
    // The block holds both pictures but is described with the size of the first. The second is
    // reached by adding its offset to the data pointer, so pool must live until the calls are
    // done.
    DvppFrame pool(both, a.w, a.h);
    const zr_img imgs[2] = {pool.img, zr_img{pool.img.data + second, b.w, b.h, 0}};
    const zr_img host[2] = {zr_img{const_cast<uint8_t *>(a.nv12.data()), a.w, a.h, 0},
                            zr_img{const_cast<uint8_t *>(b.nv12.data()), b.w, b.h, 0}};
    auto want = Poisoned(2);
    auto got = Poisoned(2);
    // The copying call on separate host buffers is the reference. If the in-place call read from
    // the start of the block for both frames, the second result would show the first picture.
    ASSERT_EQ(tq_motor_process_batch(h, host, 2, want.data()), 0);
    ASSERT_EQ(tq_motor_process_batch_dvpp(h, imgs, 2, got.data()), 0);
    EXPECT_TRUE(SameBlock(got[0], want[0]));
    EXPECT_TRUE(SameBlock(got[1], want[1]));
    tq_motor_release(h);
}

// Builds the message expected for a refused frame, with the byte count worked out here
// independently. Width is rounded up to 16 and height to 2, then 1.5 bytes are counted per pixel:
// 640 x 480 needs 460800, 1279 x 719 counts as 1280 x 720 and needs 1382400. The cast to size_t
// comes first, so the product is not formed in int.
std::string RefusalLine(const zr_img &img) {
    const size_t bytes = ((static_cast<size_t>(img.width) + 15) & ~size_t(15)) *
                         ((static_cast<size_t>(img.height) + 1) & ~size_t(1)) * 3 / 2;
    char line[256];
    std::snprintf(line, sizeof line,
                  "[ERROR]   frame %d x %d at %p could not be letterboxed where it lies: a DVPP batch takes frames in "
                  "acldvppMalloc memory, %zu bytes from data\n",
                  img.width, img.height, static_cast<const void *>(img.data), bytes);
    return line;
}

// Each case has the right size and a non-null pointer, so the refusal must come from where the
// memory lies or how far its block reaches.
TEST_P(DvppBatch, FramesOutsideDvppMemoryAreRefused) {
    void *h = InitDetector(ConstDetectorModel("dvpp_refusals.om", FourRows()));
    ASSERT_NE(h, nullptr);
    HostFrame f(640, 480);
    DvppFrame good(f);
    void *device = nullptr;
    ASSERT_EQ(aclrtMalloc(&device, f.bytes.size(), ACL_MEM_MALLOC_NORMAL_ONLY), ACL_SUCCESS);
    DvppFrame shortBlock(f.bytes, 640, 480, 0, -1);  // one byte too few
    DvppFrame pastTheEnd(f.bytes, 640, 480, 4096, -4096);
    struct Case {
        const char *what;
        zr_img img;
    } cases[] = {
        {"host memory", f.img},
        {"aclrtMalloc memory", zr_img{static_cast<uint8_t *>(device), 640, 480, 0}},
        {"a block one byte short", shortBlock.img},
        {"a frame running past its block", pastTheEnd.img},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The refused frame stands between two good ones: the first result must be complete, the
        // second untouched, and the third untouched too because the batch stops at the failure.
        const zr_img imgs[3] = {good.img, c.img, good.img};
        auto res = Poisoned(3);
        // Measured anew for each case, after the test's own blocks exist, so only what the call
        // leaves behind can change it.
        const size_t live = hostaclTestLiveTotal();
        testing::internal::CaptureStdout();
        EXPECT_EQ(tq_motor_process_batch_dvpp(h, imgs, 3, res.data()), -1);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string line = RefusalLine(c.img);
        // Only the end of the output is compared, as other lines may come before the message. This
        // check must be fatal: with shorter output the subtraction below would wrap and substr
        // would throw.
        ASSERT_GE(out.size(), line.size()) << out;
        EXPECT_EQ(out.substr(out.size() - line.size()), line) << out;
        EXPECT_EQ(res[0].num_boxes, 4);
        EXPECT_TRUE(Untouched(res[1]));
        EXPECT_TRUE(Untouched(res[2]));
        EXPECT_EQ(hostaclTestLiveTotal(), live) << "the letterbox picture was left behind";
    }
    aclrtFree(device);
    tq_motor_release(h);
}

// The non-null cases all point at a real DVPP block, so it is the given sizes that are refused.
// The exact message tells an invalid frame from one that cannot be letterboxed.
TEST_P(DvppBatch, InvalidFramesAndSizesStopBeforeThePlatform) {
    void *h = InitDetector(ConstDetectorModel("dvpp_limits.om", FourRows()));
    ASSERT_NE(h, nullptr);
    HostFrame f(64, 64);
    DvppFrame d(f);
    const std::string nullLine = "[ERROR]   Dezuvavizida get null input ptr!\n";
    struct Case {
        zr_img img;
        std::string line;
    } cases[] = {
        {zr_img{nullptr, 64, 64, 0}, nullLine},
        {zr_img{d.img.data, 0, 64, 0}, nullLine},
        {zr_img{d.img.data, 64, -2, 0}, nullLine},
        {zr_img{d.img.data, 16, 16, 0},
         "[ERROR]   frame 16 x 16 cannot be letterboxed into the model input 224 x 224\n"},
        {zr_img{d.img.data, 8193, 64, 0},
         "[ERROR]   frame 8193 x 64 cannot be letterboxed into the model input 224 x 224\n"},
        {zr_img{d.img.data, 7200, 200, 0},
         "[ERROR]   frame 7200 x 200 cannot be letterboxed into the model input 224 x 224\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.img.width) + " x " + std::to_string(c.img.height));
        auto res = Poisoned(1);
        // Cleared right before the call, so the platform calls of init and of earlier cases do not
        // count against this one.
        hostaclTestClearFaults();
        testing::internal::CaptureStdout();
        EXPECT_EQ(tq_motor_process_batch_dvpp(h, &c.img, 1, res.data()), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
        EXPECT_EQ(hostaclTestCallCount(nullptr), 0) << "the frame reached the platform";
        EXPECT_TRUE(Untouched(res[0]));
    }
    hostaclTestClearFaults();

    // Counts and arrays as for the copying call.
    for (int32_t n : {0, -1, INT32_MIN}) {
        // A count of zero or less is answered with 0 before the arrays matter, so null arrays pass
        // here while the same nulls with a count of 1 give -1.
        auto none = Poisoned(1);
        EXPECT_EQ(tq_motor_process_batch_dvpp(h, nullptr, n, nullptr), 0);
        EXPECT_EQ(tq_motor_process_batch_dvpp(h, &d.img, n, none.data()), 0);
        EXPECT_TRUE(Untouched(none[0]));
    }
    auto res = Poisoned(1);
    EXPECT_EQ(tq_motor_process_batch_dvpp(h, nullptr, 1, res.data()), -1);
    EXPECT_EQ(tq_motor_process_batch_dvpp(h, &d.img, 1, nullptr), -1);
    EXPECT_TRUE(Untouched(res[0]));
    // After all the refusals the same handle must still process a good frame.
    ASSERT_EQ(tq_motor_process_batch_dvpp(h, &d.img, 1, res.data()), 0);
    EXPECT_EQ(res[0].num_boxes, 4);

    tq_motor_release(h);
    // A released handle and a null one both give -1 and leave the block alone, as in the copying
    // call.
    auto after = Poisoned(1);
    EXPECT_EQ(tq_motor_process_batch_dvpp(h, &d.img, 1, after.data()), -1);
    EXPECT_EQ(tq_motor_process_batch_dvpp(nullptr, &d.img, 1, after.data()), -1);
    EXPECT_TRUE(Untouched(after[0]));
}

// The generator names the variants Host and Device, which end up in the test names in place of an
// index; such names may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(RunModes, DvppBatch, ::testing::Values(ACL_HOST, ACL_DEVICE),
                         [](const testing::TestParamInfo<aclrtRunMode> &i) {
                             return std::string(i.param == ACL_HOST ? "Host" : "Device");
                         });

}  // namespace
