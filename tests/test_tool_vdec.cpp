// tq_motor_detect decoding on VDEC: the same lines, box for box, as the CPU
// path on H.264 and H.265 clips, drawn or not; auto takes VDEC for what it
// can decode and the CPU path for the rest; damaged streams fail frames, not
// the run; a stream that changes size mid-way is decoded at each of its sizes.
// In the tool's own pipeline the pictures never cross to the host without
// --draw (the stand-in's copy counters).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "acl_env.h"
#include "drawn_video_support.h"
#include "frame_convert.h"
#include "hostacl/testing.h"
#include "temp_dir.h"
#include "tool_support.h"
#include "tq_det_motor.h"
#include "video_source.h"

namespace {

using namespace tq_tool_test;

constexpr int kW = 192, kH = 144, kFrames = 8;

// A stream that changes size mid-way: clips of one size each, one after the
// other in one MPEG-TS. Each clip is muxed on its own, so each part's times
// start again at 0. Parts outside 128..4096 cannot be decoded on VDEC.
struct Part {
    int w, h, frames;
};
struct SizeChange {
    const char *name;
    const char *codec;  // ffmpeg's options
    std::vector<Part> parts;
    int channels;  // VDEC channels the stream needs: one per stretch of a size VDEC takes
};
const SizeChange kSizeChanges[] = {
    {"grows", "-c:v libx264", {{kW, kH, 6}, {2 * kW, 2 * kH, 4}}, 2},
    {"shrinks", "-c:v libx264", {{2 * kW, 2 * kH, 4}, {kW, kH, 6}}, 2},
    {"dips", "-c:v libx264", {{2 * kW, 2 * kH, 4}, {112, 112, 2}, {2 * kW, 2 * kH, 4}}, 2},
    {"h265_changes", "-c:v libx265 -x265-params log-level=error", {{kW, kH, 4}, {2 * kW, 2 * kH, 3}, {kW, kH, 4}}, 3},
};

bool decodableOnVdec(const Part &p) { return p.w >= 128 && p.h >= 128 && p.w <= 4096 && p.h <= 4096; }

class ToolVdec : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new tq_test::TempDir("tq_tool_vdec_");
        // B frames: pictures come out of the decoder in another order than the packets go in.
        h264_ = clip("h264.mp4", kW, kH, kFrames, "-c:v libx264 -bf 2 -g 4 -pix_fmt yuv420p");
        h265_ = clip("h265.mkv", kW, kH, kFrames, "-c:v libx265 -x265-params log-level=error -pix_fmt yuv420p");
        // B frames across each change: the old size's last pictures come out after its last packet.
        std::map<std::string, std::string> parts;  // by their options, size and length
        for (const SizeChange &c : kSizeChanges) {
            std::string bytes;
            for (const Part &p : c.parts) {
                const std::string args = std::string(c.codec) + " -bf 2 -g 4 -pix_fmt yuv420p -f mpegts";
                const std::string key =
                    args + " " + std::to_string(p.w) + "x" + std::to_string(p.h) + "x" + std::to_string(p.frames);
                if (!parts.count(key)) {
                    parts[key] =
                        readFile(clip("part" + std::to_string(parts.size()) + ".ts", p.w, p.h, p.frames, args));
                }
                bytes += parts[key];
            }
            const fs::path path = dir_->path() / (std::string(c.name) + ".ts");
            std::ofstream(path, std::ios::binary) << bytes;
            sizeChanged_[c.name] = path.string();
        }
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

public:
    static fs::path dir() { return dir_->path(); }

protected:
    static tq_test::TempDir *dir_;
    static std::string h264_, h265_;
    static std::map<std::string, std::string> sizeChanged_;  // by name
};
tq_test::TempDir *ToolVdec::dir_ = nullptr;
std::string ToolVdec::h264_, ToolVdec::h265_;
std::map<std::string, std::string> ToolVdec::sizeChanged_;

fs::path dirOf() { return ToolVdec::dir(); }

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

