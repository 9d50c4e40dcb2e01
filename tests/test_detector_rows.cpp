// Rows of the model output that are not boxes of the frame: coordinates that
// are not numbers or infinite, negative widths and heights, through the C
// interface.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "acl_env.h"
#include "capture_stdout.h"
#include "const_model.h"
#include "detector_support.h"
#include "temp_dir.h"
#include "tq_det_motor.h"

namespace fs = std::filesystem;
using tq_test::record;
using tq_test::recordsOutput;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

const fs::path &tempDir() {
    static const tq_test::TempDir dir("tq_detector_rows_");
    return dir.path();
}

using tq_test::DetectorHandle;

// One frame of W x H through a 224 x 224 model that gives `recs` (C classes).
tq_motor_result detect(const std::string &name, const std::vector<std::vector<float>> &recs, size_t C, int W, int H,
                       float threshold = 0.25f) {
    const std::string path = (tempDir() / name).string();
    EXPECT_TRUE(tq_test::writeConstOutputs(path, 224, 224, {recordsOutput(recs, 4 + C, false, 4 + C + 1)}));
    DetectorHandle d(path, threshold);
    const size_t stride = (static_cast<size_t>(W) + 15) & ~size_t(15);
    const size_t rows = (static_cast<size_t>(H) + 1) & ~size_t(1);
    std::vector<uint8_t> bytes(stride * rows * 3 / 2, 90);
    zr_img img{bytes.data(), W, H, 0};
    tq_motor_result res;
    std::memset(&res, 0xCD, sizeof res);
    EXPECT_EQ(tq_motor_process_batch(d.h, &img, 1, &res), 0);
    return res;
}

// A box is written only when it is one: both edges numbers, x1 <= x2 and
// y1 <= y2, inside the frame.
TEST(DetectorRows, RowsThatAreNotBoxesAreNotWritten) {
    struct Case {
        const char *name;
        std::vector<float> rec;  // cx, cy, w, h, score of class 0 (two classes)
        bool written;
    } cases[] = {
        {"plain", {50, 50, 20, 20, 0.9f, 0}, true},
        {"nan_cx", {kNaN, 50, 20, 20, 0.9f, 0}, false},
        {"nan_cy", {50, kNaN, 20, 20, 0.9f, 0}, false},
        {"nan_w", {50, 50, kNaN, 20, 0.9f, 0}, false},
        {"nan_h", {50, 50, 20, kNaN, 0.9f, 0}, false},
        {"inf_cx", {kInf, 50, 20, 20, 0.9f, 0}, false},
        {"minus_inf_cy", {50, -kInf, 20, 20, 0.9f, 0}, false},
        {"inf_w", {50, 50, kInf, 20, 0.9f, 0}, false},
        {"negative_w", {50, 50, -20, 20, 0.9f, 0}, false},
        {"negative_h", {50, 50, 20, -20, 0.9f, 0}, false},
        {"zero_w", {50, 50, 0, 20, 0.9f, 0}, true},
        {"huge_w", {50, 50, 1e30f, 20, 0.9f, 0}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const tq_motor_result r = detect(std::string("row_") + c.name + ".om", {c.rec}, 2, 224, 224);
        EXPECT_EQ(r.num_boxes, c.written ? 1 : 0);
        if (r.num_boxes == 1) {
            const tq_motor_box &b = r.boxes[0];
            EXPECT_LE(0, b.x1);
            EXPECT_LE(b.x1, b.x2);
            EXPECT_LE(b.x2, 223);
            EXPECT_LE(0, b.y1);
            EXPECT_LE(b.y1, b.y2);
            EXPECT_LE(b.y2, 223);
            EXPECT_EQ(b.class_id, 0);
        }
    }
}

// No score is greater than a threshold that is not a number; a threshold of
// minus infinity keeps every row with a number as its score.
TEST(DetectorRows, ThresholdsAtTheEdges) {
    const std::vector<std::vector<float>> recs = {
        {50, 50, 20, 20, 0.9f, 0}, {150, 150, 20, 20, -9.0f, -5.0f}, {100, 100, 20, 20, kNaN, 0}};
    EXPECT_EQ(detect("threshold_nan.om", recs, 2, 224, 224, kNaN).num_boxes, 0);
    const tq_motor_result all = detect("threshold_minus_inf.om", recs, 2, 224, 224, -kInf);
    // the NaN score is not kept; the empty padding records at (0, 0) lie outside the frame
    ASSERT_EQ(all.num_boxes, 2);
    EXPECT_EQ(all.boxes[0].class_id, 0);
    EXPECT_DOUBLE_EQ(all.boxes[0].score, static_cast<double>(0.9f));
    EXPECT_EQ(all.boxes[1].class_id, 1);
    EXPECT_DOUBLE_EQ(all.boxes[1].score, -5.0);
}

}  // namespace
