// The tool's drawing sink in this process, fed as the detector feeds it: a
// video's drawings go to VENC from either decoder in either run mode and the
// MP4 decodes to one frame per frame, each its own frame's NV12 drawing; a
// size VENC refuses goes to JPEGE as MJPEG, said; a fault at a VENC call ends
// the stream it hits (its failure told once) while a stream beside it is
// drawn whole.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "acl_env.h"
#include "draw.h"
#include "drawing_sink.h"
#include "drawn_video_support.h"
#include "frame_convert.h"
#include "hostacl/testing.h"
#include "picture_source.h"
#include "stream_worker.h"
#include "temp_dir.h"
#include "test_venc_support.h"
#include "tool_support.h"
#include "video_source.h"

namespace {

using drawn_video::decodedLuma;
using drawn_video::expectOwnDrawings;
using drawn_video::reference;
using tq_tool_test::quote;
using tq_tool_test::runShell;
namespace fs = std::filesystem;

constexpr int kFrames = 8, kFps = 10;

fs::path scratch() {
    static tq_test::TempDir dir("tq_drawing_sink_");
    return dir.path();
}

// The evaluation frames as an H.264 clip of w x h, made once per size.
std::string clip(int w, int h) {
    const fs::path out = scratch() / ("clip_" + std::to_string(w) + "x" + std::to_string(h) + ".mp4");
    if (!fs::exists(out)) {
        const tq_tool_test::RunResult r =
            runShell("ffmpeg -hide_banner -loglevel error -y -pattern_type glob -framerate " + std::to_string(kFps) +
                         " -i " + quote(std::string(TQ_SOURCE_DIR) + "/model/eval/frame_0*.jpg") + " -frames:v " +
                         std::to_string(kFrames) + " -vf scale=" + std::to_string(w) + ":" + std::to_string(h) +
                         " -c:v libx264 -pix_fmt yuv420p -bf 0 " + quote(out.string()),
                     scratch());
        EXPECT_EQ(r.status, 0) << r.err;
    }
    return out.string();
}

// Boxes that move from frame to frame: each frame's drawing is its own.
tq_motor_result resultOf(int64_t i, int w, int h) {
    tq_motor_result r{};
    r.num_boxes = 2;
    const int step = w / (2 * kFrames);
    r.boxes[0] = tq_motor_box{};
    r.boxes[0].x1 = 4 + step * static_cast<int>(i);
    r.boxes[0].y1 = h / 4;
    r.boxes[0].x2 = r.boxes[0].x1 + w / 3;
    r.boxes[0].y2 = h / 2 + h / 8;
    r.boxes[0].class_id = static_cast<int>(i % 4);
    r.boxes[0].score = 0.9f;
    r.boxes[1] = r.boxes[0];
    r.boxes[1].x1 = w - 4 - w / 4 - step * static_cast<int>(i);
    r.boxes[1].x2 = r.boxes[1].x1 + w / 4;
    r.boxes[1].y1 = h / 2;
    r.boxes[1].y2 = h - 6;
    r.boxes[1].score = 0.5f;
    return r;
}

// What the stream worker does for the sink: the lines' drawings in order, the failures.
class Stream : public DrawnFrames {
public:
    void testThrow(const char *) const override {}
    // As a snapshot does: a copy of the frame's picture, held past its drawing.
    void track(const Frame &f, const tq_motor_result &, FrameTracks &) override {
        if (holdPictures && f.dvpp) {
            std::lock_guard<std::mutex> lk(mu_);
            held.push_back(f.dvpp);
        }
    }
    void finish(const Frame &f, const tq_motor_result &, const std::string &drawingPath, const FrameTracks &) override {
        std::lock_guard<std::mutex> lk(mu_);
        indices.push_back(f.index);
        drawings.push_back(drawingPath);
    }
    void fail(const char *thread, const std::string &what) override {
        {
            std::lock_guard<std::mutex> lk(mu_);
            failures.push_back(std::string(thread) + ": " + what);
        }
        if (sink != nullptr) sink->abort();  // as the worker ends the stream
    }
    void ended() override {}

