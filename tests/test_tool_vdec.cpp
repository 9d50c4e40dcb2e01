// tq_motor_detect decoding on VDEC: the same lines, box for box, as the CPU
// path on H.264 and H.265 clips; auto takes VDEC for what it can decode and
// the CPU path for the rest; damaged streams fail frames, not the run;
// drawing copies the pictures out of DVPP memory. In the tool's own pipeline
// the pictures never cross to the host without --draw (the stand-in's copy
// counters).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "acl_env.h"
#include "detect/options.h"
#include "detect/video_source.h"
#include "frame_convert.h"
#include "hostacl/testing.h"
#include "temp_dir.h"
#include "tool_support.h"
#include "tq_det_motor.h"

namespace {

using namespace tq_tool_test;

constexpr int kW = 192, kH = 144, kFrames = 8;

class ToolVdec : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new tq_test::TempDir("tq_tool_vdec_");
        // B frames: pictures come out of the decoder in another order than the packets go in.
        h264_ = clip("h264.mp4", kW, kH, kFrames, "-c:v libx264 -bf 2 -g 4 -pix_fmt yuv420p");
        h265_ = clip("h265.mkv", kW, kH, kFrames, "-c:v libx265 -x265-params log-level=error -pix_fmt yuv420p");
    }
    static void TearDownTestSuite() { delete dir_; }

    // The evaluation frames as a clip made with the ffmpeg command.
    static std::string clip(const std::string &name, int w, int h, int frames, const std::string &codec) {
        const std::string out = (dir_->path() / name).string();
        const RunResult r = runShell("ffmpeg -hide_banner -loglevel error -y -pattern_type glob -framerate 10 -i " +
                                         quote(std::string(TQ_SOURCE_DIR) + "/model/eval/frame_0*.jpg") +
                                         " -frames:v " + std::to_string(frames) + " -vf scale=" + std::to_string(w) +
                                         ":" + std::to_string(h) + " " + codec + " " + quote(out),
                                     dir_->path());
        EXPECT_EQ(r.status, 0) << r.err;
        return out;
    }
    static RunResult run(const std::string &args) {
        return runTool("--model " + quote(modelPath()) + " --quiet " + args, dir_->path());
    }

    static tq_test::TempDir *dir_;
    static std::string h264_, h265_;
};
tq_test::TempDir *ToolVdec::dir_ = nullptr;
std::string ToolVdec::h264_, ToolVdec::h265_;

// Each stream's lines, in their order (streams run side by side).
std::map<std::string, std::vector<json>> byStream(const std::string &out) {
    std::map<std::string, std::vector<json>> m;
    for (const json &l : parseLines(out)) {
        m[l.at("stream").get<std::string>()].push_back(l);
    }
    return m;
}

// The summary line of a stream.
std::string summaryOf(const std::string &err, const std::string &stream) {
    const std::string head = "stream " + stream + ": ";
    const size_t at = err.find(head);
    return at == std::string::npos ? std::string() : err.substr(at, err.find('\n', at) - at);
}

TEST_F(ToolVdec, VdecGivesTheCpuPathsLinesBoxForBox) {
    for (const std::string every : {"1", "3"}) {
        SCOPED_TRACE("--every " + every);
        const std::string args = "--batch 3 --every " + every + " " + quote(h264_) + " " + quote(h265_);
        const RunResult cpu = run("--decoder cpu " + args);
        const RunResult vdec = run("--decoder vdec " + args);
        ASSERT_EQ(cpu.status, 0) << cpu.err;
        ASSERT_EQ(vdec.status, 0) << vdec.err;
        const auto lines = byStream(cpu.out);
        ASSERT_EQ(lines.size(), 2u);
        for (const auto &l : lines) {
            EXPECT_EQ(l.second.size(), static_cast<size_t>((kFrames + std::stoi(every) - 1) / std::stoi(every)));
        }
        EXPECT_EQ(byStream(vdec.out), lines);
        for (const std::string stream : {"h264", "h265"}) {
            EXPECT_EQ(summaryOf(cpu.err, stream).find("decoded on VDEC"), std::string::npos) << cpu.err;
            EXPECT_NE(summaryOf(vdec.err, stream).find("decoded on VDEC"), std::string::npos) << vdec.err;
        }
        if (every == "1") {
            const RunResult automatic = run(args);
            ASSERT_EQ(automatic.status, 0) << automatic.err;
            EXPECT_EQ(byStream(automatic.out), lines);
            for (const std::string stream : {"h264", "h265"}) {
                EXPECT_NE(summaryOf(automatic.err, stream).find("decoded on VDEC"), std::string::npos) << automatic.err;
            }
        }
    }
}