// Both clips on the CPU path, made once (runs are slow under an emulator).
const std::map<std::string, std::vector<json>> &cpuLines(const std::string &args) {
    static std::map<std::string, std::map<std::string, std::vector<json>>> runs;
    if (!runs.count(args)) {
        const RunResult r = runTool("--model " + quote(modelPath()) + " --quiet --decoder cpu " + args, dirOf());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("decoded on VDEC"), std::string::npos) << r.err;
        runs[args] = byStream(r.out);
    }
    return runs[args];
}

// With --draw the video goes to VENC from either decoder: the summary says
// so, and the MP4 (H.264 main at the clip's rate) has one frame per line,
// each its own frame's drawing with the boxes of its line.
TEST_F(ToolVdec, DrawnVideoIsEncodedOnVencFromEitherDecoder) {
    ClassNames names;
    std::string err;
    ASSERT_TRUE(names.load("", modelPath(), err)) << err;
    for (const std::string decoder : {"cpu", "vdec"}) {
        SCOPED_TRACE(decoder);
        const fs::path drawn = dir_->path() / ("venc_" + decoder);
        const RunResult r = run("--decoder " + decoder + " --draw " + quote(drawn.string()) + " " + quote(h264_));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string summary = summaryOf(r.err, "h264");
        EXPECT_NE(summary.find(", encoded on VENC"), std::string::npos) << r.err;
        EXPECT_EQ(summary.find("decoded on VDEC") != std::string::npos, decoder == "vdec") << summary;
        const std::vector<json> lines = parseLines(r.out);
        ASSERT_EQ(lines.size(), static_cast<size_t>(kFrames));
        const std::string video = (drawn / "h264_det.mp4").string();
        size_t boxes = 0;
        for (size_t i = 0; i < lines.size(); ++i) {
            ASSERT_EQ(lines[i].at("frame"), i);
            EXPECT_EQ(lines[i].at("drawing"), video);
            boxes += lines[i].at("boxes").size();
        }
        EXPECT_GT(boxes, 0u) << "nothing drawn to check";
        const RunResult probe = runShell(
            "ffprobe -v error -select_streams v:0 -count_frames -show_entries "
            "stream=codec_name,profile,width,height,avg_frame_rate,nb_read_frames "
            "-of csv=p=0 " +
                quote(video),
            dir_->path());
        EXPECT_EQ(probe.out, "h264,Main," + std::to_string(kW) + "," + std::to_string(kH) + ",10/1," +
                                 std::to_string(kFrames) + "\n");
        const auto resultOf = [&](int64_t i) {
            tq_motor_result res{};
            for (const json &b : lines.at(static_cast<size_t>(i)).at("boxes")) {
                tq_motor_box &o = res.boxes[res.num_boxes++];
                o.x1 = b.at("x1");
                o.y1 = b.at("y1");
                o.x2 = b.at("x2");
                o.y2 = b.at("y2");
                o.class_id = b.at("class_id");
                o.score = b.at("score");
            }
            return res;
        };
        drawn_video::expectOwnDrawings(drawn_video::decodedLuma(video, kW, kH, dir_->path()),
                                       drawn_video::reference(h264_, kW, kH, resultOf, names), 35.0);
    }
}

