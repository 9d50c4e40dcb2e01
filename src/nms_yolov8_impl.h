// Decoding and per-class suppression behind nms_yolov8, iou and cmp.
// Header-only so that a checked-containers test build can compile it as is.
#ifndef TQ_NMS_YOLOV8_IMPL_H
#define TQ_NMS_YOLOV8_IMPL_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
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
};

// Descending-score rank of a score in 32 bits: larger scores give smaller
// ranks, -0 and +0 the same one, NaN the largest (behind every number).
inline uint32_t ScoreRank(float score) {
    if (std::isnan(score)) return 0xFFFFFFFFu;
    if (score == 0.0f) score = 0.0f;
    uint32_t u;
    std::memcpy(&u, &score, sizeof u);
    const uint32_t ascending = (u & 0x80000000u) ? ~u : (u | 0x80000000u);
    return ~ascending;
}

inline unsigned BitWidth(uint64_t v) {
    unsigned bits = 0;
    while (v != 0) ++bits, v >>= 1;
    return bits;
}

// Field by field: a whole-record copy here stalls on store forwarding.
inline void AddCandidate(std::vector<Candidate> &out, const float *a, float best, uint32_t cls) {
    Candidate &c = out.emplace_back();
    c.cx = a[0];
    c.cy = a[1];
    c.w = a[2];
    c.h = a[3];
    c.score = best;
    c.cls = cls;
}

template <typename Rows>
void AppendRow(Rows &output, const Candidate &c) {
    // The edges are one fused multiply-subtract each: exact for subnormal w too.
    output.push_back(
        {std::fma(-c.w, 0.5f, c.cx), std::fma(-c.h, 0.5f, c.cy), c.w, c.h, c.score, static_cast<float>(c.cls)});
}

// Best class of one anchor: class 0 first, replaced only by a strictly
// greater score, so ties go to the lower class and a NaN never wins.
inline uint32_t BestClass(const float *scores, size_t classes, float &best) {
    best = scores[0];
    uint32_t cls = 0;
    for (size_t k = 1; k < classes; ++k) {
        if (scores[k] > best) {
            best = scores[k];
            cls = static_cast<uint32_t>(k);
        }
    }
    return cls;
}

// True when every one of `count` scores is <= conf (so none can pass).
inline bool NoneAbove(const float *scores, size_t count, float conf) {
    typedef float V4 __attribute__((vector_size(16)));
    typedef int32_t M4 __attribute__((vector_size(16)));
    const V4 c = {conf, conf, conf, conf};
    M4 all = {-1, -1, -1, -1};
    size_t k = 0;
    for (; k + 4 <= count; k += 4) {
        V4 v;
        std::memcpy(&v, scores + k, sizeof v);
        all &= (v <= c);
    }
    uint64_t half[2];
    std::memcpy(half, &all, sizeof half);
    if ((half[0] & half[1]) != ~uint64_t{0}) return false;
    for (; k < count; ++k) {
        if (!(scores[k] <= conf)) return false;
    }
    return true;
}

// BestClass for many classes without its serial chain: the maximum four
// lanes at a time, then its first index, which is what the chain keeps (the
// first of equal scores; a NaN never wins, except as score 0 where the chain
// starts).
inline uint32_t BestClassWide(const float *scores, size_t classes, float &best) {
    typedef float V4 __attribute__((vector_size(16)));
    const float s0 = scores[0];
    if (std::isnan(s0)) {
        best = s0;
        return 0;
    }
    V4 m0 = {s0, s0, s0, s0}, m1 = m0;
    size_t k = 0;
    for (; k + 8 <= classes; k += 8) {
        V4 v0, v1;
        std::memcpy(&v0, scores + k, sizeof v0);
        std::memcpy(&v1, scores + k + 4, sizeof v1);
        m0 = v0 > m0 ? v0 : m0;
        m1 = v1 > m1 ? v1 : m1;
    }
    m0 = m1 > m0 ? m1 : m0;
    float m = m0[0];
    for (int j = 1; j < 4; ++j) m = m0[j] > m ? m0[j] : m;
    for (; k < classes; ++k) m = scores[k] > m ? scores[k] : m;
    uint32_t cls = 0;
    while (!(scores[cls] == m)) ++cls;
    best = scores[cls];
    return cls;
}