TEST_F(ToolVdec, AutoDecodesOnTheCpuWhatVdecCannotTake) {
    struct Case {
        const char *name;
        int w, h;
        const char *codec;
        const char *why;
    };
    const Case cases[] = {
        {"mjpeg.avi", kW, kH, "-c:v mjpeg -q:v 3 -pix_fmt yuvj420p", "not H.264 or H.265"},
        {"small.mp4", 112, 112, "-c:v libx264 -pix_fmt yuv420p", "size 112x112 outside 128..4096"},
        {"tenbit.mkv", kW, kH, "-c:v libx265 -x265-params log-level=error -pix_fmt yuv420p10le",
         "not 8-bit 4:2:0 in limited range"},
    };
    std::string inputs;
    for (const Case &c : cases) {
        inputs += " " + quote(clip(c.name, c.w, c.h, 3, c.codec));
    }
    const RunResult automatic = run(inputs);
    const RunResult vdec = run("--decoder vdec" + inputs);
    EXPECT_EQ(automatic.status, 0) << automatic.err;
    EXPECT_EQ(vdec.status, 1) << vdec.err;
    EXPECT_TRUE(parseLines(vdec.out).empty());
    const auto lines = byStream(automatic.out);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stream = fs::path(c.name).stem().string();
        EXPECT_EQ(lines.count(stream) ? lines.at(stream).size() : 0u, 3u);
        EXPECT_EQ(summaryOf(automatic.err, stream).find("decoded on VDEC"), std::string::npos) << automatic.err;
        const std::string refusal = (dir_->path() / c.name).string() + ": cannot decode on VDEC: " + c.why;
        EXPECT_NE(vdec.err.find(refusal), std::string::npos) << vdec.err;
    }
}

// Damaged bitstreams on VDEC: what decodes is detected, in order; what fails
// is counted in the summary and makes the status 1; nothing crashes.
TEST_F(ToolVdec, DamagedStreamsFailFramesNotTheRun) {
    const std::string ts = clip("clean.ts", kW, kH, 12, "-c:v libx264 -bf 2 -g 4 -pix_fmt yuv420p -f mpegts");
    const std::string bigger = clip("bigger.ts", 2 * kW, 2 * kH, 6, "-c:v libx264 -g 3 -pix_fmt yuv420p -f mpegts");
    const std::string clean = readFile(ts);
    ASSERT_GT(clean.size(), 4000u);
    std::mt19937 rng(7);
    std::string flipped = clean;
    for (int i = 0; i < 12; ++i) {
        flipped[1500 + rng() % (flipped.size() - 1500)] ^= '\xff';
    }
    std::string garbage = clean;
    for (size_t i = garbage.size() / 3; i < garbage.size() / 3 + 3000; ++i) {
        garbage[i] = static_cast<char>(rng());
    }
    const std::map<std::string, std::string> damaged = {
        {"flipped", flipped},
        {"cut", clean.substr(0, clean.size() / 2 + 77)},
        {"garbage", garbage},
        {"grows", clean + readFile(bigger)},  // a stream that changes size mid-way
    };
    std::string inputs;
    for (const auto &d : damaged) {
        const fs::path path = dir_->path() / (d.first + ".ts");
        std::ofstream(path, std::ios::binary) << d.second;
        inputs += " " + quote(path.string());
    }
    const RunResult r = run("--decoder vdec" + inputs);
    EXPECT_EQ(r.status, 1) << r.err;
    const auto lines = byStream(r.out);
    for (const auto &d : damaged) {
        SCOPED_TRACE(d.first);
        EXPECT_NE(summaryOf(r.err, d.first).find("failed to decode"), std::string::npos) << r.err;
        ASSERT_TRUE(lines.count(d.first)) << r.err;
        const std::vector<json> &l = lines.at(d.first);
        for (size_t i = 1; i < l.size(); ++i) {
            EXPECT_GT(l[i].at("frame"), l[i - 1].at("frame"));
        }
    }
}

