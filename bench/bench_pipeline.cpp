// One 1920x1080 NV12 frame in host memory to boxes: the detector's batch call
// beside the usual OpenCV way of running the same ONNX network (cvtColor,
// letterbox, blobFromImage, dnn forward, decode, NMSBoxes with class offsets).
// The "NoNet" pair runs both pipelines with the network replaced by a fixed
// output captured from one real forward, so only the work around it counts.
//
// Options (before the Google Benchmark ones):
//   --onnx=PATH      network (default model/demo.onnx; its model/demo.om is
//                    used when present, otherwise the ONNX is packed at start)
//   --frame=PATH     BGR picture for the frame (default the 1920x1080 sample,
//                    else a drawn scene); it is resized to 1920x1080
//   --cv-threads=N   OpenCV threads for both pipelines (default 1; 0 keeps
//                    OpenCV's own choice)
//   --side=N         the network's square input side (default 224; 640 with
//                    --onnx=model/demo_640x640.onnx)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "acl/acl.h"
#include "acl/ops/acl_dvpp.h"
#include "bench_models.h"
#include "cnn_extractor.h"
#include "dvpp_processx.h"
#include "frame_convert.h"
#include "tq_det_motor.h"
#include "utils.h"
#include "yolov8_nms.h"

namespace {

// The frame size both pipelines get: framePicture resizes to it and setUp stores it in g.frame, so
// the library and the peer see the same pixels.
constexpr int kW = 1920, kH = 1080;
// Not const because main overwrites it from the command line. That must happen before setUp, which
// packs models for this side.
int kSide = 224;  // --side
// Floats per anchor in the network's output, as peerDecode reads them: centre x, centre y, width,
// height, then four class scores.
constexpr int kRow = 8;
// setUp passes kConf to both library handles. kIou goes to peerDecode and to the nms_yolov8 stage.
constexpr float kConf = 0.25f, kIou = 0.8f;

// State shared by the benchmarks: setUp fills it once, the benchmarks use it, tearDown releases
// the handles and temporary files. frame.data points into nv12 and capturedMat into captured, so
// neither vector may be resized or reassigned while those views are in use.
struct Setup {
    std::string onnxPath;
    std::string omPath;     // ONNX network behind the device pre-processing
    std::string constPath;  // fixed output of the same sizes
    bench_models::TempFiles temps{"tq_bench"};
    bench_models::Network network;  // the peer pipeline runs its net
    std::vector<uint8_t> nv12;      // the frame, aligned layout
    zr_img frame{};
    std::vector<float> captured;  // one real output for the frame
    void *onnxHandle = nullptr;
    void *constHandle = nullptr;
    cv::Mat capturedMat;  // [1, 1029, 8] view of captured
};
Setup g;

// A road-like scene with a few vehicle-sized blocks, for when no sample is at hand.
cv::Mat drawnScene() {
    // Every position and colour follows from i, so each run draws the same picture. The blocks
    // stay inside the frame: the last one (i = 11) starts at x = 1730, y = 840 and ends at x =
    // 1900, y = 940.
    cv::Mat m(kH, kW, CV_8UC3, cv::Scalar(90, 110, 100));
    cv::rectangle(m, cv::Rect(0, kH / 2, kW, kH / 2), cv::Scalar(70, 70, 72), cv::FILLED);
    for (int i = 0; i < 12; ++i) {
        const int x = 80 + i * 150, y = 560 + (i % 3) * 140;
        cv::rectangle(m, cv::Rect(x, y, 110 + (i % 4) * 20, 70 + (i % 2) * 30),
                      cv::Scalar(40 + i * 15, 200 - i * 10, 120 + (i % 5) * 25), cv::FILLED);
        cv::circle(m, cv::Point(x + 25, y + 80), 14, cv::Scalar(20, 20, 20), cv::FILLED);
    }
    return m;
}

// An empty path and a picture that cannot be read both end in the drawn scene, without an error. A
// picture of another shape is stretched to the frame size, not padded.
cv::Mat framePicture(const std::string &path) {
    cv::Mat m;
    if (!path.empty()) m = cv::imread(path, cv::IMREAD_COLOR);
    if (m.empty()) return drawnScene();
    if (m.cols != kW || m.rows != kH) cv::resize(m, m, cv::Size(kW, kH), 0, 0, cv::INTER_AREA);
    return m;
}

// Returns 1 so that a caller can report and leave in one statement; the value serves both as
// setUp's status and as the exit code.
int fail(const std::string &msg) {
    std::fprintf(stderr, "bench_pipeline: %s\n", msg.c_str());
    return 1;
}

// The order matters: the network is read before a model is chosen for it, the frame exists before
// the capture, and the fixed-output model is packed from that capture. A failure returns at once
// with g partly filled, and main then calls tearDown.
int setUp(const std::string &onnxArg, const std::string &frameArg) {
    const std::string model = std::string(TQ_SOURCE_DIR) + "/model/";
    g.onnxPath = onnxArg.empty() ? model + "demo.onnx" : onnxArg;
    std::string err;
    if (!g.network.read(g.onnxPath, &err)) return fail(err + " (give --onnx=PATH)");
    g.network.net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    g.network.net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    g.omPath = bench_models::chooseModel(onnxArg, g.onnxPath, kSide, g.network, g.temps, &err);
    if (g.omPath.empty()) return fail("cannot pack the network: " + err);

    const std::string sample = model + "samples/sample_1920x1080.jpg";
    // The sample is used only when no --frame was given and the file exists. Otherwise frameArg
    // goes through as it is, and when empty it leads to the drawn scene.
    const cv::Mat bgr = framePicture(frameArg.empty() && bench_models::fileExists(sample) ? sample : frameArg);
    g.nv12 = frame_convert::bgrToNv12(bgr);
    g.frame.data = g.nv12.data();
    g.frame.width = kW;
    g.frame.height = kH;

    // The size must divide by kRow, or the output could not be split into whole anchors.
    if (!bench_models::capture(g.omPath, g.frame, &g.captured) || g.captured.size() % kRow != 0)
        return fail("the model does not run on the frame: " + g.omPath);
    const int anchors = int(g.captured.size() / kRow);
    // Wraps captured without copying it. The anchor count comes from the data, for example 8232
    // floats / 8 = 1029, so another input side needs no change here.
    g.capturedMat = cv::Mat(std::vector<int>{1, anchors, kRow}, CV_32F, g.captured.data());
    g.constPath = g.temps.make("const");
    if (g.constPath.empty() || !bench_models::packConst(g.captured, kSide, kRow, g.constPath, &err))
        return fail("cannot pack the fixed output: " + err);

    tq_motor_param p{};
    p.conf_threshold = kConf;
    p.model_path = g.omPath.c_str();
    if (tq_motor_init(&g.onnxHandle, &p) != 0) return fail("tq_motor_init failed on " + g.omPath);
    // The same parameter block opens the second handle, so both handles share one confidence
    // threshold and differ only in the model.
    p.model_path = g.constPath.c_str();
    if (tq_motor_init(&g.constHandle, &p) != 0) return fail("tq_motor_init failed on the fixed output");
    return 0;
}

// Also runs after a failed setUp, when a handle that was not opened is still null. main calls it
// before resetting the device, while the runtime is still up.
void tearDown() {
    tq_motor_release(g.onnxHandle);
    tq_motor_release(g.constHandle);
    g.temps.removeAll();
}

// ---- the peer pipeline -----------------------------------------------------

struct PeerBox {
    int x1, y1, x2, y2, cls;
    float score;
};

// The scaled picture together with what peerDecode needs to map boxes back: a frame x lands at x *
// scale + padX in the picture, and y likewise with padY.
struct Letterboxed {
    cv::Mat picture;  // kSide x kSide BGR
    float scale = 1.0f;
    int padX = 0, padY = 0;
};

void peerToBgr(const zr_img &f, cv::Mat &bgr) {
    const int stride = int(frame_convert::strideOf(f.width)), rows = int(frame_convert::rowsOf(f.height));
    // NV12 stores the luma rows followed by half as many rows of interleaved chroma, hence rows *
    // 3 / 2. The matrix is a view on the frame's memory and uses the aligned sizes, since the
    // chroma starts after the aligned rows.
    const cv::Mat yuv(rows * 3 / 2, stride, CV_8UC1, f.data);
    cv::cvtColor(yuv, bgr, cv::COLOR_YUV2BGR_NV12);
    // Cuts off the alignment padding so that later steps see only real pixels. This is a view into
    // the converted picture, not a copy.
    if (bgr.cols != f.width || bgr.rows != f.height) bgr = bgr(cv::Rect(0, 0, f.width, f.height));
}

void peerLetterbox(const cv::Mat &bgr, Letterboxed &lb) {
    // The smaller ratio makes both sides fit. For 1920x1080 and side 224 it is min(0.1167, 0.2074)
    // = 0.1167, giving a 224 x 126 picture.
    const float r = std::min(float(kSide) / float(bgr.cols), float(kSide) / float(bgr.rows));
    const int nw = int(std::lround(bgr.cols * r)), nh = int(std::lround(bgr.rows * r));
    cv::Mat small;
    cv::resize(bgr, small, cv::Size(nw, nh), 0, 0, cv::INTER_LINEAR);
    // Half of the free space goes first and the subtraction below gives the rest to the other
    // edge, so the result is exactly kSide even when the space is odd. With nh = 126, top and
    // bottom are both 49.
    const int top = (kSide - nh) / 2, left = (kSide - nw) / 2;
    cv::copyMakeBorder(small, lb.picture, top, kSide - nh - top, left, kSide - nw - left, cv::BORDER_CONSTANT,
                       cv::Scalar(114, 114, 114));
    lb.scale = r;
    lb.padX = left;
    lb.padY = top;
}

void peerBlob(const Letterboxed &lb, cv::Mat &blob) {
    // Scales bytes to 0..1 and swaps BGR to RGB. The picture already has the target size, so no
    // further resize or crop changes the geometry saved in lb.
    cv::dnn::blobFromImage(lb.picture, blob, 1.0 / 255.0, cv::Size(kSide, kSide), cv::Scalar(), true, false);
}

void peerForward(const cv::Mat &blob, cv::Mat &out) {
    g.network.net.setInput(blob);
    out = g.network.net.forward();
}

// Best class per anchor, score test, one NMSBoxes over all classes kept apart
// by shifting each class's boxes far from the others.
void peerDecode(const cv::Mat &out, const Letterboxed &lb, int W, int H, std::vector<PeerBox> &result) {
    // In network pixels, and equal to the largest side main accepts, so boxes of different classes
    // that lie inside the picture cannot overlap. Class 2, for example, is moved by 8192 on both
    // axes.
    constexpr int kClassOffset = 4096;
    const float *p = out.ptr<float>();
    const int n = int(out.total()) / kRow;
    std::vector<cv::Rect> boxes;
    std::vector<float> scores;
    std::vector<int> classes;
    for (int i = 0; i < n; ++i, p += kRow) {
        // The strict comparison below keeps the lower class index when scores tie.
        int best = 0;
        for (int c = 1; c < kRow - 4; ++c)
            if (p[4 + c] > p[4 + best]) best = c;
        const float s = p[4 + best];
        // Written as a negation so that a NaN score is dropped too; a score of exactly kConf is
        // also dropped.
        if (!(s > kConf)) continue;
        const int off = best * kClassOffset;
        // Turns centre and size into a top-left corner, cut to whole pixels before the class
        // shift: centre 112 and width 20 give x = 102, stored as 4198 for class 1.
        boxes.emplace_back(int(p[0] - 0.5f * p[2]) + off, int(p[1] - 0.5f * p[3]) + off, int(p[2]), int(p[3]));
        scores.push_back(s);
        classes.push_back(best);
    }
    std::vector<int> keep;
    // keep receives indices into boxes, which also fit scores and classes because the three
    // vectors grow together.
    cv::dnn::NMSBoxes(boxes, scores, kConf, kIou, keep);
    result.clear();
    for (int k : keep) {
        const cv::Rect &b = boxes[size_t(k)];
        const int off = classes[size_t(k)] * kClassOffset;
        PeerBox o;
        // Undoes the class shift, then the padding, then the scale. With side 224, a class 1 box
        // at x = 4198 gives (4198 - 4096 - 0) / 0.1167 = 874 in the frame, and a network y of 80
        // gives (80 - 49) / 0.1167 = 265.
        o.x1 = std::max(0, int((b.x - off - lb.padX) / lb.scale));
        o.y1 = std::max(0, int((b.y - off - lb.padY) / lb.scale));
        // The far corner is limited to the last pixel, 1919 for this frame's width, not to the
        // width itself.
        o.x2 = std::min(W - 1, int((b.x - off - lb.padX + b.width) / lb.scale));
        o.y2 = std::min(H - 1, int((b.y - off - lb.padY + b.height) / lb.scale));
        o.cls = classes[size_t(k)];
        o.score = scores[size_t(k)];
        result.push_back(o);
    }
}

// The matrices are local, so each frame pays for their allocation as part of the measured work.
void peerFrame(const zr_img &f, bool withNet, std::vector<PeerBox> &result) {
    cv::Mat bgr, blob, out;
    Letterboxed lb;
    peerToBgr(f, bgr);
    peerLetterbox(bgr, lb);
    peerBlob(lb, blob);
    if (withNet) {
        peerForward(blob, out);
    } else {
        // Nothing reads the blob on this path; this keeps the work of building it from being
        // optimised away.
        benchmark::DoNotOptimize(blob.data);
        out = g.capturedMat;
    }
    peerDecode(out, lb, f.width, f.height, result);
}

// ---- benchmarks ------------------------------------------------------------

void rate(benchmark::State &state, double boxes) {
    // kIsRate divides the iteration count by the measured time. One iteration is one frame, so the
    // result is frames per second.
    state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["boxes"] = boxes;
}

void libraryFrame(benchmark::State &state, void *handle) {
    std::unique_ptr<tq_motor_result> res(new tq_motor_result);
    for (auto _ : state) {
        if (tq_motor_process_batch(handle, &g.frame, 1, res.get()) != 0) {
            // SkipWithError only marks the run as failed and does not leave the loop, hence the
            // break.
            state.SkipWithError("tq_motor_process_batch failed");
            break;
        }
        benchmark::DoNotOptimize(res->num_boxes);
    }
    state.SetLabel("library");
    rate(state, res->num_boxes);
}

void peer(benchmark::State &state, bool withNet) {
    std::vector<PeerBox> result;
    for (auto _ : state) {
        peerFrame(g.frame, withNet, result);
        benchmark::DoNotOptimize(result.data());
    }
    state.SetLabel("peer");
    rate(state, double(result.size()));
}

void BM_Frame_Library(benchmark::State &state) { libraryFrame(state, g.onnxHandle); }
void BM_Frame_Peer(benchmark::State &state) { peer(state, true); }
void BM_NoNet_Library(benchmark::State &state) { libraryFrame(state, g.constHandle); }
void BM_NoNet_Peer(benchmark::State &state) { peer(state, false); }

// Stages of the library's chain, one by one, to show where a frame's time goes.
struct LibStages {
    aclrtStream stream = nullptr;
    tq_utils::CNNExtract cnn;
    DvppProcessx dvpp;
    // The constructor cannot return a status, so users must test this before touching cnn or dvpp.
    bool ok = false;
    explicit LibStages(const std::string &model) {
        // The chain stops at the first failure. The stream comes first because dvpp.InitResource
        // is given it.
        ok =
            aclrtCreateStream(&stream) == ACL_SUCCESS && cnn.Init(model.c_str()) == 0 && dvpp.InitResource(stream) == 0;
    }
    // Runs after a partly failed constructor as well. The stream goes last because dvpp was set up
    // on it.
    ~LibStages() {
        cnn.Release();
        dvpp.DestroyResource();
        if (stream != nullptr) aclrtDestroyStream(stream);
    }
};

void BM_Stage_Library_Copy(benchmark::State &state) {
    for (auto _ : state) {
        // Declared inside the loop so that each pass fills a fresh image, and its set-up and
        // release count as part of the stage.
        ImageData copy;
        if (Utils::CopyzrImageDataToDvppV2(copy, g.frame) != 0) {
            state.SkipWithError("copy failed");
            break;
        }
        benchmark::DoNotOptimize(copy.data.get());
    }
}

// The part of the copy that is not the copy: a fresh DVPP block, first
// touched by zero-filling it, and its release.
void BM_Stage_Library_DvppBlock(benchmark::State &state) {
    // The same byte count as the host frame, so the time can be set against the CopyToDvpp stage.
    const size_t n = g.nv12.size();
    for (auto _ : state) {
        void *block = nullptr;
        if (acldvppMalloc(&block, n) != ACL_SUCCESS || aclrtMemset(block, n, 0, n) != ACL_SUCCESS) {
            state.SkipWithError("DVPP block failed");
            break;
        }
        benchmark::DoNotOptimize(block);
        acldvppFree(block);
    }
}

void BM_Stage_Library_Letterbox(benchmark::State &state) {
    // LibStages needs some model to initialise; the fixed-output one will do, since this stage
    // does not run it. Locals declared after s are destroyed before it, while its stream and DVPP
    // resources still exist.
    LibStages s(g.constPath);
    ImageData copy;
    if (!s.ok || Utils::CopyzrImageDataToDvppV2(copy, g.frame) != 0) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) {
        ImageData boxed;
        if (s.dvpp.CropAndPadding(boxed, copy, kSide, kSide) != 0) {
            state.SkipWithError("letterbox failed");
            break;
        }
        benchmark::DoNotOptimize(boxed.data.get());
    }
}

