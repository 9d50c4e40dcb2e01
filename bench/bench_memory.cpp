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
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "acl/acl.h"
#include "cnn_extractor.h"
#include "dvpp_processx.h"
#include "frame_convert.h"
#include "hostacl/model_file.h"
#include "hostacl/testing.h"
#include "tq_det_motor.h"
#include "utils.h"

namespace {

constexpr int kW = 1920, kH = 1080;
constexpr int kSide = 224;
constexpr int kBatch = 10;
constexpr int kWarmUp = 100;

std::vector<std::string> gTemp;

// AddressSanitizer holds freed blocks in quarantine, so the resident size
// grows without a leak there; its leak check at exit covers that build.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kJudgeResident = false;
#else
constexpr bool kJudgeResident = true;
#endif

bool fileExists(const std::string &p) { return access(p.c_str(), R_OK) == 0; }

long residentKiB() {
    long pages = 0, resident = 0;
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return -1;
    const int n = std::fscanf(f, "%ld %ld", &pages, &resident);
    std::fclose(f);
    return n == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

std::string tempPath(const char *tag) {
    std::string p = std::string("/tmp/tq_bench_memory_") + tag + "_XXXXXX";
    std::vector<char> buf(p.begin(), p.end());
    buf.push_back('\0');
    const int fd = mkstemp(buf.data());
    if (fd < 0) return "";
    close(fd);
    gTemp.push_back(buf.data());
    return buf.data();
}

bool packOnnx(const std::string &onnxPath, const std::string &out, std::string *err) {
    hostacl::OnnxModel m;
    std::ifstream in(onnxPath, std::ios::binary);
    m.onnx.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (m.onnx.empty()) {
        *err = "cannot read " + onnxPath;
        return false;
    }
    m.width = kSide;
    m.height = kSide;
    for (float &s : m.scale) s = 1.0f / 255.0f;
    try {
        cv::dnn::Net net = cv::dnn::readNetFromONNX(reinterpret_cast<const char *>(m.onnx.data()), m.onnx.size());
        const int shape[4] = {1, 3, kSide, kSide};
        net.setInput(cv::Mat(4, shape, CV_32F, cv::Scalar(0)));
        const std::vector<cv::String> names = net.getUnconnectedOutLayersNames();
        std::vector<cv::Mat> outs;
        net.forward(outs, names);
        for (size_t i = 0; i < outs.size(); ++i) {
            hostacl::ModelTensor t;
            t.name = names[i];
            for (int d = 0; d < outs[i].dims; ++d) t.dims.push_back(outs[i].size[d]);
            t.byteSize = uint64_t(outs[i].total()) * sizeof(float);
            m.outputs.push_back(t);
        }
    } catch (const cv::Exception &e) {
        *err = e.what();
        return false;
    }
    return hostacl::writeOnnxModel(out, m, err);
}

// The network's output for the frame, through the library's own chain.
bool capture(const std::string &om, const zr_img &frame, std::vector<float> *out) {
    aclrtStream stream = nullptr;
    if (aclrtCreateStream(&stream) != ACL_SUCCESS) return false;
    bool ok = false;
    {
        tq_utils::CNNExtract cnn;
        DvppProcessx dvpp;
        ImageData copy, boxed;
        ok = cnn.Init(om.c_str()) == 0 && dvpp.InitResource(stream) == 0 &&
             Utils::CopyzrImageDataToDvppV2(copy, frame) == 0 &&
             dvpp.CropAndPadding(boxed, copy, cnn.GetInputWidth(), cnn.GetInputHeight()) == 0 &&
             cnn.Inference(boxed) == 0 && cnn.PostProcess(*out) == 0 && !out->empty();
        cnn.Release();
    }
    aclrtDestroyStream(stream);
    return ok;
}

bool packConst(const std::vector<float> &output, const std::string &out, std::string *err) {
    hostacl::ConstModel m;
    hostacl::ModelTensor in;
    in.name = "images";
    in.dims = {1, kSide, kSide, 3};
    in.dataType = 4;
    in.byteSize = uint64_t(kSide) * kSide * 3 / 2;
    m.inputs.push_back(in);
    hostacl::ModelTensor o;
    o.name = "output";
    o.dims = {1, int64_t(output.size() / 8), 8};
    o.byteSize = output.size() * sizeof(float);
    m.outputs.push_back(o);
    const uint8_t *b = reinterpret_cast<const uint8_t *>(output.data());
    m.outputData.emplace_back(b, b + o.byteSize);
    return hostacl::writeConstModel(out, m, err);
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
    std::printf("%-13s resident after %d frames: %ld KiB, after %d more: %ld KiB, difference %+ld KiB (%d boxes a frame)\n",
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
    std::string om, err;
    if (onnxArg.empty() && fileExists(model + "demo.om")) {
        om = model + "demo.om";
    } else {
        om = tempPath("onnx");
        if (om.empty() || !packOnnx(onnx, om, &err)) {
            std::fprintf(stderr, "bench_memory: cannot pack %s: %s\n", onnx.c_str(), err.c_str());
            return 1;
        }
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
    const std::string fixed = tempPath("const");
    bool ok = capture(om, frame, &output) && !fixed.empty() && packConst(output, fixed, &err);
    if (!ok) std::printf("cannot build the fixed-output model %s\n", err.c_str());
    std::printf("network %s, model %s\n", onnx.c_str(), om.c_str());
    ok = ok && phase("fixed output", fixed, frame, frames, marginKiB);
    ok = ok && phase("network", om, frame, netFrames, marginKiB);

    const size_t live = hostaclTestLiveTotal();
    std::printf("platform objects left after release: %zu\n", live);
    for (const std::string &p : gTemp) std::remove(p.c_str());
    aclrtResetDevice(0);
    aclFinalize();
    if (live != 0) ok = false;
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
