// Live latency of tq_motor_detect: a 25 fps H.264 stream without B frames sent
// over UDP on loopback by `ffmpeg -re`, as a camera sends, and the time from a
// frame's sending to its JSON line. A frame's send time is the sender's start
// (the first datagram, seen by a relay in front of the tool) plus its pts past
// the first frame's; its receive time is when its line is read from the tool.
// The median, 90th percentile and worst case count the frames after the first
// two seconds (the stream's opening is the probe's, not the pipeline's) and
// before its last second: MPEG-TS ends a frame's packet only when the next one
// starts, so the last frames wait for the stream's end (--timeout, 2 s here);
// their worst is shown apart.
// Beside the tool, ffprobe printing each packet as libavformat gives it (the
// demuxer and parser the tool reads through) shows what the reading costs.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kTool = TQ_TOOL;
const std::string kModel = std::string(TQ_BINARY_DIR) + "/model/demo.om";
constexpr int kFps = 25;
constexpr int kSeconds = 8;      // the clip's length
constexpr double kSettle = 2.0;  // seconds at the start left out of the figures
constexpr double kTail = 1.0;    // and at the end, shown apart

std::string quote(const std::string &s) { return "'" + s + "'"; }

// 1080p H.264 at 25 fps without B frames: the evaluation frames, 8 s.
const std::string &clip() {
    static const std::string path = [] {
        char t[] = "/tmp/tq_bench_latency_XXXXXX";
        if (mkdtemp(t) == nullptr) return std::string();
        const std::string out = std::string(t) + "/live.mp4";
        const std::string cmd =
            "ffmpeg -hide_banner -loglevel error -y -stream_loop 1 -pattern_type glob -framerate " +
            std::to_string(kFps) + " -i " + quote(std::string(TQ_SOURCE_DIR) + "/model/eval/frame_0*.jpg") +
            " -frames:v " + std::to_string(kSeconds * kFps) +
            " -vf scale=1920:1080 -c:v libx264 -preset veryfast -bf 0 -g 50 -pix_fmt yuv420p " + quote(out);
        static std::string dir;
        dir = t;
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(dir, ec);
        });
        if (std::system(cmd.c_str()) != 0) return std::string();
        return out;
    }();
    return path;
}

// A bound loopback UDP socket and its port.
int udpSocket(int *port) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &n) != 0) {
        if (s >= 0) close(s);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return s;
}

// A port free now (for the tool to bind).
int freePort() {
    int port = 0;
    int s = udpSocket(&port);
    if (s >= 0) close(s);
    return port;
}

// True once something binds the UDP port (the tool has opened the stream).
bool udpBound(int port) {
    std::ifstream in("/proc/net/udp");
    std::string line;
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X ", port);
    while (std::getline(in, line))
        if (line.find(hex) != std::string::npos) return true;
    return false;
}

