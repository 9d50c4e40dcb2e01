// tq_motor_detect on video files: a lossless clip gives the picture path's
// detections frame for frame, frame indices and times, --every, an MJPEG
// clip, the annotated video, and four streams at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "tool_clips.h"
#include "tool_support.h"

namespace {

using namespace tq_tool_test;

// Runs the command-line tool on small generated clips and checks the JSON lines it prints. The
// suite makes one temporary directory and two clips up front and shares them through static
// pointers; the tests read them and write drawings and further clips beside them. A clip exists
// both as a video and as pictures of its frames, so a picture run serves as the expected result
// for a video run. The two cached runs are filled by whichever test asks first, so tests may run
// in any order. Exact comparisons go with the lossless codec, tolerant ones with MJPEG.
class ToolVideo : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The directory has to come first, because both clips are written into it; teardown
        // removes it last for the same reason.
        dir_ = new tq_test::TempDir("tq_tool_video_");
        lossless_ = new Clip(makeClip(dir_->path(), "lossless", 0, 9, losslessCodec(), ".mkv"));
        mjpeg_ = new Clip(makeClip(dir_->path(), "mjpeg", 0, 6, "-c:v mjpeg -q:v 2 -pix_fmt yuvj420p", ".avi"));
    }
    static void TearDownTestSuite() {
        delete lossless_;
        delete mjpeg_;
        delete dir_;
    }
    // model: the real one where the detections are checked, fixedModelPath()
    // where the frames' count, order and drawings are.
    static std::vector<json> run(const std::string &args, const std::string &model = modelPath()) {
        const RunResult r = runTool("--model " + quote(model) + " --quiet " + args, dir_->path());
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value. After a failed run the caller still gets whatever lines were parsed, so
        // callers check the size before indexing.
        EXPECT_EQ(r.status, 0) << r.err;
        return parseLines(r.out);
    }
    static std::vector<json> pictures(const Clip &c) { return run(quote(c.pictures.string())); }
    // The lossless clip's whole run, made once (runs are slow under an emulator).
    static const std::vector<json> &losslessRun() {
        // A function-local static is initialised on the first call, which must come after
        // SetUpTestSuite has set lossless_. Later callers share the same vector, hence the const
        // reference.
        static const std::vector<json> lines = run(quote(lossless_->video.string()));
        return lines;
    }
    static const std::vector<json> &losslessFixedRun() {
        // Cached apart from losslessRun() because the model differs and so do the boxes.
        static const std::vector<json> lines = run(quote(lossless_->video.string()), fixedModelPath());
        return lines;
    }

    static tq_test::TempDir *dir_;
    static Clip *lossless_, *mjpeg_;
};
tq_test::TempDir *ToolVideo::dir_ = nullptr;
Clip *ToolVideo::lossless_ = nullptr;
Clip *ToolVideo::mjpeg_ = nullptr;

TEST_F(ToolVideo, LosslessClipGivesThePicturePathsDetections) {
    ASSERT_EQ(lossless_->frames, 9);
    const std::vector<json> pics = pictures(*lossless_);
    const std::vector<json> &video = losslessRun();
    ASSERT_EQ(pics.size(), 9u);
    ASSERT_EQ(video.size(), 9u);
    size_t boxes = 0;
    for (size_t i = 0; i < video.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(video[i].at("stream"), "lossless");
        EXPECT_EQ(video[i].at("source"), lossless_->video.string());
        EXPECT_EQ(video[i].at("frame"), i);
        // Times are in seconds from the clip's start: frame i is due at i / kClipFps, compared
        // with a tolerance because the value passes through text and floating point.
        EXPECT_NEAR(video[i].at("pts").get<double>(), static_cast<double>(i) / kClipFps, 1e-6);
        EXPECT_EQ(video[i].at("width"), kClipW);
        EXPECT_EQ(video[i].at("height"), kClipH);
        // Lossless coding leaves the detector the same pixels, so the whole box lists must be
        // equal, with no tolerance.
        EXPECT_EQ(video[i].at("boxes"), pics[i].at("boxes"));
        boxes += video[i].at("boxes").size();
    }
    // Two empty box lists would also compare equal; asking for more than one box a frame on
    // average keeps the comparison meaningful.
    EXPECT_GT(boxes, 9u);
}