// Inference and output fetch; range(0) 1: the network, 0: the fixed output.
void BM_Stage_Library_Model(benchmark::State &state) {
    LibStages s(state.range(0) != 0 ? g.omPath : g.constPath);
    // Copy and letterbox are done once, outside the loop, so only inference and the output fetch
    // are timed.
    ImageData copy, boxed;
    if (!s.ok || Utils::CopyzrImageDataToDvppV2(copy, g.frame) != 0 ||
        s.dvpp.CropAndPadding(boxed, copy, kSide, kSide) != 0) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) {
        std::vector<float> raw;
        // PostProcess fetches the output of the Inference call just before it, so the order is
        // fixed and a failed inference skips the fetch.
        if (s.cnn.Inference(boxed) != 0 || s.cnn.PostProcess(raw) != 0) {
            state.SkipWithError("model failed");
            break;
        }
        benchmark::DoNotOptimize(raw.data());
    }
    state.SetLabel(state.range(0) != 0 ? "network" : "fixed output");
}

void BM_Stage_Library_Nms(benchmark::State &state) {
    size_t n = 0;
    for (auto _ : state) {
        std::vector<std::vector<float>> rows;
        // Works on the captured output, so it sees the same candidates as the peer's decode stage,
        // with the same two thresholds.
        nms_yolov8(rows, g.captured, int32_t(g.captured.size() / kRow), kRow, kConf, kIou);
        n = rows.size();
        benchmark::DoNotOptimize(rows.data());
    }
    state.counters["rows"] = double(n);
}

