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
#include <opencv2/dnn/dnn.hpp>
#include <random>
#include <vector>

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
    std::mt19937 rng(static_cast<uint32_t>(kAnchors * 100 + percent));
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> v(static_cast<size_t>(kAnchors) * kRow);
    for (int i = 0; i < kAnchors; ++i) {
        float *a = &v[static_cast<size_t>(i) * kRow];
        a[0] = u(rng) * 640, a[1] = u(rng) * 640, a[2] = 10 + u(rng) * 100, a[3] = 10 + u(rng) * 100;
        for (int k = 4; k < kRow; ++k) a[k] = u(rng) * u(rng) * kConf * 0.99f;
    }
    const int confident = kAnchors * percent / 100;
    for (int done = 0; done < confident;) {
        const float cx = u(rng) * 640, cy = u(rng) * 640, w = 20 + u(rng) * 120, h = 20 + u(rng) * 120;
        const int cls = static_cast<int>(rng() % kClasses);
        for (int m = 0; m < 10 && done < confident; ++m, ++done) {
            float *a = &v[static_cast<size_t>(rng() % static_cast<uint32_t>(kAnchors)) * kRow];
            a[0] = cx + (u(rng) - 0.5f) * 0.1f * w, a[1] = cy + (u(rng) - 0.5f) * 0.1f * h;
            a[2] = w * (0.95f + 0.1f * u(rng)), a[3] = h * (0.95f + 0.1f * u(rng));
            a[4 + cls] = 0.3f + 0.65f * u(rng);
        }
    }
    return v;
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
        std::vector<cv::Rect> boxes;
        std::vector<float> scores;
        std::vector<int> classes, anchors;
        for (int i = 0; i < kAnchors; ++i) {
            const float *a = records.ptr<float>(i);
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
            const float *a = records.ptr<float>(anchors[k]);
            out.push_back(
                {a[0] - 0.5f * a[2], a[1] - 0.5f * a[3], a[2], a[3], scores[k], static_cast<float>(classes[k])});
        }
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