TEST_F(ToolVideo, EveryThirdFrameKeepsFramesZeroThreeSix) {
    const std::vector<json> &all = losslessRun();
    const std::vector<json> third = run("--every 3 " + quote(lossless_->video.string()));
    ASSERT_EQ(all.size(), 9u);
    ASSERT_EQ(third.size(), 3u);
    for (size_t k = 0; k < third.size(); ++k) {
        // Kept frames carry their index in the source, not a new count: the lines say 0, 3, 6.
        // Their times follow, 0.0, 0.3 and 0.6 s.
        EXPECT_EQ(third[k].at("frame"), 3 * k);
        EXPECT_NEAR(third[k].at("pts").get<double>(), 0.3 * static_cast<double>(k), 1e-6);
        EXPECT_EQ(third[k].at("boxes"), all[3 * k].at("boxes"));
    }
}

// MJPEG is lossy and full range: the same objects, boxes within a few pixels.
TEST_F(ToolVideo, MjpegClipFindsThePicturePathsObjects) {
    ASSERT_EQ(mjpeg_->frames, 6);
    const std::vector<json> pics = pictures(*mjpeg_);
    const std::vector<json> video = run(quote(mjpeg_->video.string()));
    ASSERT_EQ(video.size(), pics.size());
    size_t checked = 0;
    for (size_t i = 0; i < video.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(video[i].at("frame"), i);
        for (const json &p : pics[i].at("boxes")) {
            // Weak boxes are not demanded of the video, since coding loss can shift a score enough
            // to make one vanish.
            if (p.at("score").get<double>() < 0.7) {
                continue;
            }
            bool found = false;
            for (const json &v : video[i].at("boxes")) {
                // A match needs the same class and all four edges within 4 pixels: a picture box
                // with x1 = 100 accepts 96 to 104. Extra boxes in the video are not counted as
                // errors.
                found = found || (v.at("class_id") == p.at("class_id") &&
                                  std::abs(v.at("x1").get<int>() - p.at("x1").get<int>()) <= 4 &&
                                  std::abs(v.at("y1").get<int>() - p.at("y1").get<int>()) <= 4 &&
                                  std::abs(v.at("x2").get<int>() - p.at("x2").get<int>()) <= 4 &&
                                  std::abs(v.at("y2").get<int>() - p.at("y2").get<int>()) <= 4);
            }
            EXPECT_TRUE(found) << p;
            ++checked;
        }
    }
    // Guards against a pass in which hardly any box was strong enough to be compared.
    EXPECT_GT(checked, 5u);
}

TEST_F(ToolVideo, DrawWritesOneAnnotatedVideoPerStream) {
    const fs::path drawn = dir_->path() / "drawn";
    const std::vector<json> lines = run("--every 3 --draw " + quote(drawn.string()) + " " +
                                            quote(lossless_->video.string()) + " " + quote(mjpeg_->video.string()),
                                        fixedModelPath());
    // Nine frames give 0, 3, 6 and six frames give 0, 3, so 3 + 2 lines.
    ASSERT_EQ(lines.size(), 5u);
    std::map<std::string, std::string> drawings;
    for (const json &l : lines) {
        // Keyed by stream, so the order in which the two streams' lines arrive does not matter.
        drawings[l.at("stream")] = l.at("drawing");
    }
    ASSERT_EQ(drawings.size(), 2u);
    EXPECT_NE(drawings["lossless"], drawings["mjpeg"]);
    const std::map<std::string, int> kept = {{"lossless", 3}, {"mjpeg", 2}};
    for (const auto &d : drawings) {
        SCOPED_TRACE(d.second);
        // With -count_frames ffprobe decodes the stream and counts what it really holds. It prints
        // fields in its own order, width, height, then the count, whatever order they were asked
        // in.
        const RunResult r = runShell(
            "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
            "stream=nb_read_frames,width,height -of csv=p=0 " +
                quote(d.second),
            dir_->path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::to_string(kClipW) + "," + std::to_string(kClipH) + "," +
                             std::to_string(kept.at(d.first)) + "\n");
    }
}