    DrawingSink *sink = nullptr;
    bool holdPictures = false;
    std::vector<std::shared_ptr<uint8_t>> held;
    std::vector<int64_t> indices;
    std::vector<std::string> drawings;
    std::vector<std::string> failures;

private:
    std::mutex mu_;
};

// One stream drawn: its frames read on this thread (which has the device
// open) and pushed with moving boxes, as the detector pushes them.
struct Drawn {
    Stream stream;
    std::string log;
    int frames = 0;
    bool onVenc = false, onJpege = false;
};

// inputs: read one after the other into the one stream (the first one's source is the stream's).
void drawStream(const std::vector<std::string> &inputs, const std::string &decoder, const fs::path &dir, Drawn &out) {
    VideoSettings vs;
    vs.decoder = decoder;
    VideoSource src(inputs.at(0), vs);
    Options o;
    o.queue = 2;
    ClassNames names;
    std::FILE *json = std::tmpfile();
    ASSERT_NE(json, nullptr);
    {
        Output output(json, names, nullptr, dir.string());
        StreamTimes times;
        DrawingSink sink("clip", true, src, o, output, out.stream, times);
        out.stream.sink = &sink;
        sink.start();
        Frame f;
        bool taken = true;
        for (size_t k = 0; k < inputs.size() && taken; ++k) {
            std::unique_ptr<VideoSource> more = k == 0 ? nullptr : std::make_unique<VideoSource>(inputs[k], vs);
            FrameSource &from = k == 0 ? static_cast<FrameSource &>(src) : *more;
            while (taken && from.next(f) == FrameSource::Next::Frame) {
                auto d = std::make_unique<DrawingSink::Detected>();
                d->result = resultOf(f.index, f.width, f.height);
                d->frame = std::move(f);
                f = Frame{};
                ++out.frames;
                taken = sink.push(std::move(d));
            }
            from.finish();
        }
        sink.close();
        sink.join();
        out.stream.sink = nullptr;
        out.onVenc = sink.onVenc();
        out.onJpege = sink.onJpege();
    }
    std::fclose(json);
}

struct Mode {
    aclrtRunMode mode;
    const char *decoder;
};

class DrawnVideo : public ::testing::TestWithParam<Mode> {
protected:
    void SetUp() override { hostaclTestSetRunMode(GetParam().mode); }
    void TearDown() override {
        hostaclTestClearFaults();
        hostaclTestSetRunMode(ACL_HOST);
    }
};

TEST_P(DrawnVideo, EachFrameIsItsOwnFramesDrawingOnVenc) {
    constexpr int w = 192, h = 144;
    const std::string input = clip(w, h);
    const fs::path dir = scratch() / (std::string("venc_") + GetParam().decoder + std::to_string(GetParam().mode));
    fs::create_directories(dir);
    const uint64_t toHost = hostaclTestMemcpyBytes(ACL_MEMCPY_DEVICE_TO_HOST);
    const uint64_t toDevice = hostaclTestMemcpyBytes(ACL_MEMCPY_HOST_TO_DEVICE);
    Drawn d;
    drawStream({input}, GetParam().decoder, dir, d);
    EXPECT_TRUE(d.stream.failures.empty()) << d.stream.failures.front();
    EXPECT_TRUE(d.onVenc);
    EXPECT_FALSE(d.onJpege);
    ASSERT_EQ(d.frames, kFrames);
    ASSERT_EQ(d.stream.drawings.size(), size_t(kFrames));
    const std::string video = (dir / "clip_det.mp4").string();
    for (size_t i = 0; i < d.stream.drawings.size(); ++i) {
        EXPECT_EQ(d.stream.indices[i], int64_t(i));
        EXPECT_EQ(d.stream.drawings[i], video);
    }
    // Pixels cross only in host run mode: a VDEC picture out and back, a CPU frame in.
    const size_t picture = VencEncoder::pictureBytes(w, h);
    const bool host = GetParam().mode == ACL_HOST, vdec = std::string(GetParam().decoder) == "vdec";
    const uint64_t out = hostaclTestMemcpyBytes(ACL_MEMCPY_DEVICE_TO_HOST) - toHost;
    const uint64_t in = hostaclTestMemcpyBytes(ACL_MEMCPY_HOST_TO_DEVICE) - toDevice;
    EXPECT_GE(out, host && vdec ? kFrames * picture : 0);
    EXPECT_LT(out, (host && vdec ? kFrames * picture : 0) + kFrames * picture / 4) << "encoded frames, no more";
    EXPECT_GE(in, host ? kFrames * picture : 0);
    EXPECT_LT(in, (host ? kFrames * picture : 0) + kFrames * picture / 4) << "the bitstream, no more";
    expectOwnDrawings(decodedLuma(video, w, h, scratch()),
                      reference(input, w, h, [&](int64_t i) { return resultOf(i, w, h); }), 35.0);
}

INSTANTIATE_TEST_SUITE_P(Modes, DrawnVideo,
                         ::testing::Values(Mode{ACL_HOST, "cpu"}, Mode{ACL_HOST, "vdec"}, Mode{ACL_DEVICE, "cpu"},
                                           Mode{ACL_DEVICE, "vdec"}),
                         [](const testing::TestParamInfo<Mode> &i) {
                             return std::string(i.param.mode == ACL_HOST ? "Host" : "Device") + "_" + i.param.decoder;
                         });

// In device run mode a VDEC picture is drawn in place, unless another holds
// it (a snapshot yet to be cropped): then the drawing goes on a copy, and the
// picture stays as it was decoded.
TEST(DrawnVideoHeld, APictureAnotherHoldsIsNotDrawnInPlace) {
    constexpr int w = 192, h = 144;
    hostaclTestSetRunMode(ACL_DEVICE);
    const std::string input = clip(w, h);
    const fs::path dir = scratch() / "held";
    fs::create_directories(dir);
    Drawn d;
    d.stream.holdPictures = true;
    drawStream({input}, "vdec", dir, d);
    const drawn_video::Reference ref = reference(input, w, h, [](int64_t i) { return resultOf(i, w, h); });
    ASSERT_EQ(d.stream.held.size(), size_t(kFrames));
    const int stride = static_cast<int>(frame_convert::strideOf(w));
    for (size_t i = 0; i < d.stream.held.size(); ++i) {
        venctest::Bytes y(size_t(w) * h);
        for (int r = 0; r < h; ++r)
            std::memcpy(&y[size_t(r) * w], d.stream.held[i].get() + size_t(r) * stride, size_t(w));
        EXPECT_EQ(y, ref.plain[i]) << "frame " << i << " was drawn on while held";
    }
    d.stream.held.clear();
    hostaclTestSetRunMode(ACL_HOST);
    expectOwnDrawings(decodedLuma((dir / "clip_det.mp4").string(), w, h, scratch()), ref, 35.0);
}

// 160 x 120 is below VENC's 128: the video is MJPEG on JPEGE, said.
TEST(DrawnVideoRefused, ASizeVencRefusesGoesToJpegeAsMjpeg) {
    constexpr int w = 160, h = 120;
    const std::string input = clip(w, h);
    const fs::path dir = scratch() / "mjpeg";
    fs::create_directories(dir);
    Drawn d;
    testing::internal::CaptureStderr();
    drawStream({input}, "cpu", dir, d);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("clip: VENC cannot encode its annotated video (size 160x120 outside 128..4096): MJPEG in AVI "
                       "on JPEGE"),
              std::string::npos)
        << err;
    EXPECT_TRUE(d.stream.failures.empty());
    EXPECT_FALSE(d.onVenc);
    EXPECT_TRUE(d.onJpege);
    ASSERT_EQ(d.stream.drawings.size(), size_t(kFrames));
    const std::string video = (dir / "clip_det.avi").string();
    for (const std::string &p : d.stream.drawings) EXPECT_EQ(p, video);
    expectOwnDrawings(decodedLuma(video, w, h, scratch()),
                      reference(input, w, h, [&](int64_t i) { return resultOf(i, w, h); }), 39.0);
}

