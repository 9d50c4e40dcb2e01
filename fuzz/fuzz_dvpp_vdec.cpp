// The video decoder on arbitrary frames: byte 0 picks the codec (bit 0:
// H.265) and output mode (bit 1); then frames as a 16-bit little-endian
// length and that many bytes. Every frame sent gets exactly one callback,
// the eos returns, and no output is written past its block's size.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "fuzz_dvpp_common.h"

namespace {

constexpr uint32_t kRoom = 256;  // the channel's largest stream, and the outputs' room
constexpr size_t kMaxFrames = 32;

// Atomic because the reporter thread increments it while the fuzzing thread resets and reads it.
std::atomic<int> callbacks{0};

void onFrame(acldvppStreamDesc *, acldvppPicDesc *, void *) { ++callbacks; }

// The callback thread, for the whole run.
struct Reporter {
    // Zero means not yet published; the constructor spins until the thread has stored its own id,
    // so a finished Reporter has an id to give to channels.
    std::atomic<uint64_t> id{0};
    std::thread t;
    Reporter() {
        // While no stream is subscribed to this thread the report call fails with the subscribe
        // error, and the short sleep keeps the loop from spinning between runs.
        t = std::thread([this] {
            id = static_cast<uint64_t>(pthread_self());
            while (true)
                if (aclrtProcessReport(10) == ACL_ERROR_RT_THREAD_SUBSCRIBE)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        // The loop never ends, so the thread cannot be joined; destroying a joinable std::thread
        // would terminate the process.
        t.detach();
        while (id == 0) std::this_thread::yield();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace fuzzdvpp;
    env();
    static Reporter reporter;
    Bytes in(data, size);
    const uint32_t flags = in.u8();
    aclvdecChannelDesc *desc = aclvdecCreateChannelDesc();
    check(desc != nullptr, "aclvdecCreateChannelDesc");
    check(aclvdecSetChannelDescThreadId(desc, reporter.id) == ACL_SUCCESS, "thread id");
    check(aclvdecSetChannelDescCallback(desc, onFrame) == ACL_SUCCESS, "callback");
    check(aclvdecSetChannelDescEnType(desc, (flags & 1) ? H265_MAIN_LEVEL : H264_HIGH_LEVEL) == ACL_SUCCESS, "type");
    check(aclvdecSetChannelDescOutMode(desc, (flags >> 1) & 1) == ACL_SUCCESS, "mode");
    check(aclvdecSetChannelDescOutPicWidth(desc, kRoom) == ACL_SUCCESS, "width");
    check(aclvdecSetChannelDescOutPicHeight(desc, kRoom) == ACL_SUCCESS, "height");
    check(aclvdecCreateChannel(desc) == ACL_SUCCESS, "aclvdecCreateChannel");

    // The blocks free themselves, but the two descriptors are raw pointers that the last loop must
    // destroy.
    struct Frame {
        std::unique_ptr<Block> in, out;
        acldvppStreamDesc *input = acldvppCreateStreamDesc();
        acldvppPicDesc *output = acldvppCreatePicDesc();
    };
    std::vector<std::unique_ptr<Frame>> frames;
    int accepted = 0;
    callbacks = 0;
    while (in.i < in.n && frames.size() < kMaxFrames) {
        const uint32_t len = in.u16();
        // A length beyond the remaining input is cut to what is left: 500 with 20 bytes remaining
        // gives 20. A zero length is skipped without using up a frame slot, and the loop still
        // advances because the length itself was consumed.
        const uint32_t n = uint32_t(std::min<size_t>(len, in.n - in.i));
        if (n == 0) continue;
        auto f = std::make_unique<Frame>();
        f->in = std::make_unique<Block>(n, 0);
        std::vector<uint8_t> bytes(f->in->extent, 0);
        std::memcpy(bytes.data(), data + in.i, n);
        f->in->write(bytes);
        in.i += n;
        const uint32_t outSize = kRoom * kRoom * 3 / 2;
        f->out = std::make_unique<Block>(outSize, 0xA5);
        acldvppSetStreamDescData(f->input, f->in->p);
        acldvppSetStreamDescSize(f->input, n);
        acldvppSetPicDescData(f->output, f->out->p);
        acldvppSetPicDescSize(f->output, outSize);
        acldvppSetPicDescFormat(f->output, PIXEL_FORMAT_YUV_SEMIPLANAR_420);
        // A refused frame expects no callback but is stored all the same, so its output guard is
        // checked and its descriptors are destroyed.
        if (aclvdecSendFrame(desc, f->input, f->output, nullptr, nullptr) == ACL_SUCCESS) ++accepted;
        frames.push_back(std::move(f));
    }
    acldvppStreamDesc *eos = acldvppCreateStreamDesc();
    acldvppSetStreamDescEos(eos, 1);
    check(aclvdecSendFrame(desc, eos, nullptr, nullptr, nullptr) == ACL_SUCCESS, "eos");
    // Nothing waits between the eos and this count, so the eos send must return only after the
    // callbacks of all accepted frames have run, and must not cause one itself.
    check(callbacks.load() == accepted, "one callback per frame sent");
    check(aclvdecDestroyChannel(desc) == ACL_SUCCESS, "aclvdecDestroyChannel");
    // Blocks and descriptors are released only after the channel is gone. The output size of 98304
    // is a multiple of 32, which leaves 32 guard bytes to compare.
    for (auto &f : frames) {
        const std::vector<uint8_t> out = f->out->read();
        for (size_t k = f->out->size; k < f->out->extent; ++k) check(out[k] == 0xA5, "written past the output");
        acldvppDestroyStreamDesc(f->input);
        acldvppDestroyPicDesc(f->output);
    }
    acldvppDestroyStreamDesc(eos);
    aclvdecDestroyChannelDesc(desc);
    return 0;
}