// With --draw each picture is copied out of DVPP memory to be drawn; the
// lines are the CPU path's but for the drawing they name.
TEST_F(ToolVdec, VdecGivesTheCpuPathsLinesBoxForBox) {
    const std::string clips = quote(h264_) + " " + quote(h265_);
    const auto &cpu = cpuLines("--batch 3 " + clips);
    ASSERT_EQ(cpu.size(), 2u);
    const fs::path drawn = dir_->path() / "drawn";
    const RunResult vdec = run("--decoder vdec --batch 3 --draw " + quote(drawn.string()) + " " + clips);
    ASSERT_EQ(vdec.status, 0) << vdec.err;
    auto lines = byStream(vdec.out);
    for (const std::string stream : {"h264", "h265"}) {
        SCOPED_TRACE(stream);
        EXPECT_NE(summaryOf(vdec.err, stream).find("decoded on VDEC"), std::string::npos) << vdec.err;
        ASSERT_EQ(cpu.at(stream).size(), static_cast<size_t>(kFrames));
        ASSERT_EQ(lines[stream].size(), cpu.at(stream).size());
        const std::string drawing = lines[stream].at(0).at("drawing");
        for (json &l : lines[stream]) {
            EXPECT_EQ(l.at("drawing"), drawing);
            l.erase("drawing");
        }
        EXPECT_EQ(lines[stream], cpu.at(stream));
        const RunResult probe = runShell(
            "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames,width,height "
            "-of csv=p=0 " +
                quote(drawing),
            dir_->path());
        EXPECT_EQ(probe.out, std::to_string(kW) + "," + std::to_string(kH) + "," + std::to_string(kFrames) + "\n");
    }
    // One frame in three: VDEC decodes them all, the tool keeps the same ones.
    const std::string every = "--batch 2 --every 3 " + clips;
    const RunResult vdec3 = run("--decoder vdec " + every);
    ASSERT_EQ(vdec3.status, 0) << vdec3.err;
    EXPECT_EQ(byStream(vdec3.out), cpuLines(every));
    for (const auto &l : cpuLines(every)) {
        EXPECT_EQ(l.second.size(), static_cast<size_t>((kFrames + 2) / 3)) << l.first;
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
// is counted in the summary and makes the status 1; nothing crashes. In the
// same run, streams that change size mid-way: every frame of every part VDEC
// can take is detected at its part's size, with its part's times.
TEST_F(ToolVdec, DamagedStreamsFailFramesNotTheRun) {
    const std::string ts = clip("clean.ts", kW, kH, 12, "-c:v libx264 -bf 2 -g 4 -pix_fmt yuv420p -f mpegts");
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
    };
    std::string inputs;
    for (const auto &d : damaged) {
        const fs::path path = dir_->path() / (d.first + ".ts");
        std::ofstream(path, std::ios::binary) << d.second;
        inputs += " " + quote(path.string());
    }
    for (const SizeChange &c : kSizeChanges) {
        inputs += " " + quote(sizeChanged_.at(c.name));
    }
    // auto takes VDEC for them all: H.264 or H.265, 8-bit 4:2:0 (by their first size).
    const RunResult r = run(inputs);
    EXPECT_EQ(r.status, 1) << r.err;
    const auto lines = byStream(r.out);
    for (const auto &d : damaged) {
        SCOPED_TRACE(d.first);
        EXPECT_NE(summaryOf(r.err, d.first).find("decoded on VDEC"), std::string::npos) << r.err;
        EXPECT_NE(summaryOf(r.err, d.first).find("failed to decode"), std::string::npos) << r.err;
        ASSERT_TRUE(lines.count(d.first)) << r.err;
        const std::vector<json> &l = lines.at(d.first);
        for (size_t i = 1; i < l.size(); ++i) {
            EXPECT_GT(l[i].at("frame"), l[i - 1].at("frame"));
        }
    }
    for (const SizeChange &c : kSizeChanges) {
        SCOPED_TRACE(c.name);
        const std::string summary = summaryOf(r.err, c.name);
        EXPECT_NE(summary.find("decoded on VDEC"), std::string::npos) << r.err;
        std::vector<json> want, got;
        int failed = 0;
        for (const Part &p : c.parts) {
            if (!decodableOnVdec(p)) {
                failed += p.frames;
                continue;
            }
            for (int i = 0; i < p.frames; ++i) {
                want.push_back({{"frame", want.size()}, {"width", p.w}, {"height", p.h}, {"pts", i / 10.0}});
            }
        }
        const std::vector<json> l = lines.count(c.name) ? lines.at(c.name) : std::vector<json>();
        for (const json &line : l) {
            got.push_back({{"frame", line.at("frame")},
                           {"width", line.at("width")},
                           {"height", line.at("height")},
                           {"pts", line.at("pts")}});
        }
        EXPECT_EQ(got, want) << r.err;
        if (failed > 0) {
            EXPECT_NE(summary.find(", " + std::to_string(failed) + " failed to decode"), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(summary.find("failed to decode"), std::string::npos) << r.err;
        }
    }
}

// The packet's first NAL unit given a length beyond the packet: one packet
// the Annex-B filter (VDEC) and the decoder (CPU) cannot split.
std::string breakNalLength(const std::string &mp4, int packet) {
    const RunResult probe =
        runShell("ffprobe -v error -select_streams v -show_entries packet=pos -of csv=p=0 " + quote(mp4), dirOf());
    std::istringstream in(probe.out);
    std::string pos;
    for (int i = 0; i <= packet && std::getline(in, pos);) {
        i += pos.empty() ? 0 : 1;
    }
    std::string bytes = readFile(mp4);
    const size_t at = pos.empty() ? bytes.size() : std::stoul(pos);
    EXPECT_LT(at + 4, bytes.size()) << probe.err;
    if (at + 4 < bytes.size()) {
        bytes.replace(at, 4, "\x7f\xff\xff\xff");
    }
    return bytes;
}

// Every frame read is detected or failed, counted by its cause, and both
// decoders count a damaged input alike: the same frames detected, the same
// number failed, the same exit status.
TEST_F(ToolVdec, BothDecodersAccountForEveryFrameAlike) {
    std::mt19937 rng(11);
    const auto flip = [&](std::string b) {
        for (int i = 0; i < 12; ++i) {
            b[1500 + rng() % (b.size() - 1500)] ^= '\xff';
        }
        return b;
    };
    const auto scramble = [&](std::string b) {
        for (size_t i = b.size() / 3; i < b.size() / 3 + 3000; ++i) {
            b[i] = static_cast<char>(rng());
        }
        return b;
    };
    struct Case {
        std::string name, bytes;
        int read;      // frames on input; -1: not known ahead
        int detected;  // -1: not known ahead (some fail)
    };
    std::vector<Case> cases;
    for (const std::string codec : {"h264", "h265"}) {
        const std::string args = codec == "h264" ? "-c:v libx264 -bf 2 -g 4 -pix_fmt yuv420p -f mpegts"
                                                 : "-c:v libx265 -x265-params log-level=error:bframes=2:keyint=4 "
                                                   "-pix_fmt yuv420p -f mpegts";
        const std::string clean = readFile(clip("account_" + codec + ".ts", kW, kH, 12, args));
        ASSERT_GT(clean.size(), 4000u);
        cases.push_back({codec + "_clean", clean, 12, 12});
        cases.push_back({codec + "_flipped", flip(clean), -1, -1});
        cases.push_back({codec + "_cut", clean.substr(0, clean.size() / 2 + 77), -1, -1});
        cases.push_back({codec + "_garbage", scramble(clean), -1, -1});
    }
    // MP4 without B frames: the broken packet is its frame alone.
    const std::string mp4 = clip("account.mp4", kW, kH, 40, "-c:v libx264 -bf 0 -g 10 -pix_fmt yuv420p");
    cases.push_back({"broken_nal", breakNalLength(mp4, 25), 40, 39});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir_->path() / (c.name + (c.name == "broken_nal" ? ".mp4" : ".ts"));
        std::ofstream(path, std::ios::binary) << c.bytes;
        std::map<std::string, RunResult> runs;
        std::map<std::string, StreamCounts> counts;
        std::map<std::string, std::vector<json>> pts;
        for (const std::string decoder : {"vdec", "cpu"}) {
            SCOPED_TRACE(decoder);
            runs[decoder] = run("--decoder " + decoder + " " + quote(path.string()));
            const RunResult &r = runs[decoder];
            const StreamCounts n = streamCounts(r.err, c.name);
            counts[decoder] = n;
            EXPECT_GT(n.read, 0) << r.err;
            EXPECT_EQ(n.accounted(), n.read) << r.err;
            if (c.read >= 0) {
                EXPECT_EQ(n.read, c.read) << r.err;
            }
            if (c.detected >= 0) {
                EXPECT_EQ(n.detected, c.detected) << r.err;
            }
            EXPECT_EQ(r.status, n.failed() > 0 ? 1 : 0) << r.err;
            const auto lines = byStream(r.out);
            EXPECT_EQ(static_cast<int64_t>(lines.count(c.name) ? lines.at(c.name).size() : 0), n.detected) << r.err;
            for (const json &l : lines.count(c.name) ? lines.at(c.name) : std::vector<json>()) {
                pts[decoder].push_back(l.at("pts"));
            }
        }
        EXPECT_EQ(runs["vdec"].status, runs["cpu"].status) << runs["vdec"].err << runs["cpu"].err;
        EXPECT_EQ(counts["vdec"].read, counts["cpu"].read) << runs["vdec"].err << runs["cpu"].err;
        EXPECT_EQ(counts["vdec"].failed(), counts["cpu"].failed()) << runs["vdec"].err << runs["cpu"].err;
        EXPECT_EQ(pts["vdec"], pts["cpu"]) << runs["vdec"].err << runs["cpu"].err;
    }
}

// Streams on VDEC hold two channels each (their detector's and their
// decoder's) while they last: more of them than the 256 channels allow, each
// held open on a pipe, and every stream either gives all its frames or fails
// alone, saying the channels are all in use; no model is blamed, nothing else
// is said, every frame read is counted.
TEST_F(ToolVdec, StreamsBeyondTheChannelsFailAloneAndSaySo) {
    // Longer than the 5 s the format is probed for: the channel opens before the end.
    constexpr int kStreams = 130, kLen = 60;
    const std::string ts = clip("held.ts", kW, kH, kLen, "-c:v libx264 -bf 0 -g 3 -pix_fmt yuv420p -f mpegts");
    // A stream that fails stops reading its pipe: feeding it then fails, not the test.
    const auto oldPipe = std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::unique_ptr<PipeFeed>> feeds;
    std::string inputs;
    for (int i = 0; i < kStreams; ++i) {
        feeds.push_back(std::make_unique<PipeFeed>(dir_->path() / ("held" + std::to_string(i) + ".ts"), ts));
        ASSERT_TRUE(feeds.back()->ok());
        inputs += " " + quote(feeds.back()->path().string());
    }
    const fs::path out = dir_->path() / "held.jsonl", err = dir_->path() / "held.err";
    Process tool(toolCommand() + " --model " + quote(fixedModelPath()) + " --quiet --decoder vdec --out " +
                     quote(out.string()) + inputs,
                 dir_->path() / "held.out", err);
    const auto progress = [&] { return fileSize(out) + fileSize(err); };
    // Out of channels, or (when another stream's end freed one before the
    // tool looked) the detector alone refused: never the model.
    const auto refused = [](const std::string &text, const std::string &name) {
        return text.find(name + ".ts: cannot open a VDEC channel: all 256 DVPP and VDEC channels in use") !=
                   std::string::npos ||
               text.find(name + ": cannot start its detector") != std::string::npos;
    };
    // The pipes stay open until every stream has detected a frame (it holds
    // its channels) or has been refused one: only then may any end.
    const auto started = [&] {
        const std::string text = readFile(err), lines = readFile(out);
        for (int i = 0; i < kStreams; ++i) {
            const std::string name = "held" + std::to_string(i);
            if (lines.find("\"stream\":\"" + name + "\"") == std::string::npos && !refused(text, name)) {
                return false;
            }
        }
        return true;
    };
    EXPECT_TRUE(waitWhileMoving(started, progress, 60)) << readFile(err);
    const std::string early = readFile(out);
    for (int i = 0; i < kStreams; ++i) {
        if (early.find("\"stream\":\"held" + std::to_string(i) + "\"") == std::string::npos) {
            feeds[static_cast<size_t>(i)].reset();  // it reads no more: the rest is not fed
        } else {
            feeds[static_cast<size_t>(i)]->end();
        }
    }
    const int status = tool.waitWhileMoving(progress, 60);
    feeds.clear();
    std::signal(SIGPIPE, oldPipe);
    const std::string text = readFile(err);
    EXPECT_EQ(status, 1) << text;
    const auto lines = byStream(readFile(out));
    int failed = 0;
    for (int i = 0; i < kStreams; ++i) {
        const std::string name = "held" + std::to_string(i);
        SCOPED_TRACE(name);
        const StreamCounts n = streamCounts(text, name);
        EXPECT_EQ(n.accounted(), n.read) << summaryOf(text, name);
        const size_t got = lines.count(name) ? lines.at(name).size() : 0;
        if (!refused(text, name)) {
            EXPECT_EQ(got, static_cast<size_t>(kLen)) << summaryOf(text, name);
            EXPECT_EQ(n.failed(), 0) << summaryOf(text, name);
        } else {
            ++failed;
            EXPECT_EQ(got, 0u) << summaryOf(text, name);
        }
    }
    EXPECT_GT(failed, 0) << text;
    // The summary counts the streams refused for want of a channel; one whose
    // probe found a channel freed meanwhile is said otherwise and not counted.
    if (text.find(": cannot start its detector: all 256 DVPP channels in use") != std::string::npos) {
        EXPECT_NE(text.find(" without a detector: all 256 DVPP channels in use"), std::string::npos) << text;
    }
    EXPECT_EQ(text.find("cannot load model"), std::string::npos) << text;
    EXPECT_EQ(text.find("DestroyChannel"), std::string::npos) << text;
}

// A decoded picture's size, time and visible bytes (NV12 in the library's
// layout, the rows' padding left out).
struct Seen {
    int w, h;
    double pts;
    std::vector<uint8_t> bytes;
    bool operator==(const Seen &o) const { return w == o.w && h == o.h && pts == o.pts && bytes == o.bytes; }
};
std::ostream &operator<<(std::ostream &os, const Seen &s) {
    return os << s.w << "x" << s.h << " at " << s.pts << " (" << s.bytes.size() << " bytes)";
}

Seen seen(const Frame &f) {
    std::vector<uint8_t> all(frame_convert::nv12Bytes(f.width, f.height));
    if (f.dvpp) {
        EXPECT_EQ(aclrtMemcpy(all.data(), all.size(), f.dvpp.get(), all.size(), ACL_MEMCPY_DEVICE_TO_HOST),
                  ACL_SUCCESS);
    } else {
        EXPECT_EQ(f.nv12.size(), all.size());
        std::copy(f.nv12.begin(), f.nv12.begin() + std::min(f.nv12.size(), all.size()), all.begin());
    }
    const size_t stride = frame_convert::strideOf(f.width), rows = frame_convert::rowsOf(f.height);
    Seen s{f.width, f.height, f.pts, {}};
    for (size_t y = 0; y < rows * 3 / 2; ++y) {
        if (y < static_cast<size_t>(f.height) || y >= rows) {
            s.bytes.insert(s.bytes.end(), all.begin() + y * stride, all.begin() + y * stride + f.width);
        }
    }
    return s;
}

// A stream keeps its channel while its size stays; each stretch of a size
// VDEC takes gets a channel and a pool of its own, and every picture is the
// CPU path's, byte for byte, at its size and time.
TEST_F(ToolVdec, AChannelForEachSizeAStreamChangesTo) {
    installVideoLog();
    struct Case {
        std::string input;
        int channels, failed;
    };
    std::vector<Case> cases = {{h264_, 1, 0}, {h265_, 1, 0}};
    for (const SizeChange &c : kSizeChanges) {
        Case k{sizeChanged_.at(c.name), c.channels, 0};
        for (const Part &p : c.parts) {
            k.failed += decodableOnVdec(p) ? 0 : p.frames;
        }
        cases.push_back(k);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input);
        std::map<std::string, std::vector<Seen>> pictures;
        int64_t failed = -1;
        const int opened = hostaclTestCallCount("aclvdecCreateChannel");
        for (const std::string decoder : {"vdec", "cpu"}) {
            VideoSettings o;
            o.decoder = decoder;
            VideoSource src(c.input, o);
            Frame f;
            while (src.next(f) == FrameSource::Next::Frame) {
                EXPECT_EQ(src.onVdec(), decoder == "vdec");
                // What VDEC cannot take the CPU path decodes: those pictures are not compared.
                if (decodableOnVdec(Part{f.width, f.height, 1})) pictures[decoder].push_back(seen(f));
                f = Frame{};
            }
            if (decoder == "vdec") failed = src.failedDecodes();
        }
        EXPECT_EQ(hostaclTestCallCount("aclvdecCreateChannel") - opened, c.channels);
        EXPECT_EQ(failed, c.failed);
        EXPECT_FALSE(pictures["cpu"].empty());
        EXPECT_EQ(pictures["vdec"], pictures["cpu"]);
    }
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_VDEC_CHANNELS), 0u);
}

