// Short clips for the tool tests, made with the ffmpeg command from the
// evaluation frames scaled to a small size: the frames as PNG pictures (the
// picture path) and as a video of the same NV12 bytes.
#ifndef TQ_TESTS_TOOL_CLIPS_H
#define TQ_TESTS_TOOL_CLIPS_H

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "frame_convert.h"
#include "tool_support.h"

namespace tq_tool_test {

constexpr int kClipW = 160, kClipH = 120, kClipFps = 10;

inline std::vector<fs::path> evalFrames() {
    std::vector<fs::path> v;
    for (const auto &e : fs::directory_iterator(fs::path(TQ_SOURCE_DIR) / "model" / "eval")) {
        if (e.path().extension() == ".jpg") {
            v.push_back(e.path());
        }
    }
    std::sort(v.begin(), v.end());
    return v;
}

struct Clip {
    fs::path video;     // the clip
    fs::path pictures;  // its frames as PNG, frame_NN.png
    int frames = 0;
};

// Frames first..first+count-1 of the evaluation set; codec: ffmpeg output
// arguments, e.g. "-c:v libx264 -qp 0".
inline Clip makeClip(const fs::path &dir, const std::string &name, size_t first, int count, const std::string &codec,
                     const std::string &ext) {
    Clip c;
    c.pictures = dir / (name + "_frames");
    c.video = dir / (name + ext);
    c.frames = count;
    fs::create_directories(c.pictures);
    const std::vector<fs::path> eval = evalFrames();
    const fs::path raw = dir / (name + ".nv12");
    std::ofstream out(raw, std::ios::binary);
    for (int i = 0; i < count; ++i) {
        cv::Mat bgr = cv::imread(eval.at((first + static_cast<size_t>(i)) % eval.size()).string());
        cv::Mat small;
        cv::resize(bgr, small, cv::Size(kClipW, kClipH), 0, 0, cv::INTER_AREA);
        char file[32];
        std::snprintf(file, sizeof file, "frame_%02d.png", i);
        cv::imwrite((c.pictures / file).string(), small);
        // 160 is a multiple of 16: the library's layout is the packed one.
        const std::vector<uint8_t> nv12 = frame_convert::bgrToNv12(small);
        out.write(reinterpret_cast<const char *>(nv12.data()), static_cast<std::streamsize>(nv12.size()));
    }
    out.close();
    const RunResult r =
        runShell("ffmpeg -hide_banner -loglevel error -y -f rawvideo -pix_fmt nv12 -s " + std::to_string(kClipW) + "x" +
                     std::to_string(kClipH) + " -r " + std::to_string(kClipFps) + " -i " + quote(raw.string()) + " " +
                     codec + " " + quote(c.video.string()),
                 dir);
    if (r.status != 0) {
        c.frames = 0;
        std::fprintf(stderr, "ffmpeg failed: %s\n", r.err.c_str());
    }
    fs::remove(raw);
    return c;
}

inline const char *losslessCodec() { return "-c:v libx264 -qp 0 -preset ultrafast -g 5"; }

}  // namespace tq_tool_test

#endif
