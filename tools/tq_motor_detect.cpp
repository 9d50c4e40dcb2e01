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
#include "detect/options.h"
#include "detect/output.h"
#include "detect/picture_source.h"
#include "detect/stream_worker.h"
#include "detect/video_source.h"
#include "detect/video_writer.h"
#include "frame_json.h"
#include "log.h"
#include "mqtt_publisher.h"
#include "tq_det_motor.h"

namespace fs = std::filesystem;

namespace {

// Takes a command line through to an exit code: it sorts the inputs, gives the pictures one shared
// worker and each video or stream its own, then waits for them to end. The workers write through
// one Output, which also gathers the line counts. A signal handler only sets a flag; a watcher
// thread polls it, shows progress and asks the workers to stop, while the main thread joins them.
// Totals are read after the joins, and the workers are destroyed before the device is closed.
// Failures during the run give 1; usage errors and a refused model give 2.
struct Inputs {
    std::vector<std::string> pictures;
    std::vector<std::string> videos;
    int missing = 0;
};

// The order of the tests decides the kind: URLs are settled before the file system is asked, and
// whatever exists but is neither a directory, a picture nor a raw frame is taken for a video.
// Arguments keep their order within each list. A path that does not exist, or a directory with
// nothing usable, is reported here and counted in missing, so that the other inputs still run.
Inputs sortInputs(const std::vector<std::string> &args) {
    Inputs in;
    for (const auto &a : args) {
        std::error_code ec;
        if (isStreamUrl(a)) {
            in.videos.push_back(a);
        } else if (fs::is_directory(a, ec)) {
            // Subdirectories are not entered. Directory order is unspecified, so the names are
            // sorted before they join the list, which makes the frame order repeatable; sorting
            // this list alone leaves earlier arguments where they were.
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
        // The query and fragment are cut off first; with neither, find_first_of gives npos and the
        // whole rest is kept. For example, "cam:554/live/?x=1" is cut to "cam:554/live/", mapped
        // to "cam_554_live_" and trimmed below to "cam_554_live".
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
    // The insertion is the test: it fails for a name already taken, and the one that succeeds also
    // reserves the name. Three files with the stem "gate" become "gate", "gate-2" and "gate-3".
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
    // Rounding to whole seconds comes before the split, so a field can't show 60: 59.6 becomes 60
    // and prints "1:00". From an hour on the hours are added: 3725.4 prints "1:02:05".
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

// An ONNX network rather than an offline model: named so, or starting as an
// ONNX file does (ir_version, then another field of the model).
bool looksLikeOnnx(const std::string &path) {
    std::string ext = fs::path(path).extension().string();
    // The lambda takes unsigned char because tolower is undefined for negative values other than
    // EOF, which a plain char can hold for non-ASCII names.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == ".onnx") {
        return true;
    }
    unsigned char head[3] = {0, 0, 0};
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        // A file that can't be opened counts as not ONNX, so main checks that the model is
        // readable before it calls this.
        return false;
    }
    const size_t n = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    // In protobuf a key byte is the field number times 8 plus the wire type. 0x08 is field 1 as a
    // varint, and a next byte below 0x80 means its value ends there, so the third byte must be
    // another key: 0x12, 0x1a and 0x3a are fields 2, 3 and 7 with a length. A file shorter than
    // three bytes fails on n.
    return n == 3 && head[0] == 0x08 && head[1] < 0x80 && (head[2] == 0x12 || head[2] == 0x1a || head[2] == 0x3a);
}

std::string plural(int64_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Lock-free, so the handler may set it; atomic, since the handler runs on any thread.
std::atomic<int> gSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal flag must be lock-free");

// The first signal ends the run cleanly (videos finished, summary written);
// a second one ends it at once.
void onSignal(int sig) {
    // Nothing more is done here, since logging or stopping workers isn't allowed in a signal
    // handler; the watcher thread in main acts on the flag. Restoring the default action lets the
    // next signal of the same kind terminate the process.
    gSignal = sig;
    std::signal(sig, SIG_DFL);
}

// Runs on the watcher thread while the workers count, and once more on the main thread after the
// watcher is joined, so two calls never overlap. Refused frames count as done, since they took
// their turn too.
void showProgress(const std::vector<std::unique_ptr<StreamWorker>> &workers, Clock::time_point start) {
    int64_t done = 0, left = 0;
    bool known = true;
    for (const auto &w : workers) {
        done += w->frames() + w->failedFrames();
        const int64_t r = w->source().remaining();
        // A negative count means the length is unknown. One such source is enough to leave out the
        // time left, as a sum over the others would be too small.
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
    // With 300 frames done in 10 s the rate is 30 fps, so 900 left show as "0:30 left". The rate
    // must be above zero, both for the division and because nothing can be estimated before the
    // first frame.
    if (known && fps > 0) {
        line += ", " + duration(static_cast<double>(left) / fps) + " left";
    }
    detect_log::progress(line);
}

}  // namespace

int main(int argc, char **argv) {
    // Every frame is a few large buffers: keep them in the heap for reuse
    // rather than map and unmap them, page faults and all, each time.
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    // Free memory at the top of the heap is given back to the system only beyond this 512 MiB, so
    // buffers freed after one frame are still there for the next.
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    Options o;
    const int parsed = parseOptions(argc, argv, o);
    // A negative result means carry on; anything else is already the exit code.
    if (parsed >= 0) {
        return parsed;
    }
    // The counts are written at the end: a file that cannot take them is a
    // usage error now, and a previous one is left as it is until then.
    if (!o.counts.empty()) {
        std::string why;
        if (!canWriteFile(o.counts, why)) {
            detect_log::error("cannot write " + o.counts + " (--counts): " + why);
            return 2;
        }
    }
    // The library reports on standard output; for the whole run that goes to
    // standard error, and the JSON lines keep standard output to themselves.
    std::fflush(stdout);
    // The copy must be taken before dup2 points descriptor 1 at standard error, or the original
    // output would be lost. From then on, JSON for standard output can be written only through
    // this copy; with an output file named, the copy isn't needed and is closed.
    const int jsonFd = ::dup(STDOUT_FILENO);
    if (jsonFd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        detect_log::error("cannot set up standard output");
        return 1;
    }
    std::FILE *json = nullptr;
    if (o.out.empty()) {
        json = ::fdopen(jsonFd, "w");
    } else {
        ::close(jsonFd);
        json = std::fopen(o.out.c_str(), "w");
    }
    // The exit codes differ: failing to wrap standard output is a fault of the environment (1),
    // while an output file that can't be opened is a wrong argument (2).
    if (json == nullptr) {
        if (o.out.empty()) {
            detect_log::error("cannot write standard output");
            return 1;
        }
        detect_log::error("cannot write " + o.out + ": " + std::strerror(errno));
        return 2;
    }

    struct stat st {};
    // The regular-file test is needed besides access(), which would also accept a readable
    // directory.
    if (stat(o.model.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(o.model.c_str(), R_OK) != 0) {
        detect_log::error("cannot read model " + o.model);
        return 2;
    }
    if (looksLikeOnnx(o.model)) {
        // The suggested output sits beside the input: "models/a.onnx" gives "models/a.om".
        const std::string om = (fs::path(o.model).parent_path() / fs::path(o.model).stem()).string() + ".om";
        detect_log::error(o.model +
                          " is an ONNX network, not an offline model: pack it first, e.g.\n  tq_model_pack onnx " +
                          o.model + " --size WxH --preset yolov8 -o " + om +
                          "\n(--size is the network's input; --preset yolov8 for 0..1 input, else --mean and --scale "
                          "as it was trained), then --model " +
                          om);
        return 2;
    }
    ClassNames names;
    std::string err;
    if (!names.load(o.classes, o.model, err)) {
        detect_log::error(err);
        return 2;
    }
    if (!o.draw.empty()) {
        std::error_code ec;
        fs::create_directories(o.draw, ec);
        // The error code is tested rather than the return value, which is false also when the
        // directory already exists.
        if (ec) {
            detect_log::error("cannot create " + o.draw + ": " + ec.message());
            return 2;
        }
    }
    const Inputs inputs = sortInputs(o.inputs);
    // This ends only a run with nothing to do. If at least one input was found the run goes on,
    // and the missing ones still turn the exit code to 1 at the end.
    if (inputs.pictures.empty() && inputs.videos.empty()) {
        if (inputs.missing > 0) {
            return 1;  // each is reported
        }
        detect_log::error("no input files found");
        return 2;
    }
    // Stays null without --mqtt, which the later tests rely on. It is declared before out and
    // workers, so it is destroyed after them and the raw pointer handed to out remains valid for
    // as long as they exist.
    std::unique_ptr<MqttPublisher> mqtt;
    if (!o.mqtt.empty()) {
        mqtt = std::make_unique<MqttPublisher>();
        MqttSettings ms{o.mqtt, o.mqttCredentials, o.mqttCa, static_cast<size_t>(o.mqttOutbox)};
        if (!mqtt->start(ms, err)) {
            detect_log::error(err);
            return 2;
        }
    }
    installVideoLog();

    // The device can be set only after aclInit has succeeded, which the short-circuit ensures.
    if (aclInit(nullptr) != ACL_SUCCESS || aclrtSetDevice(0) != ACL_SUCCESS) {
        detect_log::error("cannot open the device");
        return 1;
    }
    Output out(json, names, mqtt.get(), o.draw);
    std::vector<std::unique_ptr<StreamWorker>> workers;
    std::set<std::string> taken;
    if (!inputs.pictures.empty()) {
        // The name is reserved before the videos are named, so a video called "pictures.mp4"
        // becomes "pictures-2" and its results stay apart from those of the pictures.
        taken.insert("pictures");
        workers.push_back(std::make_unique<StreamWorker>(
            "pictures", std::make_unique<PictureSource>(inputs.pictures, o.rawW, o.rawH), o, out));
    }
    for (const auto &v : inputs.videos) {
        workers.push_back(
            std::make_unique<StreamWorker>(streamName(v, taken), std::make_unique<VideoSource>(v, o), o, out));
    }
    // Fewer streams than cores: each decoder and encoder takes its share of them.
    setDecoderThreads(usableCores() / static_cast<int>(workers.size()));
    // Whole-number division: 8 cores and 3 streams give 2 each. The divisor isn't zero, because
    // the run has already returned if there were neither pictures nor videos. Both settings are
    // made before a worker starts.
    VideoWriter::setThreads(usableCores() / static_cast<int>(workers.size()));
    // Until here a signal ends the process in the default way; from here on it is left to the
    // watcher, which starts after the workers.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    const auto start = Clock::now();
    for (auto &w : workers) {
        w->start();
    }
    // The workers count as they go; this thread only watches, and on the
    // first SIGINT or SIGTERM asks every stream to stop reading.
    const bool progress = !o.quiet && ::isatty(STDERR_FILENO);
    // Written by this thread and read by the watcher, hence atomic. The watcher holds references
    // to this and other locals, so it must be joined before they go, and the workers vector must
    // not change while it runs.
    std::atomic<bool> finished{false};
    std::thread watcher([&] {
        bool stopping = false;
        for (int tick = 0; !finished; ++tick) {
            // The flag stays set, so stopping makes sure that the message and the stop requests
            // are given once. With a look every 100 ms, a signal is acted on after about that
            // time.
            if (gSignal != 0 && !stopping) {
                stopping = true;
                detect_log::error("stopping: the frames already read are still detected and written");
                for (auto &w : workers) {
                    w->stop();
                }
            }
            // Every fifth tick of 100 ms refreshes the line about twice a second, while signals
            // are still checked at each tick.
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
    // Taken before the watcher is joined, since the watcher may sleep up to another 100 ms that
    // don't belong to the processing time.
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    finished = true;
    watcher.join();
    if (progress) {
        // Shows the final counts, which the last tick may have missed. The watcher has ended, so
        // this thread has the progress line to itself.
        showProgress(workers, start);
        detect_log::endProgress();
    }
    if (mqtt) {
        // Comes after the joins, when the workers can hand over no more messages, and before the
        // delivery counts are read for the summary and the exit code.
        mqtt->finish(o.mqttLinger);
    }
    std::fflush(json);
    // Closing can still fail when the last data doesn't reach the disk, so its result counts as
    // failed output and makes the exit code 1.
    const bool outputFailed = out.failed() || std::fclose(json) != 0;

    int64_t frames = 0, failedFrames = 0, failedInputs = inputs.missing, damaged = 0, gaveUp = 0, noFrames = 0,
            failedDecodes = 0, ended = 0;
    bool modelFailed = false, modelRefused = false;
    StreamTimes total;
    for (const auto &w : workers) {
        frames += w->frames();
        failedFrames += w->failedFrames();
        failedDecodes += w->source().failedDecodes();
        // Two kinds add up here: inputs the worker could not read, and the source itself failing,
        // which counts as one. The sum starts from the arguments sortInputs found missing.
        failedInputs += w->failedInputs() + (w->source().failed() ? 1 : 0);
        // For pictures this is a number of damaged files and makes the run fail. For videos the
        // same counter holds decoder messages, which are shown in the stream's line but leave the
        // exit code alone.
        damaged += w->source().isVideo() ? 0 : w->source().damaged();
        gaveUp += w->source().gaveUp() ? 1 : 0;
        // A stream that gave up may also have had no frame; it is counted as given up only, so it
        // isn't reported twice. The line built below makes the same choice.
        noFrames += w->source().noFrames() && !w->source().gaveUp() ? 1 : 0;
        modelFailed = modelFailed || w->modelFailed();
        modelRefused = modelRefused || w->modelRefused();
        const double secs = w->seconds();
        std::string line = "stream " + w->name() + ": " + std::to_string(w->frames()) + " frames in " + fixed(secs, 2) +
                           " s (" + fixed(secs > 0 ? static_cast<double>(w->frames()) / secs : 0, 1) + " fps)";
        if (w->failedFrames() > 0) {
            line += ", " + std::to_string(w->failedFrames()) + " refused";
        }
        if (w->failedInputs() > 0) {
            line += ", " + std::to_string(w->failedInputs()) + " unreadable";
        }
        if (w->source().onVdec()) {
            line += ", decoded on VDEC";
        }
        if (w->source().failedDecodes() > 0) {
            line += ", " + std::to_string(w->source().failedDecodes()) + " failed to decode";
        }
        // Drops are reported but don't affect the exit code.
        if (w->queueDrops() > 0) {
            line += ", " + std::to_string(w->queueDrops()) + " dropped (detector behind)";
        }
        if (w->source().reconnects() > 0) {
            line += ", " + std::to_string(w->source().reconnects()) + " reconnects";
        }
        if (w->source().gaveUp()) {
            line += ", given up";
        } else if (w->source().noFrames()) {
            line += ", no frame";
        }
        if (w->source().isVideo() && w->source().damaged() > 0) {
            line += ", " + std::to_string(w->source().damaged()) + " decoder messages";
        }
        if (!w->failure().empty()) {
            line += ", ended: " + w->failure();
            ++ended;
        }
        detect_log::error(line);
        // The sums run over streams that worked at the same time, so together they can exceed the
        // wall time.
        total.read += w->times().read;
        total.detect += w->times().detect;
        total.draw += w->times().draw;
        total.encode += w->times().encode;
        total.output += w->times().output;
        total.track += w->times().track;
    }
    if (mqtt) {
        detect_log::error("mqtt " + mqtt->broker() + ": " + std::to_string(mqtt->delivered()) + " delivered, " +
                          std::to_string(mqtt->dropped()) + " dropped (outbox full), " +
                          std::to_string(mqtt->undelivered()) + " undelivered at exit, " +
                          std::to_string(mqtt->refused()) + " refused");
    }
    bool countsFailed = false;
    if (!o.lines.empty()) {
        const CountTotals::Table t = out.counts().table(o.lines);
        for (const LineSpec &l : o.lines) {
            // at() throws for a name that isn't in the table, so this relies on the table having
            // an entry for each line it was asked for.
            const auto &dirs = t.at(l.name);
            // Gives the sum and then its parts by class: counts of 3 and 1 for classes named "car"
            // and "bus" read "4 (car 3, bus 1)". With no crossings it is just "0".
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
        if (!o.counts.empty()) {
            std::FILE *cf = std::fopen(o.counts.c_str(), "w");
            const std::string text = countsJson(t, o.lines, names) + "\n";
            const bool written = cf != nullptr && std::fputs(text.c_str(), cf) >= 0;
            // Data may still be refused on closing, so that failure is folded into the null
            // pointer; the test below then covers opening, writing and closing alike.
            if (cf != nullptr && std::fclose(cf) != 0) cf = nullptr;
            if (!written || cf == nullptr) {
                detect_log::error("cannot write " + o.counts);
                countsFailed = true;
            }
        }
    }
    if (o.timing && frames > 0) {
        const double n = static_cast<double>(frames);
        // Seconds summed over the streams become milliseconds per frame: 1.5 s over 300 frames is
        // 5.000. The frames > 0 test above keeps the divisor from being zero.
        auto ms = [n](double s) { return fixed(s * 1000.0 / n, 3); };
        detect_log::error("timing per frame (ms, " + std::to_string(frames) + " frames, " +
                          std::to_string(workers.size()) + (workers.size() == 1 ? " stream, " : " streams, ") +
                          fixed(wall, 2) + " s wall):\n" + "  read + decode    " + ms(total.read) +
                          "\n  detect (batch)   " + ms(total.detect) + "\n  draw             " + ms(total.draw) +
                          "\n  encode           " + ms(total.encode) + "\n  output           " + ms(total.output) +
                          (o.track ? "\n  track            " + ms(total.track) : std::string()) +
                          "\n  wall per frame   " + fixed(wall * 1000.0 / n, 3));
    }
    // Must come before the device is reset: otherwise the workers would be destroyed at the end of
    // main, after ACL is finalized. Their counts have been copied into the totals by now.
    workers.clear();
    aclrtResetDevice(0);
    aclFinalize();

    // Each kind of loss gets its own message and sets 1, so one run can report several.
    int rc = 0;
    if (failedFrames > 0) {
        detect_log::error(std::to_string(failedFrames) + (failedFrames == 1 ? " frame" : " frames") +
                          " refused by the detector");
        rc = 1;
    }
    if (failedDecodes > 0) {
        detect_log::error(plural(failedDecodes, "frame", "frames") + " failed to decode");
        rc = 1;
    }
    if (failedInputs > 0) {
        detect_log::error(std::to_string(failedInputs) + (failedInputs == 1 ? " input" : " inputs") +
                          " could not be read");
        rc = 1;
    }
    if (damaged > 0) {
        detect_log::error(std::to_string(damaged) + (damaged == 1 ? " picture" : " pictures") + " damaged");
        rc = 1;
    }
    if (gaveUp > 0) {
        detect_log::error(plural(gaveUp, "stream", "streams") + " given up after " + std::to_string(o.reconnect) +
                          (o.reconnect == 1 ? " reconnection" : " reconnections"));
        rc = 1;
    }
    if (ended > 0) {
        detect_log::error(plural(ended, "stream", "streams") + " ended by an error");
        rc = 1;
    }
    if (noFrames > 0) {
        detect_log::error(plural(noFrames, "input", "inputs") + " with no frame");
        rc = 1;
    }
    if (mqtt) {
        // Counted after finish(), so messages still waiting at exit are included. A single lost
        // message is enough for exit code 1.
        const int64_t lost = mqtt->dropped() + mqtt->undelivered() + mqtt->refused();
        if (lost > 0) {
            std::string why;
            if (mqtt->refused() > 0) {
                why = " (refused: " + mqtt->refusals() + ")";
            }
            detect_log::error(plural(lost, "MQTT message", "MQTT messages") + " not delivered" + why);
            rc = 1;
        }
    }
    if (modelFailed || outputFailed || countsFailed) {
        rc = 1;
    }
    // The model file named by --model is wrong: a usage error like the others.
    if (modelRefused) {
        // Set last so that it overrides the 1 that other failures may have left.
        rc = 2;
    }
    return rc;
}
