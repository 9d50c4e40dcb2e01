// The stand-in's encoders on real 1080p pictures: VENC's host CPU per frame
// and the luma PSNR of its frames decoded back (libavcodec) at the default
// rate control; JPEGE's CPU per picture and PSNR (TurboJPEG) at level 90.
// Clips: the 1080p sample panned across (a camera-like clip) and the
// evaluation frames looped as bench_streams does (a new scene every frame,
// the encoder's worst case).
extern "C" {
#include <libavcodec/avcodec.h>
}
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "acl/acl.h"
#include "acl/ops/acl_dvpp.h"
#include "file_bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int kW = 1920, kH = 1080, kFrames = 100, kRate = 25;
// NV12 has a full luma plane and half as many chroma bytes: 1920 * 1080 * 3 / 2 = 3110400 bytes a
// picture.
constexpr size_t kPicture = size_t(kW) * kH * 3 / 2;

// NV12 pictures ffmpeg makes from the input, read back raw.
std::vector<Bytes> makeClip(const std::string &input, const std::string &filter) {
    std::vector<Bytes> v;
    const std::string path = "/tmp/tq_bench_venc_" + std::to_string(getpid()) + ".nv12";
    // Both inputs loop for ever, so -frames:v is what ends the command; the single quotes keep the
    // shell from expanding the * in the filter.
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -y " + input + " -vf '" + filter + "' -frames:v " +
                            std::to_string(kFrames) + " -pix_fmt nv12 -f rawvideo '" + path + "'";
    if (std::system(cmd.c_str()) != 0) return v;
    const Bytes all = tq_test::readBytes(path);
    std::remove(path.c_str());
    // Only whole pictures are taken: a short tail is dropped and shows up as a smaller clip.
    for (size_t off = 0; off + kPicture <= all.size(); off += kPicture)
        v.emplace_back(all.begin() + long(off), all.begin() + long(off + kPicture));
    return v;
}

// Both clips are function statics, so the first call makes both, whichever is asked for, and later
// calls return the same vectors: 100 pictures each, about 622 MB of host memory together.
const std::vector<Bytes> &clip(int which) {
    // The crop window moves 96 x 54 pixels a second with 384 x 216 to spare, which lasts 4 s: just
    // the 100 frames at 25 a second. A longer clip needs a slower pan.
    static const std::vector<Bytes> pan =
        makeClip("-loop 1 -framerate 25 -i '" + std::string(TQ_SOURCE_DIR) + "/model/samples/sample_1920x1080.jpg'",
                 "scale=2304:1296,crop=1920:1080:96*t:54*t");
    static const std::vector<Bytes> eval = makeClip(
        "-pattern_type glob -framerate 25 -loop 1 -i '" + std::string(TQ_SOURCE_DIR) + "/model/eval/frame_0*.jpg'",
        "scale=1920:1080");
    return which == 0 ? pan : eval;
}

struct Device {
    Device() {
        if (aclInit(nullptr) != ACL_SUCCESS || aclrtSetDevice(0) != ACL_SUCCESS) std::abort();
    }
};

// The process clock adds up the CPU time of all threads, so host threads working for the encoder
// count too, and a difference can exceed the wall time.
double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Each picture has its own line stride, as a decoder may pad its lines beyond kW. Squared errors
// over the luma plane are set against 255 squared: with every sample off by 1, se is 2073600 and
// the result about 48.1 dB.
double lumaPsnr(const uint8_t *a, int as, const uint8_t *b, int bs) {
    double se = 0;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            const double d = double(a[size_t(y) * as + x]) - double(b[size_t(y) * bs + x]);
            se += d * d;
        }
    // Identical pictures would divide by zero; they count as 99 dB, so means stay finite.
    return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * kW * kH / se);
}

