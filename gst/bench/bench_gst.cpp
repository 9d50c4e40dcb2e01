// The plugin against the detector tool on the same 1080p H.264 clip, both
// decoding on VDEC and tracking: filesrc ! qtdemux ! h264parse ! tqvdec !
// tqdetect ! tqtrack ! tqpublish under gst-launch-1.0 and tq_motor_detect
// --decoder vdec --track, each a whole run (start, model load, the clip),
// taken in turns so that both see the same machine.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

const std::string kModel = std::string(TQ_BINARY_DIR) + "/model/demo.om";
constexpr int kFrames = 96;

struct Work {
    fs::path dir, clip;
    bool ok = false;
};

const Work &work() {
    static Work w = [] {
        Work v;
        char dir[] = "/tmp/tq_bench_gst_XXXXXX";
        if (mkdtemp(dir) == nullptr) return v;
        v.dir = dir;
        v.clip = v.dir / "clip1080.mp4";
        const std::string cmd =
            "ffmpeg -hide_banner -loglevel error -y -pattern_type glob -framerate 25 -i '" +
            std::string(TQ_SOURCE_DIR) + "/model/eval/frame_0*.jpg' -frames:v " + std::to_string(kFrames) +
            " -vf scale=1920:1080 -c:v libx264 -preset veryfast -bf 2 -pix_fmt yuv420p '" + v.clip.string() + "'";
        v.ok = std::system(cmd.c_str()) == 0;
        // The plugin from the build folder, with a registry of the benchmark's own.
        setenv("GST_PLUGIN_PATH_1_0", TQ_GST_PLUGIN_BUILD_DIR, 1);
        setenv("GST_REGISTRY_1_0", (v.dir / "registry.bin").c_str(), 1);
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(work().dir, ec);
        });
        return v;
    }();
    return w;
}

// Seconds a shell command took; negative when it failed.
double timed(const std::string &cmd) {
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = std::system(cmd.c_str());
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return WIFEXITED(rc) && WEXITSTATUS(rc) == 0 ? s : -1;
}

void BM_PipelineAgainstTool1080p(benchmark::State &state) {
    const Work &w = work();
    if (!w.ok) {
        state.SkipWithError("no clip (ffmpeg)");
        return;
    }
    const std::string clip = "'" + w.clip.string() + "'";
    const std::string tool = std::string(TQ_BINARY_DIR) + "/tools/tq_motor_detect --model " + kModel +
                             " --quiet --decoder vdec --track --out /dev/null " + clip + " 2>/dev/null";
    const std::string gst = "gst-launch-1.0 -q filesrc location=" + clip +
                            " ! qtdemux ! h264parse ! tqvdec ! tqdetect model=" + kModel +
                            " ! tqtrack ! tqpublish location=/dev/null ! fakesink";
    if (timed(gst) < 0) {  // also fills the registry
        state.SkipWithError("the pipeline failed");
        return;
    }
    double toolSeconds = 0, gstSeconds = 0;
    for (auto _ : state) {
        const double t = timed(tool), g = timed(gst);
        if (t < 0 || g < 0) {
            state.SkipWithError("a run failed");
            return;
        }
        toolSeconds += t;
        gstSeconds += g;
        state.SetIterationTime(t + g);
    }
    const double n = static_cast<double>(state.iterations()) * kFrames;
    state.counters["tool_fps"] = n / toolSeconds;
    state.counters["pipeline_fps"] = n / gstSeconds;
    // The goal: at least 0.95.
    state.counters["pipeline_over_tool"] = toolSeconds / gstSeconds;
}
BENCHMARK(BM_PipelineAgainstTool1080p)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
