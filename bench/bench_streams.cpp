// The detector tool's video pipeline as a user runs it, side by side in one
// run: K streams of a 1080p H.264 clip in one process on a fixed set of cores
// against one stream on a 1/K share of them (efficiency), the cost of --draw,
// four 640 x 640 streams against four Python/OpenCV peer processes, and the
// VDEC path's lines against the CPU path's on H.264 and H.265.
// Each case is a process started under taskset; a stream's frames per second
// come from the tool's own summary, so model loading is left out.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string kTool = TQ_TOOL;
const std::string kModel224 = std::string(TQ_BINARY_DIR) + "/model/demo.om";
const std::string kModel640 = std::string(TQ_BINARY_DIR) + "/model/demo_640x640.om";
const std::string kOnnx640 = std::string(TQ_SOURCE_DIR) + "/model/demo_640x640.onnx";
const std::string kPeer = std::string(TQ_SOURCE_DIR) + "/bench/peer_detect.py";
// The evaluation frames, looped: a case lasts seconds, not the pipeline's start.
constexpr int kFrames1080 = 300;
constexpr int kFrames640 = 120;

// The cores this program may use, in order: cases take the first of them, so
// the benchmark can run beside other work pinned elsewhere.
const std::vector<int> &allowedCores() {
    static const std::vector<int> cores = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        sched_getaffinity(0, sizeof set, &set);
        std::vector<int> v;
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set)) v.push_back(c);
        return v;
    }();
    return cores;
}

// The cores every case runs on: 13 of them (or all there are, when fewer).
int poolCores() { return std::min<int>(13, static_cast<int>(allowedCores().size())); }

std::string coreList(int n) {
    std::string list;
    for (int i = 0; i < n && i < static_cast<int>(allowedCores().size()); ++i)
        list += (i ? "," : "") + std::to_string(allowedCores()[i]);
    return list;
}

std::string quote(const std::string &s) { return "'" + s + "'"; }