template <typename Floats>
void Decode(const Floats &input, int32_t numAnchors, int32_t rowSize, float conf, std::vector<Candidate> &out) {
    const float *p = input.data();
    const size_t n = static_cast<size_t>(numAnchors);
    const size_t r = static_cast<size_t>(rowSize);
    const size_t classes = r - 4;
    size_t i = 0;
    if (rowSize == 8) {
        // Four anchors at a time, a cheap superset test first: an anchor can
        // only pass when some score is not <= conf (NaN scores and a NaN conf
        // included). Most blocks are rejected by it; the rest take the exact
        // test below.
        typedef float V4 __attribute__((vector_size(16)));
        typedef int32_t M4 __attribute__((vector_size(16)));
        const V4 c = {conf, conf, conf, conf};
        for (; i + 4 <= n; i += 4, p += 32) {
            V4 s0, s1, s2, s3;
            std::memcpy(&s0, p + 4, sizeof s0);
            std::memcpy(&s1, p + 12, sizeof s1);
            std::memcpy(&s2, p + 20, sizeof s2);
            std::memcpy(&s3, p + 28, sizeof s3);
            const M4 notAbove = (s0 <= c) & (s1 <= c) & (s2 <= c) & (s3 <= c);
            uint64_t half[2];
            std::memcpy(half, &notAbove, sizeof half);
            if ((half[0] & half[1]) == ~uint64_t{0}) continue;
            for (const float *a = p; a < p + 32; a += 8) {
                // The same strictly-greater chain as BestClass, as selects.
                float best = a[4];
                uint32_t cls = 0;
                for (uint32_t k = 1; k < 4; ++k) {
                    const bool greater = a[4 + k] > best;
                    best = greater ? a[4 + k] : best;
                    cls = greater ? k : cls;
                }
                if (!(conf >= best)) AddCandidate(out, a, best, cls);
            }
        }
    }
    for (; i < n; ++i, p += r) {
        if (classes >= 8 && NoneAbove(p + 4, classes, conf)) continue;
        float best;
        const uint32_t cls = classes >= 8 ? BestClassWide(p + 4, classes, best) : BestClass(p + 4, classes, best);
        if (!(conf >= best)) AddCandidate(out, p, best, cls);
    }
}

