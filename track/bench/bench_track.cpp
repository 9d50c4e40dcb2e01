// Tracking cost per frame: the tracking library (tq_track.h) with a counting
// line on N moving objects, as the tool and the Python module call it (the
// goals: at most 0.2 ms a frame with 50, 5 ms with 1000).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "tq_track.h"

namespace {

struct Mover {
    float x, y, w, h, vx;
    int cls;
};

// N vehicles in rows across a 1920 x 1080 frame, some overlapping, each at
// its own speed, wrapping round at the edges; boxes jitter by a pixel or two
// and one in twenty is missed, as a detector would. Past 200 the rows get
// closer and the vehicles smaller, as a far crowd is (1000 in 50 rows of
// 12-28 x 8-16 px boxes).
void BM_TrackFrame(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0, 1);
    const int rows = std::max(10, n / 20);
    const float pitch = 1000.0f / static_cast<float>(rows), size = std::min(1.0f, 10.0f / static_cast<float>(rows));
    std::vector<Mover> movers;
    for (int i = 0; i < n; ++i) {
        movers.push_back(Mover{u(rng) * 1800, 80.0f + pitch * static_cast<float>(i % rows), (60 + 80 * u(rng)) * size,
                               (40 + 40 * u(rng)) * size, (u(rng) - 0.5f) * 30 * size, i % 4});
    }
    tq_tracker *tracker = nullptr;
    tq_lines *lines = nullptr;
    const char *definition = "middle:960,0,960,1079";
    if (tq_track_create(&tracker, 25, nullptr) != TQ_TRACK_OK ||
        tq_lines_create(&lines, &definition, 1, nullptr, 0) != 0) {
        return state.SkipWithError("cannot make the tracker");
    }
    std::vector<tq_motor_box> boxes;
    std::vector<int64_t> ids;
    std::vector<tq_crossing> crossings(static_cast<size_t>(n) + 1);
    int64_t frame = 0;
    for (auto _ : state) {
        boxes.clear();
        for (Mover &m : movers) {
            m.x += m.vx;
            if (m.x < -m.w) m.x += 1920 + m.w;
            if (m.x > 1920) m.x -= 1920 + m.w;
            if (u(rng) < 0.05f) continue;
            const int j = static_cast<int>(2 * u(rng) - 1);
            tq_motor_box b{};
            b.x1 = static_cast<int32_t>(m.x) + j;
            b.y1 = static_cast<int32_t>(m.y);
            b.x2 = static_cast<int32_t>(m.x + m.w) + j;
            b.y2 = static_cast<int32_t>(m.y + m.h);
            b.class_id = m.cls;
            b.score = 0.5 + 0.5 * u(rng);
            boxes.push_back(b);
        }
        ids.resize(boxes.size());
        tq_track_update(tracker, frame++, boxes.data(), static_cast<int32_t>(boxes.size()), ids.data());
        const int64_t *ended = nullptr;
        const int32_t nEnded = tq_track_ended(tracker, &ended);
        const int32_t c = tq_lines_observe(lines, boxes.data(), ids.data(), static_cast<int32_t>(boxes.size()), ended,
                                           nEnded, crossings.data(), static_cast<int32_t>(crossings.size()));
        benchmark::DoNotOptimize(c);
    }
    state.counters["tracks"] = static_cast<double>(tq_track_live(tracker));
    tq_lines_destroy(lines);
    tq_track_destroy(tracker);
}
BENCHMARK(BM_TrackFrame)->Arg(10)->Arg(50)->Arg(200)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