void BM_Stage_Peer_CvtColor(benchmark::State &state) {
    cv::Mat bgr;
    for (auto _ : state) {
        peerToBgr(g.frame, bgr);
        benchmark::DoNotOptimize(bgr.data);
    }
}

void BM_Stage_Peer_Letterbox(benchmark::State &state) {
    cv::Mat bgr;
    peerToBgr(g.frame, bgr);
    for (auto _ : state) {
        // A new Letterboxed on each pass makes the picture's allocation count, as it does in
        // peerFrame.
        Letterboxed lb;
        peerLetterbox(bgr, lb);
        benchmark::DoNotOptimize(lb.picture.data);
    }
}

void BM_Stage_Peer_Blob(benchmark::State &state) {
    cv::Mat bgr, blob;
    Letterboxed lb;
    peerToBgr(g.frame, bgr);
    peerLetterbox(bgr, lb);
    for (auto _ : state) {
        peerBlob(lb, blob);
        benchmark::DoNotOptimize(blob.data);
    }
}

void BM_Stage_Peer_Forward(benchmark::State &state) {
    cv::Mat bgr, blob, out;
    Letterboxed lb;
    peerToBgr(g.frame, bgr);
    peerLetterbox(bgr, lb);
    // The blob is prepared once; the loop then times setInput and forward together.
    peerBlob(lb, blob);
    for (auto _ : state) {
        peerForward(blob, out);
        benchmark::DoNotOptimize(out.data);
    }
}

