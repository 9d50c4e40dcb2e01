// Letterbox of a 1920x1080 NV12 frame and JPEG decoding through the DVPP
// processor, each beside the usual CPU way of doing the same.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "acl/acl.h"
#include "dvpp_processx.h"
#include "utils.h"

namespace {

// Runs the same image preparation jobs on two routes from synthetic input. main brings up the
// runtime, writes a generated JPEG to a temporary file and builds one processor on the shared
// stream, then hands control to Google Benchmark. The DVPP benchmarks reach that processor through
// a global pointer, and both JPEG benchmarks take the file name from another, so these must be set
// before the run starts. Input is generated or read ahead of the timed loops.
constexpr int kW = 1920, kH = 1080;

aclrtStream g_stream = nullptr;
DvppProcessx *g_dvpp = nullptr;
std::string g_jpegPath;

// NV12 is a full-size luma plane followed by a half-height plane of interleaved chroma, so the
// frame takes 1920 * 1080 * 3 / 2 = 3110400 bytes. The luma wave stays within 28 to 228, so the
// cast to a byte cannot wrap.
std::vector<uint8_t> Nv12Frame() {
    std::vector<uint8_t> f(size_t(kW) * kH * 3 / 2);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            f[size_t(y) * kW + x] = uint8_t(128 + 100 * std::sin(x * 0.01) * std::cos(y * 0.013));
    for (size_t i = size_t(kW) * kH; i < f.size(); ++i) f[i] = uint8_t(96 + (i * 7 % 64));
    return f;
}

// Baseline 4:2:0 JPEG of a smooth scene, written once for the file reader.
std::vector<uint8_t> JpegOfScene() {
    std::vector<uint8_t> rgb(size_t(kW) * kH * 3);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            uint8_t *p = &rgb[(size_t(y) * kW + x) * 3];
            p[0] = uint8_t(128 + 90 * std::sin(x * 0.02));
            p[1] = uint8_t(128 + 90 * std::cos(y * 0.017));
            p[2] = uint8_t(128 + 60 * std::sin((x + y) * 0.011));
        }
    tjhandle tj = tjInitCompress();
    unsigned char *out = nullptr;
    unsigned long size = 0;
    // A pitch of 0 means tightly packed rows. With out null and size 0 the library allocates the
    // buffer itself, which is why the bytes are copied out and the buffer is released with tjFree.
    tjCompress2(tj, rgb.data(), kW, 0, kH, TJPF_RGB, &out, &size, TJSAMP_420, 90, 0);
    std::vector<uint8_t> jpeg(out, out + size);
    tjFree(out);
    tjDestroy(tj);
    return jpeg;
}

void LetterboxDvpp(benchmark::State &state) {
    const uint32_t side = uint32_t(state.range(0));
    std::vector<uint8_t> frame = Nv12Frame();
    zr_img img{frame.data(), kW, kH, 0};
    for (auto _ : state) {
        ImageData onDvpp, boxed;
        // The copy into DVPP memory sits inside the loop, so the measured time covers it as well
        // as the letterbox.
        if (Utils::CopyzrImageDataToDvppV2(onDvpp, img) != 0 ||
            g_dvpp->CropAndPadding(boxed, onDvpp, side, side) != 0) {
            state.SkipWithError("letterbox failed");
            break;
        }
        benchmark::DoNotOptimize(boxed.data.get());
    }
}

