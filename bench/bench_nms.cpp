// nms_yolov8 on model-sized outputs (1029 and 8400 anchors of 8 floats) with
// 1 % or 5 % of the anchors above the threshold, in overlapping clusters.
// Compared with the usual way (decode loop, then one cv::dnn::NMSBoxes over
// class-offset boxes) and with a floor: one read of the whole list.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/dnn/dnn.hpp>
#include <random>
#include <vector>

#include "yolov8_nms.h"

namespace {

constexpr float kConf = 0.25f;
constexpr float kIou = 0.8f;
constexpr int kRow = 8;

std::vector<float> MakeOutput(int anchors, int percent) {
    std::mt19937 rng(static_cast<uint32_t>(anchors * 100 + percent));
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> v(static_cast<size_t>(anchors) * kRow);
    for (int i = 0; i < anchors; ++i) {
        float *a = &v[static_cast<size_t>(i) * kRow];
        a[0] = u(rng) * 640, a[1] = u(rng) * 640, a[2] = 10 + u(rng) * 100, a[3] = 10 + u(rng) * 100;
        for (int k = 4; k < kRow; ++k) a[k] = u(rng) * kConf * 0.99f;
    }
    // Clusters of about ten confident anchors around one object each.
    const int confident = anchors * percent / 100;
    for (int done = 0; done < confident;) {
        const float cx = u(rng) * 640, cy = u(rng) * 640, w = 20 + u(rng) * 120, h = 20 + u(rng) * 120;
        const int cls = static_cast<int>(rng() % 4);
        for (int m = 0; m < 10 && done < confident; ++m, ++done) {
            float *a = &v[static_cast<size_t>(rng() % static_cast<uint32_t>(anchors)) * kRow];
            a[0] = cx + (u(rng) - 0.5f) * 0.1f * w, a[1] = cy + (u(rng) - 0.5f) * 0.1f * h;
            a[2] = w * (0.95f + 0.1f * u(rng)), a[3] = h * (0.95f + 0.1f * u(rng));
            a[4 + cls] = 0.3f + 0.65f * u(rng);
        }
    }
    return v;
}

void BM_NmsYolov8(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<float> in = MakeOutput(n, static_cast<int>(state.range(1)));
    size_t rows = 0;
    for (auto _ : state) {
        std::vector<std::vector<float>> out;
        nms_yolov8(out, in, n, kRow, kConf, kIou);
        rows = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["rows"] = static_cast<double>(rows);
}

// The common way: best class per anchor, boxes shifted by class so one
// NMSBoxes call keeps the classes apart, then the same output rows.
void BM_OpenCvNmsBoxes(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<float> in = MakeOutput(n, static_cast<int>(state.range(1)));
    size_t rows = 0;
    for (auto _ : state) {
        std::vector<cv::Rect> boxes;
        std::vector<float> scores;
        std::vector<int> classes, anchors;
        for (int i = 0; i < n; ++i) {
            const float *a = &in[static_cast<size_t>(i) * kRow];
            const float *best = std::max_element(a + 4, a + kRow);
            if (!(*best > kConf)) continue;
            const int cls = static_cast<int>(best - (a + 4));
            const float offset = static_cast<float>(cls) * 7680.0f;
            boxes.emplace_back(static_cast<int>(a[0] - 0.5f * a[2] + offset),
                               static_cast<int>(a[1] - 0.5f * a[3] + offset), static_cast<int>(a[2]),
                               static_cast<int>(a[3]));
            scores.push_back(*best);
            classes.push_back(cls);
            anchors.push_back(i);
        }
        std::vector<int> keep;
        cv::dnn::NMSBoxes(boxes, scores, kConf, kIou, keep);
        std::vector<std::vector<float>> out;
        for (int k : keep) {
            const float *a = &in[static_cast<size_t>(anchors[k]) * kRow];
            out.push_back(
                {a[0] - 0.5f * a[2], a[1] - 0.5f * a[3], a[2], a[3], scores[k], static_cast<float>(classes[k])});
        }
        rows = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["rows"] = static_cast<double>(rows);
}

// Floor: every float of the list read once.
void BM_ReadWholeList(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<float> in = MakeOutput(n, static_cast<int>(state.range(1)));
    for (auto _ : state) {
        float m = in[0];
        for (float f : in) m = std::max(m, f);
        benchmark::DoNotOptimize(m);
    }
}

void Sizes(benchmark::internal::Benchmark *b) {
    for (int n : {1029, 8400}) {
        for (int pct : {1, 5}) b->Args({n, pct});
    }
    b->ArgNames({"anchors", "pct"});
}

BENCHMARK(BM_NmsYolov8)->Apply(Sizes);
BENCHMARK(BM_OpenCvNmsBoxes)->Apply(Sizes);
BENCHMARK(BM_ReadWholeList)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
