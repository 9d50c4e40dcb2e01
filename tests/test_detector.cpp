// The detector's C interface end to end, on fixed-output models and on the
// demo model.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "acl/acl.h"
#include "acl_env.h"
#include "const_model.h"
#include "detector_support.h"
#include "hostacl/testing.h"
#include "temp_dir.h"
#include "tq_det_motor.h"

namespace fs = std::filesystem;

namespace {

using tq_test::ExpectBoxes;
using tq_test::HostFrame;
using tq_test::Poisoned;
using tq_test::Untouched;
using Box = tq_test::ExpectedBox;

struct Anchor {
    float cx, cy, w, h;
    float s[4];
};

const fs::path &tempDir() {
    static const tq_test::TempDir dir("tq_detector_test_");
    return dir.path();
}

// A model whose one output always holds the given anchor records, as
// [1, N, 8] (short lists padded with empty records).
std::string constModel(const std::string &name, const std::vector<Anchor> &anchors, uint32_t inW = 224,
                       uint32_t inH = 224) {
    const std::string path = (tempDir() / name).string();
    tq_test::writeConstOutputs(path, inW, inH, {tq_test::eightFloatRecords(anchors)});
    return path;
}

// Anchor from a left/top/width/height row, one class scored.
Anchor row(float x, float y, float w, float h, int cls, float score) {
    Anchor a{x + w / 2, y + h / 2, w, h, {0.05f, 0.05f, 0.05f, 0.05f}};
    a.s[cls] = score;
    return a;
}

using tq_test::DetectorHandle;

// Bytes the library must never write: box padding and the block's tail.
void expectPaddingKept(const tq_motor_result &r, uint8_t fill = 0xCD) {
    for (int i = 0; i < r.num_boxes; ++i) {
        const auto *b = reinterpret_cast<const uint8_t *>(&r.boxes[i]);
        for (int k = 20; k < 24; ++k) {
            ASSERT_EQ(b[k], fill) << "box " << i << " byte " << k;
        }
    }
    const auto *tail = reinterpret_cast<const uint8_t *>(&r) + 32004;
    for (int k = 0; k < 4; ++k) {
        ASSERT_EQ(tail[k], fill);
    }
}

// Rows on a 1920 x 1080 frame, one class each so none suppresses another.
// The 224 x 224 letterbox pastes the frame into columns 0..223, rows 48..173,
// so both scales are 1920 / 224 = 1080 / 126.
std::vector<Anchor> workedRows() {
    return {row(10, 60, 20, 30, 0, 0.9f), row(-5, 40, 20, 30, 1, 0.8f), row(210, 150, 20, 30, 2, 0.7f),
            row(100, 20, 10, 10, 3, 0.6f)};
}

TEST(Detector, RowsMapThroughThePasteRectangle) {
    DetectorHandle d(constModel("worked.om", workedRows()));
    HostFrame f(1920, 1080);
    auto res = Poisoned(1);
    ASSERT_EQ(tq_motor_process_batch(d.h, &f.img, 1, res.data()), 0);
    // The last row lies wholly in the top bar: not written, not counted.
    ExpectBoxes(res[0], {{85, 102, 257, 360, 0}, {0, 0, 128, 188, 1}, {1800, 874, 1919, 1079, 2}});
    EXPECT_DOUBLE_EQ(res[0].boxes[0].score, static_cast<double>(0.9f));
    EXPECT_DOUBLE_EQ(res[0].boxes[2].score, static_cast<double>(0.7f));
    expectPaddingKept(res[0]);
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(&res[0].boxes[3])[0], 0xCD);
}

