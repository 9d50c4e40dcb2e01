// The stand-in's aclmdlExecute against a bare OpenCV forward pass on the same
// network and input, and its NV12 pre-processing against libyuv's conversion.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <libyuv/convert_argb.h>
#include <opencv2/dnn.hpp>

#include "acl/acl.h"
#include "acl/ops/acl_dvpp.h"
#include "bench_models.h"
#include "hostacl/model_file.h"
#include "model/model_format.h"

namespace {

// Both sides are even, as NV12 needs for its half-size chroma; one picture is 224 * 224 * 3 / 2 =
// 75264 bytes.
constexpr uint32_t kW = 224, kH = 224;
const float kMean[3] = {0, 0, 0};
// The same 1/255 that packOnnx writes into the model file, so the bare pass sees inputs on the
// scale the packed network gets.
const float kScale[3] = {1 / 255.f, 1 / 255.f, 1 / 255.f};

// A bare name is a test fixture; a path is taken as it is.
std::string fixture(const std::string &name) {
    return name.find('/') != std::string::npos ? name : std::string(TQ_SOURCE_DIR) + "/tests/data/fixtures/" + name;
}

// The fixed seed gives every benchmark the same bytes, so their times compare. The shift drops the
// generator's low bits, which repeat quickly under a power-of-two modulus; % 220 then yields 16 to
// 235, for luma and chroma bytes alike.
std::vector<uint8_t> picture() {
    std::vector<uint8_t> b(size_t(kW) * kH * 3 / 2);
    uint32_t s = 12345;
    for (uint8_t &v : b) {
        s = s * 1664525u + 1013904223u;
        v = uint8_t(16 + (s >> 8) % 220);
    }
    return b;
}

bool ensureDevice() {
    static const bool ok = aclInit(nullptr) == ACL_SUCCESS && aclrtSetDevice(0) == ACL_SUCCESS;
    return ok;
}

// Packing, loading and buffer set-up stay outside the timed loop. The library may call this
// function several times while it settles the iteration count, so each call builds its own model
// and temporary file, which temps deletes on every return path.
void standinExecute(benchmark::State &state, const std::string &net) {
    if (!ensureDevice()) return state.SkipWithError("no device");
    bench_models::Network n;
    std::string err;
    if (!n.read(fixture(net), &err)) return state.SkipWithError(err.c_str());
    // Unique per run, so concurrent runs do not load each other's file.
    bench_models::TempFiles temps("bench_model_execute");
    // The tag becomes part of a file name, so a path is cut to its stem: /a/demo.onnx gives demo.
    const std::string path = temps.make(std::filesystem::path(net).stem().string().c_str());
    if (path.empty()) return state.SkipWithError("cannot make a temporary file");
    std::vector<hostacl::ModelTensor> outputs;
    if (!bench_models::packOnnx(n, int(kW), int(kH), path, &err, &outputs)) return state.SkipWithError(err.c_str());
    size_t work = 0, weight = 0;
    void *wk = nullptr, *wt = nullptr, *in = nullptr;
    uint32_t id = 0;
    std::vector<uint8_t> pic = picture();
    // The order matters, and || stops at the first non-zero code: the sizes must be known before
    // allocating, and both blocks must exist before the model is loaded into them.
    if (aclmdlQuerySize(path.c_str(), &work, &weight) || aclrtMalloc(&wk, work, ACL_MEM_MALLOC_HUGE_FIRST) ||
        aclrtMalloc(&wt, weight, ACL_MEM_MALLOC_HUGE_FIRST) ||
        aclmdlLoadFromFileWithMem(path.c_str(), &id, wk, work, wt, weight) || acldvppMalloc(&in, pic.size()) ||
        aclrtMemcpy(in, pic.size(), pic.data(), pic.size(), ACL_MEMCPY_HOST_TO_DEVICE))  // DVPP memory is the device's
        return state.SkipWithError("load failed");
    aclmdlDataset *ins = aclmdlCreateDataset(), *outs = aclmdlCreateDataset();
    aclmdlAddDatasetBuffer(ins, aclCreateDataBuffer(in, pic.size()));
    std::vector<void *> outMem;
    // One buffer per output, in the order packOnnx recorded them, because a dataset's buffers are
    // matched to the model's outputs by index.
    for (const hostacl::ModelTensor &t : outputs) {
        void *p = nullptr;
        aclrtMalloc(&p, t.byteSize, ACL_MEM_MALLOC_NORMAL_ONLY);
        outMem.push_back(p);
        aclmdlAddDatasetBuffer(outs, aclCreateDataBuffer(p, t.byteSize));
    }
    for (auto _ : state) {
        if (aclmdlExecute(id, ins, outs) != ACL_SUCCESS) return state.SkipWithError("execute failed");
        benchmark::ClobberMemory();
    }
    // Destroying a data buffer drops only its descriptor, so the memory behind it is freed
    // separately below. The descriptors go first, as they are reached through the dataset.
    for (aclmdlDataset *ds : {ins, outs}) {
        for (size_t i = 0; i < aclmdlGetDatasetNumBuffers(ds); ++i) aclDestroyDataBuffer(aclmdlGetDatasetBuffer(ds, i));
        aclmdlDestroyDataset(ds);
    }
    for (void *p : outMem) aclrtFree(p);
    // The model lives in wk and wt, so it is unloaded before they are freed.
    aclmdlUnload(id);
    acldvppFree(in);
    aclrtFree(wk);
    aclrtFree(wt);
}

// The same network on the same (already converted) input, straight in OpenCV.
void bareForward(benchmark::State &state, const std::string &net) {
    cv::dnn::Net n = cv::dnn::readNetFromONNX(fixture(net));
    n.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    n.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    std::vector<uint8_t> pic = picture();
    std::vector<float> planes(size_t(kW) * kH * 3);
    // Converted once, before timing: this figure leaves out the NV12 conversion, while
    // aclmdlExecute is handed NV12 in every iteration.
    hostacl::nv12ToPlanar(pic.data(), kW, kH, kMean, kScale, false, planes.data());
    const int shape[4] = {1, 3, int(kH), int(kW)};
    // The Mat only wraps planes, which must therefore outlive it.
    cv::Mat blob(4, shape, CV_32F, planes.data());
    std::vector<cv::String> names = n.getUnconnectedOutLayersNames();
    std::vector<cv::Mat> outs;
    for (auto _ : state) {
        n.setInput(blob);
        n.forward(outs, names);
        benchmark::DoNotOptimize(outs.data());
    }
}

void BM_Preprocess_NV12ToPlanar(benchmark::State &state) {
    std::vector<uint8_t> pic = picture();
    std::vector<float> planes(size_t(kW) * kH * 3);
    for (auto _ : state) {
        hostacl::nv12ToPlanar(pic.data(), kW, kH, kMean, kScale, false, planes.data());
        benchmark::DoNotOptimize(planes.data());
        benchmark::ClobberMemory();
    }
}

// Writes interleaved 8-bit RGB, without the float scaling and plane split of nv12ToPlanar. The
// chroma stride equals the width, since each row holds 112 pairs of two bytes.
void BM_Preprocess_LibyuvNV12ToRAW(benchmark::State &state) {
    std::vector<uint8_t> pic = picture(), rgb(size_t(kW) * kH * 3);
    for (auto _ : state) {
        libyuv::NV12ToRAW(pic.data(), int(kW), pic.data() + size_t(kW) * kH, int(kW), rgb.data(), int(kW) * 3, int(kW),
                          int(kH));
        benchmark::DoNotOptimize(rgb.data());
        benchmark::ClobberMemory();
    }
}

}  // namespace

BENCHMARK(BM_Preprocess_NV12ToPlanar)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Preprocess_LibyuvNV12ToRAW)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv) {
    // The detector's own network when it has been exported, else the fixtures.
    std::vector<std::pair<std::string, std::string>> nets = {{"Means", "means.onnx"}, {"TinyYolo", "tiny_yolo.onnx"}};
    const std::string demo = std::string(TQ_SOURCE_DIR) + "/model/demo.onnx";
    if (std::filesystem::exists(demo)) nets.push_back({"Demo", demo});
    for (const auto &n : nets) {
        // The lambdas run later, in RunSpecifiedBenchmarks, so each captures its own copy of the
        // name.
        std::string file = n.second;
        benchmark::RegisterBenchmark(("BM_StandinExecute_" + n.first).c_str(), [file](benchmark::State &s) {
            standinExecute(s, file);
        })->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("BM_BareForward_" + n.first).c_str(), [file](benchmark::State &s) {
            bareForward(s, file);
        })->Unit(benchmark::kMicrosecond);
    }
    // Initialize removes the flags it knows from argv; whatever remains is reported as
    // unrecognized and ends the program with 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