// A video's frames decoded to BGR pictures of the clip's size.
std::vector<cv::Mat> decodedFrames(const fs::path &video, const fs::path &dir) {
    const fs::path raw = dir / (video.stem().string() + ".bgr");
    const RunResult r = runShell("ffmpeg -hide_banner -v error -y -i " + quote(video.string()) +
                                     " -f rawvideo -pix_fmt bgr24 " + quote(raw.string()),
                                 dir);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string bytes = readFile(raw);
    fs::remove(raw);
    // Raw bgr24 has three bytes a pixel and no padding between rows or frames, so frames can be
    // cut out at fixed steps.
    const size_t size = static_cast<size_t>(kClipW) * kClipH * 3;
    std::vector<cv::Mat> frames;
    for (size_t at = 0; at + size <= bytes.size(); at += size) {
        // The Mat constructor only wraps the memory it is given; without clone() the returned
        // frames would point into bytes, which is gone once the function returns.
        frames.push_back(cv::Mat(kClipH, kClipW, CV_8UC3, const_cast<char *>(bytes.data() + at)).clone());
    }
    return frames;
}

// Drawing and encoding run behind queues of their own: with room for one
// frame they hold detection up rather than lose a drawing, the lines keep
// their order and their boxes, and each frame of the video is its own
// source frame, drawn on.
TEST_F(ToolVideo, DrawingBehindAFullQueueLosesNothing) {
    const fs::path drawn = dir_->path() / "drawn_queue";
    const std::vector<json> lines =
        run("--queue 1 --batch 1 --draw " + quote(drawn.string()) + " " + quote(lossless_->video.string()),
            fixedModelPath());
    const std::vector<json> &plain = losslessFixedRun();
    ASSERT_EQ(plain.size(), 9u);
    ASSERT_EQ(lines.size(), plain.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lines[i].at("frame"), i);
        EXPECT_EQ(lines[i].at("boxes"), plain[i].at("boxes"));
        // Shows that the fixed model really gave its boxes, so the equality above is not between
        // empty lists.
        EXPECT_EQ(plain[i].at("boxes").size(), std::size(kFixedBoxes));
        EXPECT_EQ(lines[i].at("drawing"), lines[0].at("drawing"));
    }
    const RunResult r =
        runShell("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 " +
                     quote(lines[0].at("drawing").get<std::string>()),
                 dir_->path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::to_string(lines.size()) + "\n");
    // The picture path's drawings of the same frames, with the same boxes,
    // are the reference.
    const fs::path pictureDrawings = dir_->path() / "drawn_pictures";
    const std::vector<json> pictureLines =
        run("--draw " + quote(pictureDrawings.string()) + " " + quote(lossless_->pictures.string()), fixedModelPath());
    ASSERT_EQ(pictureLines.size(), lines.size());
    const auto framePicture = [&](size_t i) {
        char file[32];
        std::snprintf(file, sizeof file, "frame_%02zu.png", i);
        return lossless_->pictures / file;
    };
    std::vector<cv::Mat> reference;
    for (size_t i = 0; i < pictureLines.size(); ++i) {
        // Pins the order of the picture lines, so that reference[i] is the drawing of frame i.
        ASSERT_EQ(pictureLines[i].at("source"), framePicture(i).string());
        // imread reports failure by returning an empty Mat, not by throwing.
        reference.push_back(cv::imread(pictureLines[i].at("drawing").get<std::string>()));
        ASSERT_FALSE(reference.back().empty()) << pictureLines[i];
    }
    const std::vector<cv::Mat> drawnFrames = decodedFrames(lines[0].at("drawing").get<std::string>(), dir_->path());
    ASSERT_EQ(drawnFrames.size(), lines.size());
    const auto meanDiff = [](const cv::Mat &a, const cv::Mat &b) {
        // The summed absolute difference divided by the number of channel values, so the result is
        // an average error per value.
        return cv::norm(a, b, cv::NORM_L1) / static_cast<double>(a.total() * a.channels());
    };
    for (size_t i = 0; i < drawnFrames.size(); ++i) {
        SCOPED_TRACE(i);
        std::vector<double> diffs;
        for (const cv::Mat &ref : reference) {
            diffs.push_back(meanDiff(drawnFrames[i], ref));
        }
        // Were frame 3 written again in place of frame 4, the fifth decoded frame would be nearest
        // to reference 3 and fail here.
        const size_t nearest = static_cast<size_t>(std::min_element(diffs.begin(), diffs.end()) - diffs.begin());
        EXPECT_EQ(nearest, i);
        // Nearer its drawing than the frame as it came.
        const cv::Mat source = cv::imread(framePicture(i).string());
        ASSERT_FALSE(source.empty());
        // Encoding may alter pixels, so the drawing is recognised by comparison: a frame written
        // without its boxes would be nearer the plain source.
        EXPECT_LT(diffs[i], meanDiff(drawnFrames[i], source));
    }
}

