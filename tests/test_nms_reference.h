// A plain, slow rendering of the decoding and suppression steps, one row
// object per candidate, an ordered map of class groups and erase-in-place
// suppression. Ties and NaN scores are placed as the library documents it:
// equal scores in anchor order, NaN scores behind the numbers of their class.
#ifndef TQ_TEST_NMS_REFERENCE_H
#define TQ_TEST_NMS_REFERENCE_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <stdexcept>
#include <vector>

namespace nms_ref {

// Takes boxes as centre and size and reads only the first four floats, so a whole candidate row
// can be passed as well. Edges that cross give 0 early; otherwise the result is intersection over
// union, which is NaN for two empty boxes at one spot.
inline float Iou(const float *lbox, const float *rbox) {
    const float l1 = lbox[0] - 0.5f * lbox[2];
    const float r1 = lbox[0] + 0.5f * lbox[2];
    const float t1 = lbox[1] - 0.5f * lbox[3];
    const float b1 = lbox[1] + 0.5f * lbox[3];
    const float l2 = rbox[0] - 0.5f * rbox[2];
    const float r2 = rbox[0] + 0.5f * rbox[2];
    const float t2 = rbox[1] - 0.5f * rbox[3];
    const float b2 = rbox[1] + 0.5f * rbox[3];
    // The form of these selections matters for NaN: a comparison with NaN is false and picks the
    // second operand, whereas std::max would return the first. On equal edges the first is taken.
    const float oL = l1 >= l2 ? l1 : l2;
    const float oR = r1 <= r2 ? r1 : r2;
    const float oT = t1 >= t2 ? t1 : t2;
    const float oB = b1 <= b2 ? b1 : b2;
    // Strictly greater, so boxes that only touch go on with an intersection of zero, and a NaN
    // edge does not count as apart.
    if (oT > oB) return 0.0f;
    if (oL > oR) return 0.0f;
    const float inter = (oR - oL) * (oB - oT);
    const float area2 = rbox[2] * rbox[3];
    // The second box's area is rounded before the sum, the first one's is not. Swapping the
    // arguments can therefore change the last bit, and callers must keep the order.
    const float uni = std::fma(lbox[2], lbox[3], area2) - inter;
    return inter / uni;
}

inline void Nms(std::vector<std::vector<float>> &out, const std::vector<float> &in, int32_t n, int32_t r, float conf,
                float iouThr) {
    // The order of these checks is part of the behaviour: a non-positive count returns even with
    // an invalid row size, and a row size of four returns without reading anything.
    if (n <= 0) return;
    if (r < 4) throw std::length_error("row size");
    if (r == 4) return;
    const int32_t classes = r - 4;
    // An ordered map, so the loop over the groups emits the classes in ascending order.
    std::map<float, std::vector<std::vector<float>>> groups;
    for (int32_t i = 0; i < n; ++i) {
        const float *a = &in[static_cast<size_t>(i) * static_cast<size_t>(r)];
        std::vector<float> scores(a + 4, a + 4 + classes);
        int32_t best = 0;
        for (int32_t k = 1; k < classes; ++k) {
            // Strictly greater keeps the lowest index on a tie. A NaN in class 0 is not replaced,
            // and a NaN elsewhere does not win.
            if (scores[k] > scores[best]) best = k;
        }
        // Written this way round so that a NaN score passes; requiring the score to be above conf
        // would drop it.
        if (conf >= scores[best]) continue;
        std::vector<float> row = {a[0], a[1], a[2], a[3], scores[best], static_cast<float>(best)};
        groups[row[5]].push_back(row);
    }
    for (auto &kv : groups) {
        std::vector<std::vector<float>> &g = kv.second;
        // NaN rows are moved behind the numbers first, because the comparison below is not a valid
        // sorting order with NaN in the range. Both steps are stable, which keeps anchor order
        // among equals.
        auto numbers = std::stable_partition(g.begin(), g.end(),
                                             [](const std::vector<float> &row) { return !std::isnan(row[4]); });
        std::stable_sort(g.begin(), numbers,
                         [](const std::vector<float> &x, const std::vector<float> &y) { return x[4] > y[4]; });
        for (size_t i = 0; i < g.size(); ++i) {
            const std::vector<float> &k = g[i];
            // Only the output gets corner coordinates; the group keeps centres, which Iou expects.
            out.push_back({std::fma(-k[2], 0.5f, k[0]), std::fma(-k[3], 0.5f, k[1]), k[2], k[3], k[4], k[5]});
            size_t j = i + 1;
            while (j < g.size()) {
                if (Iou(g[i].data(), g[j].data()) > iouThr) {
                    // The next row slides into position j, so j stays put. An erased row cannot
                    // reach the outer loop and therefore suppresses nothing.
                    g.erase(g.begin() + static_cast<std::ptrdiff_t>(j));
                } else {
                    ++j;
                }
            }
        }
    }
}

// Comparing bits separates -0 from +0 and lets identical NaNs match, neither of which == would do.
inline uint32_t Bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// Bit-for-bit equality of two row lists, order included.
inline bool SameRows(const std::vector<std::vector<float>> &a, const std::vector<std::vector<float>> &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].size() != b[i].size()) return false;
        for (size_t k = 0; k < a[i].size(); ++k) {
            if (Bits(a[i][k]) != Bits(b[i][k])) return false;
        }
    }
    return true;
}