void BM_Stage_Peer_Decode(benchmark::State &state) {
    cv::Mat bgr;
    Letterboxed lb;
    peerToBgr(g.frame, bgr);
    peerLetterbox(bgr, lb);
    std::vector<PeerBox> result;
    for (auto _ : state) {
        // Covers the score test, NMSBoxes and the mapping back to the frame. lb is needed here
        // only for its scale and padding.
        peerDecode(g.capturedMat, lb, kW, kH, result);
        benchmark::DoNotOptimize(result.data());
    }
    state.counters["boxes"] = double(result.size());
}

// The names are also the keys that ratioLine and stageLines look up. After a rename on one side
// only, the summary line is left out without an error.
void registerAll() {
    auto reg = [](const char *name, void (*fn)(benchmark::State &)) {
        // The unit matters beyond the display: Recorder stores times in it and the summary prints
        // them as us.
        return benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMicrosecond)->UseRealTime();
    };
    // The network runs ~20 ms: longer runs so a busy machine blurs less.
    reg("Frame/Library", BM_Frame_Library)->MinTime(2.0);
    reg("Frame/Peer", BM_Frame_Peer)->MinTime(2.0);
    reg("NoNet/Library", BM_NoNet_Library);
    reg("NoNet/Peer", BM_NoNet_Peer);
    reg("Stage/Library/CopyToDvpp", BM_Stage_Library_Copy);
    reg("Stage/Library/DvppBlockZeroed", BM_Stage_Library_DvppBlock);
    reg("Stage/Library/Letterbox", BM_Stage_Library_Letterbox);
    // The argument becomes part of the recorded name: InferenceAndFetch/1 is the network and
    // InferenceAndFetch/0 the fixed output.
    reg("Stage/Library/InferenceAndFetch", BM_Stage_Library_Model)->Arg(1)->Arg(0)->MinTime(1.0);
    reg("Stage/Library/NmsYolov8", BM_Stage_Library_Nms);
    reg("Stage/Peer/CvtColor", BM_Stage_Peer_CvtColor);
    reg("Stage/Peer/Letterbox", BM_Stage_Peer_Letterbox);
    reg("Stage/Peer/BlobFromImage", BM_Stage_Peer_Blob);
    reg("Stage/Peer/Forward", BM_Stage_Peer_Forward)->MinTime(1.0);
    reg("Stage/Peer/DecodeAndNms", BM_Stage_Peer_Decode);
}

