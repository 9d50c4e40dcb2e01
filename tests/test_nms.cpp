// nms_yolov8, iou and cmp as exported by the library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "test_nms_reference.h"
#include "yolov8_nms.h"

namespace {

using Rows = std::vector<std::vector<float>>;

// One input record in readable form: centre x and y, width, height, then one score per class.
// Flatten writes the fields in exactly this order, so the member order mirrors the record layout.
// Every anchor of one list must carry the same number of scores, because RunNms takes the row size
// from the first one alone.
struct Anchor {
    float cx, cy, w, h;
    std::vector<float> scores;
};

// Flat list of exactly n * r floats, so that any over-read shows under ASan.
std::vector<float> Flatten(const std::vector<Anchor> &anchors) {
    std::vector<float> v;
    for (const Anchor &a : anchors) {
        v.insert(v.end(), {a.cx, a.cy, a.w, a.h});
        v.insert(v.end(), a.scores.begin(), a.scores.end());
    }
    return v;
}

// Derives the row size from the first anchor, so a list built with two scores per box gives r = 4
// + 2 = 6. The list must not be empty: at(0) throws std::out_of_range otherwise.
Rows RunNms(const std::vector<Anchor> &anchors, float conf, float iouThr) {
    const std::vector<float> in = Flatten(anchors);
    const int32_t r = 4 + static_cast<int32_t>(anchors.at(0).scores.size());
    Rows out;
    nms_yolov8(out, in, static_cast<int32_t>(anchors.size()), r, conf, iouThr);
    return out;
}

// The row expected for a kept anchor: the centre moved to the top left corner, the size unchanged,
// then score and class index. Strip(10, 1, ...) has its centre at (10.5, 0.5) and becomes {10, 0,
// 1, 1, score, cls}. Plain arithmetic is enough here, because halving a normal float is exact and
// leaves one rounding, the same as a fused form; subnormal widths have their own test.
std::vector<float> Row(const Anchor &a, float score, float cls) {
    return {a.cx - 0.5f * a.w, a.cy - 0.5f * a.h, a.w, a.h, score, cls};
}

// Boxes on a line, height 1: [left, left + width] x [0, 1].
Anchor Strip(float left, float width, std::vector<float> scores) {
    // With equal heights the IoU is just the shared length over the joined length, so overlaps can
    // be worked out on a number line. The scores are taken by value and moved into the anchor.
    return {left + width / 2, 0.5f, width, 1.0f, std::move(scores)};
}

// Each pair is tried in both orders, and the results are compared exactly, not within a tolerance,
// since the later threshold tests depend on exact quotients.
TEST(Iou, HandComputedCases) {
    struct C {
        const char *what;
        float a[4], b[4];
        float expected;
    };
    // For "shifted by half" the boxes are [0, 2] x [0, 2] and [1, 3] x [0, 2]: the intersection is
    // 1 * 2 = 2 and the union 4 + 4 - 2 = 6. Boxes that share only an edge have an intersection of
    // zero width, so they give 0 / 2 = 0.
    const C cases[] = {
        {"identical", {5, 5, 4, 2}, {5, 5, 4, 2}, 1.0f},
        {"b inside a, half", {2, 0.5f, 4, 1}, {1, 0.5f, 2, 1}, 0.5f},
        {"four fifths", {2.5f, 0.5f, 5, 1}, {2, 0.5f, 4, 1}, 0.8f},
        {"shifted by half", {1, 1, 2, 2}, {2, 1, 2, 2}, 2.0f / 6.0f},
        {"share an edge", {0.5f, 0.5f, 1, 1}, {1.5f, 0.5f, 1, 1}, 0.0f},
        {"share a corner", {0.5f, 0.5f, 1, 1}, {1.5f, 1.5f, 1, 1}, 0.0f},
        {"apart in x", {0, 0, 1, 1}, {5, 0, 1, 1}, 0.0f},
        {"apart in y", {0, 0, 1, 1}, {0, 5, 1, 1}, 0.0f},
    };
    for (const C &c : cases) {
        EXPECT_EQ(iou(c.a, c.b), c.expected) << c.what;
        EXPECT_EQ(iou(c.b, c.a), c.expected) << c.what << " (swapped)";
    }
    // An empty box against itself has intersection 0 and union 0, and 0 / 0 is NaN. The
    // suppression tests below rely on this result.
    const float empty[4] = {3, 3, 0, 0};
    EXPECT_TRUE(std::isnan(iou(empty, empty)));
}

// Compares with the reference formula on random boxes from a fixed seed, so a failing t can be
// reproduced.
TEST(Iou, MatchesPlainFormulaBitForBitIncludingSpecialValues) {
    std::mt19937 rng(7);
    const float specials[] = {0.0f,
                              -0.0f,
                              1e-40f,
                              -1e-40f,
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              std::nanf(""),
                              1e30f,
                              -3.0f};
    std::uniform_real_distribution<float> u(-4.0f, 4.0f);
    for (int t = 0; t < 20000; ++t) {
        float a[4], b[4];
        for (int k = 0; k < 4; ++k) {
            // One coordinate in eight is a special value, so about two pairs in three hold at
            // least one. The modulus 9 has to match the length of specials.
            a[k] = (rng() % 8 == 0) ? specials[rng() % 9] : u(rng);
            b[k] = (rng() % 8 == 0) ? specials[rng() % 9] : u(rng);
        }
        const float got = iou(a, b);
        const float want = nms_ref::Iou(a, b);
        // Only the NaN property is compared in this branch, because the sign and payload of a
        // computed NaN are not something to rely on. In the other branch the bits must agree,
        // which also tells -0 from +0.
        if (std::isnan(want)) {
            ASSERT_TRUE(std::isnan(got)) << t;
        } else {
            ASSERT_EQ(nms_ref::Bits(got), nms_ref::Bits(want)) << t;
        }
    }
}

TEST(Iou, UnionIsOneFusedMultiplyAdd) {
    // a = [0, w1]^2 with w1 = 1 + 2^-12, b = [0, 2^-23] x [0, 1] inside it.
    // Rounding w1*w1 first loses a tie that the fused sum keeps.
    const float w1 = 1.0f + std::ldexp(1.0f, -12);
    const float w2 = std::ldexp(1.0f, -23);
    const float a[4] = {0.5f * w1, 0.5f * w1, w1, w1};
    const float b[4] = {0.5f * w2, 0.5f, w2, 1.0f};
    // Box b lies wholly inside a, so the intersection is b's own area, 2^-23 * 1.
    const float inter = w2;
    // w1 * w1 is 1 + 2^-11 + 2^-24, halfway between two floats, and rounds down to 1 + 2^-11; the
    // plain union ends there too. The fused sum keeps the 2^-24, rounds up to 1 + 2^-11 + 2^-22,
    // and ends at 1 + 2^-11 + 2^-23 once the intersection is taken off.
    const float plainUnion = (w1 * w1 + w2) - inter;
    const float fusedUnion = std::fma(w1, w1, w2) - inter;
    // Checks that the two forms really differ in this build; if they agreed, the comparison after
    // it would prove nothing about fusing.
    ASSERT_NE(plainUnion, fusedUnion);
    EXPECT_EQ(iou(a, b), inter / fusedUnion);
}

// The order must look at element 4 only: lo has the larger values everywhere else and still comes
// second. cmp(hi, hi) has to be false for the sorting algorithms. A NaN compares false both ways,
// so it looks equal to every number, and cmp alone does not order a list that mixes NaN with
// numbers.
TEST(Cmp, StrictlyGreaterScore) {
    const std::vector<float> hi = {0, 0, 0, 0, 0.9f, 0}, lo = {9, 9, 9, 9, 0.1f, 3};
    const std::vector<float> nan = {0, 0, 0, 0, std::nanf(""), 0};
    EXPECT_TRUE(cmp(hi, lo));
    EXPECT_FALSE(cmp(lo, hi));
    EXPECT_FALSE(cmp(hi, hi));
    EXPECT_FALSE(cmp(nan, lo));
    EXPECT_FALSE(cmp(lo, nan));
}

// The anchor count is tested before the row size and before any read: the input is empty, and a
// row size of 2 is accepted without an exception as long as n is not positive.
TEST(Nms, NothingForNonPositiveAnchorCountAndKeepsOutput) {
    const Rows before = {{1, 2, 3, 4, 5, 6}};
    for (int32_t n : {0, -1, -1000}) {
        Rows out = before;
        const std::vector<float> none;
        nms_yolov8(out, none, n, 8, 0.1f, 0.8f);
        EXPECT_TRUE(nms_ref::SameRows(out, before)) << n;
        nms_yolov8(out, none, n, 2, 0.1f, 0.8f);  // row size not checked then
        EXPECT_TRUE(nms_ref::SameRows(out, before)) << n;
    }
}

TEST(Nms, RowSizeBelowFourThrowsBeforeReading) {
    for (int32_t r : {3, 0, -5}) {
        Rows out = {{1, 2, 3, 4, 5, 6}};
        const std::vector<float> none;  // nothing to read: an over-read would show
        EXPECT_THROW(nms_yolov8(out, none, 2, r, 0.1f, 0.8f), std::length_error) << r;
        EXPECT_EQ(out.size(), 1u);
    }
}

// With r = 4 there are no classes, so no row can have a best score. The confidence of -1 matters:
// a score of zero assumed for such records would pass it and show up as rows.
TEST(Nms, RowSizeFourReadsNoScoreAndAppendsNothing) {
    const std::vector<float> boxesOnly = {1, 1, 2, 2, 5, 5, 2, 2, 9, 9, 2, 2};
    Rows out;
    nms_yolov8(out, boxesOnly, 3, 4, -1.0f, 0.8f);
    EXPECT_TRUE(out.empty());
}

// The first anchor's best score equals the threshold and is dropped. The second is one float step
// above it and is kept as class 1, and the third stays below with 0.4.
TEST(Nms, ConfidenceTestIsStrict) {
    const float thr = 0.5f;
    const std::vector<Anchor> anchors = {Strip(0, 1, {thr, 0.1f}), Strip(10, 1, {0.2f, std::nextafter(thr, 1.0f)}),
                                         Strip(20, 1, {0.3f, 0.4f})};
    const Rows out = RunNms(anchors, thr, 0.8f);
    const Rows want = {Row(anchors[1], std::nextafter(thr, 1.0f), 1)};
    EXPECT_TRUE(nms_ref::SameRows(out, want));
}

// The first anchor has 0.9 in classes 1 to 3 and is filed under 1; the second has 0.7 in classes
// 0, 1 and 3 and is filed under 0. It is therefore listed first although its score is lower.
TEST(Nms, BestClassTiesGoToLowestIndex) {
    const std::vector<Anchor> anchors = {Strip(0, 1, {0.5f, 0.9f, 0.9f, 0.9f}), Strip(10, 1, {0.7f, 0.7f, 0.2f, 0.7f})};
    const Rows out = RunNms(anchors, 0.1f, 0.8f);
    const Rows want = {Row(anchors[1], 0.7f, 0), Row(anchors[0], 0.9f, 1)};
    EXPECT_TRUE(nms_ref::SameRows(out, want));
}

TEST(Nms, IouEqualToThresholdKeepsBothAboveKeepsOne) {
    struct C {
        Anchor hi, lo;  // exact IoU 1/2 and 4/5
        float iouExact;
    };
    const C cases[] = {{Strip(0, 4, {0.9f}), Strip(0, 2, {0.6f}), 0.5f},
                       {Strip(0, 5, {0.9f}), Strip(0, 4, {0.6f}), 0.8f}};
    for (const C &c : cases) {
        // The weaker box is put first, so the surviving row must come from ordering by score and
        // not from the input order.
        const std::vector<Anchor> anchors = {c.lo, c.hi};
        // Confirms that the computed IoU is exactly the float used as threshold. For strips [0, 4]
        // and [0, 2] that is 2 / (4 + 2 - 2) = 0.5.
        ASSERT_EQ(iou(Flatten({c.hi}).data(), Flatten({c.lo}).data()), c.iouExact);
        EXPECT_TRUE(nms_ref::SameRows(RunNms(anchors, 0.1f, c.iouExact), {Row(c.hi, 0.9f, 0), Row(c.lo, 0.6f, 0)}))
            << c.iouExact;
        // One float step below the IoU turns equality into "above", so the weaker box now has to
        // go.
        const float below = std::nextafter(c.iouExact, 0.0f);
        EXPECT_TRUE(nms_ref::SameRows(RunNms(anchors, 0.1f, below), {Row(c.hi, 0.9f, 0)})) << c.iouExact;
    }
}

// Both boxes are identical, IoU 1, and the threshold is 0, so one of them would vanish if
// suppression looked across classes.
TEST(Nms, ClassesNeverSuppressEachOther) {
    const std::vector<Anchor> anchors = {Strip(0, 3, {0.9f, 0.1f}), Strip(0, 3, {0.1f, 0.8f})};
    const Rows out = RunNms(anchors, 0.2f, 0.0f);
    EXPECT_TRUE(nms_ref::SameRows(out, {Row(anchors[0], 0.9f, 0), Row(anchors[1], 0.8f, 1)}));
}

TEST(Nms, RemovedRowRemovesNothing) {
    // A-B and B-C overlap 9/11, A-C 8/12.
    const Anchor a = Strip(0, 10, {0.9f}), b = Strip(1, 10, {0.8f}), c = Strip(2, 10, {0.7f});
    // A removes B, since 9 / 11 is about 0.82 and above 0.8. C must stay: A overlaps it by only
    // about 0.67, and B, which would have removed it, is already gone.
    const Rows out = RunNms({c, a, b}, 0.1f, 0.8f);
    EXPECT_TRUE(nms_ref::SameRows(out, {Row(a, 0.9f, 0), Row(c, 0.7f, 0)}));
}

// The boxes meet at x = 1, so their IoU is 0, and 0 > 0 is false.
TEST(Nms, TouchingBoxesBothSurviveEvenAtZeroThreshold) {
    const std::vector<Anchor> anchors = {Strip(0, 1, {0.6f}), Strip(1, 1, {0.9f})};
    const Rows out = RunNms(anchors, 0.1f, 0.0f);
    EXPECT_TRUE(nms_ref::SameRows(out, {Row(anchors[1], 0.9f, 0), Row(anchors[0], 0.6f, 0)}));
}

TEST(Nms, EmptyBoxesAtOneSpotGiveNanIouAndAllSurvive) {
    // A negative threshold removes any box with a numeric IoU, a zero one
    // included; NaN compares false. Four and eight boxes kept before the
    // last one is tested.
    for (size_t count : {4u, 8u}) {
        std::vector<Anchor> anchors;
        // Multiplying k by 3 modulo 4 or 8 permutes the indices, so the scores are distinct but
        // unsorted: for four boxes 0.9, 0.75, 0.8, 0.85. Distinct scores also mean that the plain
        // std::sort below has one possible result.
        for (size_t k = 0; k < count; ++k)
            anchors.push_back({4, 4, 0, 0, {0.9f - 0.05f * static_cast<float>((k * 3) % count)}});
        // Its 0.45 is below the smallest other score, 0.9 - 0.05 * 7 = 0.55, so it is compared
        // after the others were kept. It lies in y from 0 to 1 while they sit at y = 4, and its
        // IoU of 0 exceeds -1, which removes it.
        anchors.push_back(Strip(0, 8, {0.45f}));  // apart from them: IoU 0
        Rows want;
        for (const Anchor &a : anchors) {
            if (a.w == 0) want.push_back(Row(a, a.scores[0], 0));
        }
        std::sort(want.begin(), want.end(),
                  [](const std::vector<float> &x, const std::vector<float> &y) { return x[4] > y[4]; });
        EXPECT_TRUE(nms_ref::SameRows(RunNms(anchors, 0.1f, -1.0f), want)) << count;
    }
}

// The two zeros compare equal, so the anchor order decides. SameRows compares bits, so each row
// must also keep the sign of its own zero. The confidence of -1 lets zero scores through.
TEST(Nms, PlusAndMinusZeroScoresTieInAnchorOrder) {
    const std::vector<Anchor> anchors = {Strip(0, 1, {-0.0f}), Strip(10, 1, {0.0f}), Strip(20, 1, {-0.0f})};
    const Rows out = RunNms(anchors, -1.0f, 0.8f);
    EXPECT_TRUE(
        nms_ref::SameRows(out, {Row(anchors[0], -0.0f, 0), Row(anchors[1], 0.0f, 0), Row(anchors[2], -0.0f, 0)}));
}

// Class comes before score: anchor 3 has the highest score of all, 0.95, and still comes behind
// every row of classes 0 and 2. Class 1 is best for no anchor and simply leaves a gap.
TEST(Nms, OutputByAscendingClassThenDescendingScore) {
    const std::vector<Anchor> anchors = {
        Strip(0, 1, {0, 0, 0, 0.5f}),   Strip(10, 1, {0.6f, 0, 0, 0}), Strip(20, 1, {0, 0, 0.7f, 0}),
        Strip(30, 1, {0, 0, 0, 0.95f}), Strip(40, 1, {0.3f, 0, 0, 0}), Strip(50, 1, {0, 0, 0.9f, 0}),
        Strip(60, 1, {0.8f, 0, 0, 0}),
    };
    const Rows out = RunNms(anchors, 0.1f, 0.8f);
    const Rows want = {Row(anchors[6], 0.8f, 0), Row(anchors[1], 0.6f, 0), Row(anchors[4], 0.3f, 0),
                       Row(anchors[5], 0.9f, 2), Row(anchors[2], 0.7f, 2), Row(anchors[3], 0.95f, 3),
                       Row(anchors[0], 0.5f, 3)};
    EXPECT_TRUE(nms_ref::SameRows(out, want));
}

TEST(Nms, AppendsBehindExistingRows) {
    const std::vector<Anchor> anchors = {Strip(0, 2, {0.4f, 0.9f})};
    const std::vector<float> in = Flatten(anchors);
    // Rows of different lengths show that what is already in the output is neither interpreted nor
    // sorted, only kept in front.
    Rows out = {{7, 7, 7, 7, 7, 7}, {8, 8}};
    const Rows before = out;
    nms_yolov8(out, in, 1, 6, 0.1f, 0.8f);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_TRUE(nms_ref::SameRows(Rows(out.begin(), out.begin() + 2), before));
    EXPECT_TRUE(nms_ref::SameRows({out[2]}, {Row(anchors[0], 0.9f, 1)}));
}

TEST(Nms, EdgesAreFusedForSubnormalWidths) {
    // Halving the smallest subnormal rounds to zero; the fused form does not.
    const float w = std::numeric_limits<float>::denorm_min();
    const float cx = w;
    // Half of the smallest subnormal is a tie that rounds to zero, so the plain form gives cx - 0
    // = cx. The fused form rounds only the final w / 2, which gives 0. The test needs this
    // difference to tell the forms apart.
    ASSERT_NE(cx - 0.5f * w, std::fma(-w, 0.5f, cx));
    const std::vector<float> in = {cx, 0.0f, w, 1.0f, 0.9f};
    Rows out;
    nms_yolov8(out, in, 1, 5, 0.1f, 0.8f);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][0], std::fma(-w, 0.5f, cx));
    EXPECT_EQ(out[0][1], -0.5f);
}

