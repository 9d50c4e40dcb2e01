// nms_yolov8 on arbitrary anchor lists: row sizes, anchor counts and
// thresholds (NaN and infinities included) from the input, and the order
// and shape of what it keeps checked.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "yolov8_nms.h"

namespace {

// Input: [row size byte] [conf selector] [conf f32] [iou selector] [iou f32]
// [anchor count byte] then floats.
struct Input {
    const uint8_t *p;
    size_t n;
    uint8_t byte() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    float f32() {
        uint32_t u = 0;
        for (int i = 0; i < 4; ++i) u |= uint32_t(byte()) << (8 * i);
        float f;
        std::memcpy(&f, &u, 4);
        return f;
    }
};

// Special values are picked often so they are not left to chance.
float threshold(uint8_t selector, float raw) {
    switch (selector % 8) {
        case 0:
            return std::numeric_limits<float>::quiet_NaN();
        case 1:
            return std::numeric_limits<float>::infinity();
        case 2:
            return -std::numeric_limits<float>::infinity();
        case 3:
            return 0.0f;
        case 4:
            return 0.5f;
        default:
            return raw;
    }
}

void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in{data, size};
    const int32_t rowSize = 4 + in.byte() % 13;  // 4..16: none to twelve classes
    const uint8_t confSel = in.byte();
    const float conf = threshold(confSel, in.f32());
    const uint8_t iouSel = in.byte();
    const float iouThr = threshold(iouSel, in.f32());
    const uint8_t countSel = in.byte();
    std::vector<float> floats(in.n / 4);
    if (!floats.empty()) std::memcpy(floats.data(), in.p, floats.size() * 4);
    const int32_t available = static_cast<int32_t>(floats.size() / static_cast<size_t>(rowSize));
    // Mostly every anchor; sometimes fewer than the list holds, or none.
    const int32_t anchors = countSel < 200 ? available : (countSel < 250 ? available / 2 : -int32_t(countSel));

    std::vector<std::vector<float>> out;
    nms_yolov8(out, floats, anchors, rowSize, conf, iouThr);

    const float classes = static_cast<float>(rowSize - 4);
    check(out.size() <= static_cast<size_t>(anchors > 0 ? anchors : 0), "more rows than anchors");
    for (size_t i = 0; i < out.size(); ++i) {
        const std::vector<float> &r = out[i];
        check(r.size() == 6, "row of six floats");
        check(r[5] >= 0.0f && r[5] < classes && r[5] == std::floor(r[5]), "class index");
        check(!(conf >= r[4]), "kept row at or below the threshold");
        if (i > 0) {
            const std::vector<float> &q = out[i - 1];
            check(q[5] <= r[5], "classes ascending");
            if (q[5] == r[5]) check(std::isnan(r[4]) || !(q[4] < r[4]), "scores descending within a class");
        }
    }
    return 0;
}