// Keeps each benchmark's time per frame (the median when repeated) for the summary.
class Recorder : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> micros;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            // A failed run leaves no entry, so the summary lines that need it are not printed.
            if (r.error_occurred) continue;
            // Built from the function name and arguments alone, because the full name also carries
            // suffixes such as the minimum time and real_time that the lookups do not use.
            std::string name = r.run_name.function_name;
            if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.run_type == Run::RT_Iteration || median) {
                // Single runs overwrite each other until a median arrives, which then stays.
                // Repetitions of 10, 12 and 14 us leave 14 at first, then the median 12.
                if (median || !medianSeen_.count(name)) micros[name] = r.GetAdjustedRealTime();
                if (median) medianSeen_[name] = true;
            }
        }
        // The base class still prints the usual table.
        ConsoleReporter::ReportRuns(runs);
    }

private:
    std::map<std::string, bool> medianSeen_;
};

void ratioLine(const Recorder &rec, const char *what, const std::string &lib, const std::string &peer, double goal) {
    auto l = rec.micros.find(lib), p = rec.micros.find(peer);
    // Prints nothing when either side has no time, for example when a benchmark filter left it
    // out.
    if (l == rec.micros.end() || p == rec.micros.end() || p->second <= 0) return;
    // Below 1 the library is faster: 600 us against 1000 us gives 0.600. The goal only changes the
    // printed verdict, not the exit status.
    const double r = l->second / p->second;
    std::printf("%-28s library %9.1f us  peer %9.1f us  ratio %.3f  (goal <= %.2f: %s)\n", what, l->second, p->second,
                r, goal, r <= goal ? "met" : "NOT met");
}