// A stream that changes size: the video keeps its first size, the frames of
// another size go undrawn, said once; their lines name no drawing.
TEST(DrawnVideoResized, FramesOfAnotherSizeGoUndrawn) {
    const std::string first = clip(192, 144), second = clip(256, 192);
    const fs::path dir = scratch() / "resized";
    fs::create_directories(dir);
    Drawn d;
    testing::internal::CaptureStderr();
    drawStream({first, second}, "cpu", dir, d);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string told = "is 256x192, the annotated video 192x144: frames of another size are not drawn";
    EXPECT_NE(err.find(told), std::string::npos) << err;
    EXPECT_EQ(err.find(told), err.rfind(told)) << "said more than once: " << err;
    EXPECT_TRUE(d.stream.failures.empty());
    ASSERT_EQ(d.stream.drawings.size(), size_t(2 * kFrames));
    const std::string video = (dir / "clip_det.mp4").string();
    for (size_t i = 0; i < d.stream.drawings.size(); ++i) {
        EXPECT_EQ(d.stream.drawings[i], i < size_t(kFrames) ? video : "") << i;
    }
    expectOwnDrawings(decodedLuma(video, 192, 144, scratch()),
                      reference(first, 192, 144, [](int64_t i) { return resultOf(i, 192, 144); }), 35.0);
}