struct Dir {
    std::string path;
    Dir() {
        char t[] = "/tmp/tq_bench_streams_XXXXXX";
        if (mkdtemp(t) != nullptr) path = t;
    }
    ~Dir() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

Dir &dir() {
    static Dir d;
    return d;
}

// A clip of the evaluation frames, made once with the ffmpeg command.
std::string makeClip(const std::string &name, int frames, const std::string &scale,
                     const std::string &codec = "-c:v libx264 -preset veryfast") {
    const std::string out = dir().path + "/" + name;
    if (fs::exists(out)) return out;
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -y -pattern_type glob -framerate 25 -loop 1 -i '" +
                            std::string(TQ_SOURCE_DIR) + "/model/eval/frame_0*.jpg' -frames:v " +
                            std::to_string(frames) + " -vf scale=" + scale + " " + codec + " -pix_fmt yuv420p " +
                            quote(out);
    return std::system(cmd.c_str()) == 0 ? out : std::string();
}

const std::string &clip1080() {
    static const std::string c = makeClip("clip1080.mp4", kFrames1080, "1920:1080");
    return c;
}

const std::string &clip1080H265() {
    static const std::string c =
        makeClip("clip1080_h265.mkv", 24, "1920:1080", "-c:v libx265 -x265-params log-level=error");
    return c;
}

const std::string &clip640() {
    static const std::string c = makeClip("clip640.mp4", kFrames640, "640:640");
    return c;
}

std::string readFile(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

struct Run {
    bool ok = false;
    int64_t frames = 0;
    double seconds = 0;  // the slowest stream's, from the summary
    double wall = 0;     // the whole process
};

// Runs the tool on `streams` copies of the clip, on the first `cores` cores.
Run runTool(const std::string &model, const std::string &clip, int streams, int cores, const std::string &extra) {
    Run r;
    const std::string err = dir().path + "/stderr.txt";
    std::string cmd = "taskset -c " + coreList(cores) + " " + quote(kTool) + " --model " + quote(model) +
                      " --quiet --out /dev/null " + extra;
    for (int i = 0; i < streams; ++i) cmd += " " + quote(clip);
    cmd += " 2> " + quote(err);
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = std::system(cmd.c_str());
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::string text = readFile(err);
    static const std::regex line(R"(stream [^:]+: (\d+) frames in ([0-9.]+) s)");
    int found = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
        r.frames += std::stoll((*it)[1]);
        r.seconds = std::max(r.seconds, std::stod((*it)[2]));
        ++found;
    }
    r.ok = rc == 0 && found == streams && r.seconds > 0;
    if (!r.ok) std::fprintf(stderr, "%s\n%s", cmd.c_str(), text.c_str());
    return r;
}

const char *decoderOf(int64_t arg) { return arg == 0 ? "cpu" : "vdec"; }

std::map<int, double> gStreams[2];  // decoder -> K -> total fps on the pool
std::map<int, double> gShare[2];    // decoder -> cores -> one stream's fps
std::map<int, double> gDraw[2];     // decoder -> K -> total fps with --draw
std::map<std::string, bool> gSame;  // clip -> the VDEC path's lines equal the CPU path's
double gTool640 = 0, gPeer640 = 0;

// K streams in one process on the pool's cores.
void BM_Streams1080pH264(benchmark::State &state) {
    if (clip1080().empty()) {
        state.SkipWithError("cannot make the clip (ffmpeg with libx264 needed)");
        return;
    }
    const int k = static_cast<int>(state.range(0));
    const int d = static_cast<int>(state.range(1));
    Run r;
    for (auto _ : state) r = runTool(kModel224, clip1080(), k, poolCores(), std::string("--decoder ") + decoderOf(d));
    if (!r.ok) {
        state.SkipWithError("the tool failed");
        return;
    }
    gStreams[d][k] = r.frames / r.seconds;
    state.counters["total_fps"] = gStreams[d][k];
    state.counters["cores"] = poolCores();
}
BENCHMARK(BM_Streams1080pH264)
    ->ArgsProduct({{1, 2, 4, 8}, {0, 1}})
    ->ArgNames({"streams", "vdec"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// One stream on the first N cores: the reference for a 1/K share of the pool.
void BM_OneStreamOnCores(benchmark::State &state) {
    if (clip1080().empty()) {
        state.SkipWithError("cannot make the clip");
        return;
    }
    const int cores = std::min(static_cast<int>(state.range(0)), poolCores());
    const int d = static_cast<int>(state.range(1));
    Run r;
    for (auto _ : state) r = runTool(kModel224, clip1080(), 1, cores, std::string("--decoder ") + decoderOf(d));
    if (!r.ok) {
        state.SkipWithError("the tool failed");
        return;
    }
    gShare[d][cores] = r.frames / r.seconds;
    state.counters["fps"] = gShare[d][cores];
}
BENCHMARK(BM_OneStreamOnCores)
    ->ArgsProduct({{1, 2, 3, 4, 6, 7, 13}, {0, 1}})
    ->ArgNames({"cores", "vdec"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// K streams with --draw: every frame drawn and encoded into an annotated video.
void BM_Streams1080pDraw(benchmark::State &state) {
    if (clip1080().empty()) {
        state.SkipWithError("cannot make the clip");
        return;
    }
    const int k = static_cast<int>(state.range(0));
    const int d = static_cast<int>(state.range(1));
    const std::string drawn = dir().path + "/drawn";
    Run r;
    for (auto _ : state) {
        r = runTool(kModel224, clip1080(), k, poolCores(), "--draw " + quote(drawn) + " --decoder " + decoderOf(d));
    }
    std::error_code ec;
    fs::remove_all(drawn, ec);
    if (!r.ok) {
        state.SkipWithError("the tool failed");
        return;
    }
    gDraw[d][k] = r.frames / r.seconds;
    state.counters["total_fps"] = gDraw[d][k];
}
BENCHMARK(BM_Streams1080pDraw)
    ->ArgsProduct({{1, 4}, {0, 1}})
    ->ArgNames({"streams", "vdec"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The VDEC path's JSON lines against the CPU path's, byte for byte.
void BM_VdecLinesMatchCpu(benchmark::State &state) {
    const std::string &c = state.range(0) == 0 ? clip1080() : clip1080H265();
    if (c.empty()) {
        state.SkipWithError("cannot make the clip");
        return;
    }
    bool same = false;
    for (auto _ : state) {
        const std::string out[2] = {dir().path + "/cpu.jsonl", dir().path + "/vdec.jsonl"};
        for (int d = 0; d < 2; ++d) {
            const std::string cmd = quote(kTool) + " --model " + quote(kModel224) + " --quiet --decoder " +
                                    decoderOf(d) + " --out " + quote(out[d]) + " " + quote(c) + " 2>/dev/null";
            if (std::system(cmd.c_str()) != 0) {
                state.SkipWithError("the tool failed");
                return;
            }
        }
        same = !readFile(out[0]).empty() && readFile(out[0]) == readFile(out[1]);
    }
    gSame[fs::path(c).filename().string()] = same;
    state.counters["same"] = same;
}
BENCHMARK(BM_VdecLinesMatchCpu)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Four 640 x 640 streams in the tool, whole process timed as the peers are.
void BM_Four640Tool(benchmark::State &state) {
    if (clip640().empty()) {
        state.SkipWithError("cannot make the clip");
        return;
    }
    Run r;
    for (auto _ : state) r = runTool(kModel640, clip640(), 4, poolCores(), "");
    if (!r.ok) {
        state.SkipWithError("the tool failed");
        return;
    }
    gTool640 = r.frames / r.wall;
    state.counters["total_fps"] = gTool640;
}
BENCHMARK(BM_Four640Tool)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Four Python/OpenCV peer processes on the same clip and cores.
void BM_Four640PythonPeers(benchmark::State &state) {
    if (clip640().empty() || std::system("/usr/bin/python3 -c 'import cv2, numpy' 2>/dev/null") != 0) {
        state.SkipWithError("no clip, or no python3-opencv");
        return;
    }
    const std::string out = dir().path + "/peers.txt";
    std::string cmd = "(";
    for (int i = 0; i < 4; ++i) {
        cmd += "taskset -c " + coreList(poolCores()) + " /usr/bin/python3 " + quote(kPeer) + " " + quote(kOnnx640) +
               " " + quote(clip640()) + " 640 & ";
    }
    cmd += "wait) > " + quote(out);
    double wall = 0;
    int rc = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        rc = std::system(cmd.c_str());
        wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    std::istringstream in(readFile(out));
    int64_t frames = 0, n = 0;
    for (int64_t f; in >> f; ++n) frames += f;
    if (rc != 0 || n != 4 || frames == 0) {
        state.SkipWithError("a peer failed");
        return;
    }
    gPeer640 = frames / wall;
    state.counters["total_fps"] = gPeer640;
}
BENCHMARK(BM_Four640PythonPeers)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// One stream's fps on c cores, c fractional: linear between the measured counts.
double shareFps(const std::map<int, double> &share, double c) {
    auto hi = share.lower_bound(static_cast<int>(std::ceil(c)));
    if (hi == share.end()) return share.empty() ? 0 : share.rbegin()->second;
    if (hi == share.begin() || hi->first == c) return hi->second;
    auto lo = std::prev(hi);
    const double t = (c - lo->first) / (hi->first - lo->first);
    return lo->second + t * (hi->second - lo->second);
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    const int pool = poolCores();
    for (int d = 0; d < 2; ++d) {
        std::printf("\n1080p H.264 streams, 224 model, on %d cores, --decoder %s:\n", pool, decoderOf(d));
        for (const auto &s : gStreams[d]) {
            const int k = s.first;
            const double ref = shareFps(gShare[d], static_cast<double>(pool) / k);
            std::printf("  K=%d: %.1f fps in total; one stream on %.2f cores %.1f fps; efficiency %.2f\n", k, s.second,
                        static_cast<double>(pool) / k, ref, ref > 0 ? s.second / (k * ref) : 0.0);
        }
        for (const auto &dr : gDraw[d]) {
            if (gStreams[d].count(dr.first)) {
                std::printf("  --draw, K=%d: %.1f fps, %.1f %% below without\n", dr.first, dr.second,
                            100.0 * (1.0 - dr.second / gStreams[d][dr.first]));
            }
        }
    }
    for (const auto &s : gSame) {
        std::printf("%s: the VDEC path's lines %s the CPU path's\n", s.first.c_str(),
                    s.second ? "equal" : "DIFFER from");
    }
    if (gTool640 > 0 && gPeer640 > 0) {
        std::printf("four 640x640 streams: tool %.1f fps, four Python/OpenCV processes %.1f fps, ratio %.2f\n",
                    gTool640, gPeer640, gTool640 / gPeer640);
    }
    benchmark::Shutdown();
    return 0;
}
