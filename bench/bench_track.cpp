// Tracking cost per frame: the tool's tracker and a counting line on N
// moving objects (the goal: at most 0.2 ms a frame with 50).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "detect/line_count.h"
#include "detect/track.h"

namespace {

struct Mover {
    float x, y, w, h, vx;
    int cls;
};

// N vehicles in rows across a 1920 x 1080 frame, some overlapping, each at
// its own speed, wrapping round at the edges; boxes jitter by a pixel or two
// and one in twenty is missed, as a detector would.
void BM_TrackFrame(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0, 1);
    std::vector<Mover> movers;
    for (int i = 0; i < n; ++i) {
        movers.push_back(Mover{u(rng) * 1800, 80.0f + 100.0f * static_cast<float>(i % 10), 60 + 80 * u(rng),
                               40 + 40 * u(rng), (u(rng) - 0.5f) * 30, i % 4});
    }
    track::Tracker tracker;
    LineCounter lines({LineSpec{"middle", 960, 0, 960, 1079}});
    std::vector<track::Detection> dets;
    std::vector<int64_t> ids;
    std::vector<Crossing> crossings;
    int64_t frame = 0;
    for (auto _ : state) {
        dets.clear();
        for (Mover &m : movers) {
            m.x += m.vx;
            if (m.x < -m.w) m.x += 1920 + m.w;
            if (m.x > 1920) m.x -= 1920 + m.w;
            if (u(rng) < 0.05f) continue;
            const float j = 2 * u(rng) - 1;
            dets.push_back(track::Detection{m.x + j, m.y, m.x + m.w + j, m.y + m.h, 0.5f + 0.5f * u(rng), m.cls});
        }
        tracker.update(frame++, dets, ids);
        crossings.clear();
        for (size_t i = 0; i < dets.size(); ++i) {
            if (ids[i] == 0) continue;
            lines.observe(ids[i], dets[i].classId, (dets[i].x1 + dets[i].x2) / 2, dets[i].y2, dets[i].y2 - dets[i].y1,
                          crossings);
        }
        for (int64_t id : tracker.ended()) lines.forget(id);
        benchmark::DoNotOptimize(crossings.data());
    }
    state.counters["tracks"] = static_cast<double>(tracker.liveTracks());
}
BENCHMARK(BM_TrackFrame)->Arg(10)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
