// Tiles for far objects (tools/tiles): the layout of a frame's tiles, the
// merge of their boxes with the whole frame's, and the batch of both on
// fixed-output models, for frames in host and in DVPP memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "acl_env.h"
#include "detector_support.h"
#include "tile_detect.h"
#include "tiles.h"

namespace {

using tiles::TileRect;
using tq_test::ExpectBoxes;
using tq_test::ExpectedBox;

struct LayoutCase {
    int frameW, frameH, modelW, modelH;
    int cols, rows;  // tiles along each axis; 0 x 0: none
    int tileW, tileH;
};

// Every tile lies in the frame on even origins at the tile size, the tiles
// cover every pixel of the frame's even part, and neighbours overlap by at
// least a quarter of a tile.
TEST(TileLayout, CoversTheFrameWithOverlappingTilesOfTheModelSize) {
    const LayoutCase cases[] = {
        {1920, 1080, 224, 224, 12, 7, 224, 224},  // the dense clip on the demo model
        {1920, 1080, 640, 640, 4, 2, 640, 640},   {1080, 1920, 640, 384, 2, 7, 640, 384},  // portrait on a wide model
        {1921, 1081, 224, 224, 12, 7, 224, 224},  // an odd last column and row: not the scaler's
        {448, 224, 224, 224, 3, 1, 224, 224},     // taller than nothing: one row
        {1920, 200, 224, 224, 12, 1, 224, 200},   // lower than the model: tiles of the frame's height
        {225, 225, 224, 224, 0, 0, 0, 0},         // its even part fits the model: the whole frame suffices
        {224, 224, 224, 224, 0, 0, 0, 0},         {100, 60, 224, 224, 0, 0, 0, 0},
        {226, 224, 224, 224, 2, 1, 224, 224},      // two pixels too wide: two tiles
        {4096, 4096, 225, 223, 25, 25, 224, 222},  // odd model sizes trimmed to even
    };
    for (const LayoutCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.frameW) + "x" + std::to_string(c.frameH) + " on " + std::to_string(c.modelW) +
                     "x" + std::to_string(c.modelH));
        const std::vector<TileRect> t = tiles::tileLayout(c.frameW, c.frameH, c.modelW, c.modelH);
        ASSERT_EQ(t.size(), static_cast<size_t>(c.cols * c.rows));
        if (t.empty()) continue;
        const int w = c.frameW & ~1, h = c.frameH & ~1;
        std::vector<int> seen(static_cast<size_t>(w) * h, 0);
        for (const TileRect &r : t) {
            EXPECT_EQ(r.width, c.tileW);
            EXPECT_EQ(r.height, c.tileH);
            EXPECT_EQ(r.x % 2, 0);
            EXPECT_EQ(r.y % 2, 0);
            ASSERT_GE(r.x, 0);
            ASSERT_GE(r.y, 0);
            ASSERT_LE(r.x + r.width, w);
            ASSERT_LE(r.y + r.height, h);
            for (int y = r.y; y < r.y + r.height; ++y) {
                for (int x = r.x; x < r.x + r.width; ++x) ++seen[static_cast<size_t>(y) * w + x];
            }
        }
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 0), 0) << "pixels in no tile";
        // Row by row: neighbours along x in one row, along y in one column.
        for (int row = 0; row < c.rows; ++row) {
            for (int col = 0; col < c.cols; ++col) {
                const TileRect &a = t[static_cast<size_t>(row * c.cols + col)];
                if (col + 1 < c.cols) {
                    const TileRect &b = t[static_cast<size_t>(row * c.cols + col + 1)];
                    EXPECT_EQ(b.y, a.y);
                    EXPECT_GE(a.x + a.width - b.x, std::min(a.width / 4, w - a.width)) << "col " << col;
                }
                if (row + 1 < c.rows) {
                    const TileRect &b = t[static_cast<size_t>((row + 1) * c.cols + col)];
                    EXPECT_EQ(b.x, a.x);
                    EXPECT_GE(a.y + a.height - b.y, std::min(a.height / 4, h - a.height)) << "row " << row;
                }
            }
        }
    }
}

TEST(TileLayout, AGivenOverlapHolds) {
    for (int overlap : {0, 40, 100, 200}) {
        SCOPED_TRACE(overlap);
        const std::vector<TileRect> t = tiles::tileLayout(1920, 224, 224, 224, overlap);
        ASSERT_GE(t.size(), 2u);
        for (size_t k = 0; k + 1 < t.size(); ++k) EXPECT_GE(t[k].x + t[k].width - t[k + 1].x, overlap);
        EXPECT_EQ(t.back().x + t.back().width, 1920);
    }
}

