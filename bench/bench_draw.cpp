// The tool's drawing of a 1080p video frame: drawNv12 on the NV12 planes
// against today's path, annotateInto (NV12 to BGR, drawn with OpenCV) and
// the video writer's conversion to the encoder's I420. A busy street: boxes
// with ids, labels and 20-point trails, and two counting lines.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <libyuv/convert.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "draw.h"
#include "frame_convert.h"

namespace {

constexpr int kW = 1920, kH = 1080;

struct Street {
    Frame frame;
    tq_motor_result result{};
    std::vector<LineDef> lines;
    FrameTracks tracks;
    ClassNames names;
};

// Boxes spread over the picture, every one tracked.
const Street &street(int boxes) {
    static Street s[2];
    Street &st = s[boxes > 10 ? 1 : 0];
    if (!st.frame.nv12.empty()) return st;
    cv::Mat pic = cv::imread(std::string(TQ_SOURCE_DIR) + "/model/samples/sample_1920x1080.jpg");
    if (pic.empty()) pic = cv::Mat(kH, kW, CV_8UC3, cv::Scalar(90, 110, 130));
    cv::resize(pic, pic, cv::Size(kW, kH));
    st.frame.width = kW;
    st.frame.height = kH;
    st.frame.nv12 = frame_convert::bgrToNv12(pic);
    const char *classes[] = {"car", "motorbike", "bus", "truck", "bicycle"};
    for (int c = 0; c < 5; ++c) st.names.set(c, classes[c]);
    uint32_t seed = 7;
    auto rnd = [&seed](int lo, int hi) {
        seed = seed * 1664525u + 1013904223u;
        return lo + static_cast<int>((seed >> 8) % static_cast<uint32_t>(hi - lo + 1));
    };
    for (int i = 0; i < boxes; ++i) {
        const int bw = rnd(60, 320), bh = rnd(50, 240);
        const int x1 = rnd(0, kW - bw - 1), y1 = rnd(0, kH - bh - 1);
        st.result.boxes[i] = {x1, y1, x1 + bw, y1 + bh, i % 5, 0.4 + 0.01 * i};
        st.tracks.ids.push_back(1000 + i);
        std::vector<tq_track_point> trail;
        for (int k = 0; k < 20; ++k) {
            trail.push_back({x1 + bw / 2.0f - 6.0f * k, y1 + bh - 4.0f * k + 0.1f * k * k});
        }
        st.tracks.trails.push_back(trail);
    }
    st.result.num_boxes = boxes;
    LineDef a, b;
    a.name = "north";
    a.x1 = 200, a.y1 = 700, a.x2 = 1700, a.y2 = 760;
    b.name = "ramp";
    b.x1 = 1300, b.y1 = 100, b.x2 = 900, b.y2 = 1000;
    st.lines = {a, b};
    st.tracks.drawLines = &st.lines;
    return st;
}

void BM_DrawNv12(benchmark::State &state) {
    const Street &s = street(static_cast<int>(state.range(0)));
    std::vector<uint8_t> nv12 = s.frame.nv12;
    const int stride = static_cast<int>(frame_convert::strideOf(kW));
    const Nv12Image img{nv12.data(), nv12.data() + static_cast<size_t>(stride) * frame_convert::rowsOf(kH), kW, kH,
                        stride};
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(nv12.data(), s.frame.nv12.data(), nv12.size());  // a fresh frame each time
        state.ResumeTiming();
        drawNv12(img, s.result, s.names, &s.tracks);
        benchmark::DoNotOptimize(nv12.data());
    }
}
BENCHMARK(BM_DrawNv12)->Arg(10)->Arg(50)->ArgName("boxes")->Unit(benchmark::kMicrosecond);

// The BGR round trip the NV12 drawing replaced: the frame to BGR, drawn,
// and back to the I420 picture the host encoder took.
void BM_AnnotateIntoAndConvert(benchmark::State &state) {
    const Street &s = street(static_cast<int>(state.range(0)));
    cv::Mat bgr;
    std::vector<uint8_t> i420(static_cast<size_t>(kW) * kH * 3 / 2);
    uint8_t *u = i420.data() + static_cast<size_t>(kW) * kH, *v = u + static_cast<size_t>(kW / 2) * (kH / 2);
    for (auto _ : state) {
        annotateInto(bgr, s.frame, s.result, s.names, &s.tracks);
        libyuv::RGB24ToI420(bgr.data, static_cast<int>(bgr.step), i420.data(), kW, u, kW / 2, v, kW / 2, kW, kH);
    }
}
BENCHMARK(BM_AnnotateIntoAndConvert)->Arg(10)->Arg(50)->ArgName("boxes")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
