// The device's input pre-processing of ONNX models: NV12 -> RGB (BT.601,
// limited range) -> per-channel normalisation -> planar float. One fused pass
// straight from NV12 to the float planes: the float output is four times the
// size of an RGB picture, so a second pass over an RGB copy costs more than
// the colour conversion itself.
#include <cmath>
#include <utility>
#if defined(__x86_64__)
#include <immintrin.h>
// Set for x86-64 only. The vector functions carry their own target attribute, so the file builds
// without AVX2 flags and the choice is made at run time.
#define HOSTACL_AVX2_PATH 1
#endif

#include "model_format.h"

namespace hostacl {

namespace {

// Stretches limited-range luma to full range: level 16 becomes 0 and level 235 becomes 219 * 255 /
// 219 = 255.
constexpr float kY = 255.f / 219.f;
// Weights of the centred chroma values: red takes V only, blue U only, and green loses a share of
// both.
constexpr float kRV = 1.596027f, kGU = 0.391762f, kGV = 0.812968f, kBU = 2.017232f;

struct Norm {
    float m[3], s[3];  // per output plane
};

// mean and scale come in R, G, B order and are sorted here into plane order: with bgr, plane 0
// takes entry 2, the blue one. The pixel loops can then index by plane alone.
Norm planeNorm(const float mean[3], const float scale[3], bool bgr) {
    Norm n;
    for (int p = 0; p < 3; ++p) {
        int c = bgr ? 2 - p : p;
        n.m[p] = mean[c];
        n.s[p] = scale[c];
    }
    return n;
}

// An 8-bit level, as the device's colour converter produces it.
inline float level(float x) { return std::nearbyint(std::fmin(std::fmax(x, 0.f), 255.f)); }

// Columns [x0, w) of one pair of rows. The vector path below does exactly
// the same operations, so both give the same bits.
void pairScalar(const uint8_t *y0, const uint8_t *uv, uint32_t x0, uint32_t w, bool bgr, const Norm &n,
                float *const o[3]) {
    for (uint32_t x = x0; x < w; ++x) {
        // U and V alternate in the chroma row and each pair serves two columns: columns 4 and 5
        // both read U at 4 and V at 5.
        float u = float(uv[x & ~1u]) - 128.f, v = float(uv[(x & ~1u) + 1]) - 128.f;
        // The order of operations mirrors convertAvx2. Regrouping the sum or fusing a multiply
        // with an add could round differently and break the bit equality of the two paths.
        float cr = kRV * v, cg = 0.f - (kGU * u + kGV * v), cb = kBU * u;
        // One chroma row covers two luma rows, so the chroma terms are computed once and r * w
        // steps to the second row in both the input and the planes.
        for (uint32_t r = 0; r < 2; ++r) {
            float yf = (float(y0[r * w + x]) - 16.f) * kY;
            // Rounded to whole levels before normalisation: Y = 126 with neutral chroma 128 gives
            // 110 * 255 / 219 = 128.08, so 128 in all three colours.
            float l[3] = {level(yf + cr), level(yf + cg), level(yf + cb)};
            if (bgr) std::swap(l[0], l[2]);
            for (int p = 0; p < 3; ++p) o[p][r * w + x] = (l[p] - n.m[p]) * n.s[p];
        }
    }
}

#if defined(HOSTACL_AVX2_PATH)
__attribute__((target("avx2"), always_inline)) inline __m256 levelAvx2(__m256 x) {
    x = _mm256_min_ps(_mm256_max_ps(x, _mm256_setzero_ps()), _mm256_set1_ps(255.f));
    // Ties go to the even level, 2.5 to 2, as nearbyint does in the default rounding mode.
    return _mm256_round_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}

// v - 0 is v exactly, so a zero mean needs no subtraction.
template <bool kMean>
__attribute__((target("avx2"), always_inline)) inline __m256 normAvx2(__m256 v, __m256 m, __m256 s) {
    return _mm256_mul_ps(kMean ? _mm256_sub_ps(v, m) : v, s);
}

template <bool kBgr, bool kMean>
__attribute__((target("avx2"), always_inline)) inline void storeAvx2(__m256 yf, __m256 cr, __m256 cg, __m256 cb,
                                                                     const __m256 *m, const __m256 *s, float *o0,
                                                                     float *o1, float *o2) {
    __m256 r = levelAvx2(_mm256_add_ps(yf, cr));
    __m256 g = levelAvx2(_mm256_add_ps(yf, cg));
    __m256 b = levelAvx2(_mm256_add_ps(yf, cb));
    // Only the colours are swapped; m and s are already in plane order from planeNorm, and
    // swapping them too would undo that.
    if (kBgr) std::swap(r, b);
    _mm256_storeu_ps(o0, normAvx2<kMean>(r, m[0], s[0]));
    _mm256_storeu_ps(o1, normAvx2<kMean>(g, m[1], s[1]));
    _mm256_storeu_ps(o2, normAvx2<kMean>(b, m[2], s[2]));
}

__attribute__((target("avx2"), always_inline)) inline __m256 lumaAvx2(const uint8_t *p) {
    // Loads exactly eight bytes and widens them to eight floats, so the last block of a row does
    // not read beyond it.
    __m256 y = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p))));
    return _mm256_mul_ps(_mm256_sub_ps(y, _mm256_set1_ps(16.f)), _mm256_set1_ps(kY));
}

