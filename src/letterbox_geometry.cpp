#include "letterbox_geometry.h"

#include <cmath>

namespace tq_letterbox {

namespace {

uint32_t EvenFloor(uint32_t v) { return v & ~1u; }

// Float to unsigned 32-bit, truncating toward zero; negative and NaN give 0.
uint32_t TruncToU32(float v) {
    if (!(v > 0.0f)) {
        return 0;
    }
    if (v >= 4294967296.0f) {
        return UINT32_MAX;
    }
    return static_cast<uint32_t>(v);
}

}  // namespace

PasteRect LetterboxPasteRect(uint32_t srcW, uint32_t srcH, uint32_t outW, uint32_t outH) {
    const float scaleW = static_cast<float>(outW) / static_cast<float>(srcW);
    const float scaleH = static_cast<float>(outH) / static_cast<float>(srcH);
    PasteRect r{};
    if (scaleH < scaleW) {
        // Bars left and right; the paste must start on a multiple of 16.
        const float pad = std::fma(-static_cast<float>(srcW), scaleH, static_cast<float>(outW)) * 0.5f;
        const uint32_t p = TruncToU32(pad);
        r.left = (p + 8) & ~15u;
        r.right = EvenFloor(outW - p) - 1;
        r.top = 0;
        r.bottom = EvenFloor(outH) - 1;
    } else {
        const float pad = std::fma(-static_cast<float>(srcH), scaleW, static_cast<float>(outH)) * 0.5f;
        r.top = EvenFloor(TruncToU32(pad));
        r.bottom = EvenFloor(TruncToU32(static_cast<float>(outH) - pad)) - 1;
        r.left = 0;
        r.right = EvenFloor(outW) - 1;
    }
    return r;
}

}  // namespace tq_letterbox
