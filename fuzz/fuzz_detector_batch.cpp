// tq_motor_process_batch end to end through a fixed-output model whose input
// size and output rows the fuzzer writes, on frames of random sizes.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "acl/acl.h"
#include "hostacl/model_file.h"
#include "hostacl/testing.h"
#include "tq_det_motor.h"

namespace {

// Input layout:
//   [layout]       how the output tensor holds the rows: value % 3 is
//                  0 anchor-major [1, N, 4 + C], 1 channel-major [1, 4 + C, N],
//                  2 flat [8 N] (read as records of 8 floats); for the first
//                  two, C = 1 + (value / 3) % 8 classes
//   [model w, h]   one byte each: model input size (even, 16..526)
//   [threshold]    f32
//   [frames]       one byte: 1..3 frames
//   per frame:     u16 width, u16 height (0..2047 each), one byte fill
//   the rest:      the output floats, at most kMaxAnchors anchors; N is at
//                  least 4 + C + 1 (zero anchors fill up), so the dims read
//                  one way only
constexpr size_t kMaxAnchors = 4096;
constexpr uint8_t kPoison = 0xA7;

struct Input {
    const uint8_t *p;
    size_t n;
    uint8_t byte() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    uint16_t u16() { return uint16_t(byte() | (uint16_t(byte()) << 8)); }
    float f32() {
        uint32_t u = 0;
        for (int i = 0; i < 4; ++i) u |= uint32_t(byte()) << (8 * i);
        float f;
        std::memcpy(&f, &u, 4);
        return f;
    }
};

void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

const std::string &modelPath() {
    static const std::string path = "/tmp/tq_fuzz_detector_batch_" + std::to_string(getpid()) + ".om";
    return path;
}

bool untouched(const tq_motor_result &r) {
    const auto *b = reinterpret_cast<const uint8_t *>(&r);
    for (size_t i = 0; i < sizeof r; ++i) {
        if (b[i] != kPoison) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = aclInit(nullptr) == ACL_SUCCESS && aclrtSetDevice(0) == ACL_SUCCESS;
    if (!ready) return 0;
    Input in{data, size};
    const uint8_t layout = in.byte();
    const int kind = layout % 3;
    const size_t rowFloats = kind == 2 ? 8 : 4 + 1 + (layout / 3) % 8;
    const int classes = kind == 2 ? 4 : static_cast<int>(rowFloats) - 4;
    const uint32_t inW = 16 + 2 * (in.byte() % 256), inH = 16 + 2 * (in.byte() % 256);
    const float threshold = in.f32();
    const int frames = 1 + in.byte() % 3;
    struct Frame {
        int w, h;
        uint8_t fill;
    } f[3];
    for (int k = 0; k < frames; ++k) {
        f[k].w = in.u16() % 2048;
        f[k].h = in.u16() % 2048;
        f[k].fill = in.byte();
    }
    const size_t given = std::min(in.n / (4 * rowFloats), kMaxAnchors);
    const size_t anchors = std::max(given, rowFloats + 1);

    hostacl::ConstModel m;
    hostacl::ModelTensor input;
    input.name = "images";
    input.dims = {1, inH, inW, 3};
    input.byteSize = uint64_t(inW) * inH * 3 / 2;
    input.dataType = 4;
    m.inputs.push_back(input);
    hostacl::ModelTensor output;
    output.name = "output0";
    const int64_t n = int64_t(anchors), r = int64_t(rowFloats);
    output.dims = kind == 0 ? std::vector<int64_t>{1, n, r}
                            : (kind == 1 ? std::vector<int64_t>{1, r, n} : std::vector<int64_t>{n * r});
    output.byteSize = anchors * rowFloats * 4;
    std::vector<uint8_t> rows(output.byteSize, 0);  // anchors beyond the input stay zero
    std::memcpy(rows.data(), in.p, given * rowFloats * 4);
    m.outputs.push_back(output);
    m.outputData.push_back(rows);
    std::string err;
    check(hostacl::writeConstModel(modelPath(), m, &err), "model written");

    const size_t live = hostaclTestLiveTotal();
    void *h = nullptr;
    tq_motor_param param{};
    param.model_path = modelPath().c_str();
    param.conf_threshold = threshold;
    check(tq_motor_init(&h, &param) == 0, "init of a sound model");

    std::vector<std::vector<uint8_t>> bytes(frames);
    std::vector<zr_img> imgs(frames);
    for (int k = 0; k < frames; ++k) {
        const size_t stride = (size_t(f[k].w) + 15) & ~size_t(15), height = (size_t(f[k].h) + 1) & ~size_t(1);
        bytes[k].assign(stride * height * 3 / 2 + 1, f[k].fill);
        imgs[k] = zr_img{bytes[k].data(), f[k].w, f[k].h, 0};
    }
    std::vector<tq_motor_result> res(frames);
    std::memset(static_cast<void *>(res.data()), kPoison, res.size() * sizeof res[0]);
    const int32_t st = tq_motor_process_batch(h, imgs.data(), frames, res.data());
    check(st == 0 || st == -1 || st == -250 || st == -252, "status");
    bool stopped = false;
    for (int k = 0; k < frames; ++k) {
        if (!stopped && untouched(res[k]) && st != 0) stopped = true;
        if (stopped) {
            check(untouched(res[k]), "block after the failing frame untouched");
            continue;
        }
        const tq_motor_result &r = res[k];
        check(r.num_boxes >= 0 && r.num_boxes <= TQ_MOTOR_MAX_BOXES, "box count");
        for (int b = 0; b < r.num_boxes; ++b) {
            const tq_motor_box &box = r.boxes[b];
            check(box.class_id >= 0 && box.class_id < classes, "class");
            check(box.x1 >= 0 && box.x2 >= 0 && box.x1 < f[k].w && box.x2 < f[k].w, "x inside the frame");
            check(box.y1 >= 0 && box.y2 >= 0 && box.y1 < f[k].h && box.y2 < f[k].h, "y inside the frame");
            check(r.boxes[b].score > double(threshold), "score above the threshold");
            check(box.x1 <= box.x2 && box.y1 <= box.y2, "corners ordered");
            if (b > 0) {
                const tq_motor_box &prev = r.boxes[b - 1];
                check(box.class_id > prev.class_id || (box.class_id == prev.class_id && !(box.score > prev.score)),
                      "row order");
            }
            const auto *pad = reinterpret_cast<const uint8_t *>(&r.boxes[b].class_id + 1);
            for (int i = 0; i < 4; ++i) check(pad[i] == kPoison, "box padding kept");
        }
        // Boxes past the count, and the bytes after num_boxes, keep the caller's values.
        const auto *tail = reinterpret_cast<const uint8_t *>(&r.boxes[r.num_boxes]);
        const auto *end = reinterpret_cast<const uint8_t *>(&r.num_boxes);
        for (; tail < end; ++tail) check(*tail == kPoison, "nothing written past the boxes");
        const auto *after = reinterpret_cast<const uint8_t *>(&r.num_boxes + 1);
        for (; after < reinterpret_cast<const uint8_t *>(&r + 1); ++after) check(*after == kPoison, "block tail kept");
    }
    check(st == 0 ? !stopped : stopped, "success writes every block, a failure stops at one");
    tq_motor_release(h);
    check(hostaclTestLiveTotal() == live, "release leaves nothing");
    return 0;
}