// Where a frame's time goes, and the best whole-frame ratio the shared
// network leaves room for (the library's own work taken as free).
void stageLines(const Recorder &rec) {
    auto show = [&](const char *side, const std::vector<std::string> &names) {
        double sum = 0;
        for (const std::string &n : names) {
            auto it = rec.micros.find("Stage/" + std::string(side) + "/" + n);
            // Leaves only the lambda. The whole list is checked and summed before anything is
            // printed, so an incomplete set gives no misleading percentages.
            if (it == rec.micros.end()) return;
            sum += it->second;
        }
        std::printf("%s stages (sum %.1f us):", side, sum);
        for (const std::string &n : names) {
            const double t = rec.micros.at("Stage/" + std::string(side) + "/" + n);
            std::printf("  %s %.1f us (%.1f%%)", n.c_str(), t, sum > 0 ? 100.0 * t / sum : 0.0);
        }
        std::printf("\n");
    };
    // DvppBlockZeroed is left out because its work is already part of CopyToDvpp and would be
    // counted twice.
    show("Library", {"CopyToDvpp", "Letterbox", "InferenceAndFetch/1", "NmsYolov8"});
    show("Peer", {"CvtColor", "Letterbox", "BlobFromImage", "Forward", "DecodeAndNms"});
    // Example: a forward of 20000 us in a peer frame of 25000 us gives 0.8, so a whole-frame goal
    // of 0.7 would be out of reach with that network time.
    auto f = rec.micros.find("Stage/Peer/Forward"), p = rec.micros.find("Frame/Peer");
    if (f != rec.micros.end() && p != rec.micros.end() && p->second > 0)
        std::printf("lowest whole-frame ratio the network allows: forward / peer frame = %.3f\n",
                    f->second / p->second);
}

}  // namespace

