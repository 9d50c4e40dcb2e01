// The video layer's parts on their own: the demuxer gives each packet of a
// file's video stream once, with its length, rate and times; both decoders
// fed those packets through the one interface give the same pictures, and
// their counts account for every packet they were given, flushed or not.
// Reconnection and the silence deadline are tested through the tool
// (test_tool_stream), the decoder choice through VideoSource (test_tool_vdec).
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "acl/acl.h"
#include "acl_env.h"
#include "cpu_decoder.h"
#include "demuxer.h"
#include "frame_convert.h"
#include "hostacl/testing.h"
#include "temp_dir.h"
#include "tool_support.h"
#include "vdec_decoder.h"
#include "video_log.h"

namespace {

using namespace tq_tool_test;

// A size VDEC decodes (128..4096); 10 frames a second.
constexpr int kW = 192, kH = 144, kFps = 10;

struct ClipCase {
    const char *name;
    const char *args;  // ffmpeg's output options
    int frames;
    AVCodecID codec;
};
// B frames: pictures leave the decoder in another order than the packets enter.
// The audio track's packets are not the video's.
const ClipCase kClips[] = {
    {"h264_b.mp4", "-c:v libx264 -bf 2 -x264-params b-adapt=0:scenecut=0 -g 4 -pix_fmt yuv420p", 12, AV_CODEC_ID_H264},
    {"h264_audio.mp4", "-c:v libx264 -bf 2 -x264-params b-adapt=0:scenecut=0 -g 5 -pix_fmt yuv420p -c:a aac -shortest",
     10, AV_CODEC_ID_H264},
    {"h265.mkv", "-c:v libx265 -x265-params log-level=error -pix_fmt yuv420p", 9, AV_CODEC_ID_HEVC},
};

class Video : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        installVideoLog();
        dir_ = new tq_test::TempDir("tq_video_");
    }
    static void TearDownTestSuite() { delete dir_; }

    // The evaluation frames as a clip made with the ffmpeg command (an audio
    // track when the options name an audio codec), once per program.
    static std::string clip(const ClipCase &c) {
        const std::string out = (dir_->path() / c.name).string();
        if (fs::exists(out)) return out;
        const bool audio = std::string(c.args).find("-c:a") != std::string::npos;
        const RunResult r =
            runShell("ffmpeg -hide_banner -loglevel error -y -pattern_type glob -framerate " + std::to_string(kFps) +
                         " -i " + quote(std::string(TQ_SOURCE_DIR) + "/model/eval/frame_0*.jpg") +
                         (audio ? " -f lavfi -i sine=frequency=440:duration=5 -map 0:v -map 1:a" : "") + " -frames:v " +
                         std::to_string(c.frames) + " -vf scale=" + std::to_string(kW) + ":" + std::to_string(kH) +
                         " " + c.args + " " + quote(out),
                     dir_->path());
        EXPECT_EQ(r.status, 0) << r.err;
        return out;
    }

    static tq_test::TempDir *dir_;
};
tq_test::TempDir *Video::dir_ = nullptr;

bool ready(std::string &) { return true; }

// Every packet of the video stream once, in the file's order, and the
// stream's length and rate; the packets' times are the frames' display times.
TEST_F(Video, TheDemuxerGivesEachPacketOfTheVideoStreamOnce) {
    for (const ClipCase &c : kClips) {
        SCOPED_TRACE(c.name);
        const std::string input = clip(c);
        const std::atomic<bool> stop{false};
        Demuxer d(input, 5, 5.0, stop);
        EXPECT_FALSE(d.network());
        ASSERT_TRUE(d.reopen(ready));
        ASSERT_TRUE(d.isOpen());
        EXPECT_EQ(d.codecParameters()->codec_id, c.codec);
        EXPECT_EQ(d.codecParameters()->width, kW);
        EXPECT_EQ(d.codecParameters()->height, kH);
        EXPECT_DOUBLE_EQ(d.frameRate(), kFps);
        EXPECT_EQ(d.totalFrames(), c.frames);
        std::vector<double> times;
        int keys = 0;
        while (AVPacket *p = d.read()) {
            times.push_back(d.seconds(p->pts));
            keys += (p->flags & AV_PKT_FLAG_KEY) != 0;
            EXPECT_EQ(d.packets(), static_cast<int64_t>(times.size()));
        }
        EXPECT_EQ(d.read(), nullptr) << "a packet after the end";
        EXPECT_EQ(times.size(), static_cast<size_t>(c.frames));
        EXPECT_EQ(d.packets(), c.frames);
        EXPECT_GE(keys, 1);
        // In decoding order; sorted, one frame time apart from 0.
        EXPECT_FALSE(std::is_sorted(times.begin(), times.end())) << "no B frames in the clip";
        std::sort(times.begin(), times.end());
        for (size_t i = 0; i < times.size(); ++i) {
            EXPECT_DOUBLE_EQ(times[i], static_cast<double>(i) / kFps) << i;
        }
        // A file is read once: at its end there is nothing more to open.
        d.close();
        EXPECT_FALSE(d.reopen(ready));
        EXPECT_FALSE(d.failed());
        EXPECT_EQ(d.reconnects(), 0);
    }
}

