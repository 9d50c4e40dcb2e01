// Video streams through the detector tool's decoder and the library: 1080p
// H.264 reading and decoding per frame (on the CPU and on VDEC) beside the
// detector's batch call, and four streams at once (one decoder and one
// detector per thread) against one.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "acl/acl.h"
#include "hostacl/testing.h"
#include "tq_det_motor.h"
#include "video_source.h"

namespace fs = std::filesystem;

namespace {

const std::string kModel = std::string(TQ_BINARY_DIR) + "/model/demo.om";
constexpr int kClipFrames = 24;

// A 1080p H.264 clip of the evaluation frames, made once with the ffmpeg command.
const std::string &clip() {
    static std::string path;
    // The command is tried once: after a failure path stays empty, and each benchmark takes that
    // as the sign to skip. The first call comes from the main thread, so the stream threads only
    // read path.
    static bool made = false;
    if (!made) {
        made = true;
        char dir[] = "/tmp/tq_bench_video_XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            return path;
        }
        const std::string out = std::string(dir) + "/clip1080.mp4";
        const std::string cmd = "ffmpeg -hide_banner -loglevel error -y -pattern_type glob -framerate 25 -i '" +
                                std::string(TQ_SOURCE_DIR) + "/model/eval/frame_0[0-2]*.jpg' -frames:v " +
                                std::to_string(kClipFrames) +
                                " -vf scale=1920:1080 -c:v libx264 -preset veryfast -pix_fmt yuv420p '" + out + "'";
        if (std::system(cmd.c_str()) == 0) {
            path = out;
        }
        // The handler needs no capture because path is static, and it runs before path is
        // destroyed, since path was constructed before the handler was registered. The error_code
        // overload keeps a failed removal from throwing during exit.
        std::atexit([] {
            if (!path.empty()) {
                std::error_code ec;
                fs::remove_all(fs::path(path).parent_path(), ec);
            }
        });
    }
    return path;
}

// Next decoded frame, reopening the clip at its end.
bool nextFrame(std::unique_ptr<VideoSource> &src, const VideoSettings &o, Frame &f) {
    // With an open source, the first try reads on and the second reads from a reopened clip. With
    // a null src the first try only opens it. A fresh source that gives no frame ends in false, so
    // a broken clip cannot loop for ever.
    for (int tries = 0; tries < 2; ++tries) {
        if (src && src->next(f) == FrameSource::Next::Frame) {
            return true;
        }
        src = std::make_unique<VideoSource>(clip(), o);
    }
    return false;
}