TEST(TileCopy, ATileIsItsOwnPictureInTheLayout) {
    const int fw = 100, fh = 50;
    tq_test::HostFrame f(fw, fh);
    const size_t fs = frame_convert::strideOf(fw), fr = frame_convert::rowsOf(fh);
    for (size_t i = 0; i < f.bytes.size(); ++i) f.bytes[i] = static_cast<uint8_t>(i * 7 + i / fs);
    const TileRect t{36, 12, 34, 20};  // stride 48, not a view into the frame's 112
    std::vector<uint8_t> tile(frame_convert::nv12Bytes(t.width, t.height), 0);
    tiles::copyTile(f.img, t, tile.data());
    const size_t ts = frame_convert::strideOf(t.width), tr = frame_convert::rowsOf(t.height);
    for (int y = 0; y < t.height; ++y) {
        for (int x = 0; x < t.width; ++x) {
            ASSERT_EQ(tile[y * ts + x], f.bytes[(t.y + y) * fs + t.x + x]) << "luma " << x << "," << y;
        }
    }
    for (int y = 0; y < t.height / 2; ++y) {
        for (int x = 0; x < t.width; ++x) {
            ASSERT_EQ(tile[ts * tr + y * ts + x], f.bytes[fs * fr + (t.y / 2 + y) * fs + t.x + x])
                << "chroma " << x << "," << y;
        }
    }
}

tq_motor_box box(int x1, int y1, int x2, int y2, int cls, double score) { return {x1, y1, x2, y2, cls, score}; }

tq_motor_result resultOf(const std::vector<tq_motor_box> &boxes) {
    tq_motor_result r;
    r.num_boxes = static_cast<int32_t>(boxes.size());
    std::copy(boxes.begin(), boxes.end(), r.boxes);
    return r;
}

struct MergeCase {
    const char *name;
    std::vector<tq_motor_box> whole;
    std::vector<std::vector<tq_motor_box>> tiles;  // in tile pixels, one list per tile of kTiles
    std::vector<ExpectedBox> want;
};

// Two tiles side by side on a 400 x 224 frame, overlapping in columns 176..223.
const std::vector<TileRect> kTiles = {{0, 0, 224, 224}, {176, 0, 224, 224}};

TEST(TileMerge, BoxesMappedAndMergedPerClass) {
    const std::vector<MergeCase> cases = {
        {"a tile's box in frame pixels", {}, {{}, {box(10, 20, 50, 60, 1, 0.9)}}, {{186, 20, 226, 60, 1}}},
        {"one car seen whole by both tiles: the better kept",
         {},
         {{box(180, 100, 220, 130, 0, 0.6)}, {box(5, 101, 45, 131, 0, 0.8)}},
         {{181, 101, 221, 131, 0}}},
        {"the same box of another class stays",
         {},
         {{box(180, 100, 220, 130, 0, 0.6)}, {box(4, 100, 44, 130, 2, 0.8)}},
         {{180, 100, 220, 130, 0}, {180, 100, 220, 130, 2}}},
        {"a tile's box seen by the whole frame too: one box",
         {box(100, 50, 160, 90, 0, 0.5)},
         {{box(101, 50, 161, 91, 0, 0.9)}, {}},
         {{101, 50, 161, 91, 0}}},
        {"pieces of a truck cut at the tile edges, seen whole in the frame: the whole box",
         {box(120, 40, 330, 140, 1, 0.7)},
         {{box(120, 40, 223, 140, 1, 0.9)}, {box(0, 40, 154, 140, 1, 0.8)}},
         {{120, 40, 330, 140, 1}}},
        {"pieces the whole frame missed: joined",
         {},
         {{box(120, 40, 223, 140, 1, 0.9)}, {box(0, 41, 154, 141, 1, 0.8)}},
         {{120, 40, 330, 141, 1}}},
        {"pieces of two classes stay apart",
         {},
         {{box(120, 40, 223, 140, 1, 0.9)}, {box(0, 40, 154, 140, 0, 0.8)}},
         {{176, 40, 330, 140, 0}, {120, 40, 224, 140, 1}}},
        {"a part of a vehicle seen first: the larger box",
         {box(20, 60, 170, 160, 1, 0.5)},
         {{box(30, 70, 80, 120, 1, 0.9)}, {}},
         {{20, 60, 170, 160, 1}}},
        {"a vehicle a tile saw whole, boxed looser by the whole frame: the tile's box",
         {box(20, 40, 180, 124, 0, 0.3)},
         {{box(58, 68, 178, 123, 0, 0.9)}, {}},
         {{58, 68, 178, 123, 0}}},
        {"a larger box reaching out of the tile: the tile saw a part",
         {box(120, 40, 260, 124, 0, 0.3)},
         {{box(125, 45, 205, 115, 0, 0.9)}, {}},
         {{120, 40, 260, 124, 0}}},
        {"two vehicles side by side stay two",
         {},
         {{box(100, 100, 150, 130, 0, 0.9), box(150, 100, 200, 130, 0, 0.8)}, {}},
         {{100, 100, 150, 130, 0}, {150, 100, 200, 130, 0}}},
        {"a box to the frame's edge is no piece; clamped as the library clamps",
         {},
         {{}, {box(180, 0, 223, 223, 3, 0.9)}},
         {{356, 0, 399, 223, 3}}},
        {"order: ascending class, descending score",
         {box(300, 10, 340, 40, 2, 0.3)},
         {{box(10, 10, 40, 40, 2, 0.4), box(60, 10, 90, 40, 0, 0.2)}, {}},
         {{60, 10, 90, 40, 0}, {10, 10, 40, 40, 2}, {300, 10, 340, 40, 2}}},
    };
    for (const MergeCase &c : cases) {
        SCOPED_TRACE(c.name);
        const tq_motor_result whole = resultOf(c.whole);
        std::vector<tq_motor_result> t;
        for (const auto &b : c.tiles) t.push_back(resultOf(b));
        tq_motor_result out;
        tiles::mergeTiles(whole, kTiles, t.data(), 400, 224, out);
        ExpectBoxes(out, c.want);
    }
}