// A file that does not open, and one whose reader refuses it, fail the run.
TEST_F(Video, TheDemuxerSaysWhyAFileDoesNotOpen) {
    const std::string text = (dir_->path() / "text.mp4").string();
    std::ofstream(text) << "not a video\n";
    const std::string video = clip(kClips[0]);
    struct Case {
        std::string input;
        bool readerTakesIt;
        const char *message;
    } const cases[] = {
        {text, true, "not a readable video"},
        {(dir_->path() / "missing.mp4").string(), true, "cannot open"},
        {video, false, "no decoder here"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input);
        const std::atomic<bool> stop{false};
        Demuxer d(c.input, 5, 5.0, stop);
        testing::internal::CaptureStderr();
        const bool opened = d.reopen([&](std::string &err) {
            err = "no decoder here";
            return c.readerTakesIt;
        });
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(opened);
        EXPECT_FALSE(d.isOpen());
        EXPECT_TRUE(d.failed());
        EXPECT_FALSE(d.everOpened());
        EXPECT_NE(err.find(c.input + ": " + c.message), std::string::npos) << err;
    }
}

// A picture's size, time and visible bytes (NV12 in the library's layout
// without the rows' padding), read back from DVPP memory where it is there.
struct Picture {
    int w = 0, h = 0;
    double pts = NAN;
    std::vector<uint8_t> visible;
    bool operator==(const Picture &o) const { return w == o.w && h == o.h && pts == o.pts && visible == o.visible; }
};
std::ostream &operator<<(std::ostream &os, const Picture &p) {
    return os << p.w << "x" << p.h << " at " << p.pts << " s";
}

Picture pictureOf(const Frame &f, double pts) {
    Picture p{f.width, f.height, pts, {}};
    std::vector<uint8_t> host = f.nv12;
    if (f.dvpp) {
        host.resize(frame_convert::nv12Bytes(f.width, f.height));
        EXPECT_EQ(aclrtMemcpy(host.data(), host.size(), f.dvpp.get(), host.size(), ACL_MEMCPY_DEVICE_TO_HOST),
                  ACL_SUCCESS);
    }
    EXPECT_EQ(host.size(), frame_convert::nv12Bytes(f.width, f.height));
    const uint32_t stride = frame_convert::strideOf(f.width), rows = frame_convert::rowsOf(f.height);
    for (uint32_t y = 0; y < rows + rows / 2 && (y + 1) * stride <= host.size(); ++y) {
        if (y < static_cast<uint32_t>(f.height) || y >= rows) {
            p.visible.insert(p.visible.end(), host.begin() + y * stride, host.begin() + y * stride + f.width);
        }
    }
    return p;
}

const char *const kDecoders[] = {"cpu", "vdec"};

std::unique_ptr<VideoDecoder> makeDecoder(const std::string &which, VideoLogTarget &log,
                                          const std::atomic<bool> &stop) {
    if (which == "vdec") return std::make_unique<VdecVideoDecoder>(log, stop, 16, false);
    return std::make_unique<CpuDecoder>(log);
}

struct Decoded {
    std::vector<Picture> pictures;
    VideoDecoder::Counts counts;
    bool ended = false;   // End came after the flush
    bool ending = false;  // the decoder said so once flushed
    int64_t sent = 0;
};

