// The detector with the bundled demo model: accuracy on the evaluation set
// against the reference evaluation, threads, device memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "acl/acl.h"
#include "acl_env.h"
#include "detector_support.h"
#include "file_bytes.h"
#include "frame_convert.h"
#include "hostacl/testing.h"
#include "tq_det_motor.h"

namespace fs = std::filesystem;

namespace {

// Scores the detector's boxes on a labelled image set and checks that two other ways of running it
// give byte-identical boxes. The suite loads and converts the frames once and the tests share them
// through a static pointer; the two comparison tests copy a short prefix of them. detectAll
// returns results in frame order, so entry i of the results belongs to entry i of the frames, and
// averagePrecision relies on that pairing when it matches boxes to ground truth.
const fs::path kModelDir = fs::path(TQ_SOURCE_DIR) / "model";
const std::string kModel = std::string(TQ_BINARY_DIR) + "/model/demo.om";

using tq_test::readFile;

struct EvalFrame {
    std::string file;
    int width = 0, height = 0;
    // Owns the pixels. The images handed to the detector only point into this buffer, so the frame
    // has to outlive the call.
    std::vector<uint8_t> nv12;
    struct Gt {
        int cls;
        double x1, y1, x2, y2;
    };
    std::vector<Gt> gt;
};

std::vector<EvalFrame> loadEvalSet() {
    const nlohmann::json doc = nlohmann::json::parse(readFile(kModelDir / "eval" / "ground_truth.json"));
    std::vector<EvalFrame> frames;
    for (const auto &f : doc.at("frames")) {
        EvalFrame e;
        e.file = f.at("file").get<std::string>();
        e.width = f.at("width").get<int>();
        e.height = f.at("height").get<int>();
        // imread returns an empty Mat instead of throwing when it cannot read a file, so the size
        // checks below also report a missing image. They are EXPECTs because ASSERT needs a
        // function returning void.
        cv::Mat bgr = cv::imread((kModelDir / "eval" / e.file).string(), cv::IMREAD_COLOR);
        EXPECT_EQ(bgr.cols, e.width) << e.file;
        EXPECT_EQ(bgr.rows, e.height) << e.file;
        e.nv12 = frame_convert::bgrToNv12(bgr);
        for (const auto &b : f.at("boxes")) {
            e.gt.push_back({b.at("class").get<int>(), b.at("x1").get<double>(), b.at("y1").get<double>(),
                            b.at("x2").get<double>(), b.at("y2").get<double>()});
        }
        frames.push_back(std::move(e));
    }
    return frames;
}

// The batch size must be positive, or the loop would not advance. With 50 frames and a batch of 8
// the starts are 0, 8, ... 48, and the last call carries 2 images.
std::vector<tq_motor_result> detectAll(void *handle, std::vector<EvalFrame> &frames, int batch) {
    std::vector<tq_motor_result> results(frames.size());
    for (size_t start = 0; start < frames.size(); start += static_cast<size_t>(batch)) {
        std::vector<zr_img> imgs;
        for (size_t i = start; i < std::min(frames.size(), start + static_cast<size_t>(batch)); ++i) {
            imgs.push_back(zr_img{frames[i].nv12.data(), frames[i].width, frames[i].height, 0});
        }
        EXPECT_EQ(tq_motor_process_batch(handle, imgs.data(), static_cast<int32_t>(imgs.size()), &results[start]), 0);
    }
    return results;
}

// Corners are x1, y1, x2, y2. For {0, 0, 10, 10} against {5, 0, 15, 10} the overlap is 5 * 10 = 50
// and the union 100 + 100 - 50 = 150, giving 1/3.
double boxIou(const double *d, const EvalFrame::Gt &g) {
    // Clamped per axis: for boxes apart on both axes, two negative extents would otherwise
    // multiply into a positive overlap.
    const double iw = std::max(0.0, std::min(d[2], g.x2) - std::max(d[0], g.x1));
    const double ih = std::max(0.0, std::min(d[3], g.y2) - std::max(d[1], g.y1));
    const double inter = iw * ih;
    const double ad = std::max(0.0, d[2] - d[0]) * std::max(0.0, d[3] - d[1]);
    const double ag = (g.x2 - g.x1) * (g.y2 - g.y1);
    return inter / std::max(ad + ag - inter, 1e-9);
}

// All-point interpolated AP of one class at one IoU threshold.
double averagePrecision(const std::vector<EvalFrame> &frames, const std::vector<tq_motor_result> &res, int cls,
                        double thr) {
    struct Det {
        size_t frame;
        double score;
        double box[4];
    };
    std::vector<Det> dets;
    size_t npos = 0;
    // Pointers into the caller's frames, grouped by frame so that a detection can match only boxes
    // of its own image.
    std::vector<std::vector<const EvalFrame::Gt *>> gts(frames.size());
    for (size_t f = 0; f < frames.size(); ++f) {
        for (const auto &g : frames[f].gt) {
            if (g.cls == cls) {
                gts[f].push_back(&g);
                ++npos;
            }
        }
        for (int i = 0; i < res[f].num_boxes; ++i) {
            const tq_motor_box &b = res[f].boxes[i];
            if (b.class_id == cls) {
                dets.push_back({f, b.score, {double(b.x1), double(b.y1), double(b.x2), double(b.y2)}});
            }
        }
    }
    // Recall is undefined without ground truth; NaN tells meanAp to leave the class out instead of
    // counting it as zero.
    if (npos == 0) {
        return std::nan("");
    }
    // Matching is greedy from the highest score down. The stable sort keeps equal scores in frame
    // and box order, so ties do not change the result between runs.
    std::stable_sort(dets.begin(), dets.end(), [](const Det &a, const Det &b) { return a.score > b.score; });
    std::vector<std::vector<bool>> used(frames.size());
    for (size_t f = 0; f < frames.size(); ++f) {
        used[f].assign(gts[f].size(), false);
    }
    std::vector<double> rec, prec;
    double tp = 0;
    for (size_t i = 0; i < dets.size(); ++i) {
        const auto &g = gts[dets[i].frame];
        double best = -1;
        size_t bj = 0;
        for (size_t j = 0; j < g.size(); ++j) {
            // A ground truth box that is already claimed counts as -1 and cannot win, so a second
            // detection of the same object becomes a false positive.
            const double v = used[dets[i].frame][j] ? -1.0 : boxIou(dets[i].box, *g[j]);
            if (v > best) {
                best = v;
                bj = j;
            }
        }
        if (!g.empty() && best >= thr) {
            used[dets[i].frame][bj] = true;
            tp += 1;
        }
        // Misses are recorded too: recall stays put while precision drops. With 2 ground truth
        // boxes and hit, miss, hit, recall is 0.5, 0.5, 1 and precision 1, 0.5, 0.667.
        rec.push_back(tp / static_cast<double>(npos));
        prec.push_back(tp / static_cast<double>(i + 1));
    }
    // The closing point (1, 0) makes recall that was never reached add nothing; without any
    // detections the result is 0.
    std::vector<double> mrec{0.0}, mpre{1.0};
    mrec.insert(mrec.end(), rec.begin(), rec.end());
    mpre.insert(mpre.end(), prec.begin(), prec.end());
    mrec.push_back(1.0);
    mpre.push_back(0.0);
    // Right to left, each precision becomes the maximum of itself and everything at higher recall.
    // In the example above the 0.5 rises to 0.667, and the area is 0.5 * 1 + 0.5 * 0.667 = 0.833.
    for (size_t i = mpre.size() - 1; i-- > 0;) {
        mpre[i] = std::max(mpre[i], mpre[i + 1]);
    }
    double ap = 0;
    for (size_t i = 0; i + 1 < mrec.size(); ++i) {
        if (mrec[i + 1] != mrec[i]) {
            ap += (mrec[i + 1] - mrec[i]) * mpre[i + 1];
        }
    }
    return ap;
}

double meanAp(const std::vector<EvalFrame> &frames, const std::vector<tq_motor_result> &res, double thr) {
    double sum = 0;
    int n = 0;
    // Class ids 0 to 3; the mean is taken over those that have ground truth.
    for (int c = 0; c < 4; ++c) {
        const double ap = averagePrecision(frames, res, c, thr);
        if (!std::isnan(ap)) {
            sum += ap;
            ++n;
        }
    }
    return n ? sum / n : 0.0;
}

using tq_test::DetectorHandle;

class DemoModel : public ::testing::Test {
protected:
    static void SetUpTestSuite() { frames_ = new std::vector<EvalFrame>(loadEvalSet()); }
    static void TearDownTestSuite() {
        delete frames_;
        frames_ = nullptr;
    }
    static std::vector<EvalFrame> *frames_;
};
std::vector<EvalFrame> *DemoModel::frames_ = nullptr;

TEST_F(DemoModel, AccuracyMatchesTheReferenceEvaluation) {
    ASSERT_GE(frames_->size(), 50u);
    DetectorHandle h(kModel);
    const auto res = detectAll(h.h, *frames_, 8);
    const double map50 = meanAp(*frames_, res, 0.5);
    const nlohmann::json ref = nlohmann::json::parse(readFile(kModelDir / "eval" / "reference_metrics.json"));
    const double refMap50 = ref.at("mAP50").get<double>();
    std::printf("library mAP@0.5 %.4f, reference %.4f\n", map50, refMap50);
    // The two bounds are uneven: a reference of 0.600 accepts about 0.595 to 0.620, so a loss is
    // tolerated less than a gain.
    EXPECT_NEAR(map50, refMap50, 0.02);
    EXPECT_GE(map50, refMap50 - 0.005);
}

TEST_F(DemoModel, TwoHandlesOnTwoThreadsMatchOneThread) {
    std::vector<EvalFrame> part(frames_->begin(), frames_->begin() + std::min<size_t>(16, frames_->size()));
    std::vector<tq_motor_result> single;
    {
        DetectorHandle h(kModel);
        single = detectAll(h.h, part, 4);
    }
    std::vector<tq_motor_result> a, b;
    // A failed ASSERT leaves only this lambda, so the output stays empty and the size checks after
    // the joins catch it.
    auto run = [&part](std::vector<tq_motor_result> *out) {
        // The current device is a per-thread setting in ACL, so each thread sets it before
        // creating its own handle.
        ASSERT_EQ(aclrtSetDevice(0), ACL_SUCCESS);
        DetectorHandle h(kModel);
        *out = detectAll(h.h, part, 4);
    };
    std::thread ta(run, &a), tb(run, &b);
    ta.join();
    tb.join();
    ASSERT_EQ(a.size(), single.size());
    ASSERT_EQ(b.size(), single.size());
    for (size_t i = 0; i < single.size(); ++i) {
        ASSERT_EQ(single[i].num_boxes, a[i].num_boxes);
        ASSERT_EQ(single[i].num_boxes, b[i].num_boxes);
        // Only the first num_boxes entries are compared, which is why the counts are asserted
        // equal first.
        const size_t n = sizeof(tq_motor_box) * static_cast<size_t>(single[i].num_boxes);
        EXPECT_EQ(std::memcmp(single[i].boxes, a[i].boxes, n), 0);
        EXPECT_EQ(std::memcmp(single[i].boxes, b[i].boxes, n), 0);
    }
}

TEST_F(DemoModel, FramesInDeviceMemoryMatchFramesInHostMemory) {
    std::vector<EvalFrame> part(frames_->begin(), frames_->begin() + std::min<size_t>(8, frames_->size()));
    DetectorHandle h(kModel);
    const auto host = detectAll(h.h, part, 4);
    // Switched after the host run, so the same handle serves both memory kinds.
    hostaclTestSetRunMode(ACL_DEVICE);
    std::vector<void *> blocks;
    std::vector<zr_img> imgs;
    for (auto &f : part) {
        void *dev = nullptr;
        ASSERT_EQ(aclrtMalloc(&dev, f.nv12.size(), ACL_MEM_MALLOC_NORMAL_ONLY), ACL_SUCCESS);
        ASSERT_EQ(aclrtMemcpy(dev, f.nv12.size(), f.nv12.data(), f.nv12.size(), ACL_MEMCPY_HOST_TO_DEVICE),
                  ACL_SUCCESS);
        blocks.push_back(dev);
        imgs.push_back(zr_img{static_cast<uint8_t *>(dev), f.width, f.height, 0});
    }
    std::vector<tq_motor_result> device(part.size());
    // The status is asserted only after the run mode is restored and the blocks are freed, since a
    // failing ASSERT would return before that cleanup.
    const int32_t st = tq_motor_process_batch(h.h, imgs.data(), static_cast<int32_t>(imgs.size()), device.data());
    hostaclTestSetRunMode(ACL_HOST);
    for (void *b : blocks) {
        aclrtFree(b);
    }
    ASSERT_EQ(st, 0);
    size_t boxes = 0;
    for (size_t i = 0; i < part.size(); ++i) {
        ASSERT_EQ(host[i].num_boxes, device[i].num_boxes);
        boxes += static_cast<size_t>(host[i].num_boxes);
        EXPECT_EQ(std::memcmp(host[i].boxes, device[i].boxes, sizeof(tq_motor_box) * host[i].num_boxes), 0);
    }
    // Two empty results would also compare equal, so at least one box is required.
    EXPECT_GT(boxes, 0u);
}

}  // namespace
