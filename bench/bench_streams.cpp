// The detector tool's video pipeline as a user runs it, side by side in one
// run: K streams of a 1080p H.264 clip in one process on a fixed set of cores
// against one stream on a 1/K share of them (efficiency), the cost of --draw,
// four 640 x 640 streams against four Python/OpenCV peer processes, and the
// VDEC path's lines against the CPU path's on H.264 and H.265.
// Each case is a process started under taskset, run three times: the median
// run counts. A stream's frames per second come from the tool's own summary,
// so model loading is left out; CPU time is the whole process's.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "file_bytes.h"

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
// Runs of each case: single runs of a few seconds differ by up to a fifth.
constexpr int kRuns = 3;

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

struct Run {
    bool ok = false;
    int64_t frames = 0;
    double seconds = 0;  // the slowest stream's, from the summary
    double wall = 0;     // the whole process
    double cpu = 0;      // user + system seconds of the whole process
    double fps() const { return seconds > 0 ? frames / seconds : 0; }
    double cpuMsPerFrame() const { return frames > 0 ? 1000.0 * cpu / frames : 0; }
};

double cpuSecondsOfChildren() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + 1e-6 * (u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Runs a shell command once; its wall and CPU seconds.
int timed(const std::string &cmd, double &wall, double &cpu) {
    const double c0 = cpuSecondsOfChildren();
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = std::system(cmd.c_str());
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu = cpuSecondsOfChildren() - c0;
    return rc;
}

// The median of kRuns runs by `key`, with the lowest and highest key beside it.
template <typename R, typename Key>
R medianRun(std::vector<R> runs, Key key, double &lo, double &hi) {
    std::sort(runs.begin(), runs.end(), [&](const R &a, const R &b) { return key(a) < key(b); });
    lo = key(runs.front());
    hi = key(runs.back());
    return runs[runs.size() / 2];
}

// Runs the tool on `streams` copies of the clip, on the first `cores` cores.
Run runToolOnce(const std::string &model, const std::string &clip, int streams, int cores, const std::string &extra) {
    Run r;
    const std::string err = dir().path + "/stderr.txt";
    std::string cmd = "taskset -c " + coreList(cores) + " " + quote(kTool) + " --model " + quote(model) +
                      " --quiet --out /dev/null " + extra;
    for (int i = 0; i < streams; ++i) cmd += " " + quote(clip);
    cmd += " 2> " + quote(err);
    const int rc = timed(cmd, r.wall, r.cpu);
    const std::string text = tq_test::readFile(err);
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

// A figure: the median run's frames per second, the spread over the runs and
// the median run's CPU per frame.
struct Figure {
    double fps = 0, lo = 0, hi = 0, cpuMs = 0;
};

// One way of running the tool: so many streams of the clip on so many cores.
struct Case {
    int streams;
    int cores;
    std::string extra;
};

// Runs each case kRuns times, taking turns, so a drift of the machine's speed
// over the minutes (seen: a fifth) falls on each of them alike.
bool runTools(const std::string &model, const std::string &clip, const std::vector<Case> &cases,
              std::vector<Figure> &figs, benchmark::State &state) {
    std::vector<std::vector<Run>> runs(cases.size());
    for (int i = 0; i < kRuns; ++i) {
        for (size_t c = 0; c < cases.size(); ++c) {
            runs[c].push_back(runToolOnce(model, clip, cases[c].streams, cases[c].cores, cases[c].extra));
            if (!runs[c].back().ok) {
                state.SkipWithError("the tool failed");
                return false;
            }
        }
    }
    figs.assign(cases.size(), Figure());
    for (size_t c = 0; c < cases.size(); ++c) {
        const Run m = medianRun(
            runs[c], [](const Run &r) { return r.fps(); }, figs[c].lo, figs[c].hi);
        figs[c].fps = m.fps();
        figs[c].cpuMs = m.cpuMsPerFrame();
    }
    return true;
}

const char *decoderOf(int64_t arg) { return arg == 0 ? "cpu" : "vdec"; }

std::map<int, Figure> gStreams[2];  // decoder -> K -> total fps on the pool
std::map<int, Figure> gShare[2];    // decoder -> cores -> one stream's fps
std::map<int, Figure> gDraw[2];     // decoder -> K -> total fps with --draw
std::map<int, Figure> gNoDraw[2];   // decoder -> K -> the same without, in turns with it
std::map<std::string, bool> gSame;  // clip -> the VDEC path's lines equal the CPU path's
Figure gTool640, gPeer640;

// K streams in one process on the pool's cores, in turns with one stream on
// the core counts next to a 1/K share of them.
void BM_Streams1080pH264(benchmark::State &state) {
    if (clip1080().empty()) {
        state.SkipWithError("cannot make the clip (ffmpeg with libx264 needed)");
        return;
    }
    const int d = static_cast<int>(state.range(0));
    const std::string decoder = std::string("--decoder ") + decoderOf(d);
    const int pool = poolCores();
    const int ks[] = {1, 2, 4, 8};
    std::vector<Case> cases;
    std::set<int> shares;  // one stream on all the pool is K = 1 itself
    for (int k : ks) {
        cases.push_back({k, pool, decoder});
        if (k > 1) {
            shares.insert(std::max(1, pool / k));
            shares.insert((pool + k - 1) / k);
        }
    }
    for (int c : shares) cases.push_back({1, c, decoder});
    std::vector<Figure> f;
    for (auto _ : state) {
        if (!runTools(kModel224, clip1080(), cases, f, state)) return;
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        if (i < std::size(ks)) {
            gStreams[d][cases[i].streams] = f[i];
        } else {
            gShare[d][cases[i].cores] = f[i];
        }
    }
    gShare[d][pool] = gStreams[d][1];
    state.counters["cores"] = pool;
}
BENCHMARK(BM_Streams1080pH264)->Arg(0)->Arg(1)->ArgName("vdec")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// K streams with --draw (every frame drawn and encoded into an annotated
// video), in turns with the same streams without.
void BM_Streams1080pDraw(benchmark::State &state) {
    if (clip1080().empty()) {
        state.SkipWithError("cannot make the clip");
        return;
    }
    const int k = static_cast<int>(state.range(0));
    const int d = static_cast<int>(state.range(1));
    const std::string drawn = dir().path + "/drawn";
    const std::string decoder = std::string(" --decoder ") + decoderOf(d);
    const std::vector<Case> cases = {{k, poolCores(), "--draw " + quote(drawn) + decoder}, {k, poolCores(), decoder}};
    std::vector<Figure> f;
    bool ok = true;
    for (auto _ : state) ok = runTools(kModel224, clip1080(), cases, f, state);
    std::error_code ec;
    fs::remove_all(drawn, ec);
    if (ok) {
        gDraw[d][k] = f[0];
        gNoDraw[d][k] = f[1];
    }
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
        same = !tq_test::readFile(out[0]).empty() && tq_test::readFile(out[0]) == tq_test::readFile(out[1]);
    }
    gSame[fs::path(c).filename().string()] = same;
    state.counters["same"] = same;
}
BENCHMARK(BM_VdecLinesMatchCpu)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Four 640 x 640 streams in the tool, in turns with four Python/OpenCV peer
// processes on the same clip and cores; the tool's whole process is timed as
// the peers are.
void BM_Four640ToolAgainstPythonPeers(benchmark::State &state) {
    if (clip640().empty() || std::system("/usr/bin/python3 -c 'import cv2, numpy' 2>/dev/null") != 0) {
        state.SkipWithError("no clip, or no python3-opencv");
        return;
    }
    const std::string out = dir().path + "/peers.txt";
    std::string peers = "(";
    for (int i = 0; i < 4; ++i) {
        peers += "taskset -c " + coreList(poolCores()) + " /usr/bin/python3 " + quote(kPeer) + " " + quote(kOnnx640) +
                 " " + quote(clip640()) + " 640 & ";
    }
    peers += "wait) > " + quote(out);
    struct Timed {
        double fps = 0, cpuMs = 0;
    };
    std::vector<Timed> tool, peer;
    for (auto _ : state) {
        for (int i = 0; i < kRuns; ++i) {
            const Run r = runToolOnce(kModel640, clip640(), 4, poolCores(), "");
            if (!r.ok) {
                state.SkipWithError("the tool failed");
                return;
            }
            tool.push_back({r.frames / r.wall, r.cpuMsPerFrame()});
            double wall = 0, cpu = 0;
            const int rc = timed(peers, wall, cpu);
            std::istringstream in(tq_test::readFile(out));
            int64_t frames = 0, n = 0;
            for (int64_t f; in >> f; ++n) frames += f;
            if (rc != 0 || n != 4 || frames == 0) {
                state.SkipWithError("a peer failed");
                return;
            }
            peer.push_back({frames / wall, 1000.0 * cpu / frames});
        }
    }
    const auto fps = [](const Timed &t) { return t.fps; };
    const Timed t = medianRun(tool, fps, gTool640.lo, gTool640.hi);
    const Timed p = medianRun(peer, fps, gPeer640.lo, gPeer640.hi);
    gTool640.fps = t.fps;
    gTool640.cpuMs = t.cpuMs;
    gPeer640.fps = p.fps;
    gPeer640.cpuMs = p.cpuMs;
    state.counters["tool_fps"] = t.fps;
    state.counters["peers_fps"] = p.fps;
}
BENCHMARK(BM_Four640ToolAgainstPythonPeers)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// One stream's fps on c cores, c fractional: linear between the measured counts.
double shareFps(const std::map<int, Figure> &share, double c) {
    auto hi = share.lower_bound(static_cast<int>(std::ceil(c)));
    if (hi == share.end()) return share.empty() ? 0 : share.rbegin()->second.fps;
    if (hi == share.begin() || hi->first == c) return hi->second.fps;
    auto lo = std::prev(hi);
    const double t = (c - lo->first) / (hi->first - lo->first);
    return lo->second.fps + t * (hi->second.fps - lo->second.fps);
}

std::string spread(const Figure &f) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.1f fps (%.1f-%.1f), %.1f ms CPU a frame", f.fps, f.lo, f.hi, f.cpuMs);
    return buf;
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    const int pool = poolCores();
    std::printf("\nMedians of %d runs, lowest-highest in brackets.\n", kRuns);
    for (int d = 0; d < 2; ++d) {
        std::printf("\n1080p H.264 streams, 224 model, on %d cores, --decoder %s:\n", pool, decoderOf(d));
        for (const auto &c : gShare[d])
            std::printf("  one stream on %d cores: %s\n", c.first, spread(c.second).c_str());
        for (const auto &s : gStreams[d]) {
            const int k = s.first;
            const double ref = shareFps(gShare[d], static_cast<double>(pool) / k);
            std::printf("  K=%d: %s in total; one stream on %.2f cores %.1f fps; efficiency %.2f\n", k,
                        spread(s.second).c_str(), static_cast<double>(pool) / k, ref,
                        ref > 0 ? s.second.fps / (k * ref) : 0.0);
        }
        for (const auto &dr : gDraw[d]) {
            const Figure &plain = gNoDraw[d][dr.first];
            std::printf("  --draw, K=%d: %s; without, in turns: %s; %.1f %% below, %.1f ms more CPU a frame\n",
                        dr.first, spread(dr.second).c_str(), spread(plain).c_str(),
                        100.0 * (1.0 - dr.second.fps / plain.fps), dr.second.cpuMs - plain.cpuMs);
        }
    }
    for (const auto &s : gSame) {
        std::printf("%s: the VDEC path's lines %s the CPU path's\n", s.first.c_str(),
                    s.second ? "equal" : "DIFFER from");
    }
    if (gTool640.fps > 0 && gPeer640.fps > 0) {
        std::printf("four 640x640 streams: tool %s; four Python/OpenCV processes %s; ratio %.2f\n",
                    spread(gTool640).c_str(), spread(gPeer640).c_str(), gTool640.fps / gPeer640.fps);
    }
    benchmark::Shutdown();
    return 0;
}