// The demuxer's packets through one decoder as VideoSource drives it: up to
// `packets` of them (all when negative), flushed at the end of the input or
// closed without its flush after the last one.
Decoded decode(const std::string &input, const std::string &which, int64_t packets) {
    Decoded out;
    const std::atomic<bool> stop{false};
    VideoLogTarget log(input);
    Demuxer d(input, 0, 5.0, stop);
    std::unique_ptr<VideoDecoder> dec = makeDecoder(which, log, stop);
    EXPECT_TRUE(d.reopen([&](std::string &err) { return dec->open(d.codecParameters(), d.timeBase(), err); }));
    if (!d.isOpen()) return out;
    while (true) {
        const VideoDecoder::Got got = dec->receive();
        if (got == VideoDecoder::Got::Picture) {
            Frame f;
            const int64_t pts = dec->picturePts();
            EXPECT_TRUE(dec->picture(f));
            EXPECT_EQ(static_cast<bool>(f.dvpp), which == "vdec");
            out.pictures.push_back(pictureOf(f, d.seconds(pts)));
            continue;
        }
        if (got != VideoDecoder::Got::NeedPacket) {
            out.ended = got == VideoDecoder::Got::End;
            break;
        }
        if (packets >= 0 && out.sent == packets) break;
        AVPacket *p = d.read();
        if (p == nullptr) {
            dec->flush();
            out.ending = dec->ending();
            continue;
        }
        dec->send(p, d.packets() - 1);
        ++out.sent;
    }
    dec->close();
    out.counts = dec->counts();
    return out;
}

// Fed the same packets, the CPU's decoder and VDEC give the same pictures,
// byte for byte, in display order at their times; flushed, every packet gave
// a picture and none is lost.
TEST_F(Video, BothDecodersGiveTheSamePicturesThroughTheInterface) {
    for (const ClipCase &c : kClips) {
        SCOPED_TRACE(c.name);
        const std::string input = clip(c);
        std::map<std::string, Decoded> by;
        for (const std::string which : kDecoders) {
            SCOPED_TRACE(which);
            const Decoded r = decode(input, which, -1);
            EXPECT_TRUE(r.ended);
            EXPECT_TRUE(r.ending);
            EXPECT_EQ(r.sent, c.frames);
            EXPECT_EQ(r.counts.taken, c.frames);
            EXPECT_EQ(r.counts.given, c.frames);
            EXPECT_EQ(r.counts.failed, 0);
            EXPECT_EQ(r.counts.lost, 0);
            EXPECT_EQ(r.counts.filterDrops, 0);
            ASSERT_EQ(r.pictures.size(), static_cast<size_t>(c.frames));
            for (size_t i = 0; i < r.pictures.size(); ++i) {
                EXPECT_EQ(r.pictures[i].w, kW);
                EXPECT_EQ(r.pictures[i].h, kH);
                EXPECT_DOUBLE_EQ(r.pictures[i].pts, static_cast<double>(i) / kFps) << i;
            }
            by[which] = r;
        }
        EXPECT_EQ(by["vdec"].pictures, by["cpu"].pictures);
    }
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_VDEC_CHANNELS), 0u);
}

// A decoder closed without its flush (reading given up) counts the packets
// it took and gave no picture for as lost at the end: taken = given + lost.
TEST_F(Video, ADecoderClosedUnflushedCountsWhatItHeldAsLost) {
    const ClipCase &c = kClips[0];
    const std::string input = clip(c);
    for (const std::string which : kDecoders) {
        for (const int64_t packets : {int64_t{1}, int64_t{6}, int64_t{c.frames}}) {
            SCOPED_TRACE(which + ", closed after " + std::to_string(packets) + " packets");
            const Decoded r = decode(input, which, packets);
            EXPECT_FALSE(r.ended);
            EXPECT_FALSE(r.ending);
            EXPECT_EQ(r.sent, packets);
            EXPECT_EQ(r.counts.taken, packets);
            EXPECT_EQ(r.counts.failed, 0);
            EXPECT_EQ(r.counts.given, static_cast<int64_t>(r.pictures.size()));
            // B frames: the decoder holds pictures until later packets come.
            EXPECT_GT(r.counts.lost, 0);
            EXPECT_EQ(r.counts.given + r.counts.lost, r.counts.taken);
        }
    }
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_VDEC_CHANNELS), 0u);
}

}  // namespace