// Channel order and mean are template parameters, so each variant's inner loop is free of those
// branches.
template <bool kBgr, bool kMean>
__attribute__((target("avx2"))) void convertAvx2(const uint8_t *nv12, uint32_t w, uint32_t h, const Norm &n,
                                                 float *out) {
    const size_t plane = size_t(w) * h;
    __m256 m[3], s[3];
    for (int p = 0; p < 3; ++p) {
        m[p] = _mm256_set1_ps(n.m[p]);
        s[p] = _mm256_set1_ps(n.s[p]);
    }
    const __m256 c128 = _mm256_set1_ps(128.f);
    const __m256 rv = _mm256_set1_ps(kRV), gu = _mm256_set1_ps(kGU), gv = _mm256_set1_ps(kGV), bu = _mm256_set1_ps(kBU);
    // Eight chroma bytes hold four U, V pairs. These indices spread them to U0 U0 U1 U1 and so on,
    // and V likewise, one value per column as in pairScalar.
    const __m256i dupU = _mm256_setr_epi32(0, 0, 2, 2, 4, 4, 6, 6);
    const __m256i dupV = _mm256_setr_epi32(1, 1, 3, 3, 5, 5, 7, 7);
    for (uint32_t y = 0; y < h; y += 2) {
        // Chroma starts after the w * h luma bytes and has one row of w bytes per two picture
        // rows: y = 2 reads the chroma row at plane + w.
        const uint8_t *y0 = nv12 + size_t(y) * w, *y1 = y0 + w, *uv = nv12 + plane + size_t(y / 2) * w;
        float *o[3];
        for (int p = 0; p < 3; ++p) o[p] = out + p * plane + size_t(y) * w;
        uint32_t x = 0;
        // x grows by eight and so stays even, which keeps chroma pairs whole. A width of 20 takes
        // two blocks here and leaves columns 16 to 19 to pairScalar.
        for (; x + 8 <= w; x += 8) {
            __m256 c =
                _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(uv + x))));
            __m256 u = _mm256_sub_ps(_mm256_permutevar8x32_ps(c, dupU), c128);
            __m256 v = _mm256_sub_ps(_mm256_permutevar8x32_ps(c, dupV), c128);
            __m256 cr = _mm256_mul_ps(rv, v);
            __m256 cg = _mm256_sub_ps(_mm256_setzero_ps(), _mm256_add_ps(_mm256_mul_ps(gu, u), _mm256_mul_ps(gv, v)));
            __m256 cb = _mm256_mul_ps(bu, u);
            storeAvx2<kBgr, kMean>(lumaAvx2(y0 + x), cr, cg, cb, m, s, o[0] + x, o[1] + x, o[2] + x);
            storeAvx2<kBgr, kMean>(lumaAvx2(y1 + x), cr, cg, cb, m, s, o[0] + w + x, o[1] + w + x, o[2] + w + x);
        }
        pairScalar(y0, uv, x, w, kBgr, n, o);
    }
}

bool haveAvx2() {
    // The processor is asked once, on the first call; later calls read the stored answer.
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
#endif

}  // namespace

// Takes rows in pairs and whole chroma pairs, which is why both sizes must be even: with an odd
// height the last pass would touch a row beyond the picture.
void nv12ToPlanarPortable(const uint8_t *nv12, uint32_t width, uint32_t height, const float mean[3],
                          const float scale[3], bool bgr, float *out) {
    const Norm n = planeNorm(mean, scale, bgr);
    const size_t plane = size_t(width) * height;
    for (uint32_t y = 0; y < height; y += 2) {
        float *o[3];
        for (int p = 0; p < 3; ++p) o[p] = out + p * plane + size_t(y) * width;
        pairScalar(nv12 + size_t(y) * width, nv12 + plane + size_t(y / 2) * width, 0, width, bgr, n, o);
    }
}

void nv12ToPlanar(const uint8_t *nv12, uint32_t width, uint32_t height, const float mean[3], const float scale[3],
                  bool bgr, float *out) {
#if defined(HOSTACL_AVX2_PATH)
    if (!haveAvx2()) return nv12ToPlanarPortable(nv12, width, height, mean, scale, bgr, out);
    const Norm n = planeNorm(mean, scale, bgr);
    // One nonzero mean is enough to subtract in all three planes; the others then subtract zero,
    // which changes nothing.
    const bool withMean = mean[0] != 0.f || mean[1] != 0.f || mean[2] != 0.f;
    auto run = bgr ? (withMean ? convertAvx2<true, true> : convertAvx2<true, false>)
                   : (withMean ? convertAvx2<false, true> : convertAvx2<false, false>);
    run(nv12, width, height, n, out);
#else
    nv12ToPlanarPortable(nv12, width, height, mean, scale, bgr, out);
#endif
}

}  // namespace hostacl
