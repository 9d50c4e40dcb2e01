// The stand-in's video decoder against libavcodec called directly, on a
// 1080p H.264 clip made with ffmpeg at start-up: what the channel (queueing,
// NV12 written into DVPP memory, callbacks on another thread) adds per frame.
extern "C" {
#include <libavcodec/avcodec.h>
}
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "acl/acl.h"
#include "acl/ops/acl_dvpp.h"
#include "file_bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int kW = 1920, kH = 1080, kFrames = 48;

// The clip's frames, one access unit each.
const std::vector<Bytes> &clip() {
    // Made on the first call and shared by both benchmarks. If ffmpeg fails, the empty vector is
    // kept for the rest of the process, so callers test for empty and skip.
    static std::vector<Bytes> frames = [] {
        std::vector<Bytes> v;
        const std::string path = "/tmp/tq_bench_vdec_" + std::to_string(getpid()) + ".h264";
        // Without B-frames, decoding and display order agree. The raw h264 format has no
        // container, so the parser below can split the file's bytes directly.
        const std::string cmd =
            "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=" + std::to_string(kW) + "x" +
            std::to_string(kH) + ":rate=25 -frames:v " + std::to_string(kFrames) +
            " -pix_fmt yuv420p -c:v libx264 -preset veryfast -bf 0 -g 24 -f h264 '" + path + "'";
        if (std::system(cmd.c_str()) != 0) return v;
        Bytes all = tq_test::readBytes(path);
        std::remove(path.c_str());
        // libavcodec may read a little past the end of its input, so zeroed padding follows the
        // data; `left` leaves it out of the count.
        all.resize(all.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        AVCodecParserContext *parser = av_parser_init(AV_CODEC_ID_H264);
        AVCodecContext *ctx = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
        const uint8_t *p = all.data();
        int left = int(all.size() - AV_INPUT_BUFFER_PADDING_SIZE);
        while (true) {
            uint8_t *out = nullptr;
            int n = 0;
            // A unit's end shows only when the next one starts, so the last unit comes out of a
            // call with `left` at 0. That is why the loop tests for the end after the call. The
            // output is copied because the parser owns it only until its next call.
            int used = av_parser_parse2(parser, ctx, &out, &n, p, left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
            if (n > 0) v.emplace_back(out, out + n);
            if (left == 0) break;
            p += used;
            left -= used;
        }
        av_parser_close(parser);
        avcodec_free_context(&ctx);
        return v;
    }();
    return frames;
}

// Process-wide set-up, held in a function static because the benchmark library may enter BM_Vdec
// several times.
struct Device {
    Device() {
        if (aclInit(nullptr) != ACL_SUCCESS || aclrtSetDevice(0) != ACL_SUCCESS) std::abort();
    }
};

void BM_LibavcodecDirect(benchmark::State &state) {
    const std::vector<Bytes> &frames = clip();
    if (frames.empty()) return state.SkipWithError("ffmpeg could not make the clip");
    std::vector<Bytes> padded;
    for (const Bytes &f : frames) {
        padded.push_back(f);
        padded.back().resize(f.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    }
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    int64_t out = 0;
    for (auto _ : state) {
        // Opening and freeing the decoder falls inside the timed loop, whereas BM_Vdec creates its
        // channel before timing starts.
        AVCodecContext *ctx = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
        ctx->thread_count = 1;
        avcodec_open2(ctx, ctx->codec, nullptr);
        // One turn more than there are packets: the last sends a null packet, which makes the
        // decoder give up the frames it still holds. Emptying it after each send leaves room for
        // the next packet.
        for (size_t i = 0; i <= padded.size(); ++i) {
            if (i < padded.size()) {
                pkt->data = padded[i].data();
                pkt->size = int(frames[i].size());
                avcodec_send_packet(ctx, pkt);
            } else {
                avcodec_send_packet(ctx, nullptr);
            }
            while (avcodec_receive_frame(ctx, frame) == 0) {
                ++out;
                av_frame_unref(frame);
            }
        }
        avcodec_free_context(&ctx);
    }
    av_packet_free(&pkt);
    av_frame_free(&frame);
    state.SetItemsProcessed(out);
}
BENCHMARK(BM_LibavcodecDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

// Atomic because callbacks raise it on the reporter thread while the benchmark thread resets and
// reads it.
std::atomic<int> pictures{0};
void onPicture(acldvppStreamDesc *, acldvppPicDesc *, void *) { ++pictures; }

// Frames sent on one channel (output mode as the argument), eos, pictures out.
void BM_Vdec(benchmark::State &state) {
    static Device device;
    const std::vector<Bytes> &frames = clip();
    if (frames.empty()) return state.SkipWithError("ffmpeg could not make the clip");
    std::atomic<bool> stop{false};
    // Until the channel subscribes this thread, the call returns the subscribe error, and the
    // short sleep avoids a busy loop. The thread must start first, as the descriptor needs its
    // handle.
    std::thread reporter([&] {
        while (!stop)
            if (aclrtProcessReport(10) == ACL_ERROR_RT_THREAD_SUBSCRIBE)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    aclvdecChannelDesc *desc = aclvdecCreateChannelDesc();
    aclvdecSetChannelDescThreadId(desc, static_cast<uint64_t>(reporter.native_handle()));
    aclvdecSetChannelDescCallback(desc, onPicture);
    aclvdecSetChannelDescEnType(desc, H264_HIGH_LEVEL);
    aclvdecSetChannelDescOutMode(desc, uint32_t(state.range(0)));
    // NV12 takes a full luma plane plus half as much chroma. The width is rounded up to a multiple
    // of 16: 1920 stays 1920, giving 1920 * 1080 * 3 / 2 = 3110400 bytes.
    const uint32_t ws = (kW + 15) / 16 * 16, hs = kH, size = ws * hs * 3 / 2;
    std::vector<void *> blocks;
    std::vector<acldvppStreamDesc *> inputs;
    std::vector<acldvppPicDesc *> outputs;
    bool ok = aclvdecCreateChannel(desc) == ACL_SUCCESS;
    for (const Bytes &f : frames) {
        void *in = nullptr, *out = nullptr;
        // After one failure the chain stops allocating, but the null pointers are still stored, so
        // the clean-up tests each block.
        ok = ok && acldvppMalloc(&in, f.size()) == ACL_SUCCESS && acldvppMalloc(&out, size) == ACL_SUCCESS &&
             aclrtMemcpy(in, f.size(), f.data(), f.size(), ACL_MEMCPY_HOST_TO_DEVICE) == ACL_SUCCESS;
        blocks.push_back(in);
        blocks.push_back(out);
        inputs.push_back(acldvppCreateStreamDesc());
        acldvppSetStreamDescData(inputs.back(), in);
        acldvppSetStreamDescSize(inputs.back(), uint32_t(f.size()));
        outputs.push_back(acldvppCreatePicDesc());
        acldvppSetPicDescData(outputs.back(), out);
        acldvppSetPicDescSize(outputs.back(), size);
        acldvppSetPicDescFormat(outputs.back(), PIXEL_FORMAT_YUV_SEMIPLANAR_420);
    }
    acldvppStreamDesc *eos = acldvppCreateStreamDesc();
    acldvppSetStreamDescEos(eos, 1);
    // No return here: the clean-up below must still run, since destroying an unjoined std::thread
    // ends the program.
    if (!ok) state.SkipWithError("the channel or its buffers could not be made");
    pictures = 0;
    for (auto _ : state) {
        if (!ok) break;
        for (size_t i = 0; i < frames.size(); ++i) aclvdecSendFrame(desc, inputs[i], outputs[i], nullptr, nullptr);
        aclvdecSendFrame(desc, eos, nullptr, nullptr, nullptr);
    }
    state.SetItemsProcessed(pictures.load());
    aclvdecDestroyChannel(desc);
    aclvdecDestroyChannelDesc(desc);
    acldvppDestroyStreamDesc(eos);
    for (auto *d : inputs) acldvppDestroyStreamDesc(d);
    for (auto *d : outputs) acldvppDestroyPicDesc(d);
    for (void *b : blocks)
        if (b != nullptr) acldvppFree(b);
    // Stopped last, so callbacks still due while the channel is destroyed have a thread to run on.
    stop = true;
    reporter.join();
}
// Wall time is used because callbacks run on another thread, which the benchmark thread's CPU time
// would miss.
BENCHMARK(BM_Vdec)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
