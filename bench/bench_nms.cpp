// nms_yolov8 on model-sized outputs (1029 and 8400 anchors of 8 floats) with
// 1 % or 5 % of the anchors above the threshold, in overlapping clusters.
// Compared with the usual way (decode loop, then one cv::dnn::NMSBoxes over
// class-offset boxes) and with a floor: one read of the whole list.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "nms_inputs.h"
#include "yolov8_nms.h"

namespace {

constexpr float kConf = 0.25f;
constexpr float kIou = 0.8f;
constexpr int kRow = 8;

std::vector<float> MakeOutput(int anchors, int percent) {
    return bench_nms::ClusteredAnchors(anchors, kRow - 4, percent, kConf, 1);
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
        std::vector<std::vector<float>> out;
        bench_nms::OpenCvNms(in.data(), n, kRow, kConf, kIou, &out);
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