// Streams whose decoder holds pictures long after their packets went in:
// every frame comes out, on the tool's decoding path the CPU path's pictures
// byte for byte, and in a run of the tool one line each.
TEST_F(ToolVdec, DeepReorderingLosesNoFrame) {
    installVideoLog();
    constexpr int kDeep = 40;
    const std::string x265 = "-c:v libx265 -pix_fmt yuv420p -x265-params log-level=error";
    const std::string x264 = "-c:v libx264 -pix_fmt yuv420p -x264-params b-pyramid=normal";
    const std::pair<const char *, std::string> cases[] = {
        {"x265.mkv", x265},
        {"x265_b8.mkv", x265 + ":bframes=8"},
        {"x265_flat.mkv", x265 + ":b-pyramid=0"},
        {"x265_tff.mkv", x265 + ":interlace=tff"},
        {"x264_b8.mp4", x264 + " -bf 8"},
        {"x264_b16.mp4", x264 + " -bf 16"},
    };
    std::string inputs;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        const std::string input = clip(c.first, kW - 32, kH - 16, kDeep, c.second);
        inputs += " " + quote(input);
        std::map<std::string, std::vector<Seen>> pictures;
        int64_t failed = -1;
        for (const std::string decoder : {"vdec", "cpu"}) {
            VideoSettings o;
            o.decoder = decoder;
            VideoSource src(input, o);
            Frame f;
            while (src.next(f) == FrameSource::Next::Frame) {
                EXPECT_EQ(src.onVdec(), decoder == "vdec");
                pictures[decoder].push_back(seen(f));
                f = Frame{};
            }
            if (decoder == "vdec") failed = src.failedDecodes();
        }
        EXPECT_EQ(failed, 0);
        EXPECT_EQ(pictures["cpu"].size(), static_cast<size_t>(kDeep));
        EXPECT_EQ(pictures["vdec"], pictures["cpu"]);
    }
    const RunResult r =
        runTool("--model " + quote(fixedModelPath()) + " --quiet --decoder vdec" + inputs, dir_->path());
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = byStream(r.out);
    ASSERT_EQ(lines.size(), std::size(cases)) << r.err;
    for (const auto &l : lines) {
        EXPECT_EQ(l.second.size(), static_cast<size_t>(kDeep)) << l.first;
        EXPECT_NE(summaryOf(r.err, l.first).find("decoded on VDEC"), std::string::npos) << r.err;
    }
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_VDEC_CHANNELS), 0u);
}