// Reading and decoding alone, on the CPU or on VDEC.
void BM_Decode1080pH264(benchmark::State &state) {
    if (clip().empty()) {
        state.SkipWithError("cannot make the clip (ffmpeg with libx264 needed)");
        return;
    }
    VideoSettings o;
    o.decoder = state.range(0) == 0 ? "cpu" : "vdec";
    // The first opening lies before the loop, so it is not timed either.
    auto src = std::make_unique<VideoSource>(clip(), o);
    Frame f;
    for (auto _ : state) {
        if (src->next(f) != FrameSource::Next::Frame) {
            // Reopening the clip at its end is not decoding: keep it out of the time.
            state.PauseTiming();
            src = std::make_unique<VideoSource>(clip(), o);
            const bool ok = src->next(f) == FrameSource::Next::Frame;
            state.ResumeTiming();
            if (!ok) {
                state.SkipWithError("decoding failed");
                return;
            }
        }
        benchmark::DoNotOptimize(f.nv12.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Decode1080pH264)->Arg(0)->Arg(1)->ArgName("vdec")->Unit(benchmark::kMillisecond)->UseRealTime();

// Decodes one frame up front and hands that same frame to the detector in each iteration, so the
// time is the batch call alone, without reading, decoding or model loading.
void BM_Detect1080pFrame(benchmark::State &state) {
    if (clip().empty()) {
        state.SkipWithError("cannot make the clip");
        return;
    }
    const VideoSettings o;
    std::unique_ptr<VideoSource> src;
    Frame f;
    if (!nextFrame(src, o, f)) {
        state.SkipWithError("decoding failed");
        return;
    }
    void *h = nullptr;
    tq_motor_param p{};
    p.model_path = kModel.c_str();
    p.conf_threshold = 0.25f;
    if (tq_motor_init(&h, &p) != 0) {
        state.SkipWithError("cannot load the demo model");
        return;
    }
    std::vector<tq_motor_result> res(1);
    // img only points into f.nv12, so f must stay alive and unchanged while the loop runs.
    zr_img img{f.nv12.data(), f.width, f.height, 0};
    for (auto _ : state) {
        if (tq_motor_process_batch(h, &img, 1, res.data()) != 0) {
            state.SkipWithError("batch failed");
            break;
        }
    }
    tq_motor_release(h);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Detect1080pFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keyed by the number of streams; BM_Streams1080p fills it, and main compares the entries for 1
// and 4 after the run.
std::map<int, double> streamFps;
std::map<std::string, std::pair<double, double>> copiesPerFrame;  // decoder -> host to device, device to host

// One stream through the tool's decoder and the detector, on the CPU path
// (host frames the library copies over) or on VDEC (pictures that stay in
// DVPP memory): frames per second and the bytes aclrtMemcpy moved per frame.
void BM_Pipeline1080p(benchmark::State &state) {
    if (clip().empty()) {
        state.SkipWithError("cannot make the clip");
        return;
    }
    VideoSettings o;
    o.decoder = state.range(0) == 0 ? "cpu" : "vdec";
    void *h = nullptr;
    tq_motor_param p{};
    p.model_path = kModel.c_str();
    p.conf_threshold = 0.25f;
    if (tq_motor_init(&h, &p) != 0) {
        state.SkipWithError("cannot load the demo model");
        return;
    }
    std::vector<tq_motor_result> res(1);
    // The byte counters keep running through the whole process, so each is read here and
    // subtracted at the end. Reading them after tq_motor_init keeps the copies made while loading
    // the model out of the per-frame figures.
    const uint64_t h2d = hostaclTestMemcpyBytes(ACL_MEMCPY_HOST_TO_DEVICE);
    const uint64_t d2h = hostaclTestMemcpyBytes(ACL_MEMCPY_DEVICE_TO_HOST);
    int64_t frames = 0;
    bool failed = false;
    for (auto _ : state) {
        // The clip is opened anew in each iteration, inside the timed part, so fps includes the
        // cost of opening the decoder.
        VideoSource src(clip(), o);
        Frame f;
        while (!failed && src.next(f) == FrameSource::Next::Frame) {
            // f.dvpp decides both the pointer and the call: a picture in DVPP memory must go to
            // the dvpp variant, a host frame to the plain one.
            zr_img img{f.dvpp ? f.dvpp.get() : f.nv12.data(), f.width, f.height, 0};
            failed = (f.dvpp ? tq_motor_process_batch_dvpp(h, &img, 1, res.data())
                             : tq_motor_process_batch(h, &img, 1, res.data())) != 0;
            // Lets go of the picture before the next one is asked for, so this loop holds at most
            // one at a time.
            f = Frame{};
            ++frames;
        }
    }
    tq_motor_release(h);
    // Without frames the divisions by n below would have no meaning.
    if (failed || frames == 0) {
        state.SkipWithError("a frame failed");
        return;
    }
    const double n = static_cast<double>(frames);
    const double toDevice = static_cast<double>(hostaclTestMemcpyBytes(ACL_MEMCPY_HOST_TO_DEVICE) - h2d) / n;
    const double toHost = static_cast<double>(hostaclTestMemcpyBytes(ACL_MEMCPY_DEVICE_TO_HOST) - d2h) / n;
    copiesPerFrame[o.decoder] = {toDevice, toHost};
    state.counters["host_to_device_bytes_per_frame"] = toDevice;
    state.counters["device_to_host_bytes_per_frame"] = toHost;
    // kIsRate divides by the measured time, which is wall time here: two passes of 24 frames in
    // half a second give 96.
    state.counters["fps"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Pipeline1080p)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("vdec")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

// N streams, each a thread with its decoder and its own detector, the device
// context current; one iteration is the whole clip on every stream.
void BM_Streams1080p(benchmark::State &state) {
    if (clip().empty()) {
        state.SkipWithError("cannot make the clip");
        return;
    }
    const int n = static_cast<int>(state.range(0));
    const VideoSettings o;
    std::atomic<int64_t> frames{0};
    std::atomic<bool> failed{false};
    double seconds = 0;
    for (auto _ : state) {
        // The clock runs from before the threads start until all are joined, so loading a model
        // and opening a decoder on each stream count against the rate.
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (int s = 0; s < n; ++s) {
            // The lambda captures by reference, which works because all threads are joined before
            // the iteration ends; frames and failed are atomic as the streams share them.
            threads.emplace_back([&] {
                // The current device belongs to the thread, so each stream sets it before using
                // the detector and resets it on both ways out.
                aclrtSetDevice(0);
                void *h = nullptr;
                tq_motor_param p{};
                p.model_path = kModel.c_str();
                p.conf_threshold = 0.25f;
                if (tq_motor_init(&h, &p) != 0) {
                    failed = true;
                    aclrtResetDevice(0);
                    return;
                }
                VideoSource src(clip(), o);
                Frame f;
                std::vector<tq_motor_result> res(1);
                while (src.next(f) == FrameSource::Next::Frame) {
                    zr_img img{f.nv12.data(), f.width, f.height, 0};
                    if (tq_motor_process_batch(h, &img, 1, res.data()) != 0) {
                        failed = true;
                        break;
                    }
                    ++frames;
                }
                tq_motor_release(h);
                aclrtResetDevice(0);
            });
        }
        for (auto &t : threads) {
            t.join();
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    if (failed) {
        state.SkipWithError("a stream failed");
        return;
    }
    // frames adds up all streams and iterations: 4 streams, 24 frames and 2 passes make 192, so 2
    // s in total give 96 fps, or 24 per stream.
    const double fps = static_cast<double>(frames) / seconds;
    streamFps[n] = fps;
    state.counters["total_fps"] = fps;
    state.counters["fps_per_stream"] = fps / n;
    state.SetItemsProcessed(frames);
}
BENCHMARK(BM_Streams1080p)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (aclInit(nullptr) != ACL_SUCCESS || aclrtSetDevice(0) != ACL_SUCCESS) {
        std::fprintf(stderr, "cannot open the device\n");
        return 1;
    }
    installVideoLog();
    benchmark::RunSpecifiedBenchmarks();
    // A filter on the command line can leave out either run, and the ratio needs both. With 100
    // fps for one stream and 200 for four it prints 2.00x; 4.00x would be perfect scaling.
    if (streamFps.count(1) && streamFps.count(4)) {
        std::printf("four 1080p streams: %.1f fps in total, one stream: %.1f fps, ratio %.2fx (on %u cores)\n",
                    streamFps[4], streamFps[1], streamFps[4] / streamFps[1], std::thread::hardware_concurrency());
    }
    for (const auto &c : copiesPerFrame) {
        std::printf(
            "--decoder %s: %.0f bytes host to device and %.0f bytes device to host per 1080p frame (a picture "
            "is %d bytes)\n",
            c.first.c_str(), c.second.first, c.second.second, 1920 * 1080 * 3 / 2);
    }
    benchmark::Shutdown();
    // Closing goes in the reverse order of opening: the device first, then the platform.
    aclrtResetDevice(0);
    aclFinalize();
    return 0;
}
