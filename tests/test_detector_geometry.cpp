// Boxes from the model's picture back to frame pixels, for frames and model
// inputs of many shapes: the detector inverts the paste rectangle that the
// letterbox really handed to the scaler.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "const_model.h"
#include "detector_support.h"
#include "letterbox_geometry.h"
#include "temp_dir.h"
#include "test_dvpp_support.h"
#include "tq_det_motor.h"

namespace fs = std::filesystem;

namespace {

const fs::path &tempDir() {
    static const tq_test::TempDir dir("tq_detector_geometry_");
    return dir.path();
}

using tq_test::DetectorHandle;

struct Shape {
    int w, h;
};

std::string name(Shape f, Shape m) {
    return std::to_string(f.w) + "x" + std::to_string(f.h) + "_on_" + std::to_string(m.w) + "x" + std::to_string(m.h);
}

// On the paste rectangle [pl, pr] x [pt, pb]: the whole rectangle, four boxes
// across its edges and four wholly beyond them, in the bars or past the
// picture; with 1 and 80 classes, anchor- and channel-major.
TEST(DetectorGeometry, PasteRectangleMapsOntoTheFrame) {
    const Shape frames[] = {{1920, 1080}, {1080, 1920}, {480, 640}, {100, 300}, {224, 224}, {17, 17}, {640, 384}};
    const Shape models[] = {{224, 224}, {320, 320}, {640, 640}, {640, 384}};
    struct Output {
        size_t classes, whole, across, beyond;  // class count and the classes of the three kinds of box
        bool channelMajor;
    } outputs[] = {{1, 0, 0, 0, false}, {80, 0, 41, 79, false}, {1, 0, 0, 0, true}, {80, 7, 41, 79, true}};
    int ran = 0;
    for (const Shape m : models) {
        for (const Shape f : frames) {
            if (f.w == 17 && m.w != 224) {
                continue;  // upscaled beyond 16x: refused (see FrameLimits)
            }
            const tq_letterbox::PasteRect r = tq_letterbox::LetterboxPasteRect(f.w, f.h, m.w, m.h);
            const float pl = float(r.left), pr = float(r.right) + 1, pt = float(r.top), pb = float(r.bottom) + 1;
            const float pw = pr - pl, ph = pb - pt;
            for (const Output &o : outputs) {
                SCOPED_TRACE(name(f, m) + ", " + std::to_string(o.classes) + " classes" +
                             (o.channelMajor ? ", channel-major" : ""));
                const size_t C = o.classes;
                const std::vector<std::vector<float>> recs = {
                    tq_test::record(pl, pt, pw, ph, C, o.whole, 0.9f),
                    // across the left, top, right and bottom edges
                    tq_test::record(pl - 4, pt + ph / 4, 8, ph / 2, C, o.across, 0.8f),
                    tq_test::record(pl + pw / 4, pt - 4, pw / 2, 8, C, o.across, 0.7f),
                    tq_test::record(pr - 4, pt + ph / 4, 8, ph / 2, C, o.across, 0.6f),
                    tq_test::record(pl + pw / 4, pb - 4, pw / 2, 8, C, o.across, 0.5f),
                    // wholly beyond each edge
                    tq_test::record(pl - 12, pt, 10, ph, C, o.beyond, 0.8f),
                    tq_test::record(pl, pt - 12, pw, 10, C, o.beyond, 0.7f),
                    tq_test::record(pr + 2, pt, 10, ph, C, o.beyond, 0.6f),
                    tq_test::record(pl, pb + 2, pw, 10, C, o.beyond, 0.5f),
                };
                const std::string path = (tempDir() / (name(f, m) + ".om")).string();
                ASSERT_TRUE(tq_test::writeConstOutputs(path, m.w, m.h,
                                                       {tq_test::recordsOutput(recs, 4 + C, o.channelMajor, 5 + C)}));
                DetectorHandle d(path);
                tq_test::HostFrame frame(f.w, f.h);
                tq_motor_result res;
                dvpptest::ClearRecords();
                ASSERT_EQ(tq_motor_process_batch(d.h, &frame.img, 1, &res), 0);
                // The rectangle the mapping inverted is the one the scaler got.
                ASSERT_EQ(dvpptest::Rois().size(), 2u);
                EXPECT_EQ(dvpptest::Rois()[1], (dvpptest::Roi{r.left, r.right, r.top, r.bottom}));

                ASSERT_EQ(res.num_boxes, 5) << "boxes beyond the paste rectangle are not written";
                const int W = f.w, H = f.h;
                const tq_motor_box &all = res.boxes[0];
                EXPECT_EQ(all.class_id, int(o.whole));
                EXPECT_LE(all.x1, 1);
                EXPECT_LE(all.y1, 1);
                EXPECT_GE(all.x2, W - 2);
                EXPECT_GE(all.y2, H - 2);
                for (int i = 0; i < res.num_boxes; ++i) {
                    const tq_motor_box &b = res.boxes[i];
                    EXPECT_TRUE(0 <= b.x1 && b.x1 <= b.x2 && b.x2 <= W - 1) << "box " << i;
                    EXPECT_TRUE(0 <= b.y1 && b.y1 <= b.y2 && b.y2 <= H - 1) << "box " << i;
                    EXPECT_EQ(b.class_id, int(i == 0 ? o.whole : o.across)) << "box " << i;
                }
                EXPECT_EQ(res.boxes[1].x1, 0);
                EXPECT_EQ(res.boxes[2].y1, 0);
                EXPECT_EQ(res.boxes[3].x2, W - 1);
                EXPECT_EQ(res.boxes[4].y2, H - 1);
                ++ran;
            }
        }
    }
    EXPECT_EQ(ran, 100);
}

// The frames a batch accepts follow from the scaler: at least 17 x 6, at most
// 8192 either way, and a paste region that scales each axis within [1/32, 16];
// a model input the scaler cannot write takes no frame.
TEST(DetectorGeometry, FrameLimits) {
    struct Case {
        Shape frame, model;
        bool accepted;
    } cases[] = {
        {{17, 17}, {224, 224}, true},
        {{16, 16}, {224, 224}, false},
        {{17, 17}, {640, 640}, false},
        {{40, 40}, {640, 640}, true},
        {{17, 6}, {224, 224}, true},
        {{17, 5}, {224, 224}, false},
        {{7168, 1024}, {224, 224}, true},
        {{7170, 1024}, {224, 224}, false},
        {{8192, 512}, {640, 640}, true},
        {{8194, 512}, {640, 640}, false},
        {{2000, 10}, {224, 224}, false},
        {{17, 17}, {320, 320}, false},
        // the model input itself must be a picture the scaler writes: 17..4096 wide, 6..4096 high
        {{64, 64}, {17, 17}, true},
        {{64, 64}, {16, 16}, false},
        {{640, 480}, {4096, 64}, true},
        {{640, 480}, {4112, 64}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(name(c.frame, c.model));
        const std::string path = (tempDir() / ("limit_" + name(c.frame, c.model) + ".om")).string();
        ASSERT_TRUE(tq_test::writeConstOutputs(
            path, c.model.w, c.model.h,
            {tq_test::recordsOutput({tq_test::record(0, 0, 4000, 4000, 4, 1, 0.9f)}, 8, false, 9)}));
        DetectorHandle d(path);
        tq_test::HostFrame frame(c.frame.w, c.frame.h);
        tq_motor_result res;
        std::memset(&res, 0xCD, sizeof res);
        int32_t st = 0;
        const std::string out = dvpptest::Captured([&] { st = tq_motor_process_batch(d.h, &frame.img, 1, &res); });
        if (c.accepted) {
            EXPECT_EQ(st, 0) << out;
            EXPECT_EQ(res.num_boxes, 1);
        } else {
            EXPECT_EQ(st, -1);
            EXPECT_EQ(out, "[ERROR]   frame " + std::to_string(c.frame.w) + " x " + std::to_string(c.frame.h) +
                               " cannot be letterboxed into the model input " + std::to_string(c.model.w) + " x " +
                               std::to_string(c.model.h) + "\n");
            EXPECT_EQ(res.num_boxes, static_cast<int32_t>(0xCDCDCDCD));
        }
    }
}

}  // namespace