// The tool takes the picture's layout from its description, not on trust: a
// picture described otherwise than the detector takes it fails its frame, said
// once; a DVPP block that cannot be freed is said, not ignored. The faults
// come from the stand-in's hooks (a getter that fails returns 0).
TEST_F(ToolVdec, ThePicturesDescriptionIsReadBackAndAFailedFreeIsSaid) {
    installVideoLog();
    struct Case {
        const char *fn;
        int nth;
        int64_t failed;
        const char *message;
    } const cases[] = {
        {"acldvppGetPicDescWidthStride", 3, 1, "with strides 0x"},
        {"acldvppGetPicDescHeightStride", 5, 1, "not the layout"},
        {"acldvppGetPicDescWidth", 2, 1, "not the layout"},
        {"acldvppFree", 1, 0, "could not be freed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fn);
        hostaclTestClearFaults();
        hostaclTestInjectFault(c.fn, c.nth, ACL_ERROR_INVALID_PARAM);
        int frames = 0;
        int64_t failed = -1;
        testing::internal::CaptureStderr();
        {
            VideoSettings o;
            o.decoder = "vdec";
            VideoSource src(h264_, o);
            Frame f;
            while (src.next(f) == FrameSource::Next::Frame) {
                ++frames;
                f = Frame{};
            }
            failed = src.failedDecodes();
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_STREQ(hostaclTestLastFault(), c.fn);
        hostaclTestClearFaults();
        EXPECT_EQ(failed, c.failed);
        EXPECT_EQ(frames + failed, kFrames);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(err.find(c.message), err.rfind(c.message)) << "said more than once: " << err;
    }
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_VDEC_CHANNELS), 0u);
}