TEST(TileMerge, KeepsTheBestScoreOfWhatItJoins) {
    const tq_motor_result whole = resultOf({box(120, 40, 330, 140, 1, 0.4)});
    const std::vector<tq_motor_result> t = {resultOf({box(130, 70, 180, 120, 1, 0.9)}), resultOf({})};
    tq_motor_result out;
    tiles::mergeTiles(whole, kTiles, t.data(), 400, 224, out);
    ASSERT_EQ(out.num_boxes, 1);
    EXPECT_DOUBLE_EQ(out.boxes[0].score, 0.9);
}

TEST(TileMerge, AtMostTheLibrarysBoxes) {
    std::vector<tq_motor_box> many;
    for (int i = 0; i < TQ_MOTOR_MAX_BOXES; ++i)
        many.push_back(box(i % 40 * 10, i / 40 * 8, i % 40 * 10 + 5, i / 40 * 8 + 5, 0, 0.5));
    const tq_motor_result whole = resultOf(many);
    const std::vector<tq_motor_result> t = {resultOf({box(0, 0, 3, 3, 1, 0.9)}), resultOf({})};
    tq_motor_result out;
    tiles::mergeTiles(whole, kTiles, t.data(), 400, 224, out);
    ASSERT_EQ(out.num_boxes, TQ_MOTOR_MAX_BOXES);
    EXPECT_EQ(out.boxes[TQ_MOTOR_MAX_BOXES - 1].class_id, 0);  // the higher class went first
}

// A 224 x 224 model that finds one car at model pixels 10..50 and a piece
// of one against its right edge, whatever it is shown: each tile of a
// 448 x 224 frame (x = 0, 112, 224) finds them at its own place, the whole
// frame (scaled by 1/2 into rows 56..167) finds them in its bars, so not.
TEST(TileDetector, FrameAndTilesInOneBatchMappedAndMerged) {
    const std::string model = tq_test::ConstDetectorModel(
        "tiles.om", {tq_test::AnchorAt(10, 10, 40, 40, 0, 0.9f), tq_test::AnchorAt(200, 10, 30, 20, 1, 0.8f)});
    tq_test::DetectorHandle det(model);
    ASSERT_NE(det.h, nullptr);
    tq_test::HostFrame host(448, 224);
    tq_test::DvppFrame dvpp(host);
    const std::vector<ExpectedBox> want = {
        {10, 10, 50, 50, 0},
        {122, 10, 162, 50, 0},
        {234, 10, 274, 50, 0},
        // the last tile's reaches the frame's edge: whole, so before the pieces of equal score at x = 200 and
        // 312, which reach an inner tile edge and which nothing holds
        {424, 10, 447, 30, 1},
        {200, 10, 224, 30, 1},
        {312, 10, 336, 30, 1},
    };
    tiles::TileDetector tiler;
    EXPECT_EQ(tiler.layout(det.h, 448, 224).size(), 3u);
    for (bool inDvpp : {false, true}) {
        SCOPED_TRACE(inDvpp ? "DVPP" : "host");
        std::vector<tq_motor_result> r = tq_test::Poisoned(2);
        const zr_img frames[2] = {inDvpp ? dvpp.img : host.img, inDvpp ? dvpp.img : host.img};
        ASSERT_EQ(tiler.detect(det.h, frames, 2, inDvpp, r.data()), 0);
        ExpectBoxes(r[0], want);
        ExpectBoxes(r[1], want);
    }
}

// The batch's contract: a frame the library refuses stops it there, the
// frames before it written, it and those after untouched.
TEST(TileDetector, StopsAtARefusedFrame) {
    const std::string model =
        tq_test::ConstDetectorModel("tiles_refused.om", {tq_test::AnchorAt(10, 10, 40, 40, 0, 0.9f)});
    tq_test::DetectorHandle det(model);
    ASSERT_NE(det.h, nullptr);
    tq_test::HostFrame good(448, 224), bad(448, 224);
    bad.img.data = nullptr;
    const zr_img frames[3] = {good.img, bad.img, good.img};
    std::vector<tq_motor_result> r = tq_test::Poisoned(3);
    tiles::TileDetector tiler;
    EXPECT_EQ(tiler.detect(det.h, frames, 3, false, r.data()), -1);
    EXPECT_EQ(r[0].num_boxes, 3);
    EXPECT_TRUE(tq_test::Untouched(r[1]));
    EXPECT_TRUE(tq_test::Untouched(r[2]));
}

}  // namespace