// Drawn pictures are JPEGE's, each its own picture's drawing in its colours
// (full range, as a JPEG is read); an odd side gains the row or column the
// frame's layout repeats.
TEST(DrawnPictures, EachIsItsPicturesDrawingOnJpege) {
    const struct { int w, h; } sizes[] = {{320, 240}, {175, 131}, {64, 48}};
    std::vector<std::string> files;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        cv::Mat pic = cv::imread(std::string(TQ_SOURCE_DIR) + "/model/eval/frame_00" + std::to_string(i) + "_" +
                                 (i == 0   ? "1920x1080"
                                  : i == 1 ? "960x540"
                                           : "800x800") +
                                 ".jpg");
        ASSERT_FALSE(pic.empty());
        cv::resize(pic, pic, cv::Size(sizes[i].w, sizes[i].h), 0, 0, cv::INTER_AREA);
        files.push_back((scratch() / ("picture" + std::to_string(i) + ".png")).string());
        ASSERT_TRUE(cv::imwrite(files.back(), pic));
    }
    const fs::path dir = scratch() / "pictures";
    fs::create_directories(dir);
    PictureSource src(files, 0, 0);
    Options o;
    ClassNames names;
    std::FILE *json = std::tmpfile();
    ASSERT_NE(json, nullptr);
    Stream stream;
    std::vector<cv::Mat> expected;
    {
        Output output(json, names, nullptr, dir.string());
        StreamTimes times;
        DrawingSink sink("pictures", false, src, o, output, stream, times);
        stream.sink = &sink;
        sink.start();
        Frame f;
        int64_t i = 0;
        while (src.next(f) == FrameSource::Next::Frame) {
            auto d = std::make_unique<DrawingSink::Detected>();
            d->result = resultOf(i, f.width, f.height);
            // The drawing as the sink makes it, seen as BGR (frame_convert's limited range).
            std::vector<uint8_t> drawn = f.nv12;
            const int stride = static_cast<int>(frame_convert::strideOf(f.width));
            drawNv12(Nv12Image{drawn.data(), drawn.data() + size_t(stride) * frame_convert::rowsOf(f.height), f.width,
                               f.height, stride},
                     d->result, names, nullptr);
            expected.push_back(frame_convert::nv12ToBgr(drawn.data(), (f.width + 1) & ~1, (f.height + 1) & ~1));
            d->frame = std::move(f);
            f = Frame{};
            ++i;
            ASSERT_TRUE(sink.push(std::move(d)));
        }
        sink.close();
        sink.join();
        stream.sink = nullptr;
    }
    std::fclose(json);
    EXPECT_TRUE(stream.failures.empty());
    ASSERT_EQ(stream.drawings.size(), std::size(sizes));
    for (size_t i = 0; i < stream.drawings.size(); ++i) {
        SCOPED_TRACE(stream.drawings[i]);
        EXPECT_EQ(stream.drawings[i], (dir / ("picture" + std::to_string(i) + "_det.jpg")).string());
        const cv::Mat got = cv::imread(stream.drawings[i]);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.cols, (sizes[i].w + 1) & ~1);
        EXPECT_EQ(got.rows, (sizes[i].h + 1) & ~1);
        // Luma: JPEG's 4:2:0 colours round the thin lines' edges either way.
        cv::Mat gotY, expectedY;
        cv::cvtColor(got, gotY, cv::COLOR_BGR2GRAY);
        cv::cvtColor(expected[i], expectedY, cv::COLOR_BGR2GRAY);
        EXPECT_GE(cv::PSNR(gotY, expectedY), 35.0);
    }
}