// A live stream whose parameter sets allow no reordering decodes in fast
// output mode (each picture as soon as it is decoded); one with B frames, and
// any file, in the default mode, which keeps the display order. Every frame
// comes out, in order, either way.
TEST_F(ToolVdec, LiveStreamsWithoutBFramesDecodeInFastOutputMode) {
    installVideoLog();
    const std::string h264 = "-c:v libx264 -pix_fmt yuv420p -g 6";
    const std::string h265 = "-c:v libx265 -pix_fmt yuv420p -x265-params log-level=error:keyint=6";
    struct Case {
        const char *name;
        std::string codec;
        bool live;
        uint32_t mode;
    } const cases[] = {
        {"h264_nob.ts", h264 + " -bf 0", true, 1},
        {"h264_baseline.ts", h264 + " -profile:v baseline", true, 1},
        {"h265_nob.ts", h265 + ":bframes=0", true, 1},
        {"h264_b.ts", h264 + " -bf 2", true, 0},
        {"h265_b.ts", h265, true, 0},
        {"h264_nob_file.ts", h264 + " -bf 0", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = clip(c.name, kW, kH, kFrames, c.codec + " -f mpegts");
        std::string input = file;
        Process sender;
        if (c.live) {
            const int port = freePort();
            ASSERT_GT(port, 0);
            input = "tcp://127.0.0.1:" + std::to_string(port);
            sender.start("ffmpeg -hide_banner -loglevel error -i " + quote(file) + " -c copy -f mpegts " +
                             quote(input + "?listen=1"),
                         dir_->path() / "send.out", dir_->path() / "send.err");
            ASSERT_TRUE(waitFor([&] { return listening(port); }, scaled(10))) << readFile(dir_->path() / "send.err");
        }
        const uint64_t fast = hostaclTestVdecChannelsInMode(1), plain = hostaclTestVdecChannelsInMode(0);
        std::vector<double> pts;
        {
            VideoSettings o;
            o.decoder = "vdec";
            o.reconnect = 0;
            o.timeout = scaled(10);
            VideoSource src(input, o);
            Frame f;
            while (src.next(f) == FrameSource::Next::Frame) {
                EXPECT_TRUE(src.onVdec());
                pts.push_back(f.pts);
                f = Frame{};
            }
            EXPECT_EQ(src.failedDecodes(), 0);
        }
        if (c.live) {
            EXPECT_EQ(sender.wait(scaled(10)), 0) << readFile(dir_->path() / "send.err");
        }
        EXPECT_EQ(hostaclTestVdecChannelsInMode(1) - fast, c.mode == 1 ? 1u : 0u);
        EXPECT_EQ(hostaclTestVdecChannelsInMode(0) - plain, c.mode == 0 ? 1u : 0u);
        EXPECT_EQ(pts.size(), static_cast<size_t>(kFrames));
        EXPECT_TRUE(std::is_sorted(pts.begin(), pts.end()));
        EXPECT_EQ(std::adjacent_find(pts.begin(), pts.end()), pts.end()) << "two pictures of one time";
    }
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
        VideoSettings o;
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

// A source closed while decoded pictures still wait to be taken (a stop, a
// reconnection) hands them back and returns. The watchdog turns a hang into
// a failure.
TEST_F(ToolVdec, ClosingWithPicturesNotTakenReturns) {
    installVideoLog();
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lk(mu);
        if (!cv.wait_for(lk, std::chrono::duration<double>(scaled(60)), [&] { return closed; })) {
            std::fprintf(stderr, "closing a VDEC source with pictures not taken hangs\n");
            std::_Exit(1);
        }
    });
    bool gotOne = false;
    {
        VideoSettings o;
        o.decoder = "vdec";
        VideoSource src(h264_, o);
        Frame f;
        gotOne = src.next(f) == FrameSource::Next::Frame;
        // The decoder holds frames before its first picture, so the rest of
        // what was sent comes back untaken when the channel is destroyed.
    }
    {
        std::lock_guard<std::mutex> lk(mu);
        closed = true;
    }
    cv.notify_all();
    watchdog.join();
    EXPECT_TRUE(gotOne);
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_VDEC_CHANNELS), 0u);
}

}  // namespace
