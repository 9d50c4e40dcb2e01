// examples/detect_h264_vdec.c, the integrator's VDEC program, against
// tq_motor_detect --decoder vdec on the same Annex-B file: the same boxes,
// frame by frame, in display order. Clips are made at test time from the
// sample pictures as README's video block makes them.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tool_support.h"

namespace {

using namespace tq_tool_test;

struct ClipCase {
    const char *name;
    const char *size;   // ffmpeg's scale
    const char *codec;  // ffmpeg output arguments
    const char *ext;    // names the codec to the example
    bool bFrames;       // the clip is made to have B frames
};

// README's clip (x264's defaults: up to 3 B frames where it sees fit, I
// frames at each new picture); three B frames between every two P frames, in
// a pyramid (a B frame referenced by the others), at a size the SPS crops
// (1274 x 714 of 1280 x 720 in macroblocks); and H.265 with B frames at that
// size (a conformance window). And pictures of four slices each behind
// access unit delimiters: a picture is one send, not a slice.
const ClipCase kClips[] = {
    {"readme", "1280:720", "-c:v libx264", ".h264", false},
    {"bframes", "1274:714", "-c:v libx264 -x264-params bframes=3:b-adapt=0:b-pyramid=normal:scenecut=0", ".h264", true},
    {"slices", "1280:720", "-c:v libx264 -x264-params slices=4 -bsf:v h264_metadata=aud=insert", ".h264", false},
    {"hevc", "1274:714", "-c:v libx265 -x265-params log-level=error:bframes=3:b-adapt=0:scenecut=0", ".h265", true},
};

void PrintTo(const ClipCase &c, std::ostream *os) { *os << c.name; }

class ExampleVdec : public ::testing::TestWithParam<ClipCase> {};

struct Box {
    int classId, x1, y1, x2, y2;
    double score;
    bool operator==(const Box &o) const {
        return classId == o.classId && x1 == o.x1 && y1 == o.y1 && x2 == o.x2 && y2 == o.y2 && score == o.score;
    }
};

std::vector<Box> boxesOf(const json &line) {
    std::vector<Box> v;
    for (const json &b : line.at("boxes")) {
        v.push_back({b.at("class_id").get<int>(), b.at("x1").get<int>(), b.at("y1").get<int>(), b.at("x2").get<int>(),
                     b.at("y2").get<int>(), b.at("score").get<double>()});
    }
    return v;
}

void PrintTo(const Box &b, std::ostream *os) {
    *os << "{class " << b.classId << ", " << b.score << ", " << b.x1 << "," << b.y1 << " " << b.x2 << "," << b.y2
        << "}";
}

// The clip of a case from the sample pictures, as README's block makes it.
fs::path makeClip(const fs::path &dir, const ClipCase &c) {
    const fs::path clip = dir / (std::string(c.name) + c.ext);
    const RunResult made =
        runShell("ffmpeg -hide_banner -loglevel error -y -framerate 2 -pattern_type glob -i " +
                     quote(std::string(TQ_SOURCE_DIR) + "/model/samples/*.jpg") + " -vf scale=" + c.size + " -r 10 " +
                     c.codec + " -pix_fmt yuv420p " + quote(clip.string()),
                 dir);
    EXPECT_EQ(made.status, 0) << made.err;
    return made.status == 0 ? clip : fs::path();
}

// The example on channel 7, not the default; waited for while it writes
// lines: an example that keeps too few pictures for the decoder stalls.
RunResult runExample(const fs::path &dir, const fs::path &clip) {
    const fs::path out = dir / "example.jsonl", err = dir / "example.err";
    Process example(
        tq_test::ToolCommand(DETECT_H264_VDEC) + " " + quote(modelPath()) + " " + quote(clip.string()) + " 7", out,
        err);
    RunResult r;
    r.status = example.waitWhileMoving([&] { return fileSize(out); }, 30);
    r.out = readFile(out);
    r.err = readFile(err);
    return r;
}

// tq_motor_detect's lines on the VDEC path.
std::vector<json> runToolVdec(const fs::path &dir, const fs::path &clip, int expectedStatus) {
    const fs::path out = dir / "tool.jsonl";
    const RunResult tool = runTool("--decoder vdec --quiet --model " + quote(modelPath()) + " --out " +
                                       quote(out.string()) + " " + quote(clip.string()),
                                   dir);
    EXPECT_EQ(tool.status, expectedStatus) << tool.err;
    EXPECT_NE(tool.err.find("decoded on VDEC"), std::string::npos) << tool.err;
    return parseLines(readFile(out));
}

// Five pictures, five frames each at 10 fps from 2 (ffmpeg drops the last).
constexpr size_t kClipFrames = 24;

TEST_P(ExampleVdec, GivesTheToolsBoxesFrameByFrame) {
    const ClipCase &c = GetParam();
    tq_test::TempDir dir("tq_example_vdec_");
    ASSERT_FALSE(dir.path().empty());
    const fs::path clip = makeClip(dir.path(), c);
    ASSERT_FALSE(clip.empty());
    if (c.bFrames) {
        // The fixture itself: B frames in the clip, or the case tests nothing.
        const RunResult types =
            runShell("ffprobe -v error -show_frames -show_entries frame=pict_type -of csv=p=0 " + quote(clip.string()),
                     dir.path());
        ASSERT_EQ(types.status, 0) << types.err;
        ASSERT_GE(std::count(types.out.begin(), types.out.end(), 'B'), 10) << types.out;
    }

    const RunResult example = runExample(dir.path(), clip);
    ASSERT_EQ(example.status, 0) << example.err;
    const std::vector<json> mine = parseLines(example.out), theirs = runToolVdec(dir.path(), clip, 0);
    ASSERT_EQ(theirs.size(), kClipFrames);
    ASSERT_EQ(mine.size(), theirs.size());
    size_t boxes = 0;
    for (size_t i = 0; i < mine.size(); ++i) {
        EXPECT_EQ(mine[i].at("frame").get<size_t>(), i);
        EXPECT_FALSE(mine[i].contains("ret_code")) << mine[i].dump();
        EXPECT_EQ(theirs[i].at("frame").get<size_t>(), i);
        EXPECT_EQ(boxesOf(mine[i]), boxesOf(theirs[i])) << "frame " << i;
        boxes += mine[i].at("boxes").size();
    }
    // The comparison means something only where there are boxes.
    EXPECT_GT(boxes, 10 * mine.size());
}

// README's clip with 64 bytes in the middle of two large slices overwritten
// (past the first picture, so the stream's size is still read):
// the decoder fails those frames (a non-zero ret code), the example writes a
// line for each with its number and no boxes, goes on, and ends with status
// 1; its other frames have the tool's boxes (the tool counts only the
// frames it detected on).
TEST(ExampleVdecDamage, AFailedFrameHasALineWithItsRetCodeAndTheRestGoOn) {
    tq_test::TempDir dir("tq_example_vdec_");
    ASSERT_FALSE(dir.path().empty());
    const fs::path clip = makeClip(dir.path(), kClips[0]);
    ASSERT_FALSE(clip.empty());
    std::string bytes = readFile(clip);
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 < bytes.size(); ++i) {
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) starts.push_back(i);
    }
    starts.push_back(bytes.size());
    // The second and the fourth slice of more than 2000 bytes.
    std::vector<std::pair<size_t, size_t>> large;
    for (size_t k = 0; k + 1 < starts.size(); ++k) {
        const int type = bytes[starts[k] + 3] & 0x1f;
        if ((type == 1 || type == 5) && starts[k + 1] - starts[k] > 2000) large.push_back({starts[k], starts[k + 1]});
    }
    ASSERT_GE(large.size(), 4u);
    for (size_t k : {1, 3}) {
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>((large[k].first + large[k].second) / 2), 64, '\x55');
    }
    const fs::path broken = dir.path() / "damaged.h264";
    std::ofstream(broken, std::ios::binary) << bytes;

    const RunResult example = runExample(dir.path(), broken);
    EXPECT_EQ(example.status, 1) << example.err;
    const std::vector<json> mine = parseLines(example.out), theirs = runToolVdec(dir.path(), broken, 1);
    ASSERT_EQ(mine.size(), kClipFrames) << example.err;
    std::vector<json> detected;
    size_t failed = 0;
    for (size_t i = 0; i < mine.size(); ++i) {
        EXPECT_EQ(mine[i].at("frame").get<size_t>(), i);
        if (mine[i].contains("ret_code")) {
            EXPECT_NE(mine[i].at("ret_code").get<uint32_t>(), 0u);
            EXPECT_TRUE(mine[i].at("boxes").empty());
            ++failed;
        } else {
            detected.push_back(mine[i]);
        }
    }
    EXPECT_GE(failed, 2u);
    EXPECT_NE(example.err.find(std::to_string(failed) + " frames failed to decode"), std::string::npos) << example.err;
    ASSERT_EQ(detected.size(), theirs.size());
    for (size_t i = 0; i < detected.size(); ++i) {
        EXPECT_EQ(boxesOf(detected[i]), boxesOf(theirs[i])) << "frame " << detected[i].at("frame");
    }
}

INSTANTIATE_TEST_SUITE_P(Clips, ExampleVdec, ::testing::ValuesIn(kClips),
                         [](const ::testing::TestParamInfo<ClipCase> &i) { return std::string(i.param.name); });

}  // namespace