// Channel-major output: rowSize rows of numAnchors floats (all cx, then all
// cy, w, h, then the scores of class 0, 1, ...). Candidates come in anchor
// order, exactly as Decode gives them for the same values record-major.
template <typename Floats>
void DecodeChannels(const Floats &input, int32_t numAnchors, int32_t rowSize, float conf, std::vector<Candidate> &out) {
    typedef float V4 __attribute__((vector_size(16)));
    typedef int32_t M4 __attribute__((vector_size(16)));
    const float *p = input.data();
    const size_t n = static_cast<size_t>(numAnchors);
    const size_t classes = static_cast<size_t>(rowSize) - 4;
    const V4 c = {conf, conf, conf, conf};
    // A block of anchors at a time: for each class row, mark the anchors
    // with some score not <= conf (the superset test of Decode), then take
    // the exact test only for the marked ones.
    constexpr size_t kBlock = 256;
    alignas(16) int32_t marked[kBlock];
    for (size_t j0 = 0; j0 < n; j0 += kBlock) {
        const size_t len = std::min(kBlock, n - j0);
        std::memset(marked, 0, sizeof marked);
        // four class rows per sweep of the block, so the marks are read and
        // written a quarter as often; a last short group repeats its last row
        for (size_t k = 0; k < classes; k += 4) {
            const float *row = p + (4 + k) * n + j0;
            const size_t last = std::min<size_t>(3, classes - 1 - k);
            const float *s0 = row, *s1 = row + std::min<size_t>(1, last) * n;
            const float *s2 = row + std::min<size_t>(2, last) * n, *s3 = row + last * n;
            size_t j = 0;
            for (; j + 4 <= len; j += 4) {
                V4 v0, v1, v2, v3;
                std::memcpy(&v0, s0 + j, sizeof v0);
                std::memcpy(&v1, s1 + j, sizeof v1);
                std::memcpy(&v2, s2 + j, sizeof v2);
                std::memcpy(&v3, s3 + j, sizeof v3);
                M4 m;
                std::memcpy(&m, marked + j, sizeof m);
                m |= ~((v0 <= c) & (v1 <= c) & (v2 <= c) & (v3 <= c));
                std::memcpy(marked + j, &m, sizeof m);
            }
            for (; j < len; ++j) {
                marked[j] |= (s0[j] <= conf && s1[j] <= conf && s2[j] <= conf && s3[j] <= conf) ? 0 : -1;
            }
        }
        for (size_t j = 0; j < len; ++j) {
            if (marked[j] == 0) continue;
            const size_t a = j0 + j;
            float best = p[4 * n + a];
            uint32_t cls = 0;
            for (size_t k = 1; k < classes; ++k) {
                const float v = p[(4 + k) * n + a];
                if (v > best) {
                    best = v;
                    cls = static_cast<uint32_t>(k);
                }
            }
            if (conf >= best) continue;
            const float box[4] = {p[a], p[n + a], p[2 * n + a], p[3 * n + a]};
            AddCandidate(out, box, best, cls);
        }
    }
}

struct KeptBoxes {
    float *left, *right, *top, *bottom, *w, *h;
    size_t count;
};

// Whether some kept box overlaps `e` (area = w * h, rounded) by more than
// the threshold. Unless a zero IoU already exceeds the threshold, only boxes
// that pass IouCore's two overlap tests matter; those are found four at a
// time with the same selections, then computed one by one.
inline bool Suppressed(const KeptBoxes &kept, const Edges &e, float area, float thr, bool zeroSuppresses) {
    size_t k = 0;
    if (!zeroSuppresses) {
        typedef float V4 __attribute__((vector_size(16)));
        typedef int32_t M4 __attribute__((vector_size(16)));
        const V4 bl = {e.left, e.left, e.left, e.left}, br = {e.right, e.right, e.right, e.right};
        const V4 bt = {e.top, e.top, e.top, e.top}, bb = {e.bottom, e.bottom, e.bottom, e.bottom};
        for (; k + 4 <= kept.count; k += 4) {
            V4 l, r, t, b;
            std::memcpy(&l, kept.left + k, sizeof l);
            std::memcpy(&r, kept.right + k, sizeof r);
            std::memcpy(&t, kept.top + k, sizeof t);
            std::memcpy(&b, kept.bottom + k, sizeof b);
            const V4 oL = l >= bl ? l : bl;
            const V4 oR = r <= br ? r : br;
            const V4 oT = t >= bt ? t : bt;
            const V4 oB = b <= bb ? b : bb;
            const M4 apart = (oT > oB) | (oL > oR);
            uint64_t half[2];
            std::memcpy(half, &apart, sizeof half);
            if ((half[0] & half[1]) == ~uint64_t{0}) continue;
            for (size_t j = k; j < k + 4; ++j) {
                const Edges a{kept.left[j], kept.right[j], kept.top[j], kept.bottom[j]};
                if (IouCore(a, kept.w[j], kept.h[j], e, area) > thr) return true;
            }
        }
    }
    for (; k < kept.count; ++k) {
        const Edges a{kept.left[k], kept.right[k], kept.top[k], kept.bottom[k]};
        if (IouCore(a, kept.w[k], kept.h[k], e, area) > thr) return true;
    }
    return false;
}