pid_t spawn(const std::string &cmd, int outFd) {
    pid_t pid = fork();
    if (pid == 0) {
        if (outFd >= 0) dup2(outFd, STDOUT_FILENO);
        execl("/bin/sh", "sh", "-c", ("exec " + cmd).c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
}

struct Run {
    std::vector<double> latencies;  // ms, after the settling time, the tail apart
    double tail = 0;                // the worst of the last second
    int lines = 0;
    std::string error;
};

// receiver: the command reading udp://127.0.0.1:PORT (PORT in its place),
// writing a line per frame; pts: where the frame's time is in a line.
Run runOnce(const std::string &receiver, const std::regex &pts) {
    Run run;
    int relayPort = 0;
    const int relay = udpSocket(&relayPort);
    const int toolPort = freePort();
    int pipeFd[2];
    if (relay < 0 || toolPort == 0 || pipe(pipeFd) != 0) {
        run.error = "no socket";
        return run;
    }
    const pid_t tool = spawn(std::regex_replace(receiver, std::regex("PORT"), std::to_string(toolPort)), pipeFd[1]);
    close(pipeFd[1]);
    std::vector<std::pair<Clock::time_point, std::string>> lines;
    std::thread reader([&] {
        FILE *f = fdopen(pipeFd[0], "r");
        char *buf = nullptr;
        size_t cap = 0;
        while (getline(&buf, &cap, f) > 0) lines.emplace_back(Clock::now(), buf);
        free(buf);
        fclose(f);
    });
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (!udpBound(toolPort) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The relay: every datagram goes on to the tool at once; the first one's arrival is the sender's start.
    std::atomic<bool> stop{false};
    Clock::time_point start{};
    std::thread forward([&] {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(toolPort));
        std::vector<char> buf(65536);
        bool first = true;
        while (!stop) {
            pollfd p{relay, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = recv(relay, buf.data(), buf.size(), 0);
            if (n <= 0) continue;
            if (first) {
                start = Clock::now();
                first = false;
            }
            sendto(relay, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        }
    });
    const pid_t sender = spawn("ffmpeg -hide_banner -loglevel error -re -i " + quote(clip()) +
                                   " -c copy -f mpegts udp://127.0.0.1:" + std::to_string(relayPort) + "?pkt_size=1316",
                               -1);
    int status = 0;
    waitpid(sender, &status, 0);
    // The tool ends its stream once it has been silent for --timeout.
    waitpid(tool, &status, 0);
    reader.join();
    stop = true;
    forward.join();
    close(relay);
    double first = -1;
    for (const auto &l : lines) {
        std::smatch m;
        if (!std::regex_search(l.second, m, pts)) continue;
        const double p = std::stod(m[1]);
        if (first < 0) first = p;
        ++run.lines;
        if (p - first < kSettle) continue;
        const auto sent = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(p - first));
        const double ms = std::chrono::duration<double, std::milli>(l.first - sent).count();
        if (p - first >= kSeconds - kTail)
            run.tail = std::max(run.tail, ms);
        else
            run.latencies.push_back(ms);
    }
    if (run.latencies.empty()) run.error = "no lines after the first " + std::to_string(kSettle) + " s";
    return run;
}

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// The tool on either decoder; and, for where the time goes, libavformat alone
// (ffprobe printing each packet as its demuxer and parser give it, as the tool
// reads them).
const std::regex kLinePts("\"pts\":([0-9.eE+-]+)");
const std::regex kPacketPts("^packet,([0-9.]+)");
std::string toolCommand(const std::string &decoder) {
    return kTool + " --model " + quote(kModel) + " --quiet --decoder " + decoder +
           " --timeout 2 --reconnect 0 udp://127.0.0.1:PORT 2>/dev/null";
}
const std::string kDemuxOnly =
    "stdbuf -oL ffprobe -v error -analyzeduration 1000000 -select_streams v:0 -show_entries "
    "packet=pts_time -of csv udp://127.0.0.1:PORT?timeout=2000000";

void BM_LiveUdpLatency(benchmark::State &state, const std::string &receiver, const std::regex &pts) {
    if (clip().empty()) {
        state.SkipWithError("ffmpeg could not make the clip");
        return;
    }
    Run run;
    for (auto _ : state) run = runOnce(receiver, pts);
    if (!run.error.empty()) {
        state.SkipWithError(run.error.c_str());
        return;
    }
    state.counters["frames"] = run.lines;
    state.counters["median_ms"] = percentile(run.latencies, 0.5);
    state.counters["p90_ms"] = percentile(run.latencies, 0.9);
    state.counters["max_ms"] = percentile(run.latencies, 1.0);
    state.counters["tail_max_ms"] = run.tail;
}

BENCHMARK_CAPTURE(BM_LiveUdpLatency, vdec, toolCommand("vdec"), kLinePts)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LiveUdpLatency, cpu, toolCommand("cpu"), kLinePts)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LiveUdpLatency, demux_only, kDemuxOnly, kPacketPts)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
