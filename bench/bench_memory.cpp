// Resident size of a process that keeps one detector handle busy: after a
// warm-up of 100 frames and again after many more, first on a fixed-output
// model of the network's sizes (quick, so many frames), then on the network.
// Fails (exit 1) when the resident size grows by more than the margin or when
// any platform object is left after the handles are released.
//
// Options: --onnx=PATH (default model/demo.onnx; model/demo.om is used when
// present, else the ONNX is packed), --frames=N (fixed output, default 10000),
// --net-frames=N (network, default 300), --margin-kib=N (default 1024).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "acl/acl.h"
#include "bench_models.h"
#include "frame_convert.h"
#include "hostacl/testing.h"
#include "tq_det_motor.h"

namespace {

constexpr int kW = 1920, kH = 1080;
constexpr int kSide = 224;
constexpr int kBatch = 10;
constexpr int kWarmUp = 100;

// AddressSanitizer holds freed blocks in quarantine, so the resident size
// grows without a leak there; its leak check at exit covers that build.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kJudgeResident = false;
#else
constexpr bool kJudgeResident = true;
#endif

long residentKiB() {
    long pages = 0, resident = 0;
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return -1;
    const int n = std::fscanf(f, "%ld %ld", &pages, &resident);
    std::fclose(f);
    return n == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

// Runs frames in batches of kBatch; false at the first failing call.
bool runFrames(void *handle, const zr_img &frame, int count, int *boxes) {
    const std::vector<zr_img> frames(kBatch, frame);
    std::unique_ptr<tq_motor_result[]> res(new tq_motor_result[kBatch]);
    for (int done = 0; done < count; done += kBatch) {
        const int n = count - done < kBatch ? count - done : kBatch;
        if (tq_motor_process_batch(handle, frames.data(), n, res.get()) != 0) return false;
        *boxes = res[0].num_boxes;
    }
    return true;
}

// One handle on the model: warm-up, resident size, more frames, resident size.
bool phase(const char *what, const std::string &model, const zr_img &frame, int frames, long marginKiB) {
    tq_motor_param p{};
    p.model_path = model.c_str();
    p.conf_threshold = 0.25f;
    void *h = nullptr;
    if (tq_motor_init(&h, &p) != 0) {
        std::printf("%s: tq_motor_init failed\n", what);
        return false;
    }
    int boxes = 0;
    bool ok = runFrames(h, frame, kWarmUp, &boxes);
    const long before = residentKiB();
    ok = ok && runFrames(h, frame, frames, &boxes);
    const long after = residentKiB();
    tq_motor_release(h);
    if (!ok) {
        std::printf("%s: tq_motor_process_batch failed\n", what);
        return false;
    }
    const long grew = after - before;
    std::printf(
        "%-13s resident after %d frames: %ld KiB, after %d more: %ld KiB, difference %+ld KiB (%d boxes a frame)\n",
        what, kWarmUp, before, frames, after, grew, boxes);
    if (before < 0 || after < 0) {
        std::printf("%s: cannot read /proc/self/statm\n", what);
        return false;
    }
    if (!kJudgeResident) {
        std::printf("%s: growth not judged under AddressSanitizer\n", what);
    } else if (grew > marginKiB) {
        std::printf("%s: resident size grew by more than %ld KiB\n", what, marginKiB);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    std::string onnxArg;
    int frames = 10000, netFrames = 300;
    long marginKiB = 1024;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--onnx=", 0) == 0) {
            onnxArg = a.substr(7);
        } else if (a.rfind("--frames=", 0) == 0) {
            frames = std::atoi(a.c_str() + 9);
        } else if (a.rfind("--net-frames=", 0) == 0) {
            netFrames = std::atoi(a.c_str() + 13);
        } else if (a.rfind("--margin-kib=", 0) == 0) {
            marginKiB = std::atol(a.c_str() + 13);
        } else {
            std::fprintf(stderr, "bench_memory: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    cv::setNumThreads(1);
    if (aclInit(nullptr) != ACL_SUCCESS || aclrtSetDevice(0) != ACL_SUCCESS) return 1;

    const std::string model = std::string(TQ_SOURCE_DIR) + "/model/";
    const std::string onnx = onnxArg.empty() ? model + "demo.onnx" : onnxArg;
    bench_models::TempFiles temps("tq_bench_memory");
    bench_models::Network network;
    std::string err;
    const std::string om = bench_models::chooseModel(onnxArg, onnx, kSide, network, temps, &err);
    if (om.empty()) {
        std::fprintf(stderr, "bench_memory: cannot pack %s: %s\n", onnx.c_str(), err.c_str());
        return 1;
    }

    cv::Mat bgr = cv::imread(model + "samples/sample_1920x1080.jpg", cv::IMREAD_COLOR);
    if (bgr.empty()) {
        bgr = cv::Mat(kH, kW, CV_8UC3, cv::Scalar(90, 110, 100));
        cv::rectangle(bgr, cv::Rect(600, 500, 300, 180), cv::Scalar(40, 60, 200), cv::FILLED);
    }
    if (bgr.cols != kW || bgr.rows != kH) cv::resize(bgr, bgr, cv::Size(kW, kH));
    std::vector<uint8_t> nv12 = frame_convert::bgrToNv12(bgr);
    zr_img frame{};
    frame.data = nv12.data();
    frame.width = kW;
    frame.height = kH;

    std::vector<float> output;
    const std::string fixed = temps.make("const");
    bool ok = bench_models::capture(om, frame, &output) && !fixed.empty() &&
              bench_models::packConst(output, kSide, 8, fixed, &err);
    if (!ok) std::printf("cannot build the fixed-output model %s\n", err.c_str());
    std::printf("network %s, model %s\n", onnx.c_str(), om.c_str());
    ok = ok && phase("fixed output", fixed, frame, frames, marginKiB);
    ok = ok && phase("network", om, frame, netFrames, marginKiB);

    const size_t live = hostaclTestLiveTotal();
    std::printf("platform objects left after release: %zu\n", live);
    temps.removeAll();
    aclrtResetDevice(0);
    aclFinalize();
    if (live != 0) ok = false;
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