// The confidence test lets NaN through as well: anchor 5 is kept with a NaN in class 0 although
// its other score, 0.2, is below the threshold of 0.25.
TEST(Nms, NanScoresFollowNumbersInAnchorOrder) {
    const float nan = std::nanf("");
    // A NaN in class 0 is never beaten, so its row is class 0; a NaN elsewhere
    // never wins.
    const std::vector<Anchor> anchors = {
        Strip(0, 1, {nan, 0.9f}),  Strip(10, 1, {0.3f, 0}), Strip(20, 1, {nan, 0}),
        Strip(30, 1, {0.7f, nan}), Strip(40, 1, {0, 0.5f}), Strip(50, 1, {nan, 0.2f}),
    };
    const Rows out = RunNms(anchors, 0.25f, 0.8f);
    const Rows want = {Row(anchors[3], 0.7f, 0), Row(anchors[1], 0.3f, 0), Row(anchors[0], nan, 0),
                       Row(anchors[2], nan, 0),  Row(anchors[5], nan, 0),  Row(anchors[4], 0.5f, 1)};
    EXPECT_TRUE(nms_ref::SameRows(out, want));
}

// Both NaN boxes are identical, IoU 1, so the first in anchor order removes the second. The
// numbered row is sorted ahead of them and lies too far away to affect either.
TEST(Nms, NanScoreRowStillSuppressesLaterNanRows) {
    const float nan = std::nanf("");
    const std::vector<Anchor> anchors = {Strip(0, 4, {nan}), Strip(0, 4, {nan}), Strip(10, 4, {0.4f})};
    const Rows out = RunNms(anchors, 0.1f, 0.8f);
    EXPECT_TRUE(nms_ref::SameRows(out, {Row(anchors[2], 0.4f, 0), Row(anchors[0], nan, 0)}));
}

