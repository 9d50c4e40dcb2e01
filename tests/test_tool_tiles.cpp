// tq_motor_detect --tiles on the dense 1080p traffic clip (track/clips): the
// far lane's vehicles, 40-80 px long, shrink to 5-9 px in the whole frame on
// the 224 x 224 demo model and are found only in the tiles; tiles cut from
// VDEC's pictures in DVPP memory give the boxes of tiles cut on the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tool_support.h"

namespace {

using namespace tq_tool_test;

const fs::path kClip = fs::path(TQ_TRAFFIC_DIR) / "dense.mkv";
const fs::path kTruth = fs::path(TQ_TRAFFIC_DIR) / "dense.json";
constexpr int kFarLaneBottom = 470;  // the bottom row of the far lane's vehicles (traffic.py)

double iou(const std::vector<int> &a, const std::vector<int> &b) {
    const int w = std::min(a[2], b[2]) - std::max(a[0], b[0]), h = std::min(a[3], b[3]) - std::max(a[1], b[1]);
    if (w <= 0 || h <= 0) return 0.0;
    const double i = double(w) * h;
    return i / (double(a[2] - a[0]) * (a[3] - a[1]) + double(b[2] - b[0]) * (b[3] - b[1]) - i);
}

std::vector<json> detect(const std::string &args, const fs::path &dir) {
    const fs::path out = dir / "boxes.jsonl";
    const RunResult r = runTool("--model " + quote(modelPath()) + " --quiet --every 30 " + args + " --out " +
                                    quote(out.string()) + " " + quote(kClip.string()),
                                dir);
    EXPECT_EQ(r.status, 0) << r.err;
    // The frame and its 12 x 7 tiles of 224 x 224.
    EXPECT_EQ(r.err.find("85.0 model runs a frame (--tiles)") != std::string::npos,
              args.find("--tiles") != std::string::npos)
        << r.err;
    return parseLines(readFile(out));
}

// The far lane's vehicles of the truth (visible enough to count) that a box
// of their class covers at IoU 0.5, and how many there are.
std::pair<int, int> farLaneFound(const std::vector<json> &lines, const json &truth) {
    int found = 0, total = 0;
    for (const json &l : lines) {
        const json &frame = truth.at("truth").at(l.at("frame").get<size_t>());
        for (const json &o : frame.at("objects")) {
            if (o.at("whole").at(3).get<int>() != kFarLaneBottom ||
                o.at("visibility").get<double>() < truth.at("min_visibility").get<double>()) {
                continue;
            }
            ++total;
            const std::vector<int> want = o.at("box").get<std::vector<int>>();
            for (const json &b : l.at("boxes")) {
                if (b.at("class") == o.at("class") &&
                    iou(want, {b.at("x1").get<int>(), b.at("y1").get<int>(), b.at("x2").get<int>(),
                               b.at("y2").get<int>()}) >= 0.5) {
                    ++found;
                    break;
                }
            }
        }
    }
    return {found, total};
}

TEST(ToolTiles, FarVehiclesFoundOnlyInTheTiles) {
    const tq_test::TempDir dir("tq_tool_tiles_");
    const json truth = json::parse(readFile(kTruth));
    const std::vector<json> whole = detect("--decoder cpu", dir.path());
    const std::vector<json> tiled = detect("--decoder cpu --tiles", dir.path());
    const std::vector<json> tiledVdec = detect("--decoder vdec --tiles", dir.path());
    ASSERT_EQ(whole.size(), 2u);
    ASSERT_EQ(tiled.size(), 2u);
    ASSERT_EQ(tiledVdec.size(), 2u);

    const auto [wholeFound, total] = farLaneFound(whole, truth);
    const int tiledFound = farLaneFound(tiled, truth).first;
    ASSERT_GE(total, 20);
    EXPECT_LE(wholeFound, total / 10);
    EXPECT_GE(tiledFound, total * 8 / 10);
    // The nearer lanes' vehicles stay found: the whole frame sees the large ones.
    for (size_t k = 0; k < whole.size(); ++k) {
        EXPECT_GT(tiled[k].at("boxes").size(), whole[k].at("boxes").size());
        EXPECT_EQ(tiledVdec[k].at("boxes"), tiled[k].at("boxes")) << "frame " << tiled[k].at("frame");
    }
}

}  // namespace