// A throw on any thread of one stream (made on demand by TQ_DETECT_THROW:
// no input of the tool's makes one) ends that stream alone: named with what
// was thrown, counted in the summary, exit 1; the other stream gives every
// frame. Queues of one frame: the stream's other threads are blocked on the
// one that threw, and end all the same.
TEST_F(ToolVideo, AStreamThatThrowsEndsAlone) {
    const fs::path d = dir_->path() / "throws";
    fs::create_directories(d);
    fs::copy_file(lossless_->video, d / "a.mkv");
    fs::copy_file(lossless_->video, d / "b.mkv");
    const struct Case {
        std::string stream, thread;
        bool pictures;  // the thrower is the pictures' stream, not video a
    } cases[] = {
        {"a", "reading", false},  {"a", "detection", false},     {"a", "drawing", false},
        {"a", "encoding", false}, {"pictures", "reading", true}, {"pictures", "drawing", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stream + ":" + c.thread);
        const fs::path run = d / (c.stream + "_" + c.thread);
        fs::create_directories(run);
        const std::string input = c.pictures ? lossless_->pictures.string() : (d / "a.mkv").string();
        Process tool("env TQ_DETECT_THROW=" + c.stream + ":" + c.thread + " " + toolCommand() + " --model " +
                         quote(fixedModelPath()) + " --quiet --queue 1 --batch 1 --draw " +
                         quote((run / "drawn").string()) + " " + quote(input) + " " + quote((d / "b.mkv").string()),
                     run / "out", run / "err");
        const int status =
            tool.waitWhileMoving([&] { return fileSize(run / "out") + fileSize(run / "err"); }, scaled(30));
        const std::string err = readFile(run / "err");
        EXPECT_EQ(status, 1) << err;
        const std::string why = "its " + c.thread + " thread threw: TQ_DETECT_THROW on the " + c.thread + " thread";
        EXPECT_NE(err.find(c.stream + ": stream ended: " + why), std::string::npos) << err;
        EXPECT_NE(err.find("stream " + c.stream + ": "), std::string::npos) << err;
        EXPECT_NE(err.find(", ended: " + why), std::string::npos) << err;
        EXPECT_NE(err.find("stream b: 9 frames"), std::string::npos) << err;
        EXPECT_NE(err.find("1 stream ended by an error"), std::string::npos) << err;
        std::vector<json> lines;
        ASSERT_NO_THROW(lines = parseLines(readFile(run / "out")));
        std::map<std::string, size_t> byStream;
        for (const json &l : lines) {
            ++byStream[l.at("stream").get<std::string>()];
        }
        EXPECT_EQ(byStream["b"], 9u);
        // It threw at its first frame, before anything of it was written.
        EXPECT_EQ(byStream[c.stream], 0u);
    }
}

