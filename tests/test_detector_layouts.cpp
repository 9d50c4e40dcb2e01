// The model's output layout as the detector reads it from the dims:
// anchor-major [1, N, 4 + C] and channel-major [1, 4 + C, N] for any class
// count, the older rule for other shapes, outputs refused at init, and what
// tq_motor_get_model_info says about each.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "acl_env.h"
#include "capture_stdout.h"
#include "const_model.h"
#include "detector_support.h"
#include "hostacl/testing.h"
#include "temp_dir.h"
#include "tq_det_motor.h"

namespace fs = std::filesystem;
using tq_test::ExpectBoxes;
using tq_test::record;
using Box = tq_test::ExpectedBox;
using tq_test::recordsOutput;

namespace {

const fs::path &tempDir() {
    static const tq_test::TempDir dir("tq_detector_layouts_");
    return dir.path();
}

std::string model(const std::string &name, const std::vector<tq_test::ConstOutput> &outputs) {
    const std::string path = (tempDir() / name).string();
    EXPECT_TRUE(tq_test::writeConstOutputs(path, 224, 224, outputs));
    return path;
}

using tq_test::DetectorHandle;

// One 224 x 224 frame (the model's own size: boxes map one to one).
tq_motor_result detect(const std::string &path, float threshold = 0.25f) {
    DetectorHandle d(path, threshold);
    std::vector<uint8_t> bytes(224 * 224 * 3 / 2, 90);
    zr_img img{bytes.data(), 224, 224, 0};
    tq_motor_result res;
    std::memset(&res, 0xCD, sizeof res);
    EXPECT_EQ(tq_motor_process_batch(d.h, &img, 1, &res), 0);
    return res;
}

// Per-class suppression with C classes: two boxes of class C - 1 overlapping
// by IoU 0.9 (one survives), the same two boxes in class 0 and in a middle
// class (one per class survives there too, classes never suppress each
// other), and one box whose best class ties with a higher class (the lower
// wins).
std::vector<std::vector<float>> suppressionRecords(size_t C) {
    const size_t last = C - 1, mid = C / 2;
    std::vector<std::vector<float>> r = {
        record(10, 10, 100, 100, C, last, 0.7f), record(15, 10, 95, 100, C, last, 0.9f),
        record(10, 120, 50, 50, C, 0, 0.6f),     record(10, 120, 50, 50, C, mid, 0.8f),
        record(150, 150, 40, 40, C, last, 0.3f),
    };
    r.back()[4 + mid] = 0.3f;  // tie with `last`: goes to `mid`
    return r;
}

TEST(DetectorLayouts, BothLayoutsForOneFourAndEightyClasses) {
    for (size_t C : {size_t(1), size_t(4), size_t(80)}) {
        SCOPED_TRACE("classes " + std::to_string(C));
        const auto recs = suppressionRecords(C);
        const size_t R = 4 + C;
        const std::string tag = std::to_string(C) + ".om";
        const tq_motor_result a = detect(model("a" + tag, {recordsOutput(recs, R, false, R + 1)}));
        const tq_motor_result c = detect(model("c" + tag, {recordsOutput(recs, R, true, R + 1)}));
        const int last = int(C) - 1, mid = int(C) / 2;
        // one class: the class-0 box and the tie box survive beside the 0.9 box
        const std::vector<Box> want =
            C == 1 ? std::vector<Box>{{15, 10, 110, 110, 0}, {10, 120, 60, 170, 0}, {150, 150, 190, 190, 0}}
                   : std::vector<Box>{{10, 120, 60, 170, 0},
                                      {10, 120, 60, 170, mid},
                                      {150, 150, 190, 190, mid},
                                      {15, 10, 110, 110, last}};
        ExpectBoxes(a, want);
        ExpectBoxes(c, want);
        for (int i = 0; i < a.num_boxes; ++i) {
            EXPECT_EQ(a.boxes[i].score, c.boxes[i].score) << "box " << i;
        }
    }
}

// The block holds 1000 boxes: rows in order (class, then descending score)
// fill it; boxes dropped in the bars do not count.
TEST(DetectorLayouts, EightyClassesFillTheBlockInRowOrder) {
    std::vector<std::vector<float>> recs;
    // 80 classes x 15 disjoint boxes = 1200 rows; class k's scores fall with the box index.
    for (size_t k = 0; k < 80; ++k) {
        for (int i = 0; i < 15; ++i) {
            recs.push_back(record(float(i * 14), float(k % 40) * 5, 4, 4, 80, 79 - k, 0.9f - 0.01f * float(i)));
        }
    }
    // and 100 class-0 boxes wholly outside the picture, scored highest
    for (int i = 0; i < 100; ++i) {
        recs.push_back(record(-40, float(i), 4, 4, 80, 0, 0.99f));
    }
    for (bool channelMajor : {false, true}) {
        SCOPED_TRACE(channelMajor ? "channel-major" : "anchor-major");
        const tq_motor_result r =
            detect(model(channelMajor ? "cap_c.om" : "cap_a.om", {recordsOutput(recs, 84, channelMajor)}));
        ASSERT_EQ(r.num_boxes, 1000);
        for (int n = 0; n < 1000; ++n) {
            const int cls = n / 15, i = n % 15;
            ASSERT_EQ(r.boxes[n].class_id, cls) << n;
            ASSERT_EQ(r.boxes[n].x1, i * 14) << n;
            ASSERT_FLOAT_EQ(static_cast<float>(r.boxes[n].score), 0.9f - 0.01f * float(i)) << n;
        }
    }
}

// Other output shapes keep records of 8 floats over the whole list.
TEST(DetectorLayouts, OtherShapesAreReadAsRecordsOfEight) {
    const std::vector<float> one = record(20, 30, 40, 50, 4, 2, 0.9f);
    std::vector<float> two = one;
    two.insert(two.end(), one.begin(), one.end());
    two[8] = 120;  // second record moved right
    const Box first{20, 30, 60, 80, 2}, second{100, 30, 140, 80, 2};
    struct Case {
        const char *name;
        std::vector<tq_test::ConstOutput> outputs;
        std::vector<Box> want;
    } cases[] = {
        {"square",
         {{{1, 8, 8},
           [&] {
               auto v = two;
               v.resize(64, 0.0f);
               return v;
           }()}},
         {first, second}},
        {"rank4", {{{1, 1, 2, 8}, two}}, {first, second}},
        {"rank1", {{{16}, two}}, {first, second}},
        {"two_outputs", {{{1, 8}, one}, {{1, 8}, std::vector<float>(two.begin() + 8, two.end())}}, {first, second}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ExpectBoxes(detect(model(std::string(c.name) + ".om", c.outputs)), c.want);
    }
}

TEST(DetectorLayouts, UnreadableOutputsFailInit) {
    struct Case {
        std::vector<int64_t> dims;
        size_t floats;
        std::string message;
    } cases[] = {
        {{1, 4, 100}, 400, "[1, 4, 100] (400 floats)"},  // 4 + C = 4: no class
        {{1, 100, 4}, 400, "[1, 100, 4] (400 floats)"},
        {{1, 3, 8}, 24, "[1, 3, 8] (24 floats)"},  // three rows of eight anchors
        {{1029, 3}, 3087, "[1029, 3] (3087 floats)"},
        {{1, 100, 8}, 792, "[1, 100, 8] (792 floats)"},  // fewer floats than the dims say
        {{1, 8, 100}, 808, "[1, 8, 100] (808 floats)"},  // more
        {{1, -1, 8}, 80, "[1, -1, 8] (80 floats)"},
    };
    const size_t live = hostaclTestLiveTotal();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        const std::string path = model("bad.om", {{c.dims, std::vector<float>(c.floats, 0.5f)}});
        void *h = reinterpret_cast<void *>(0x1234);
        tq_motor_param p{};
        p.model_path = path.c_str();
        int32_t st = 0;
        const std::string out = tq_test::Captured([&] { st = tq_motor_init(&h, &p); });
        EXPECT_EQ(st, -1);
        EXPECT_EQ(h, reinterpret_cast<void *>(0x1234));
        EXPECT_EQ(out, "[ERROR]  model output dims " + c.message +
                           " cannot be read as detection records of 4 + C floats, C >= 1\n");
        EXPECT_EQ(hostaclTestLiveTotal(), live);
    }
    for (int k = 0; k < HOSTACL_RESOURCE_COUNT; ++k) {
        EXPECT_EQ(hostaclTestLiveCount(static_cast<hostaclResource>(k)), 0u) << "kind " << k;
    }
}

TEST(ModelInfo, SizeClassesLayoutAndAnchorsOfEachKindOfOutput) {
    const std::vector<float> one = record(20, 30, 40, 50, 4, 2, 0.9f);
    const std::string wide = (tempDir() / "info_640x384.om").string();
    ASSERT_TRUE(tq_test::writeConstOutputs(wide, 640, 384, {recordsOutput({}, 6, true, 2000)}));
    struct Case {
        const char *name;
        std::string path;
        int32_t w, h, classes, layout, anchors;
    } cases[] = {
        {"anchor-major, 1 class", model("info_a1.om", {recordsOutput({}, 5, false, 6)}), 224, 224, 1,
         TQ_MOTOR_LAYOUT_ANCHOR_MAJOR, 6},
        {"channel-major, 80 classes", model("info_c80.om", {recordsOutput({}, 84, true, 85)}), 224, 224, 80,
         TQ_MOTOR_LAYOUT_CHANNEL_MAJOR, 85},
        {"640 x 384, channel-major, 2 classes", wide, 640, 384, 2, TQ_MOTOR_LAYOUT_CHANNEL_MAJOR, 2000},
        {"square output", model("info_sq.om", {{{1, 8, 8}, std::vector<float>(64, 0.0f)}}), 224, 224, 4,
         TQ_MOTOR_LAYOUT_RECORDS_OF_8, 8},
        {"two outputs", model("info_two.om", {{{1, 8}, one}, {{1, 12}, std::vector<float>(12, 0.0f)}}), 224, 224, 4,
         TQ_MOTOR_LAYOUT_RECORDS_OF_8, 2},  // 20 floats: two whole records
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DetectorHandle d(c.path);
        tq_motor_model_info info;
        std::memset(&info, 0xCD, sizeof info);
        info.struct_size = sizeof info;
        ASSERT_EQ(tq_motor_get_model_info(d.h, &info), 0);
        EXPECT_EQ(info.struct_size, sizeof info);
        EXPECT_EQ(info.input_width, c.w);
        EXPECT_EQ(info.input_height, c.h);
        EXPECT_EQ(info.num_classes, c.classes);
        EXPECT_EQ(info.layout, c.layout);
        EXPECT_EQ(info.num_anchors, c.anchors);
    }
}

// struct_size says how much of the record is the caller's: a later, longer
// record keeps its tail; a record shorter than the first version, a null
// record or a handle that is gone get -1 and nothing written.
TEST(ModelInfo, VersionedRecord) {
    DetectorHandle d(model("info_version.om", {recordsOutput({}, 8, false, 9)}));
    struct Longer {
        tq_motor_model_info info;
        uint8_t later[40];
    } longer;
    std::memset(&longer, 0xCD, sizeof longer);
    longer.info.struct_size = sizeof longer;
    ASSERT_EQ(tq_motor_get_model_info(d.h, &longer.info), 0);
    EXPECT_EQ(longer.info.struct_size, sizeof(tq_motor_model_info));
    EXPECT_EQ(longer.info.num_anchors, 9);
    for (uint8_t b : longer.later) ASSERT_EQ(b, 0xCD);

    for (uint32_t size : {0u, 4u, 23u}) {
        SCOPED_TRACE(size);
        tq_motor_model_info info;
        std::memset(&info, 0xCD, sizeof info);
        info.struct_size = size;
        EXPECT_EQ(tq_motor_get_model_info(d.h, &info), -1);
        EXPECT_EQ(info.struct_size, size);
        EXPECT_EQ(info.input_width, static_cast<int32_t>(0xCDCDCDCD));
    }
    EXPECT_EQ(tq_motor_get_model_info(d.h, nullptr), -1);

    tq_motor_model_info info;
    std::memset(&info, 0xCD, sizeof info);
    info.struct_size = sizeof info;
    EXPECT_EQ(tq_motor_get_model_info(nullptr, &info), -1);
    void *gone = nullptr;
    {
        DetectorHandle other(model("info_gone.om", {recordsOutput({}, 8, false, 9)}));
        gone = other.h;
    }
    EXPECT_EQ(tq_motor_get_model_info(gone, &info), -1);
    EXPECT_EQ(info.input_width, static_cast<int32_t>(0xCDCDCDCD));
}

}  // namespace