int main(int argc, char **argv) {
    std::string onnxArg, frameArg;
    int cvThreads = 1;
    // Arguments left for Google Benchmark. The program name at index 0 matches no prefix and so
    // stays first, where Initialize expects it.
    std::vector<char *> rest;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--onnx=", 0) == 0) {
            onnxArg = a.substr(7);
        } else if (a.rfind("--frame=", 0) == 0) {
            frameArg = a.substr(8);
        } else if (a.rfind("--cv-threads=", 0) == 0) {
            // atoi gives 0 for text that is not a number, which here keeps OpenCV's own choice;
            // for --side it fails the range check below.
            cvThreads = std::atoi(a.c_str() + 13);
        } else if (a.rfind("--side=", 0) == 0) {
            kSide = std::atoi(a.c_str() + 7);
        } else {
            rest.push_back(argv[i]);
        }
    }
    // Checked before the device is opened, so a plain return leaves nothing to release.
    if (kSide < 32 || kSide > 4096) return fail("--side must be within 32..4096");
    if (cvThreads > 0) cv::setNumThreads(cvThreads);
    int n = int(rest.size());
    benchmark::Initialize(&n, rest.data());
    // Initialize has removed the flags it knows and lowered n, so whatever remains is a mistyped
    // option.
    if (benchmark::ReportUnrecognizedArguments(n, rest.data())) return 1;

    if (aclInit(nullptr) != ACL_SUCCESS || aclrtSetDevice(0) != ACL_SUCCESS) return fail("no device");
    int status = setUp(onnxArg, frameArg);
    // A failed setUp skips the runs but still reaches the clean-up below.
    if (status == 0) {
        std::printf("network %s (%dx%d), model %s, OpenCV threads %d\n", g.onnxPath.c_str(), kSide, kSide,
                    g.omPath.c_str(), cv::getNumThreads());
        // Both pipelines should see about the same objects in the frame.
        std::unique_ptr<tq_motor_result> res(new tq_motor_result);
        std::vector<PeerBox> peerBoxes;
        // A count that cannot come from a real result, so a batch call that fails before writing
        // one shows up as -1 in the line printed below.
        res->num_boxes = -1;
        tq_motor_process_batch(g.onnxHandle, &g.frame, 1, res.get());
        peerFrame(g.frame, true, peerBoxes);
        std::printf("boxes in the frame: library %d, peer %zu\n", res->num_boxes, peerBoxes.size());
        registerAll();
        Recorder rec;
        benchmark::RunSpecifiedBenchmarks(&rec);
        std::printf("\n");
        ratioLine(rec, "whole frame", "Frame/Library", "Frame/Peer", 0.7);
        ratioLine(rec, "everything but the network", "NoNet/Library", "NoNet/Peer", 0.3);
        stageLines(rec);
    }
    // The handles must be released before the device is reset and the runtime finalised.
    tearDown();
    aclrtResetDevice(0);
    aclFinalize();
    return status;
}