TEST(Nms, RandomListsMatchPlainRendering) {
    std::mt19937 rng(2024);
    for (int t = 0; t < 1500; ++t) {
        // Every third case may contain NaN scores. Both outputs start with the same short row, so
        // appending behind existing content is compared along the way.
        const nms_ref::Case c = nms_ref::RandomCase(rng, t % 3 == 0);
        Rows want = {{1, 2, 3}};
        Rows got = want;
        nms_ref::Nms(want, c.data, c.n, c.r, c.conf, c.iouThr);
        nms_yolov8(got, c.data, c.n, c.r, c.conf, c.iouThr);
        ASSERT_TRUE(nms_ref::SameRows(got, want)) << "case " << t << " n=" << c.n << " r=" << c.r << " iou=" << c.iouThr
                                                  << " rows " << got.size() << " vs " << want.size();
    }
}

}  // namespace

namespace {

TEST(Nms, ManyKeptBoxesInOneClassMatchPlainRendering) {
    // A grid of boxes, each overlapping its right neighbour by half and its
    // lower neighbour by a quarter, so dozens stay kept in one class.
    std::vector<float> in;
    int32_t n = 0;
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 12; ++x, ++n) {
            // Scores run from 0.3 to at most 0.3 + 0.005 * 49 = 0.545 and repeat, for example at
            // (3, 0) and (0, 7), where both sums are 21. They exceed the other three scores of the
            // record, so all 96 boxes fall into class 0 and pass the confidence of 0.2.
            const float score = 0.3f + 0.005f * static_cast<float>((x * 7 + y * 3) % 50);
            in.insert(in.end(), {2.0f * x, 3.0f * y, 4.0f, 4.0f, score, 0.1f, 0.0f, score * 0.5f});
        }
    }
    // The thresholds sit on the grid's own overlaps. Right neighbours share 2 * 4 = 8 of 32 - 8 =
    // 24, which is 1/3, and lower neighbours 4 * 1 = 4 of 28, which is 1/7. At exactly 1/3 right
    // neighbours tolerate each other, one float step lower they do not. At -1 the first box
    // removes all others.
    for (float thr : {0.0f, 0.1f, 1.0f / 7.0f, 1.0f / 3.0f, std::nextafter(1.0f / 3.0f, 0.0f), 0.5f, -1.0f}) {
        Rows want, got;
        nms_ref::Nms(want, in, n, 8, 0.2f, thr);
        nms_yolov8(got, in, n, 8, 0.2f, thr);
        EXPECT_TRUE(nms_ref::SameRows(got, want)) << thr << ": " << got.size() << " vs " << want.size();
    }
}

}  // namespace