TEST_F(ToolVideo, FourStreamsAtOnceGiveWhatEachGivesAlone) {
    std::vector<Clip> clips;
    for (int k = 0; k < 4; ++k) {
        clips.push_back(makeClip(dir_->path(), "cam" + std::to_string(k), 9 + 4 * static_cast<size_t>(k), 4,
                                 losslessCodec(), ".mkv"));
        ASSERT_EQ(clips.back().frames, 4);
    }
    std::map<std::string, std::vector<json>> alone;
    std::string all;
    for (const Clip &c : clips) {
        // The file stem is the stream name the tool reports, so both maps share their keys.
        alone[c.video.stem().string()] = run("--batch 4 " + quote(c.video.string()));
        all += " " + quote(c.video.string());
    }
    std::map<std::string, std::vector<json>> together;
    for (const json &l : run("--batch 4 --queue 2" + all)) {
        // Lines of different streams may interleave; grouping them keeps the order within a
        // stream, which the comparison below relies on.
        together[l.at("stream")].push_back(l);
    }
    ASSERT_EQ(together.size(), 4u);
    for (const auto &s : alone) {
        SCOPED_TRACE(s.first);
        ASSERT_EQ(s.second.size(), 4u);
        EXPECT_EQ(together[s.first], s.second);
    }
}

// On a terminal (here one made by script(1)) a progress line shows frames
// per second and, for a file, the time left; --quiet hides it.
// More streams than the device's DVPP channels (one per stream's detector)
// are refused at start, naming the limit: nothing is run, nothing else said.
TEST_F(ToolVideo, MoreStreamsThanChannelsAreRefusedAtStart) {
    std::string inputs;
    for (int i = 0; i < 257; ++i) {
        inputs += " " + quote(lossless_->video.string());
    }
    const RunResult r = runTool("--model " + quote(fixedModelPath()) + " --quiet" + inputs, dir_->path());
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out.size() << " bytes of lines";
    EXPECT_EQ(r.err,
              "tq_motor_detect: 257 streams: at most 256, the device's DVPP channels (one per stream's "
              "detector, VDEC's beside them)\n");
}

// On a terminal (here one made by script(1)) a progress line shows frames
// per second and, for a file, the time left; --quiet hides it.
TEST_F(ToolVideo, ProgressOnATerminal) {
    // The JSON lines go to /dev/null so that the terminal output holds just progress and messages.
    // The command is built by hand because run() would add --quiet.
    const std::string cmd = toolCommand() + " --model " + quote(fixedModelPath()) + " --out /dev/null --every 3 ";
    const RunResult shown =
        runShell("script -qefc " + quote(cmd + quote(lossless_->video.string())) + " /dev/null", dir_->path());
    ASSERT_EQ(shown.status, 0) << shown.out << shown.err;
    EXPECT_NE(shown.out.find("\r3 frames, "), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find(" fps, 0:00 left"), std::string::npos) << shown.out;
    const RunResult quiet = runShell(
        "script -qefc " + quote(cmd + "--quiet " + quote(lossless_->video.string())) + " /dev/null", dir_->path());
    ASSERT_EQ(quiet.status, 0) << quiet.out << quiet.err;
    EXPECT_EQ(quiet.out.find(" fps, "), std::string::npos) << quiet.out;
    // The closing summary must survive --quiet, which also proves the run got to its end.
    EXPECT_NE(quiet.out.find("stream lossless: 3 frames"), std::string::npos) << quiet.out;
}

}  // namespace