void LetterboxOpenCv(benchmark::State &state) {
    const int side = int(state.range(0));
    std::vector<uint8_t> frame = Nv12Frame();
    cv::Mat nv12(kH * 3 / 2, kW, CV_8UC1, frame.data());
    for (auto _ : state) {
        cv::Mat bgr, scaled, boxed;
        cv::cvtColor(nv12, bgr, cv::COLOR_YUV2BGR_NV12);
        // The smaller ratio makes the whole frame fit. For side 640 it is min(0.333, 0.593),
        // giving a 640x360 picture with 140 grey rows above and below; for 224 it is 224x126 with
        // 49 rows.
        double scale = std::min(double(side) / kW, double(side) / kH);
        int w = int(std::lround(kW * scale)), h = int(std::lround(kH * scale));
        cv::resize(bgr, scaled, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
        int top = (side - h) / 2, left = (side - w) / 2;
        // Bottom and right take what top and left leave over, so the result is exactly side x side
        // even when the remainder is odd.
        cv::copyMakeBorder(scaled, boxed, top, side - h - top, left, side - w - left, cv::BORDER_CONSTANT,
                           cv::Scalar(128, 128, 128));
        benchmark::DoNotOptimize(boxed.data);
    }
}

void JpegDvpp(benchmark::State &state) {
    ImageData jpeg;
    if (Utils::ReadImageFile(jpeg, g_jpegPath) != 0) {
        state.SkipWithError("cannot read the JPEG");
        return;
    }
    for (auto _ : state) {
        ImageData yuv;
        if (g_dvpp->CvtJpegToYuv420sp(yuv, jpeg) != 0) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(yuv.data.get());
    }
}

void JpegTurbo(benchmark::State &state) {
    ImageData jpeg;
    if (Utils::ReadImageFile(jpeg, g_jpegPath) != 0) {
        state.SkipWithError("cannot read the JPEG");
        return;
    }
    tjhandle tj = tjInitDecompress();
    // 4:2:0 halves the chroma in both directions, so the 1920x1080 luma plane goes with two planes
    // of 960x540. The buffers are reused by every pass, and the decoder writes YUV without
    // converting to RGB.
    std::vector<uint8_t> y(size_t(kW) * kH), u(size_t(kW / 2) * (kH / 2)), v(u.size());
    unsigned char *planes[3] = {y.data(), u.data(), v.data()};
    int strides[3] = {kW, kW / 2, kW / 2};
    for (auto _ : state) {
        if (tjDecompressToYUVPlanes(tj, jpeg.data.get(), jpeg.size, planes, kW, strides, kH, 0) != 0) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(y.data());
    }
    tjDestroy(tj);
}

}  // namespace

BENCHMARK(LetterboxDvpp)->Arg(224)->Arg(640)->Unit(benchmark::kMicrosecond);
BENCHMARK(LetterboxOpenCv)->Arg(224)->Arg(640)->Unit(benchmark::kMicrosecond);
BENCHMARK(JpegDvpp)->Unit(benchmark::kMicrosecond);
BENCHMARK(JpegTurbo)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv) {
    // Both ways on one core: the stand-in's media engine runs on the caller's
    // thread.
    cv::setNumThreads(1);
    if (aclInit(nullptr) != ACL_SUCCESS || aclrtSetDevice(0) != ACL_SUCCESS ||
        aclrtCreateStream(&g_stream) != ACL_SUCCESS) {
        std::fprintf(stderr, "runtime set-up failed\n");
        return 1;
    }
    // The process id keeps concurrent runs from overwriting each other's file.
    g_jpegPath = "/tmp/bench_dvpp_" + std::to_string(getpid()) + ".jpg";
    std::vector<uint8_t> jpeg = JpegOfScene();
    FILE *f = std::fopen(g_jpegPath.c_str(), "wb");
    bool written = f != nullptr && std::fwrite(jpeg.data(), 1, jpeg.size(), f) == jpeg.size();
    // Buffered bytes may reach the disk only at fclose, so a failure there counts as a failed
    // write.
    if (f != nullptr && std::fclose(f) != 0) written = false;
    if (!written) {
        std::fprintf(stderr, "cannot write %s\n", g_jpegPath.c_str());
        std::remove(g_jpegPath.c_str());
        return 1;
    }
    int rc = 0;
    {
        // The inner block destroys the processor before the stream it was initialised with is
        // destroyed below.
        DvppProcessx dvpp;
        if (dvpp.InitResource(g_stream) != 0) return 1;
        g_dvpp = &dvpp;
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv))
            rc = 1;
        else
            benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        g_dvpp = nullptr;
    }
    std::remove(g_jpegPath.c_str());
    aclrtDestroyStream(g_stream);
    aclrtResetDevice(0);
    aclFinalize();
    return rc;
}