// Other frame shapes and model sizes.
TEST(Detector, MappingForOtherFrameShapes) {
    struct Case {
        int w, h;
        uint32_t inW, inH;
        Anchor a;
        Box want;
    } cases[] = {
        // one to one, truncation toward zero
        {224, 224, 224, 224, row(10.7f, 20.2f, 30.5f, 40.9f, 1, 0.9f), {10, 20, 41, 61, 1}},
        // x2, y2 are the right and bottom edges: a box over columns 0..119 and
        // rows 0..59 ends at 120 and 60; one reaching the frame's edge ends at W - 1
        {224, 224, 224, 224, row(0, 0, 120, 60, 0, 0.9f), {0, 0, 120, 60, 0}},
        {224, 224, 224, 224, row(104, 164, 120, 60, 0, 0.9f), {104, 164, 223, 223, 0}},
        {640, 384, 640, 384, row(10.7f, 20.2f, 30.5f, 40.9f, 1, 0.9f), {10, 20, 41, 61, 1}},
        // bars left and right: paste columns 48..173, scale 1080 / 126
        {1080, 1920, 224, 224, row(60, 10, 30, 20, 0, 0.9f), {102, 85, 360, 257, 0}},
        // 100 x 300: paste columns 80..149 (scale 100 / 70), rows 0..223 (scale 300 / 224)
        {100, 300, 224, 224, row(90, 10, 20, 30, 2, 0.9f), {14, 13, 42, 53, 2}},
        // right edge clamped to W - 1
        {100, 300, 224, 224, row(140, 10, 20, 30, 3, 0.9f), {85, 13, 99, 53, 3}},
        // a 640 x 640 model: 1920 x 1080 pasted into rows 140..499, scale 3
        {1920, 1080, 640, 640, row(100, 200, 50, 60, 0, 0.9f), {300, 180, 450, 360, 0}},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " on " + std::to_string(c.inW) + "x" +
                     std::to_string(c.inH));
        DetectorHandle d(constModel("shape" + std::to_string(n++) + ".om", {c.a}, c.inW, c.inH));
        HostFrame f(c.w, c.h);
        auto res = Poisoned(1);
        ASSERT_EQ(tq_motor_process_batch(d.h, &f.img, 1, res.data()), 0);
        ExpectBoxes(res[0], {c.want});
    }
}

TEST(Detector, RowOrderIsClassThenScore) {
    DetectorHandle d(constModel("order.om", {row(10, 10, 20, 20, 3, 0.9f), row(100, 10, 20, 20, 0, 0.5f),
                                             row(10, 100, 20, 20, 2, 0.7f), row(100, 100, 20, 20, 0, 0.8f)}));
    HostFrame f(224, 224);
    auto res = Poisoned(1);
    ASSERT_EQ(tq_motor_process_batch(d.h, &f.img, 1, res.data()), 0);
    ExpectBoxes(res[0], {{100, 100, 120, 120, 0}, {100, 10, 120, 30, 0}, {10, 100, 30, 120, 2}, {10, 10, 30, 30, 3}});
}

