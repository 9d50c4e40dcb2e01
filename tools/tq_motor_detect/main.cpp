// tq_motor_detect: runs the detector on pictures, raw NV12 frames, video files
// and network streams, and writes one JSON object per frame.
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "acl/acl.h"
#include "exit_status.h"
#include "frame_json.h"
#include "log.h"
#include "mqtt_publisher.h"
#include "options.h"
#include "output.h"
#include "picture_source.h"
#include "snapshot_writer.h"
#include "stream_worker.h"
#include "tq_det_motor.h"
#include "video_source.h"

namespace fs = std::filesystem;

namespace {

struct Inputs {
    std::vector<std::string> pictures;
    std::vector<std::string> videos;
    int missing = 0;
};

Inputs sortInputs(const std::vector<std::string> &args) {
    Inputs in;
    for (const auto &a : args) {
        std::error_code ec;
        if (isStreamUrl(a)) {
            in.videos.push_back(a);
        } else if (fs::is_directory(a, ec)) {
            std::vector<std::string> found;
            for (const auto &e : fs::directory_iterator(a, ec)) {
                if (e.is_regular_file() && (isPictureFile(e.path().string()) || isRawFile(e.path().string()))) {
                    found.push_back(e.path().string());
                }
            }
            if (found.empty()) {
                detect_log::error(a + ": no pictures or raw frames in this directory");
                ++in.missing;
            }
            std::sort(found.begin(), found.end());
            in.pictures.insert(in.pictures.end(), found.begin(), found.end());
        } else if (isPictureFile(a) || isRawFile(a)) {
            in.pictures.push_back(a);  // a missing one is reported in its turn
        } else if (!fs::exists(a, ec)) {
            detect_log::error(a + ": no such file or directory");
            ++in.missing;
        } else {
            in.videos.push_back(a);
        }
    }
    return in;
}

// A stream's name: the file's stem, or the URL's address with only safe characters.
std::string streamName(const std::string &input, std::set<std::string> &taken) {
    std::string base;
    if (isStreamUrl(input)) {
        const std::string rest = input.substr(input.find("://") + 3);
        for (char c : rest.substr(0, rest.find_first_of("?#"))) {
            base += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') ? c : '_';
        }
        while (!base.empty() && base.back() == '_') {
            base.pop_back();
        }
    } else {
        base = fs::path(input).stem().string();
    }
    if (base.empty()) {
        base = "stream";
    }
    std::string name = base;
    for (int n = 2; !taken.insert(name).second; ++n) {
        name = base + "-" + std::to_string(n);
    }
    return name;
}

std::string fixed(double v, int digits) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

std::string duration(double s) {
    const long t = static_cast<long>(s + 0.5);
    char buf[32];
    if (t >= 3600) {
        std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", t / 3600, t / 60 % 60, t % 60);
    } else {
        std::snprintf(buf, sizeof buf, "%ld:%02ld", t / 60, t % 60);
    }
    return buf;
}

using Clock = std::chrono::steady_clock;

constexpr size_t kDvppChannels = 256;

// An ONNX network rather than an offline model: named so, or starting as an
// ONNX file does (ir_version, then another field of the model).
bool looksLikeOnnx(const std::string &path) {
    std::string ext = fs::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == ".onnx") {
        return true;
    }
    unsigned char head[3] = {0, 0, 0};
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    const size_t n = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    return n == 3 && head[0] == 0x08 && head[1] < 0x80 && (head[2] == 0x12 || head[2] == 0x1a || head[2] == 0x3a);
}

// Lock-free, so the handler may set it; atomic, since the handler runs on any thread.
std::atomic<int> gSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal flag must be lock-free");

// The first signal ends the run cleanly (videos finished, summary written);
// a second one ends it at once.
void onSignal(int sig) {
    gSignal = sig;
    std::signal(sig, SIG_DFL);
}

