// Decoding of wide records (many classes) and of channel-major outputs
// against the plain reference: the same rows, bit for bit and in order.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "nms_yolov8_impl.h"
#include "test_nms_reference.h"
#include "yolov8_nms.h"

namespace {

// n records of r floats: clustered boxes, quantised scores (many ties, -0 and
// +0), NaN scores now and then, also as the first class.
std::vector<float> randomRecords(std::mt19937 &rng, int32_t n, int32_t r) {
    std::uniform_real_distribution<float> u01(0.0f, 1.0f);
    std::vector<float> v(static_cast<size_t>(n) * static_cast<size_t>(r));
    for (int32_t i = 0; i < n; ++i) {
        float *a = &v[static_cast<size_t>(i) * static_cast<size_t>(r)];
        // Centres lie on the diagonal, 100 apart, and sizes stay below 64, so boxes of different
        // clusters do not touch while those of one cluster overlap heavily.
        const float cx = static_cast<float>(rng() % 4) * 100.0f, size = 40.0f + static_cast<float>(rng() % 3) * 10;
        a[0] = cx + (u01(rng) - 0.5f) * 4.0f;
        a[1] = cx + (u01(rng) - 0.5f) * 4.0f;
        a[2] = size * (1.0f + (u01(rng) - 0.5f) * 0.1f);
        a[3] = size;
        for (int32_t k = 4; k < r; ++k) {
            // Eighths, with about two thirds of them scaled by 0.3. The largest scaled score is
            // thus exactly 0.3, which is also one of the confidence values and so exercises the
            // strict comparison.
            a[k] = static_cast<float>(rng() % 9) / 8.0f * (rng() % 3 == 0 ? 1.0f : 0.3f);
            if (a[k] == 0.0f && rng() % 2 == 0) a[k] = -0.0f;
        }
        // Picks any class for the NaN; r must be at least 5, or the modulus would be zero.
        if (rng() % 12 == 0) a[4 + rng() % static_cast<uint32_t>(r - 4)] = std::nanf("");
        if (rng() % 40 == 0) a[4] = std::nanf("");
    }
    return v;
}

// Moves value k of anchor i from i * r + k to k * n + i. With n = 3 and r = 5, value 4 of anchor 1
// goes from index 9 to index 13.
std::vector<float> transposed(const std::vector<float> &v, int32_t n, int32_t r) {
    std::vector<float> t(v.size());
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t k = 0; k < r; ++k) t[size_t(k) * size_t(n) + size_t(i)] = v[size_t(i) * size_t(r) + size_t(k)];
    }
    return t;
}

TEST(NmsLayouts, WideRecordsAndChannelMajorMatchTheReference) {
    std::mt19937 rng(20261224);
    int nonEmpty = 0;
    for (int iter = 0; iter < 400; ++iter) {
        // These give 1, 4, 7, 8, 9, 16, 80 and 81 classes, so the counts fall on and next to
        // multiples of eight.
        static const int32_t kRows[] = {5, 8, 11, 12, 13, 20, 84, 85};
        const int32_t r = kRows[rng() % 8];
        const int32_t n = 1 + static_cast<int32_t>(rng() % 700);
        static const float kConf[] = {0.25f, 0.0f, -0.5f, 0.3f};
        const float conf = kConf[rng() % 4];
        const float iouThr = (rng() % 2) ? 0.8f : 0.3f;
        const std::vector<float> rec = randomRecords(rng, n, r);
        SCOPED_TRACE("iteration " + std::to_string(iter) + ", n " + std::to_string(n) + ", r " + std::to_string(r));
        std::vector<std::vector<float>> want, anchorMajor, channelMajor;
        nms_ref::Nms(want, rec, n, r, conf, iouThr);
        nms_yolov8(anchorMajor, rec, n, r, conf, iouThr);
        // The same records in the other layout are held against the same expected rows, so both
        // decoders must agree on ties, NaN placement and order.
        tq_nms::NmsYolov8Channels(channelMajor, transposed(rec, n, r), n, r, conf, iouThr);
        ASSERT_TRUE(nms_ref::SameRows(anchorMajor, want)) << anchorMajor.size() << " vs " << want.size();
        ASSERT_TRUE(nms_ref::SameRows(channelMajor, want)) << channelMajor.size() << " vs " << want.size();
        nonEmpty += !want.empty();
    }
    // Guards the test itself: agreement on mostly empty results would say little, so more than 300
    // of the 400 iterations must produce rows.
    EXPECT_GT(nonEmpty, 300);
}

TEST(NmsLayouts, ChannelMajorEdges) {
    // no anchors, and records without scores, as for the anchor-major list
    std::vector<std::vector<float>> out;
    tq_nms::NmsYolov8Channels(out, std::vector<float>{}, 0, 84, 0.25f, 0.8f);
    tq_nms::NmsYolov8Channels(out, std::vector<float>(40, 1.0f), 10, 4, 0.25f, 0.8f);
    EXPECT_TRUE(out.empty());
    // Without scores a record is accepted and yields nothing, but a row size below four cannot
    // hold a box and must throw.
    EXPECT_THROW(tq_nms::NmsYolov8Channels(out, std::vector<float>(30, 1.0f), 10, 3, 0.25f, 0.8f), std::length_error);
}

}  // namespace