TEST(Detector, InvalidFrameStopsTheBatch) {
    DetectorHandle d(constModel("batch.om", workedRows()));
    HostFrame f0(1920, 1080), f1(640, 480), f2(640, 480);
    f1.img.height = 0;
    zr_img imgs[3] = {f0.img, f1.img, f2.img};
    auto res = Poisoned(3);
    testing::internal::CaptureStdout();
    EXPECT_EQ(tq_motor_process_batch(d.h, imgs, 3, res.data()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[ERROR]   Dezuvavizida get null input ptr!\n");
    EXPECT_EQ(res[0].num_boxes, 3);
    EXPECT_TRUE(Untouched(res[1]));
    EXPECT_TRUE(Untouched(res[2]));

    // null data and negative sizes are refused the same way
    for (auto bad : {zr_img{nullptr, 64, 64, 0}, zr_img{f0.bytes.data(), -64, 64, 0},
                     zr_img{f0.bytes.data(), 64, -2, 0}, zr_img{f0.bytes.data(), 0, 64, 0}}) {
        auto one = Poisoned(1);
        testing::internal::CaptureStdout();
        EXPECT_EQ(tq_motor_process_batch(d.h, &bad, 1, one.data()), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "[ERROR]   Dezuvavizida get null input ptr!\n");
        EXPECT_TRUE(Untouched(one[0]));
    }
}

TEST(Detector, StageFailuresGiveTheirStatus) {
    DetectorHandle d(constModel("faults.om", workedRows()));
    HostFrame f0(1920, 1080), f1(1920, 1080);
    zr_img imgs[2] = {f0.img, f1.img};
    // Count the calls of one good frame, so the second frame's calls can be hit.
    hostaclTestClearFaults();
    auto warm = Poisoned(1);
    ASSERT_EQ(tq_motor_process_batch(d.h, &f0.img, 1, warm.data()), 0);
    const int memcpys = hostaclTestCallCount("aclrtMemcpy");
    const int executes = hostaclTestCallCount("aclmdlExecute");
    const int mallocs = hostaclTestCallCount("acldvppMalloc");
    const int crops = hostaclTestCallCount("acldvppVpcCropAndPasteAsync");
    ASSERT_EQ(executes, 1);
    struct Case {
        const char *fn;
        int nth;
        int32_t status;
    } cases[] = {
        {"acldvppMalloc", mallocs + 1, -1},              // copy of frame 1
        {"acldvppVpcCropAndPasteAsync", crops + 1, -1},  // letterbox of frame 1
        {"aclmdlExecute", executes + 1, -250},           // inference of frame 1
        {"aclrtMemcpy", 2 * memcpys, -252},              // last copy of frame 1: the output fetch
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fn);
        hostaclTestClearFaults();
        hostaclTestInjectFault(c.fn, c.nth, ACL_ERROR_INTERNAL_ERROR);
        auto res = Poisoned(2);
        const size_t live = hostaclTestLiveTotal();
        testing::internal::CaptureStdout();
        EXPECT_EQ(tq_motor_process_batch(d.h, imgs, 2, res.data()), c.status);
        testing::internal::GetCapturedStdout();
        EXPECT_STREQ(hostaclTestLastFault(), c.fn);
        EXPECT_EQ(res[0].num_boxes, 3);
        EXPECT_TRUE(Untouched(res[1]));
        EXPECT_EQ(hostaclTestLiveTotal(), live) << "frame records not released";
    }
    hostaclTestClearFaults();
}

TEST(Detector, ThresholdAndCounts) {
    // scores at or below the threshold are not written
    DetectorHandle d(constModel("threshold.om", {row(10, 10, 20, 20, 0, 0.5f), row(60, 60, 20, 20, 1, 0.4f)}), 0.5f);
    HostFrame f(224, 224);
    auto res = Poisoned(1);
    ASSERT_EQ(tq_motor_process_batch(d.h, &f.img, 1, res.data()), 0);
    EXPECT_EQ(res[0].num_boxes, 0);
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(&res[0].boxes[0])[0], 0xCD);

    for (int32_t n : {0, -1, INT32_MIN}) {
        auto none = Poisoned(1);
        EXPECT_EQ(tq_motor_process_batch(d.h, nullptr, n, nullptr), 0);
        EXPECT_EQ(tq_motor_process_batch(d.h, &f.img, n, none.data()), 0);
        EXPECT_TRUE(Untouched(none[0]));
    }
    EXPECT_EQ(tq_motor_process_batch(d.h, nullptr, 1, res.data()), -1);
    EXPECT_EQ(tq_motor_process_batch(d.h, &f.img, 1, nullptr), -1);
}

TEST(Detector, MoreRowsThanTheBlockHolds) {
    // 1500 disjoint class-0 boxes, descending scores: the first 1000 are kept.
    std::vector<Anchor> rows;
    for (int i = 0; i < 1500; ++i) {
        rows.push_back(row(static_cast<float>(i % 50) * 4, static_cast<float>(i / 50) * 7, 2, 2, 0,
                           0.99f - static_cast<float>(i) * 1e-4f));
    }
    DetectorHandle d(constModel("many.om", rows), 0.1f);
    HostFrame f(224, 224);
    auto res = Poisoned(2);
    ASSERT_EQ(tq_motor_process_batch(d.h, &f.img, 1, res.data()), 0);
    ASSERT_EQ(res[0].num_boxes, 1000);
    EXPECT_NEAR(res[0].boxes[999].score, 0.99 - 999 * 1e-4, 1e-6);
    expectPaddingKept(res[0]);
    EXPECT_TRUE(Untouched(res[1]));
}