std::mutex framesMu;
std::vector<Bytes> encoded;
// Runs on the reporter thread, inside aclrtProcessReport. The bytes are copied to host memory
// before the lock is taken, and an empty stream still adds an entry, so encoded has one per
// callback.
void onFrame(acldvppPicDesc *, acldvppStreamDesc *output, void *) {
    const uint32_t n = acldvppGetStreamDescSize(output);
    Bytes b(n);
    if (n > 0) aclrtMemcpy(b.data(), n, acldvppGetStreamDescData(output), n, ACL_MEMCPY_DEVICE_TO_HOST);
    std::lock_guard<std::mutex> lk(framesMu);
    encoded.push_back(std::move(b));
}

// Mean luma PSNR of the frames decoded back against the pictures.
double decodedPsnr(const std::vector<Bytes> &frames, const std::vector<Bytes> &pics, bool hevc, size_t *count) {
    const AVCodec *codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    avcodec_open2(ctx, codec, nullptr);
    AVPacket *pkt = av_packet_alloc();
    AVFrame *f = av_frame_alloc();
    double sum = 0;
    size_t n = 0;
    // Takes every picture the decoder has ready. Picture n is compared with pics[n], so the output
    // order must be the order the pictures were sent in. Surplus pictures are counted but not
    // measured, which lets the caller notice them.
    auto take = [&] {
        while (avcodec_receive_frame(ctx, f) == 0) {
            if (n < pics.size()) sum += lumaPsnr(f->data[0], f->linesize[0], pics[n].data(), kW);
            ++n;
            av_frame_unref(f);
        }
    };
    for (const Bytes &b : frames) {
        // libavcodec may read past a packet's end, so the data is copied in front of zeroed
        // padding; pkt->size leaves the padding out.
        Bytes padded(b);
        padded.resize(b.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        pkt->data = padded.data();
        pkt->size = int(b.size());
        if (avcodec_send_packet(ctx, pkt) == 0) take();
    }
    // A null packet starts draining: pictures the decoder held back come out in the take() that
    // follows.
    avcodec_send_packet(ctx, nullptr);
    take();
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&ctx);
    *count = n;
    return n > 0 ? sum / double(n) : 0;
}

