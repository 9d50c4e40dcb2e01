// Decoding and suppression on the usual YOLOv8 export with 80 classes, in both
// layouts: [1, 8400, 84] (anchor-major) and [1, 84, 8400] (channel-major),
// with 1 % or 5 % of the anchors above the threshold in overlapping clusters.
// The library's paths (the ones the detector takes for each layout) against
// the common way (transpose a channel-major output, decode loop, one
// cv::dnn::NMSBoxes over class-offset boxes) and against one read of the
// whole output.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <opencv2/core.hpp>
#include <vector>

#include "nms_inputs.h"
#include "nms_yolov8_impl.h"
#include "yolov8_nms.h"

namespace {

constexpr float kConf = 0.25f;
constexpr float kIou = 0.8f;
constexpr int kClasses = 80;
constexpr int kRow = 4 + kClasses;
constexpr int kAnchors = 8400;

// Anchor-major records; channel-major is their transpose.
std::vector<float> MakeRecords(int percent) {
    return bench_nms::ClusteredAnchors(kAnchors, kClasses, percent, kConf, 2);
}

std::vector<float> Transposed(const std::vector<float> &rec) {
    std::vector<float> t(rec.size());
    for (size_t i = 0; i < kAnchors; ++i) {
        for (size_t k = 0; k < kRow; ++k) t[k * kAnchors + i] = rec[i * kRow + k];
    }
    return t;
}

std::vector<float> Output(bool channelMajor, int percent) {
    std::vector<float> rec = MakeRecords(percent);
    return channelMajor ? Transposed(rec) : rec;
}

void BM_Library(benchmark::State &state) {
    const bool channelMajor = state.range(0) != 0;
    const std::vector<float> in = Output(channelMajor, static_cast<int>(state.range(1)));
    size_t rows = 0;
    for (auto _ : state) {
        std::vector<std::vector<float>> out;
        if (channelMajor) {
            tq_nms::NmsYolov8Channels(out, in, kAnchors, kRow, kConf, kIou);
        } else {
            nms_yolov8(out, in, kAnchors, kRow, kConf, kIou);
        }
        rows = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["rows"] = static_cast<double>(rows);
}

// The common way: a channel-major output is transposed first, then each
// anchor's best class, boxes shifted by class so one NMSBoxes call keeps the
// classes apart, and the kept rows.
void BM_CommonWay(benchmark::State &state) {
    const bool channelMajor = state.range(0) != 0;
    std::vector<float> in = Output(channelMajor, static_cast<int>(state.range(1)));
    size_t rows = 0;
    for (auto _ : state) {
        cv::Mat records;
        if (channelMajor) {
            cv::transpose(cv::Mat(kRow, kAnchors, CV_32F, in.data()), records);
        } else {
            records = cv::Mat(kAnchors, kRow, CV_32F, in.data());
        }
        std::vector<std::vector<float>> out;
        bench_nms::OpenCvNms(records.ptr<float>(0), kAnchors, kRow, kConf, kIou, &out);
        rows = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["rows"] = static_cast<double>(rows);
}

// Floor: every float of the output read once, four at a time.
void BM_ReadOnce(benchmark::State &state) {
    const std::vector<float> in = Output(state.range(0) != 0, static_cast<int>(state.range(1)));
    typedef float V4 __attribute__((vector_size(16)));
    for (auto _ : state) {
        // four running maxima, so the loop waits on memory rather than on itself
        V4 m[4] = {};
        for (size_t i = 0; i + 16 <= in.size(); i += 16) {
            for (int j = 0; j < 4; ++j) {
                V4 v;
                std::memcpy(&v, &in[i + 4 * j], sizeof v);
                m[j] = v > m[j] ? v : m[j];
            }
        }
        benchmark::DoNotOptimize(m);
    }
}

void Cases(benchmark::internal::Benchmark *b) {
    for (int channelMajor : {0, 1}) {
        for (int pct : {1, 5}) b->Args({channelMajor, pct});
    }
    b->ArgNames({"channel_major", "pct"});
}

BENCHMARK(BM_Library)->Apply(Cases);
BENCHMARK(BM_CommonWay)->Apply(Cases);
BENCHMARK(BM_ReadOnce)->Apply(Cases);

}  // namespace

BENCHMARK_MAIN();
