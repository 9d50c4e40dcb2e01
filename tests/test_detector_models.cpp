// The demo network exported at other input sizes and with a channel-major
// output, end to end, against the reference pipeline's detections at the
// same size (model/reference/*.json, written by model/evaluate.py).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "acl_env.h"
#include "detector_support.h"
#include "file_bytes.h"
#include "frame_convert.h"
#include "tq_det_motor.h"

namespace fs = std::filesystem;

namespace {

// References and sample pictures are read from the source tree, while modelPath() looks for the
// exported models in the build tree.
const fs::path kModelDir = fs::path(TQ_SOURCE_DIR) / "model";

std::string modelPath(const std::string &name) { return std::string(TQ_BINARY_DIR) + "/model/" + name + ".om"; }

using tq_test::readFile;

// One decoded picture. width and height keep the picture's own size, and nv12 owns the pixels that
// detectSamples() points into.
struct Sample {
    std::string file;
    int width, height;
    std::vector<uint8_t> nv12;
};

// Decoded on the first call and kept for the whole run, so the pixel pointers handed to the
// detector stay valid. The order of the names matters: expectMatches() pairs entry f with frame f
// of the reference file and checks that the names agree.
const std::vector<Sample> &samples() {
    static const std::vector<Sample> all = [] {
        std::vector<Sample> v;
        for (const char *name : {"sample_1080x1920.jpg", "sample_1280x720.jpg", "sample_1920x1080.jpg",
                                 "sample_300x100.jpg", "sample_640x480.jpg"}) {
            const cv::Mat bgr = cv::imread((kModelDir / "samples" / name).string(), cv::IMREAD_COLOR);
            // Not an ASSERT, because a fatal assertion returns without a value and this lambda
            // must return the vector.
            EXPECT_FALSE(bgr.empty()) << name;
            v.push_back({name, bgr.cols, bgr.rows, frame_convert::bgrToNv12(bgr)});
        }
        return v;
    }();
    return all;
}

using tq_test::DetectorHandle;

// Each model's blocks are computed once per run (the networks are the slow part, more so under emulation).
const std::vector<tq_motor_result> &detectSamples(const std::string &model) {
    // Keyed by model path. Adding to a std::map leaves references to its other elements valid, so
    // a caller may hold one model's results while asking for another's, as the channel-major test
    // does.
    static std::map<std::string, std::vector<tq_motor_result>> done;
    const auto it = done.find(model);
    if (it != done.end()) {
        return it->second;
    }
    DetectorHandle h(model);
    std::vector<zr_img> imgs;
    for (const Sample &s : samples()) {
        // The cast only drops const to fit the struct's pointer. The image borrows the sample's
        // buffer and copies nothing.
        imgs.push_back(zr_img{const_cast<uint8_t *>(s.nv12.data()), s.width, s.height, 0});
    }
    std::vector<tq_motor_result> res(imgs.size());
    EXPECT_EQ(tq_motor_process_batch(h.h, imgs.data(), static_cast<int32_t>(imgs.size()), res.data()), 0);
    return done.emplace(model, std::move(res)).first->second;
}

struct RefBox {
    int cls, x1, y1, x2, y2;
    double score;
};

// Reference boxes clearly above the threshold each have a library box of the
// same class within `tol` pixels on every edge, and the other way round.
// (Near the threshold the two scalers' rounding may tip a box either way.)
void expectMatches(const std::vector<tq_motor_result> &res, const std::string &refName, int tol) {
    const nlohmann::json doc = nlohmann::json::parse(readFile(kModelDir / "reference" / (refName + ".json")));
    const nlohmann::json &frames = doc.at("frames");
    // Fatal, since the loop below indexes samples() and res by the reference's frame number.
    ASSERT_EQ(frames.size(), samples().size());
    size_t matched = 0;
    for (size_t f = 0; f < frames.size(); ++f) {
        SCOPED_TRACE(samples()[f].file);
        ASSERT_EQ(frames[f].at("file").get<std::string>(), samples()[f].file);
        std::vector<RefBox> ref;
        for (const nlohmann::json &b : frames[f].at("boxes")) {
            ref.push_back({b.at("class").get<int>(), b.at("x1").get<int>(), b.at("y1").get<int>(),
                           b.at("x2").get<int>(), b.at("y2").get<int>(), b.at("score").get<double>()});
        }
        const tq_motor_result &r = res[f];
        // The class must be equal and each edge may differ by up to tol: with tol 2, a reference
        // x1 of 100 accepts 98 to 102 and rejects 103. Scores are not compared.
        auto near = [tol](const RefBox &a, const tq_motor_box &b) {
            return a.cls == b.class_id && std::abs(a.x1 - b.x1) <= tol && std::abs(a.y1 - b.y1) <= tol &&
                   std::abs(a.x2 - b.x2) <= tol && std::abs(a.y2 - b.y2) <= tol;
        };
        for (const RefBox &a : ref) {
            // Only the demand for a partner is dropped here. A reference box scoring 0.34 stays in
            // ref and can still be the partner of a library box scoring 0.36 in the loop below.
            if (a.score < 0.35) {
                continue;
            }
            bool found = false;
            for (int i = 0; i < r.num_boxes && !found; ++i) {
                found = near(a, r.boxes[i]);
            }
            EXPECT_TRUE(found) << "reference box class " << a.cls << " " << a.x1 << "," << a.y1 << "," << a.x2 << ","
                               << a.y2 << " score " << a.score;
            // Adds 1 for a reference box with a partner, 0 otherwise. Partners are not used up, so
            // two close reference boxes may share one library box.
            matched += found;
        }
        for (int i = 0; i < r.num_boxes; ++i) {
            const tq_motor_box &b = r.boxes[i];
            if (b.score < 0.35) {
                continue;
            }
            bool found = false;
            // Searches the whole of ref, low scores included, so a box the two sides score on
            // different sides of 0.35 does not fail.
            for (size_t k = 0; k < ref.size() && !found; ++k) {
                found = near(ref[k], b);
            }
            EXPECT_TRUE(found) << "library box class " << b.class_id << " " << b.x1 << "," << b.y1 << "," << b.x2 << ","
                               << b.y2 << " score " << b.score;
        }
    }
    // Summed over all frames. Without this floor, an empty reference and an empty result would
    // agree and pass.
    EXPECT_GE(matched, 30u);
}

TEST(DemoModelSizes, Export640x640MatchesTheReference) {
    expectMatches(detectSamples(modelPath("demo_640x640")), "demo_640x640", 2);
}

TEST(DemoModelSizes, Export640x384MatchesTheReference) {
    expectMatches(detectSamples(modelPath("demo_640x384")), "demo_640x384", 2);
}

TEST(DemoModelSizes, ChannelMajorExportGivesTheSameBlocks) {
    const auto &channels = detectSamples(modelPath("demo_640x640_channels"));
    expectMatches(channels, "demo_640x640_channels", 2);
    // The same network with its output transposed: the blocks agree byte for byte.
    const auto &records = detectSamples(modelPath("demo_640x640"));
    ASSERT_EQ(channels.size(), records.size());
    for (size_t i = 0; i < channels.size(); ++i) {
        // Fatal and ahead of the memcmp, whose length comes from one side's count and is only
        // meaningful when both counts are equal.
        ASSERT_EQ(channels[i].num_boxes, records[i].num_boxes);
        // Only the filled entries are compared, so whatever lies past num_boxes cannot fail the
        // test. Scores must agree bit for bit, with no tolerance.
        EXPECT_EQ(std::memcmp(channels[i].boxes, records[i].boxes, sizeof(tq_motor_box) * channels[i].num_boxes), 0);
    }
}

}  // namespace