// Per-class suppression of decoded candidates (in anchor order); appends the
// kept rows to output.
template <typename Rows>
void Suppress(Rows &output, const std::vector<Candidate> &cands, float iouThreshold) {
    if (cands.empty()) return;
    // One 64-bit key per candidate: class, score rank, candidate index (anchor
    // order), so a plain sort gives class ascending, score descending, NaN
    // last and ties in anchor order. Under the size precondition (anchors
    // times row size fits in 32 bits) class and index bits fit in 32.
    uint32_t maxCls = 0;
    for (const Candidate &c : cands) maxCls = std::max(maxCls, c.cls);
    const unsigned indexBits = BitWidth(cands.size() - 1);
    if (BitWidth(maxCls) + indexBits > 32) throw std::length_error("nms_yolov8: anchor list too large");
    std::vector<uint64_t> order(cands.size());
    for (size_t i = 0; i < cands.size(); ++i) {
        order[i] = (static_cast<uint64_t>(cands[i].cls) << (32 + indexBits)) |
                   (static_cast<uint64_t>(ScoreRank(cands[i].score)) << indexBits) | i;
    }
    std::sort(order.begin(), order.end());
    const uint64_t indexMask = (uint64_t{1} << indexBits) - 1;

    // Boxes kept so far in the current class, one array per field, as the
    // first operand of IouCore.
    const size_t cap = cands.size();
    std::vector<float> keptFields(6 * cap);
    KeptBoxes kept{keptFields.data(),
                   keptFields.data() + cap,
                   keptFields.data() + 2 * cap,
                   keptFields.data() + 3 * cap,
                   keptFields.data() + 4 * cap,
                   keptFields.data() + 5 * cap,
                   0};
    std::vector<uint32_t> keep;
    keep.reserve(cap);
    const bool zeroSuppresses = 0.0f > iouThreshold;
    uint32_t cls = cands[order[0] & indexMask].cls;
    for (const uint64_t key : order) {
        const uint32_t index = static_cast<uint32_t>(key & indexMask);
        const Candidate &c = cands[index];
        if (c.cls != cls) {
            cls = c.cls;
            kept.count = 0;
        }
        const Edges e = BoxEdges(c.cx, c.cy, c.w, c.h);
        if (Suppressed(kept, e, c.w * c.h, iouThreshold, zeroSuppresses)) continue;
        const size_t k = kept.count++;
        kept.left[k] = e.left, kept.right[k] = e.right, kept.top[k] = e.top, kept.bottom[k] = e.bottom;
        kept.w[k] = c.w, kept.h[k] = c.h;
        keep.push_back(index);
    }
    output.reserve(output.size() + keep.size());
    for (uint32_t index : keep) AppendRow(output, cands[index]);
}

template <typename Rows, typename Floats>
void NmsYolov8(Rows &output, const Floats &input, int32_t numAnchors, int32_t rowSize, float confThreshold,
               float iouThreshold) {
    if (numAnchors <= 0) return;
    if (rowSize < 4) throw std::length_error("nms_yolov8: row size below 4");
    if (rowSize == 4) return;  // no class scores to read

    std::vector<Candidate> cands;
    cands.reserve(std::min<size_t>(static_cast<size_t>(numAnchors), 256));
    Decode(input, numAnchors, rowSize, confThreshold, cands);
    Suppress(output, cands, iouThreshold);
}

// The same as NmsYolov8 for a channel-major input (see DecodeChannels).
template <typename Rows, typename Floats>
void NmsYolov8Channels(Rows &output, const Floats &input, int32_t numAnchors, int32_t rowSize, float confThreshold,
                       float iouThreshold) {
    if (numAnchors <= 0) return;
    if (rowSize < 4) throw std::length_error("nms_yolov8: row size below 4");
    if (rowSize == 4) return;
    std::vector<Candidate> cands;
    cands.reserve(std::min<size_t>(static_cast<size_t>(numAnchors), 256));
    DecodeChannels(input, numAnchors, rowSize, confThreshold, cands);
    Suppress(output, cands, iouThreshold);
}

}  // namespace tq_nms

#endif