TEST_F(ToolVdec, DrawingCopiesThePicturesOut) {
    const fs::path drawn = dir_->path() / "drawn";
    const RunResult vdec = run("--decoder vdec --draw " + quote(drawn.string()) + " " + quote(h264_));
    const RunResult cpu = run("--decoder cpu " + quote(h264_));
    ASSERT_EQ(vdec.status, 0) << vdec.err;
    const std::vector<json> lines = parseLines(vdec.out), plain = parseLines(cpu.out);
    ASSERT_EQ(lines.size(), plain.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].at("boxes"), plain[i].at("boxes")) << i;
    }
    const RunResult probe = runShell(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames,width,height "
        "-of csv=p=0 " +
            quote(lines.at(0).at("drawing").get<std::string>()),
        dir_->path());
    EXPECT_EQ(probe.out, std::to_string(kW) + "," + std::to_string(kH) + "," + std::to_string(kFrames) + "\n");
}

// The tool's decoding path in this process: on VDEC only the bitstream
// crosses to the device and nothing comes back; the CPU path sends every
// picture over.
TEST_F(ToolVdec, PicturesStayOnTheDeviceWithoutDrawing) {
    installVideoLog();
    void *h = nullptr;
    tq_motor_param p{};
    p.model_path = modelPath().c_str();
    p.conf_threshold = 0.25f;
    ASSERT_EQ(tq_motor_init(&h, &p), 0);
    std::vector<tq_motor_result> res(1);
    std::map<std::string, uint64_t> toDevice, toHost;
    // The thread that reads a stream for VDEC has the device open, as the tool's readers do.
    for (const std::string decoder : {"vdec", "cpu"}) {
        SCOPED_TRACE(decoder);
        Options o;
        o.decoder = decoder;
        const uint64_t h2d = hostaclTestMemcpyBytes(ACL_MEMCPY_HOST_TO_DEVICE);
        const uint64_t d2h = hostaclTestMemcpyBytes(ACL_MEMCPY_DEVICE_TO_HOST);
        int frames = 0;
        {
            VideoSource src(h264_, o);
            Frame f;
            while (src.next(f) == FrameSource::Next::Frame) {
                EXPECT_EQ(static_cast<bool>(f.dvpp), decoder == "vdec");
                EXPECT_EQ(f.nv12.empty(), decoder == "vdec");
                zr_img img{f.dvpp ? f.dvpp.get() : f.nv12.data(), f.width, f.height, 0};
                EXPECT_EQ(f.dvpp ? tq_motor_process_batch_dvpp(h, &img, 1, res.data())
                                 : tq_motor_process_batch(h, &img, 1, res.data()),
                          0);
                f = Frame{};
                ++frames;
            }
        }
        EXPECT_EQ(frames, kFrames);
        toDevice[decoder] = hostaclTestMemcpyBytes(ACL_MEMCPY_HOST_TO_DEVICE) - h2d;
        toHost[decoder] = hostaclTestMemcpyBytes(ACL_MEMCPY_DEVICE_TO_HOST) - d2h;
    }
    tq_motor_release(h);
    const uint64_t pictures = static_cast<uint64_t>(kFrames) * frame_convert::nv12Bytes(kW, kH);
    // Back from the device come only the model's outputs, the same on both paths.
    EXPECT_EQ(toHost["vdec"], toHost["cpu"]);
    EXPECT_GT(toDevice["vdec"], 0u);
    EXPECT_LE(toDevice["vdec"], fileSize(h264_));  // the bitstream, no more
    EXPECT_GE(toDevice["cpu"], pictures);
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_VDEC_CHANNELS), 0u);
}

}  // namespace