TEST(Detector, InitRefusesBadArguments) {
    void *h = reinterpret_cast<void *>(0x1234);
    tq_motor_param p{};
    p.model_path = "/nonexistent/model.om";
    const size_t live = hostaclTestLiveTotal();
    EXPECT_EQ(tq_motor_init(&h, &p), -1);
    EXPECT_EQ(h, reinterpret_cast<void *>(0x1234));
    EXPECT_EQ(tq_motor_init(nullptr, &p), -1);
    EXPECT_EQ(tq_motor_init(&h, nullptr), -1);
    p.model_path = nullptr;
    EXPECT_EQ(tq_motor_init(&h, &p), -1);
    EXPECT_EQ(hostaclTestLiveTotal(), live);

    // Each platform call of a good init failed in turn: FaultSweep.EveryCallOfInit.
}

TEST(Detector, ReleaseIsSafe) {
    tq_motor_release(nullptr);
    int local = 0;
    tq_motor_release(&local);  // not a handle: ignored
    const size_t live = hostaclTestLiveTotal();
    void *h = nullptr;
    tq_motor_param p{};
    const std::string model = constModel("release.om", workedRows());
    p.model_path = model.c_str();
    ASSERT_EQ(tq_motor_init(&h, &p), 0);
    EXPECT_GT(hostaclTestLiveTotal(), live);
    tq_motor_release(h);
    EXPECT_EQ(hostaclTestLiveTotal(), live);
    tq_motor_release(h);  // second release: nothing
    HostFrame f(224, 224);
    auto res = Poisoned(1);
    EXPECT_EQ(tq_motor_process_batch(h, &f.img, 1, res.data()), -1);
    EXPECT_TRUE(Untouched(res[0]));
}

TEST(Detector, ManyCyclesLeaveNothing) {
    const size_t live = hostaclTestLiveTotal();
    const std::string model = constModel("cycles.om", workedRows());
    HostFrame f(1280, 720);
    for (int i = 0; i < 1000; ++i) {
        void *h = nullptr;
        tq_motor_param p{};
        p.model_path = model.c_str();
        ASSERT_EQ(tq_motor_init(&h, &p), 0);
        tq_motor_result res;
        ASSERT_EQ(tq_motor_process_batch(h, &f.img, 1, &res), 0);
        ASSERT_EQ(res.num_boxes, 3);
        tq_motor_release(h);
    }
    EXPECT_EQ(hostaclTestLiveTotal(), live);
    for (int k = 0; k < HOSTACL_RESOURCE_COUNT; ++k) {
        EXPECT_EQ(hostaclTestLiveCount(static_cast<hostaclResource>(k)), 0u) << "kind " << k;
    }
}

TEST(Detector, DeviceMemoryFramesMatchHostFrames) {
    DetectorHandle d(constModel("modes.om", workedRows()));
    HostFrame f(1920, 1080);
    auto host = Poisoned(1);
    ASSERT_EQ(tq_motor_process_batch(d.h, &f.img, 1, host.data()), 0);

    hostaclTestSetRunMode(ACL_DEVICE);
    void *dev = nullptr;
    ASSERT_EQ(aclrtMalloc(&dev, f.bytes.size(), ACL_MEM_MALLOC_NORMAL_ONLY), ACL_SUCCESS);
    ASSERT_EQ(aclrtMemcpy(dev, f.bytes.size(), f.bytes.data(), f.bytes.size(), ACL_MEMCPY_HOST_TO_DEVICE), ACL_SUCCESS);
    zr_img devImg{static_cast<uint8_t *>(dev), 1920, 1080, 0};
    auto device = Poisoned(1);
    const int32_t st = tq_motor_process_batch(d.h, &devImg, 1, device.data());
    hostaclTestSetRunMode(ACL_HOST);
    aclrtFree(dev);
    ASSERT_EQ(st, 0);
    EXPECT_EQ(std::memcmp(&host[0], &device[0], sizeof(tq_motor_result)), 0);

    // a host pointer is not device memory for the copy when the mode says host
    // ... and device memory is not host memory
    void *dev2 = nullptr;
    ASSERT_EQ(aclrtMalloc(&dev2, f.bytes.size(), ACL_MEM_MALLOC_NORMAL_ONLY), ACL_SUCCESS);
    zr_img wrong{static_cast<uint8_t *>(dev2), 1920, 1080, 0};
    auto res = Poisoned(1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(tq_motor_process_batch(d.h, &wrong, 1, res.data()), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(Untouched(res[0]));
    aclrtFree(dev2);
}

}  // namespace
