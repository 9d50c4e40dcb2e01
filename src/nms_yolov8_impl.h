// Decoding and per-class suppression behind nms_yolov8, iou and cmp.
// Header-only so that a checked-containers test build can compile it as is.
#ifndef TQ_NMS_YOLOV8_IMPL_H
#define TQ_NMS_YOLOV8_IMPL_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace tq_nms {

// Edges of a cx, cy, w, h box, plain products (no fusing).
struct Edges {
    float left, right, top, bottom;
};

inline Edges BoxEdges(float x, float y, float w, float h) {
    return {x - 0.5f * w, x + 0.5f * w, y - 0.5f * h, y + 0.5f * h};
}

// IoU of box a (edges, width, height) with box b (edges, rounded area w*h).
// The selections are written out so NaN edges pick the same side as the
// reference formulation; the union is w1*h1 + (w2*h2) with one rounding.
inline float IouCore(const Edges &a, float aw, float ah, const Edges &b, float bArea) {
    const float oL = a.left >= b.left ? a.left : b.left;
    const float oR = a.right <= b.right ? a.right : b.right;
    const float oT = a.top >= b.top ? a.top : b.top;
    const float oB = a.bottom <= b.bottom ? a.bottom : b.bottom;
    if (oT > oB) return 0.0f;
    if (oL > oR) return 0.0f;
    const float inter = (oR - oL) * (oB - oT);
    const float uni = std::fma(aw, ah, bArea) - inter;
    return inter / uni;
}

inline float Iou(const float *a, const float *b) {
    const float bArea = b[2] * b[3];
    return IouCore(BoxEdges(a[0], a[1], a[2], a[3]), a[2], a[3], BoxEdges(b[0], b[1], b[2], b[3]), bArea);
}

struct Candidate {
    float cx, cy, w, h, score;
    uint32_t cls;
    uint32_t anchor;
};

// Class ascending; then numbers by descending score, NaN scores last; ties in
// anchor order. A strict weak ordering even with NaN, and deterministic.
inline bool RanksBefore(const Candidate &a, const Candidate &b) {
    if (a.cls != b.cls) return a.cls < b.cls;
    const bool aNan = std::isnan(a.score);
    const bool bNan = std::isnan(b.score);
    if (aNan != bNan) return bNan;
    if (!aNan) {
        if (a.score > b.score) return true;
        if (b.score > a.score) return false;
    }
    return a.anchor < b.anchor;
}

template <typename Rows>
void AppendRow(Rows &output, const Candidate &c) {
    // The edges are one fused multiply-subtract each: exact for subnormal w too.
    output.push_back({std::fma(-c.w, 0.5f, c.cx), std::fma(-c.h, 0.5f, c.cy), c.w, c.h, c.score,
                      static_cast<float>(c.cls)});
}

template <typename Floats>
void Decode(const Floats &input, int32_t numAnchors, int32_t rowSize, float conf, std::vector<Candidate> &out) {
    const float *p = input.data();
    const size_t n = static_cast<size_t>(numAnchors);
    if (rowSize == 8) {
        for (size_t i = 0; i < n; ++i, p += 8) {
            float best = p[4];
            uint32_t cls = 0;
            if (p[5] > best) best = p[5], cls = 1;
            if (p[6] > best) best = p[6], cls = 2;
            if (p[7] > best) best = p[7], cls = 3;
            if (!(conf >= best)) out.push_back({p[0], p[1], p[2], p[3], best, cls, static_cast<uint32_t>(i)});
        }
        return;
    }
    const size_t r = static_cast<size_t>(rowSize);
    const size_t classes = r - 4;
    for (size_t i = 0; i < n; ++i, p += r) {
        float best = p[4];
        uint32_t cls = 0;
        for (size_t k = 1; k < classes; ++k) {
            if (p[4 + k] > best) best = p[4 + k], cls = static_cast<uint32_t>(k);
        }
        if (!(conf >= best)) out.push_back({p[0], p[1], p[2], p[3], best, cls, static_cast<uint32_t>(i)});
    }
}

template <typename Rows, typename Floats>
void NmsYolov8(Rows &output, const Floats &input, int32_t numAnchors, int32_t rowSize, float confThreshold,
               float iouThreshold) {
    if (numAnchors <= 0) return;
    if (rowSize < 4) throw std::length_error("nms_yolov8: row size below 4");
    if (rowSize == 4) return;  // no class scores to read

    std::vector<Candidate> cands;
    Decode(input, numAnchors, rowSize, confThreshold, cands);
    if (cands.empty()) return;
    std::sort(cands.begin(), cands.end(), RanksBefore);

    // Kept boxes of the current class, as the first operand of IouCore.
    std::vector<Edges> keptEdges;
    std::vector<float> keptW, keptH;
    size_t begin = 0;
    while (begin < cands.size()) {
        const uint32_t cls = cands[begin].cls;
        size_t end = begin;
        while (end < cands.size() && cands[end].cls == cls) ++end;
        keptEdges.clear();
        keptW.clear();
        keptH.clear();
        for (size_t j = begin; j < end; ++j) {
            const Candidate &c = cands[j];
            const Edges e = BoxEdges(c.cx, c.cy, c.w, c.h);
            const float area = c.w * c.h;
            bool suppressed = false;
            for (size_t k = 0; k < keptEdges.size(); ++k) {
                if (IouCore(keptEdges[k], keptW[k], keptH[k], e, area) > iouThreshold) {
                    suppressed = true;
                    break;
                }
            }
            if (suppressed) continue;
            keptEdges.push_back(e);
            keptW.push_back(c.w);
            keptH.push_back(c.h);
            AppendRow(output, c);
        }
        begin = end;
    }
}

}  // namespace tq_nms

#endif