// One channel at the default rate control (source rate the clip's), every
// picture of the clip sent, eos. Args: clip (0 pan, 1 evaluation frames),
// type (acldvppStreamFormat).
void BM_Venc1080p(benchmark::State &state) {
    static Device device;
    const std::vector<Bytes> &pics = clip(int(state.range(0)));
    if (pics.size() < size_t(kFrames)) return state.SkipWithError("ffmpeg could not make the clip");
    const auto type = acldvppStreamFormat(state.range(1));
    std::atomic<bool> stop{false};
    // The channel's callbacks run on this thread, so it must exist before its handle goes into the
    // channel description. Until a channel is subscribed to it, aclrtProcessReport gives the
    // subscribe error, and the 1 ms sleep stops the loop from spinning.
    std::thread reporter([&] {
        aclrtSetDevice(0);  // the callback copies the frame out
        while (!stop)
            if (aclrtProcessReport(10) == ACL_ERROR_RT_THREAD_SUBSCRIBE)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        aclrtResetDevice(0);
    });
    aclvencChannelDesc *desc = aclvencCreateChannelDesc();
    aclvencSetChannelDescThreadId(desc, static_cast<uint64_t>(reporter.native_handle()));
    aclvencSetChannelDescCallback(desc, onFrame);
    aclvencSetChannelDescEnType(desc, type);
    aclvencSetChannelDescPicFormat(desc, PIXEL_FORMAT_YUV_SEMIPLANAR_420);
    aclvencSetChannelDescPicWidth(desc, kW);
    aclvencSetChannelDescPicHeight(desc, kH);
    aclvencSetChannelDescSrcRate(desc, kRate);
    bool ok = aclvencCreateChannel(desc) == ACL_SUCCESS;
    std::vector<void *> blocks;
    std::vector<acldvppPicDesc *> descs;
    // All pictures are uploaded before the timed loop, one device block each. After a failure no
    // more blocks are allocated, but null ones are still pushed, hence the test when freeing.
    for (const Bytes &p : pics) {
        void *b = nullptr;
        ok = ok && acldvppMalloc(&b, kPicture) == ACL_SUCCESS &&
             aclrtMemcpy(b, kPicture, p.data(), kPicture, ACL_MEMCPY_HOST_TO_DEVICE) == ACL_SUCCESS;
        blocks.push_back(b);
        descs.push_back(acldvppCreatePicDesc());
        acldvppSetPicDescData(descs.back(), b);
        acldvppSetPicDescSize(descs.back(), uint32_t(kPicture));
        acldvppSetPicDescWidth(descs.back(), kW);
        acldvppSetPicDescHeight(descs.back(), kH);
        acldvppSetPicDescWidthStride(descs.back(), kW);
        acldvppSetPicDescHeightStride(descs.back(), kH);
    }
    aclvencFrameConfig *eos = aclvencCreateFrameConfig();
    aclvencSetFrameConfigEos(eos, 1);
    // There is no return here because the reporter must still be stopped and joined: destroying a
    // joinable std::thread calls std::terminate.
    if (!ok) state.SkipWithError("the channel or its pictures could not be made");
    double cpu = 0;
    size_t bytes = 0, frames = 0;
    double psnr = 0;
    for (auto _ : state) {
        if (!ok) break;
        encoded.clear();
        const double c0 = cpuSeconds();
        for (acldvppPicDesc *d : descs) aclvencSendFrame(desc, d, nullptr, nullptr, nullptr);
        // The steps below read encoded without framesMu and take the CPU time of the whole clip,
        // so they depend on this send returning only after the last callback.
        aclvencSendFrame(desc, nullptr, nullptr, eos, nullptr);
        cpu += cpuSeconds() - c0;
        state.PauseTiming();
        for (const Bytes &b : encoded) bytes += b.size();
        frames += encoded.size();
        size_t decoded = 0;
        psnr = decodedPsnr(encoded, pics, type == H265_MAIN_LEVEL, &decoded);
        state.ResumeTiming();
        // A missing picture would shift the pairing in decodedPsnr and spoil the mean, so a
        // differing count ends the benchmark with an error.
        if (decoded != pics.size()) {
            state.SkipWithError("the frames did not decode to one picture each");
            break;
        }
    }
    if (frames > 0) {
        state.counters["cpu_ms_per_frame"] = cpu * 1e3 / double(frames);
        state.counters["luma_psnr_db"] = psnr;
        // The duration is the clip's playing time, not the time spent encoding: 100 frames at 25 a
        // second are 4 s, so 2000000 bytes give 4000 kbit/s.
        state.counters["kbit_per_s"] = double(bytes) * 8 / 1e3 / (double(frames) / kRate);
    }
    state.SetItemsProcessed(int64_t(frames));
    // The channel goes first, while its descriptions and blocks still exist, and the reporter
    // stops last, so callbacks have a thread to run on until the channel is closed.
    aclvencDestroyChannel(desc);
    aclvencDestroyChannelDesc(desc);
    aclvencDestroyFrameConfig(eos);
    for (auto *d : descs) acldvppDestroyPicDesc(d);
    for (void *b : blocks)
        if (b != nullptr) acldvppFree(b);
    stop = true;
    reporter.join();
}
BENCHMARK(BM_Venc1080p)
    ->ArgNames({"clip", "type"})
    ->Args({0, H264_HIGH_LEVEL})
    ->Args({1, H264_HIGH_LEVEL})
    ->Args({0, H264_BASELINE_LEVEL})
    ->Args({0, H265_MAIN_LEVEL})
    ->Args({1, H265_MAIN_LEVEL})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// JPEGE at a level (the argument) on the first pictures of a clip: CPU per