void showProgress(const std::vector<std::unique_ptr<StreamWorker>> &workers, Clock::time_point start) {
    int64_t done = 0, left = 0;
    bool known = true;
    for (const auto &w : workers) {
        done += w->frames() + w->failedFrames();
        const int64_t r = w->source().remaining();
        if (r < 0) {
            known = false;
        } else {
            left += r;
        }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double fps = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
    std::string line = std::to_string(done) + " frames, " + fixed(fps, 1) + " fps";
    if (workers.size() > 1) {
        line += " (" + std::to_string(workers.size()) + " streams)";
    }
    if (known && fps > 0) {
        line += ", " + duration(static_cast<double>(left) / fps) + " left";
    }
    detect_log::progress(line);
}

// Every frame is a few large buffers: keep them in the heap for reuse rather
// than map and unmap them, page faults and all, each time.
void keepBuffersInHeap() {
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
}

// What the checks at the start found and opened, for the run. A status of -1
// from a check lets the run go on; any other is the program's exit status.
struct Run {
    std::FILE *json = nullptr;
    ClassNames names;
    Inputs inputs;
    std::unique_ptr<MqttPublisher> mqtt;
};
constexpr int kGoOn = -1;

// The counts are written at the end: a file that cannot take them is a usage
// error now, and a previous one is left as it is until then.
int checkCountsFile(const Options &o) {
    std::string why;
    if (!o.counts.empty() && !canWriteFile(o.counts, why)) {
        detect_log::error("cannot write " + o.counts + " (--counts): " + why);
        return 2;
    }
    return kGoOn;
}

// The library reports on standard output; for the whole run that goes to
// standard error, and the JSON lines keep standard output to themselves.
int openJson(const Options &o, std::FILE *&json) {
    std::fflush(stdout);
    const int jsonFd = ::dup(STDOUT_FILENO);
    if (jsonFd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        detect_log::error("cannot set up standard output");
        return 1;
    }
    if (o.out.empty()) {
        json = ::fdopen(jsonFd, "w");
    } else {
        ::close(jsonFd);
        json = std::fopen(o.out.c_str(), "w");
    }
    if (json == nullptr) {
        if (o.out.empty()) {
            detect_log::error("cannot write standard output");
            return 1;
        }
        detect_log::error("cannot write " + o.out + ": " + std::strerror(errno));
        return 2;
    }
    return kGoOn;
}

int checkModel(const Options &o, ClassNames &names) {
    struct stat st {};
    if (stat(o.model.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(o.model.c_str(), R_OK) != 0) {
        detect_log::error("cannot read model " + o.model);
        return 2;
    }
    if (looksLikeOnnx(o.model)) {
        const std::string om = (fs::path(o.model).parent_path() / fs::path(o.model).stem()).string() + ".om";
        detect_log::error(o.model +
                          " is an ONNX network, not an offline model: pack it first, e.g.\n  tq_model_pack onnx " +
                          o.model + " --size WxH --preset yolov8 -o " + om +
                          "\n(--size is the network's input; --preset yolov8 for 0..1 input, else --mean and --scale "
                          "as it was trained), then --model " +
                          om);
        return 2;
    }
    std::string err;
    if (!names.load(o.classes, o.model, err)) {
        detect_log::error(err);
        return 2;
    }
    return kGoOn;
}

// The folders of --draw and --snapshots, made at the start.
int makeFolders(const Options &o) {
    for (const std::string &dir : {o.draw, o.snapshots}) {
        if (!dir.empty()) {
            std::error_code ec;
            fs::create_directories(dir, ec);
            if (ec) {
                detect_log::error("cannot create " + dir + ": " + ec.message());
                return 2;
            }
        }
    }
    return kGoOn;
}

int checkInputs(const Options &o, const Inputs &inputs) {
    if (inputs.pictures.empty() && inputs.videos.empty()) {
        if (inputs.missing > 0) {
            return 1;  // each is reported
        }
        detect_log::error("no input files found");
        return 2;
    }
    // Each stream's detector holds one of the device's DVPP channels for its
    // whole run, and its snapshots another: more than there are cannot all run.
    const size_t streams = (inputs.pictures.empty() ? 0 : 1) + inputs.videos.size();
    const size_t each = o.snapshots.empty() ? 1 : 2;
    if (streams * each > kDvppChannels) {
        detect_log::error(std::to_string(streams) + " streams: at most " + std::to_string(kDvppChannels / each) +
                          (each == 1 ? ", the device's DVPP channels (one per stream's detector, VDEC's beside them)"
                                     : " with --snapshots, the device's DVPP channels (two per stream, for its "
                                       "detector and its snapshots, VDEC's beside them)"));
        return 2;
    }
    return kGoOn;
}

int startMqtt(const Options &o, std::unique_ptr<MqttPublisher> &mqtt) {
    if (!o.mqtt.empty()) {
        mqtt = std::make_unique<MqttPublisher>();
        MqttSettings ms{o.mqtt, o.mqttCredentials, o.mqttCa, static_cast<size_t>(o.mqttOutbox)};
        std::string err;
        if (!mqtt->start(ms, err)) {
            detect_log::error(err);
            return 2;
        }
    }
    return kGoOn;
}

// The checks in the order their messages are given; the first that fails ends the run.
int prepare(const Options &o, Run &run) {
    for (int rc : {checkCountsFile(o), openJson(o, run.json), checkModel(o, run.names), makeFolders(o)}) {
        if (rc != kGoOn) {
            return rc;
        }
    }
    run.inputs = sortInputs(o.inputs);
    if (const int rc = checkInputs(o, run.inputs); rc != kGoOn) {
        return rc;
    }
    return startMqtt(o, run.mqtt);
}

using Workers = std::vector<std::unique_ptr<StreamWorker>>;

// The pictures as one stream, each video as another, each on its own threads;
// start is when they started.
Workers startStreams(const Options &o, const Inputs &inputs, Output &out, Clock::time_point &start) {
    Workers workers;
    std::set<std::string> taken;
    if (!inputs.pictures.empty()) {
        taken.insert("pictures");
        workers.push_back(std::make_unique<StreamWorker>(
            "pictures", std::make_unique<PictureSource>(inputs.pictures, o.rawW, o.rawH), o, out));
    }
    for (const auto &v : inputs.videos) {
        workers.push_back(std::make_unique<StreamWorker>(streamName(v, taken),
                                                         std::make_unique<VideoSource>(v, videoSettings(o)), o, out));
    }
    // Fewer streams than cores: each decoder takes its share of them.
    setDecoderThreads(usableCores() / static_cast<int>(workers.size()));
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    start = Clock::now();
    for (auto &w : workers) {
        w->start();
    }
    return workers;
}

// Until every stream ends; returns the wall time since start. The workers
// count as they go; this thread only watches, and on the first SIGINT or
// SIGTERM asks every stream to stop reading.
double waitForStreams(Workers &workers, Clock::time_point start, bool progress) {
    std::atomic<bool> finished{false};
    std::thread watcher([&] {
        bool stopping = false;
        for (int tick = 0; !finished; ++tick) {
            if (gSignal != 0 && !stopping) {
                stopping = true;
                detect_log::error("stopping: the frames already read are still detected and written");
                for (auto &w : workers) {
                    w->stop();
                }
            }
            if (progress && tick % 5 == 0) {
                // A progress line lost (out of memory) must not end the watch for signals.
                try {
                    showProgress(workers, start);
                } catch (const std::exception &) {
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    for (auto &w : workers) {
        w->join();
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    finished = true;
    watcher.join();
    if (progress) {
        showProgress(workers, start);
        detect_log::endProgress();
    }
    return wall;
}

// A stream's summary line. Every frame of a video read is one of these:
// detected, skipped, refused, unreadable, failed to decode, dropped or lost.
std::string streamLine(const StreamWorker &w, int64_t lostHere, int64_t undetected) {
    const FrameSource &src = w.source();
    const double secs = w.seconds();
    std::string line = "stream " + w.name() + ": " + std::to_string(w.frames()) + " frames in " + fixed(secs, 2) +
                       " s (" + fixed(secs > 0 ? static_cast<double>(w.frames()) / secs : 0, 1) + " fps)";
    auto add = [&line](int64_t n, const char *what) {
        if (n > 0) {
            line += ", " + std::to_string(n) + what;
        }
    };
    if (src.isVideo()) {
        line += ", " + std::to_string(src.framesRead()) + " read";
    }
    add(src.skipped(), " skipped (--every)");
    if (w.tiler().framesDone() > 0) {
        line += ", " + fixed(static_cast<double>(w.tiler().modelRuns()) / w.tiler().framesDone(), 1) +
                " model runs a frame (--tiles)";
    }
    add(w.failedFrames(), " refused");
    add(w.failedInputs(), " unreadable");
    if (src.onVdec()) {
        line += ", decoded on VDEC";
    }
    if (const DrawingSink *sink = w.sink(); sink != nullptr && sink->onVenc()) {
        line += ", encoded on VENC";
    } else if (sink != nullptr && sink->onJpege()) {
        line += ", encoded on JPEGE as MJPEG (" + sink->refusal() + ")";
    }
    add(src.failedDecodes(), " failed to decode");
    add(src.filterDrops(), " dropped by the Annex-B filter");
    add(lostHere, " lost at the end");
    add(undetected, " not detected (no detector)");
    add(w.queueDrops(), " dropped (detector behind)");
    add(src.reconnects(), " reconnects");
    if (src.gaveUp()) {
        line += ", given up";
    } else if (src.noFrames()) {
        line += ", no frame";
    }
    add(src.isVideo() ? src.damaged() : 0, " decoder messages");
    if (!w.failure().empty()) {
        line += ", ended: " + w.failure();
    }
    return line;
}

struct Summary {
    RunTally tally;
    int64_t frames = 0;
    StreamTimes total;
    int64_t snapshots = 0;
    double snapshotHostCpu = 0, snapshotDeviceCpu = 0;
};

// Each stream's summary line, and the run's failures summed over them.
Summary summarise(const Workers &workers, const Inputs &inputs) {
    Summary s;
    RunTally &t = s.tally;
    t.unreadable = inputs.missing;
    for (const auto &w : workers) {
        const FrameSource &src = w->source();
        s.frames += w->frames();
        t.refusedFrames += w->failedFrames();
        t.failedDecodes += src.failedDecodes();
        t.filterDrops += src.filterDrops();
        // A stream whose detector never started lost what its decoder held for that reason.
        const int64_t lostHere = w->modelFailed() ? 0 : src.lostAtEnd();
        const int64_t undetected = w->undetected() + (w->modelFailed() ? src.lostAtEnd() : 0);
        t.lostAtEnd += lostHere;
        t.noChannel += w->noChannel() ? 1 : 0;
        t.unreadable += w->failedInputs() + (src.failed() ? 1 : 0);
        t.damaged += src.isVideo() ? 0 : src.damaged();
        t.gaveUp += src.gaveUp() ? 1 : 0;
        t.noFrame += src.noFrames() && !src.gaveUp() ? 1 : 0;
        t.ended += w->failure().empty() ? 0 : 1;
        t.modelFailed = t.modelFailed || w->modelFailed();
        t.modelRefused = t.modelRefused || w->modelRefused();
        detect_log::error(streamLine(*w, lostHere, undetected));
        if (const SnapshotWriter *sw = w->snapshots()) {
            // As the broker's line: a dropped snapshot does not fail the run.
            detect_log::error("snapshots " + w->name() + ": " + std::to_string(sw->written()) + " written, " +
                              std::to_string(sw->dropped()) + " dropped (queue full), " + std::to_string(sw->failed()) +
                              " failed");
        }
        s.total.read += w->times().read;
        s.total.detect += w->times().detect;
        s.total.draw += w->times().draw;
        s.total.encode += w->times().encode;
        s.total.output += w->times().output;
        s.total.track += w->times().track;
        if (const SnapshotWriter *sw = w->snapshots()) {
            s.snapshots += sw->written();
            s.snapshotHostCpu += sw->queueCpu() + sw->threadCpu() - sw->deviceCpu();
            s.snapshotDeviceCpu += sw->deviceCpu();
        }
    }
    return s;
}

void summariseMqtt(const MqttPublisher &mqtt, RunTally &t) {
    detect_log::error("mqtt " + mqtt.broker() + ": " + std::to_string(mqtt.delivered()) + " delivered, " +
                      std::to_string(mqtt.dropped()) + " dropped (outbox full), " + std::to_string(mqtt.undelivered()) +
                      " undelivered at exit, " + std::to_string(mqtt.refused()) + " refused");
    t.mqttLost = mqtt.dropped() + mqtt.undelivered() + mqtt.refused();
    if (mqtt.refused() > 0) {
        t.mqttRefusals = mqtt.refusals();
    }
}

// Each line's counts on standard error, and in the --counts file; false when that cannot be written.
bool writeLineCounts(const Options &o, Output &out, const ClassNames &names) {
    if (o.lines.empty()) {
        return true;
    }
    const CountTotals::Table t = out.counts().table(o.lines);
    for (const LineDef &l : o.lines) {
        const auto &dirs = t.at(l.name);
        auto text = [&](const std::map<int, int64_t> &m) {
            int64_t sum = 0;
            std::string parts;
            for (const auto &kv : m) {
                sum += kv.second;
                parts += (parts.empty() ? "" : ", ") + names.name(kv.first) + " " + std::to_string(kv.second);
            }
            return std::to_string(sum) + (parts.empty() ? std::string() : " (" + parts + ")");
        };
        detect_log::error("line " + l.name + ": in " + text(dirs.first) + ", out " + text(dirs.second));
    }
    if (o.counts.empty()) {
        return true;
    }
    std::FILE *cf = std::fopen(o.counts.c_str(), "w");
    const std::string text = countsJson(t, o.lines, names) + "\n";
    const bool written = cf != nullptr && std::fputs(text.c_str(), cf) >= 0;
    if (cf != nullptr && std::fclose(cf) != 0) cf = nullptr;
    if (!written || cf == nullptr) {
        detect_log::error("cannot write " + o.counts);
        return false;
    }
    return true;
}

void printTiming(const Options &o, const Summary &s, size_t streams, double wall) {
    if (!o.timing || s.frames == 0) {
        return;
    }
    const double n = static_cast<double>(s.frames);
    auto ms = [n](double v) { return fixed(v * 1000.0 / n, 3); };
    detect_log::error("timing per frame (ms, " + std::to_string(s.frames) + " frames, " + std::to_string(streams) +
                      (streams == 1 ? " stream, " : " streams, ") + fixed(wall, 2) + " s wall):\n" +
                      "  read + decode    " + ms(s.total.read) + "\n  detect (batch)   " + ms(s.total.detect) +
                      "\n  draw             " + ms(s.total.draw) + "\n  encode           " + ms(s.total.encode) +
                      "\n  output           " + ms(s.total.output) +
                      (o.track ? "\n  track            " + ms(s.total.track) : std::string()) +
                      "\n  wall per frame   " + fixed(wall * 1000.0 / n, 3));
    if (s.snapshots > 0) {
        // Waiting for the VPC and JPEGE apart: on the stand-in that is their work, the device's on the device.
        const double k = static_cast<double>(s.snapshots);
        detect_log::error("timing per snapshot (ms, " + std::to_string(s.snapshots) + " written): host CPU " +
                          fixed(s.snapshotHostCpu * 1000.0 / k, 3) + ", waiting for the VPC and JPEGE " +
                          fixed(s.snapshotDeviceCpu * 1000.0 / k, 3));
    }
}

}  // namespace

int main(int argc, char **argv) {
    keepBuffersInHeap();
    Options o;
    const int parsed = parseOptions(argc, argv, o);
    if (parsed >= 0) {
        return parsed;
    }
    Run run;
    if (const int rc = prepare(o, run); rc != kGoOn) {
        return rc;
    }
    installVideoLog();
    if (aclInit(nullptr) != ACL_SUCCESS || aclrtSetDevice(0) != ACL_SUCCESS) {
        detect_log::error("cannot open the device");
        return 1;
    }
    Output out(run.json, run.names, run.mqtt.get(), o.draw);
    Clock::time_point start;
    Workers workers = startStreams(o, run.inputs, out, start);
    const double wall = waitForStreams(workers, start, !o.quiet && ::isatty(STDERR_FILENO));
    if (run.mqtt) {
        run.mqtt->finish(o.mqttLinger);
    }
    std::fflush(run.json);
    const bool outputFailed = out.failed() || std::fclose(run.json) != 0;

    Summary s = summarise(workers, run.inputs);
    s.tally.outputFailed = outputFailed;
    s.tally.reconnect = o.reconnect;
    if (run.mqtt) {
        summariseMqtt(*run.mqtt, s.tally);
    }
    s.tally.countsFailed = !writeLineCounts(o, out, run.names);
    printTiming(o, s, workers.size(), wall);
    workers.clear();
    aclrtResetDevice(0);
    aclFinalize();
    for (const std::string &line : failureLines(s.tally, kDvppChannels)) {
        detect_log::error(line);
    }
    return exitStatus(s.tally);
}