// Two streams drawn at once; a fault at a VENC call hits one of them: that
// stream ends on its encoding thread, told once, its frames up to the fault
// have their lines; the other's video is whole.
TEST(DrawnVideoFaults, AFaultAtAVencCallEndsThatStreamAlone) {
    struct Case {
        const char *fn;
        int nth;
    } const cases[] = {
        {"aclvencCreateChannel", 2},
        {"aclvencSendFrame", 5},
        {"acldvppCreatePicDesc", 7},
        {"aclvencDestroyChannel", 1},
    };
    const std::string input = clip(192, 144);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fn);
        const size_t before = hostaclTestLiveTotal();
        hostaclTestClearFaults();
        hostaclTestInjectFault(c.fn, c.nth, ACL_ERROR_INVALID_PARAM);
        Drawn a, b;
        const fs::path da = scratch() / (std::string("fault_a_") + c.fn),
                       db = scratch() / (std::string("fault_b_") + c.fn);
        fs::create_directories(da);
        fs::create_directories(db);
        testing::internal::CaptureStderr();
        std::thread other([&] {
            vdectest::DeviceOnThisThread device;
            drawStream({input}, "cpu", db, b);
        });
        drawStream({input}, "cpu", da, a);
        other.join();
        testing::internal::GetCapturedStderr();
        EXPECT_STREQ(hostaclTestLastFault(), c.fn);
        hostaclTestClearFaults();
        ASSERT_EQ(a.stream.failures.size() + b.stream.failures.size(), 1u);
        const bool aHit = !a.stream.failures.empty();
        const Drawn &hit = aHit ? a : b, &whole = aHit ? b : a;
        const fs::path hitDir = aHit ? da : db, wholeDir = aHit ? db : da;
        EXPECT_EQ(hit.stream.failures[0].rfind("encoding: ", 0), 0u) << hit.stream.failures[0];
        EXPECT_NE(hit.stream.failures[0].find("error " + std::to_string(ACL_ERROR_INVALID_PARAM)), std::string::npos)
            << hit.stream.failures[0];
        EXPECT_LE(hit.stream.drawings.size(), size_t(kFrames));
        EXPECT_EQ(whole.stream.drawings.size(), size_t(kFrames));
        EXPECT_EQ(decodedLuma((wholeDir / "clip_det.mp4").string(), 192, 144, scratch()).size(), size_t(kFrames));
        EXPECT_EQ(hostaclTestLiveTotal(), before);
    }
}

}  // namespace
