// Exact and fast sigmoid and the exponent-field exponential.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "utils.h"

namespace {

// Checks an approximate exponential that builds a float's bit pattern directly, and the exact and
// fast sigmoids. Results are compared as raw bits where they must match exactly, against a
// reference worked out in double, and with a tolerance where they are held against std::exp.
// Sweeps cover the usable range in small steps, and separate tests cover saturation, infinities
// and NaN beyond it.
uint32_t Bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// The exponential as defined, computed without fmaf: the product of a float
// and 184 and the sum with 16249 are exact in double, so one rounding to
// float gives the fused result.
float ReferenceFastExp(float x) {
    // For x = 1 this is 16433, or 0x4031. Moved to the upper half it gives 0x40310000, which is 2
    // x (1 + 49/128) = 2.765625.
    double exact = static_cast<double>(x) * 184.0 + 16249.0;
    float v = static_cast<float>(exact);
    // The cast drops the fraction towards zero, so a sum between -1 and 0 still gives pattern 0
    // and not a negative number.
    long n = static_cast<long>(v);
    uint32_t bits = static_cast<uint32_t>(n & 0xFFFF) << 16;
    float r;
    std::memcpy(&r, &bits, sizeof r);
    return r;
}

TEST(UtilsSigmoid, FastExpKnownValues) {
    EXPECT_EQ(Bits(FastExp(0.0f)), 0x3F790000u);
    const struct {
        float x, want;
    } cases[] = {
        {0.0f, 0.97265625f}, {1.0f, 2.765625f}, {-1.0f, 0.376953125f}, {2.0f, 7.28125f}, {10.0f, 21632.0f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_EQ(Bits(FastExp(c.x)), Bits(c.want));
    }
}

TEST(UtilsSigmoid, FastExpMatchesDefinitionAcrossRange) {
    // Strictly inside the range where 184 x + 16249 lies in (-1, 32640).
    const float lo = -88.3f;
    // 32640 is 0x7F80, the upper half of infinity's pattern, so sums have to stay below it for a
    // finite result.
    const float hi = 89.08f;
    float prev = 0.0f;
    int checked = 0;
    for (float x = lo; x < hi; x += 0.0037f) {
        float got = FastExp(x);
        ASSERT_EQ(Bits(got), Bits(ReferenceFastExp(x))) << "x=" << x;
        ASSERT_GE(got, prev) << "x=" << x;
        ASSERT_TRUE(std::isfinite(got));
        prev = got;
        ++checked;
    }
    // The sweep takes about 47,900 steps; the bound catches a loop that ends early and so proves
    // little.
    EXPECT_GT(checked, 40000);
    // The smallest and largest patterns of the range.
    EXPECT_EQ(Bits(FastExp(-88.31f)), 0x00000000u);
    EXPECT_EQ(Bits(FastExp(89.07f)), Bits(ReferenceFastExp(89.07f)));
    // 184 x 89.07 + 16249 is about 32637.9, cut to 32637.
    EXPECT_EQ(Bits(FastExp(89.07f)) >> 16, 32637u);
}

TEST(UtilsSigmoid, FastExpStaysSaneOutsideRange) {
    const float inf = std::numeric_limits<float>::infinity();
    // At 89.09 the sum is about 32641.6, already past 32640, so this is just over the edge.
    const float big[] = {89.09f, 100.0f, 1e10f, 3e38f, inf};
    for (float x : big) {
        SCOPED_TRACE(x);
        EXPECT_EQ(FastExp(x), inf);
        EXPECT_EQ(FastExp(-x), 0.0f);
        EXPECT_FALSE(std::signbit(FastExp(-x)));
    }
    EXPECT_TRUE(std::isnan(FastExp(std::numeric_limits<float>::quiet_NaN())));
    EXPECT_EQ(Bits(FastExp(std::numeric_limits<float>::denorm_min())), 0x3F790000u);
}

TEST(UtilsSigmoid, SigmoidIsTheLogistic) {
    EXPECT_EQ(Utils::sigmoid(0.0f), 0.5f);
    for (float x = -30.0f; x <= 30.0f; x += 0.173f) {
        double want = 1.0 / (1.0 + std::exp(-static_cast<double>(x)));
        // The tolerance scales with the expected value, so tiny results near x = -30 are held to
        // the same relative precision as those near 1.
        ASSERT_NEAR(Utils::sigmoid(x), want, 3e-7 * want) << "x=" << x;
    }
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(Utils::sigmoid(200.0f), 1.0f);
    EXPECT_EQ(Utils::sigmoid(-200.0f), 0.0f);
    EXPECT_EQ(Utils::sigmoid(inf), 1.0f);
    EXPECT_EQ(Utils::sigmoid(-inf), 0.0f);
    EXPECT_TRUE(std::isnan(Utils::sigmoid(std::numeric_limits<float>::quiet_NaN())));
}

TEST(UtilsSigmoid, FastSigmoidValuesAndError) {
    EXPECT_EQ(Utils::FastSigmoid(0.0f), static_cast<float>(1.0 / 1.97265625));
    EXPECT_NEAR(Utils::FastSigmoid(0.0f), 0.5069307f, 1e-7f);
    EXPECT_NEAR(Utils::FastSigmoid(2.0f), 0.8819983f, 1e-7f);
    EXPECT_NEAR(Utils::FastSigmoid(-2.0f), 0.1207547f, 1e-7f);
    // The exponential receives -x, so these limits mirror the ones of its own range.
    for (float x = -89.0f; x < 88.3f; x += 0.0137f) {
        float e = ReferenceFastExp(0.0f - x);
        ASSERT_EQ(Utils::FastSigmoid(x), static_cast<float>(1.0 / (static_cast<double>(e) + 1.0))) << "x=" << x;
        double exact = 1.0 / (1.0 + std::exp(-static_cast<double>(x)));
        ASSERT_NEAR(Utils::FastSigmoid(x), exact, 0.011) << "x=" << x;
    }
}

TEST(UtilsSigmoid, FastSigmoidSaturatesOutsideRange) {
    const float inf = std::numeric_limits<float>::infinity();
    for (float x : {90.0f, 1e20f, inf}) {
        SCOPED_TRACE(x);
        EXPECT_EQ(Utils::FastSigmoid(x), 1.0f);
        // The exponential of a large positive argument is infinity, and 1 / (infinity + 1) is 0.
        EXPECT_EQ(Utils::FastSigmoid(-x), 0.0f);
    }
    EXPECT_TRUE(std::isnan(Utils::FastSigmoid(std::numeric_limits<float>::quiet_NaN())));
}

}  // namespace