// picture, the JPEG's size and its luma PSNR decoded back.
void BM_Jpege1080p(benchmark::State &state) {
    static Device device;
    const std::vector<Bytes> &pics = clip(int(state.range(0)));
    if (pics.size() < 10) return state.SkipWithError("ffmpeg could not make the clip");
    const size_t count = state.range(0) == 0 ? 1 : 10;  // the sample once; ten evaluation frames
    acldvppChannelDesc *ch = acldvppCreateChannelDesc();
    aclrtStream stream = nullptr;
    acldvppJpegeConfig *cfg = acldvppCreateJpegeConfig();
    acldvppPicDesc *in = acldvppCreatePicDesc();
    void *src = nullptr, *dst = nullptr;
    uint32_t predicted = 0;
    bool ok = acldvppCreateChannel(ch) == ACL_SUCCESS && aclrtCreateStream(&stream) == ACL_SUCCESS &&
              acldvppSetJpegeConfigLevel(cfg, uint32_t(state.range(1))) == ACL_SUCCESS &&
              acldvppMalloc(&src, kPicture) == ACL_SUCCESS;
    acldvppSetPicDescData(in, src);
    acldvppSetPicDescSize(in, uint32_t(kPicture));
    acldvppSetPicDescFormat(in, PIXEL_FORMAT_YUV_SEMIPLANAR_420);
    acldvppSetPicDescWidth(in, kW);
    acldvppSetPicDescHeight(in, kH);
    acldvppSetPicDescWidthStride(in, kW);
    acldvppSetPicDescHeightStride(in, kH);
    ok = ok && acldvppJpegPredictEncSize(in, cfg, &predicted) == ACL_SUCCESS &&
         acldvppMalloc(&dst, predicted) == ACL_SUCCESS;
    if (!ok) return state.SkipWithError("the channel or its buffers could not be made");
    tjhandle tj = tjInitDecompress();
    double cpu = 0, psnr = 0;
    size_t bytes = 0, done = 0;
    Bytes jpeg, y(size_t(kW) * kH);
    for (auto _ : state) {
        for (size_t i = 0; i < count; ++i) {
            state.PauseTiming();
            aclrtMemcpy(src, kPicture, pics[i].data(), kPicture, ACL_MEMCPY_HOST_TO_DEVICE);
            state.ResumeTiming();
            // size goes in as the capacity of dst and comes back as the JPEG's length, so it is
            // set anew for each picture.
            uint32_t size = predicted;
            const double c0 = cpuSeconds();
            // The encode call only queues the work; size and dst are ready to read once the stream
            // is synchronized.
            ok = acldvppJpegEncodeAsync(ch, in, dst, &size, cfg, stream) == ACL_SUCCESS &&
                 aclrtSynchronizeStream(stream) == ACL_SUCCESS;
            cpu += cpuSeconds() - c0;
            state.PauseTiming();
            jpeg.resize(size);
            aclrtMemcpy(jpeg.data(), size, dst, size, ACL_MEMCPY_DEVICE_TO_HOST);
            // TJPF_GRAY gives the luma plane alone, and pitch 0 means lines packed at kW bytes, so
            // y lines up with the luma at the start of the NV12 picture.
            ok = ok && tjDecompress2(tj, jpeg.data(), size, y.data(), kW, 0, kH, TJPF_GRAY, 0) == 0;
            psnr += lumaPsnr(y.data(), kW, pics[i].data(), kW);
            bytes += size;
            ++done;
            state.ResumeTiming();
            if (!ok) break;
        }
    }
    if (!ok) state.SkipWithError("the picture did not encode and decode");
    if (done > 0) {
        state.counters["cpu_ms_per_picture"] = cpu * 1e3 / double(done);
        // The mean covers all iterations: three rounds of ten evaluation frames make done 30.
        state.counters["luma_psnr_db"] = psnr / double(done);
        state.counters["kbyte"] = double(bytes) / 1e3 / double(done);
    }
    tjDestroy(tj);
    acldvppFree(dst);
    acldvppFree(src);
    acldvppDestroyPicDesc(in);
    acldvppDestroyJpegeConfig(cfg);
    aclrtDestroyStream(stream);
    acldvppDestroyChannel(ch);
    acldvppDestroyChannelDesc(ch);
}
BENCHMARK(BM_Jpege1080p)
    ->ArgNames({"clip", "level"})
    ->Args({0, 90})
    ->Args({1, 90})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
