// examples/detect_h264_vdec.c, the integrator's VDEC program, against
// tq_motor_detect --decoder vdec on the same Annex-B file: the same boxes,
// frame by frame, in display order. Clips are made at test time from the
// sample pictures as README's video block makes them.
#include <algorithm>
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

TEST_P(ExampleVdec, GivesTheToolsBoxesFrameByFrame) {
    const ClipCase &c = GetParam();
    tq_test::TempDir dir("tq_example_vdec_");
    ASSERT_FALSE(dir.path().empty());
    const fs::path clip = dir.path() / (std::string(c.name) + c.ext);
    const RunResult made =
        runShell(std::string("ffmpeg -hide_banner -loglevel error -y -framerate 2 -pattern_type glob "
                             "-i ") +
                     quote(std::string(TQ_SOURCE_DIR) + "/model/samples/*.jpg") + " -vf scale=" + c.size + " -r 10 " +
                     c.codec + " -pix_fmt yuv420p " + quote(clip.string()),
                 dir.path());
    ASSERT_EQ(made.status, 0) << made.err;
    if (c.bFrames) {
        // The fixture itself: B frames in the clip, or the case tests nothing.
        const RunResult types =
            runShell("ffprobe -v error -show_frames -show_entries frame=pict_type -of csv=p=0 " + quote(clip.string()),
                     dir.path());
        ASSERT_EQ(types.status, 0) << types.err;
        ASSERT_GE(std::count(types.out.begin(), types.out.end(), 'B'), 10) << types.out;
    }

    // Channel 7, not the default. Waited for while it writes lines: an
    // example that keeps too few pictures for the decoder stalls.
    const fs::path exampleOut = dir.path() / "example.jsonl", exampleErr = dir.path() / "example.err";
    Process example(
        tq_test::ToolCommand(DETECT_H264_VDEC) + " " + quote(modelPath()) + " " + quote(clip.string()) + " 7",
        exampleOut, exampleErr);
    ASSERT_EQ(example.waitWhileMoving([&] { return fileSize(exampleOut); }, 30), 0) << readFile(exampleErr);
    const fs::path toolOut = dir.path() / "tool.jsonl";
    const RunResult tool = runTool("--decoder vdec --quiet --model " + quote(modelPath()) + " --out " +
                                       quote(toolOut.string()) + " " + quote(clip.string()),
                                   dir.path());
    ASSERT_EQ(tool.status, 0) << tool.err;
    ASSERT_NE(tool.err.find("decoded on VDEC"), std::string::npos) << tool.err;

    const std::vector<json> mine = parseLines(readFile(exampleOut)), theirs = parseLines(readFile(toolOut));
    // Five pictures, five frames each at 10 fps from 2 (ffmpeg drops the last).
    ASSERT_EQ(theirs.size(), 24u);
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

INSTANTIATE_TEST_SUITE_P(Clips, ExampleVdec, ::testing::ValuesIn(kClips),
                         [](const ::testing::TestParamInfo<ClipCase> &i) { return std::string(i.param.name); });

}  // namespace
