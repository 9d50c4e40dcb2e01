// Checks of the tool's drawn videos: a video's luma planes as the decoder
// gives them, each frame of a clip as the CPU decoder gives it and as
// drawNv12 draws it, and whether each decoded frame is its own frame's
// drawing.
#ifndef TQ_TESTS_DRAWN_VIDEO_SUPPORT_H
#define TQ_TESTS_DRAWN_VIDEO_SUPPORT_H

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "draw.h"
#include "file_bytes.h"
#include "frame_convert.h"
#include "test_venc_support.h"
#include "tool_support.h"
#include "video_source.h"

namespace drawn_video {

using venctest::Bytes;
namespace fs = std::filesystem;

// The luma planes (w x h each) of a video in limited range (an MJPEG's full
// range brought back to it, as a player shows it).
inline std::vector<Bytes> decodedLuma(const std::string &file, int w, int h, const fs::path &dir) {
    const fs::path raw = dir / "decoded.gray";
    const tq_tool_test::RunResult r = tq_tool_test::runShell(
        "ffmpeg -hide_banner -v error -y -i " + tq_tool_test::quote(file) +
            " -f rawvideo -vf format=yuv420p,extractplanes=y " + tq_tool_test::quote(raw.string()),
        dir);
    EXPECT_EQ(r.status, 0) << r.err;
    const Bytes all = tq_test::readBytes(raw.string());
    fs::remove(raw);
    std::vector<Bytes> frames;
    const size_t one = size_t(w) * h;
    for (size_t at = 0; at + one <= all.size(); at += one)
        frames.emplace_back(all.begin() + long(at), all.begin() + long(at + one));
    return frames;
}

// Each frame of a clip as the CPU decoder gives it, and drawn with the
// boxes resultOf gives for its index and the class names: their luma planes.
struct Reference {
    std::vector<Bytes> plain, drawn;
};
inline Reference reference(const std::string &input, int w, int h,
                           const std::function<tq_motor_result(int64_t)> &resultOf,
                           const ClassNames &names = ClassNames()) {
    Reference ref;
    VideoSettings vs;
    vs.decoder = "cpu";
    VideoSource src(input, vs);
    Frame f;
    const int stride = static_cast<int>(frame_convert::strideOf(w));
    auto luma = [&](const std::vector<uint8_t> &nv12) {
        Bytes y(size_t(w) * h);
        for (int r = 0; r < h; ++r) std::memcpy(&y[size_t(r) * w], &nv12[size_t(r) * stride], size_t(w));
        return y;
    };
    while (src.next(f) == FrameSource::Next::Frame) {
        ref.plain.push_back(luma(f.nv12));
        uint8_t *y = f.nv12.data();
        drawNv12(Nv12Image{y, y + size_t(stride) * frame_convert::rowsOf(h), w, h, stride}, resultOf(f.index), names,
                 nullptr);
        ref.drawn.push_back(luma(f.nv12));
        f = Frame{};
    }
    return ref;
}

// Each decoded frame is nearest its own frame's drawing, within minPsnr of
// it, and nearer it than the frame undrawn is.
inline void expectOwnDrawings(const std::vector<Bytes> &decoded, const Reference &ref, double minPsnr) {
    ASSERT_EQ(decoded.size(), ref.drawn.size());
    for (size_t i = 0; i < decoded.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const size_t n = decoded[i].size();
        size_t nearest = 0;
        double best = -1;
        for (size_t j = 0; j < ref.drawn.size(); ++j) {
            const double p = venctest::planePsnr(ref.drawn[j], decoded[i], n);
            if (p > best) {
                best = p;
                nearest = j;
            }
        }
        EXPECT_EQ(nearest, i);
        const double own = venctest::planePsnr(ref.drawn[i], decoded[i], n);
        EXPECT_GE(own, minPsnr);
        EXPECT_GT(own, venctest::planePsnr(ref.plain[i], decoded[i], n) + 1.0) << "the drawing is not in it";
    }
}

}  // namespace drawn_video

#endif