// One random anchor list: overlapping clusters, quantised scores (many equal),
// a few degenerate boxes and, optionally, NaN scores.
struct Case {
    // Holds n records of r floats back to back: centre, size, then r - 4 scores.
    std::vector<float> data;
    int32_t n = 0;
    int32_t r = 8;
    float conf = 0.25f;
    float iouThr = 0.8f;
};

inline Case RandomCase(std::mt19937 &rng, bool withNan) {
    // Repeating 8 gives that row size half of the cases.
    static const int32_t kRows[] = {5, 6, 8, 8, 8, 12};
    static const float kIou[] = {0.8f, 0.5f, 0.3f, 0.0f, 0.95f, -0.5f};
    std::uniform_real_distribution<float> u01(0.0f, 1.0f);
    Case c;
    c.r = kRows[rng() % 6];
    c.iouThr = kIou[rng() % 6];
    static const float kConf[] = {0.25f, 0.25f, 0.0f, -0.5f};
    c.conf = kConf[rng() % 4];
    // Can be 0, so empty lists are covered too.
    c.n = static_cast<int32_t>(rng() % 200);
    const int32_t clusters = 1 + static_cast<int32_t>(rng() % 6);
    std::vector<float> centres;
    for (int32_t k = 0; k < clusters; ++k) {
        centres.push_back(u01(rng) * 600.0f);
        centres.push_back(u01(rng) * 600.0f);
        // Each cluster takes three entries, x, y and size, which is why centres is indexed in
        // steps of three below.
        centres.push_back(20.0f + u01(rng) * 80.0f);
    }
    c.data.resize(static_cast<size_t>(c.n) * static_cast<size_t>(c.r));
    for (int32_t i = 0; i < c.n; ++i) {
        float *a = &c.data[static_cast<size_t>(i) * static_cast<size_t>(c.r)];
        const float *ctr = &centres[3 * (rng() % static_cast<uint32_t>(clusters))];
        const float jitter = (rng() % 3 == 0) ? 0.0f : 0.1f;  // exact duplicates too
        a[0] = ctr[0] + (u01(rng) - 0.5f) * jitter * ctr[2];
        a[1] = ctr[1] + (u01(rng) - 0.5f) * jitter * ctr[2];
        a[2] = ctr[2] * (1.0f + (u01(rng) - 0.5f) * jitter);
        a[3] = ctr[2] * (1.0f + (u01(rng) - 0.5f) * jitter);
        if (rng() % 40 == 0) a[2] = a[3] = 0.0f;
        // A negative width puts the left edge to the right of the right one, so Iou returns 0 for
        // such a box.
        if (rng() % 60 == 0) a[2] = -a[2];
        for (int32_t k = 4; k < c.r; ++k) {
            // Nine possible scores make ties common, and 2 / 8 equals the confidence of 0.25
            // exactly.
            a[k] = static_cast<float>(rng() % 9) / 8.0f;
            if (a[k] == 0.0f && rng() % 2 == 0) a[k] = -0.0f;
        }
        // With withNan false no number is drawn here, so the flag also changes the random sequence
        // that follows.
        if (withNan && rng() % 10 == 0) a[4 + rng() % static_cast<uint32_t>(c.r - 4)] = std::nanf("");
    }
    return c;
}

}  // namespace nms_ref

#endif
