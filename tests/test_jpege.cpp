// The stand-in's JPEG encoder: work done at the stream's synchronisation,
// the size written back then, a prediction never below it, the pictures
// decoding back (TurboJPEG) to their input, and what is refused.
#include <turbojpeg.h>

#include <cmath>
#include <functional>
#include <random>

#include "acl_env.h"
#include "test_vdec_support.h"

namespace {

using vdectest::Bytes;
using vdectest::DvppBlock;

struct Pic {
    acldvppPixelFormat format = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
    uint32_t w = 0, h = 0, ws = 0, hs = 0;
    Bytes bytes;  // ws x hs x 3/2 (semi-planar) or ws x hs (packed)
};

uint32_t align(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

bool packed(acldvppPixelFormat f) { return f >= PIXEL_FORMAT_YUYV_PACKED_422 && f <= PIXEL_FORMAT_VYUY_PACKED_422; }

// A smooth picture (gradients and a disc) or noise, in the format asked.
Pic makePic(acldvppPixelFormat f, uint32_t w, uint32_t h, bool noise, uint32_t hs = 0) {
    Pic p;
    p.format = f;
    p.w = w;
    p.h = h;
    p.ws = packed(f) ? align(2 * w, 16) : align(w, 16);
    p.hs = hs != 0 ? hs : h;
    p.bytes.assign(size_t(p.ws) * p.hs * (packed(f) ? 2 : 3) / 2, 0);
    std::mt19937 rng(7);
    auto luma = [&](uint32_t x, uint32_t y) -> uint8_t {
        if (noise) return uint8_t(rng());
        const int dx = int(x) - int(w / 2), dy = int(y) - int(h / 2);
        const bool disc = dx * dx + dy * dy < int(w * h / 16);
        return uint8_t(disc ? 200 : 30 + (x * 150) / w + (y * 40) / h);
    };
    auto chroma = [&](uint32_t x, uint32_t y, int c) -> uint8_t {
        if (noise) return uint8_t(rng());
        return uint8_t(c == 0 ? 90 + (x * 60) / w : 160 - (y * 60) / h);
    };
    if (!packed(f)) {
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) p.bytes[size_t(y) * p.ws + x] = luma(x, y);
        const size_t uv = size_t(p.ws) * p.hs;
        const bool uFirst = f == PIXEL_FORMAT_YUV_SEMIPLANAR_420;
        for (uint32_t y = 0; y < h / 2; ++y)
            for (uint32_t x = 0; x < w / 2; ++x) {
                p.bytes[uv + size_t(y) * p.ws + 2 * x + (uFirst ? 0 : 1)] = chroma(2 * x, 2 * y, 0);
                p.bytes[uv + size_t(y) * p.ws + 2 * x + (uFirst ? 1 : 0)] = chroma(2 * x, 2 * y, 1);
            }
    } else {
        // Byte order of each pair of pixels.
        const char *order = f == PIXEL_FORMAT_YUYV_PACKED_422   ? "YUYV"
                            : f == PIXEL_FORMAT_UYVY_PACKED_422 ? "UYVY"
                            : f == PIXEL_FORMAT_YVYU_PACKED_422 ? "YVYU"
                                                                : "VYUY";
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; x += 2) {
                uint8_t *q = &p.bytes[size_t(y) * p.ws + 2 * x];
                int ys = 0;
                for (int k = 0; k < 4; ++k)
                    q[k] = order[k] == 'Y' ? luma(x + uint32_t(ys++), y) : chroma(x, y, order[k] == 'U' ? 0 : 1);
            }
    }
    return p;
}

// The luma of a picture, packed w x h.
Bytes lumaOf(const Pic &p) {
    Bytes y;
    for (uint32_t r = 0; r < p.h; ++r)
        for (uint32_t x = 0; x < p.w; ++x)
            y.push_back(
                packed(p.format)
                    ? p.bytes[size_t(r) * p.ws + 2 * x +
                              (p.format == PIXEL_FORMAT_UYVY_PACKED_422 || p.format == PIXEL_FORMAT_VYUY_PACKED_422
                                   ? 1
                                   : 0)]
                    : p.bytes[size_t(r) * p.ws + x]);
    return y;
}

double psnr(const Bytes &a, const Bytes &b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double se = 0;
    for (size_t i = 0; i < a.size(); ++i) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(a.size()) / se);
}

// Decodes a JPEG with TurboJPEG: its size, subsampling and luma.
struct Decoded {
    bool ok = false;
    int w = 0, h = 0, subsamp = -1;
    Bytes y;
    double u = 0, v = 0;  // mean chroma
};

double mean(const Bytes &b) {
    double s = 0;
    for (uint8_t x : b) s += x;
    return b.empty() ? 0 : s / double(b.size());
}

// Mean U and V of a picture, from its own bytes.
std::pair<double, double> chromaMeans(const Pic &p) {
    Bytes u, v;
    if (!packed(p.format)) {
        const size_t uv = size_t(p.ws) * p.hs;
        const bool uFirst = p.format == PIXEL_FORMAT_YUV_SEMIPLANAR_420;
        for (uint32_t y = 0; y < p.h / 2; ++y)
            for (uint32_t x = 0; x < p.w / 2; ++x) {
                (uFirst ? u : v).push_back(p.bytes[uv + size_t(y) * p.ws + 2 * x]);
                (uFirst ? v : u).push_back(p.bytes[uv + size_t(y) * p.ws + 2 * x + 1]);
            }
    } else {
        const char *order = p.format == PIXEL_FORMAT_YUYV_PACKED_422   ? "YUYV"
                            : p.format == PIXEL_FORMAT_UYVY_PACKED_422 ? "UYVY"
                            : p.format == PIXEL_FORMAT_YVYU_PACKED_422 ? "YVYU"
                                                                       : "VYUY";
        for (uint32_t y = 0; y < p.h; ++y)
            for (uint32_t x = 0; x < p.w; x += 2)
                for (int k = 0; k < 4; ++k) {
                    const uint8_t b = p.bytes[size_t(y) * p.ws + 2 * x + size_t(k)];
                    if (order[k] == 'U') u.push_back(b);
                    if (order[k] == 'V') v.push_back(b);
                }
    }
    return {mean(u), mean(v)};
}

Decoded decodeJpeg(const Bytes &jpeg) {
    Decoded d;
    tjhandle tj = tjInitDecompress();
    int cs = 0;
    if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &d.w, &d.h, &d.subsamp, &cs) == 0) {
        d.y.resize(size_t(d.w) * d.h);
        d.ok = tjDecompress2(tj, jpeg.data(), jpeg.size(), d.y.data(), d.w, 0, d.h, TJPF_GRAY, 0) == 0;
        if (d.subsamp != TJSAMP_GRAY) {
            Bytes planes[3];
            unsigned char *dst[3];
            int strides[3];
            for (int c = 0; c < 3; ++c) {
                strides[c] = tjPlaneWidth(c, d.w, d.subsamp);
                planes[c].resize(size_t(strides[c]) * tjPlaneHeight(c, d.h, d.subsamp));
                dst[c] = planes[c].data();
            }
            d.ok = d.ok && tjDecompressToYUVPlanes(tj, jpeg.data(), jpeg.size(), dst, d.w, strides, d.h, 0) == 0;
            d.u = mean(planes[1]);
            d.v = mean(planes[2]);
        }
    }
    tjDestroy(tj);
    return d;
}

// A baseline Huffman frame (SOF0) and no other frame type.
bool baselineOnly(const Bytes &j) {
    bool sof0 = false;
    for (size_t i = 2; i + 3 < j.size();) {
        if (j[i] != 0xFF) return false;
        const uint8_t m = j[i + 1];
        if (m == 0xDA) break;
        if (m >= 0xC1 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) return false;
        if (m == 0xCC) return false;
        if (m == 0xC0) sof0 = true;
        i += 2 + (size_t(j[i + 2]) << 8 | j[i + 3]);
    }
    return sof0;
}

// A channel, a stream, a picture and its description in DVPP memory.
struct Encoder {
    acldvppChannelDesc *channel = acldvppCreateChannelDesc();
    aclrtStream stream = nullptr;
    acldvppJpegeConfig *config = acldvppCreateJpegeConfig();
    Encoder() {
        EXPECT_EQ(acldvppCreateChannel(channel), ACL_SUCCESS);
        EXPECT_EQ(aclrtCreateStream(&stream), ACL_SUCCESS);
    }
    ~Encoder() {
        EXPECT_EQ(aclrtDestroyStream(stream), ACL_SUCCESS);
        EXPECT_EQ(acldvppDestroyChannel(channel), ACL_SUCCESS);
        EXPECT_EQ(acldvppDestroyChannelDesc(channel), ACL_SUCCESS);
        EXPECT_EQ(acldvppDestroyJpegeConfig(config), ACL_SUCCESS);
    }
};

struct Input {
    std::unique_ptr<DvppBlock> block;
    acldvppPicDesc *desc = acldvppCreatePicDesc();
    explicit Input(const Pic &p) {
        block = std::make_unique<DvppBlock>(p.bytes);
        acldvppSetPicDescData(desc, block->p);
        acldvppSetPicDescSize(desc, uint32_t(p.bytes.size()));
        acldvppSetPicDescFormat(desc, p.format);
        acldvppSetPicDescWidth(desc, p.w);
        acldvppSetPicDescHeight(desc, p.h);
        acldvppSetPicDescWidthStride(desc, p.ws);
        acldvppSetPicDescHeightStride(desc, p.hs);
    }
    ~Input() { EXPECT_EQ(acldvppDestroyPicDesc(desc), ACL_SUCCESS); }
};

TEST(Jpege, EncodesAtTheSynchronisationWritesTheSizeBackAndDecodesToTheInput) {
    Encoder enc;
    const Pic p = makePic(PIXEL_FORMAT_YUV_SEMIPLANAR_420, 640, 360, false);
    Input in(p);
    uint32_t predicted = 0;
    ASSERT_EQ(acldvppJpegPredictEncSize(in.desc, enc.config, &predicted), ACL_SUCCESS);
    DvppBlock out(Bytes(predicted, 0x5A));
    uint32_t size = predicted;
    ASSERT_EQ(acldvppSetJpegeConfigLevel(enc.config, 90), ACL_SUCCESS);
    ASSERT_EQ(acldvppJpegEncodeAsync(enc.channel, in.desc, out.p, &size, enc.config, enc.stream), ACL_SUCCESS);
    // Queued only: nothing written, the size as given.
    EXPECT_EQ(size, predicted);
    EXPECT_EQ(out.read()[0], 0x5A);
    ASSERT_EQ(aclrtSynchronizeStream(enc.stream), ACL_SUCCESS);
    ASSERT_LT(size, predicted);
    const Bytes all = out.read();
    const Bytes jpeg(all.begin(), all.begin() + size);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    EXPECT_EQ(jpeg[size - 2], 0xFF);
    EXPECT_EQ(jpeg[size - 1], 0xD9);
    EXPECT_TRUE(baselineOnly(jpeg));
    const Decoded d = decodeJpeg(jpeg);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.w, 640);
    EXPECT_EQ(d.h, 360);
    EXPECT_EQ(d.subsamp, TJSAMP_420);
    EXPECT_GE(psnr(d.y, lumaOf(p)), 38.0);
}

// Every format and stride layout the encoder takes decodes to its picture;
// a lower level gives a smaller, poorer picture.
TEST(Jpege, FormatsAndStridesDecodeToTheirPicturesAndTheLevelTradesSizeForQuality) {
    Encoder enc;
    struct Case {
        acldvppPixelFormat f;
        uint32_t w, h, hs;
        int subsamp;
    };
    const Case cases[] = {
        {PIXEL_FORMAT_YUV_SEMIPLANAR_420, 200, 100, 0, TJSAMP_420},
        {PIXEL_FORMAT_YVU_SEMIPLANAR_420, 200, 100, 112, TJSAMP_420},
        {PIXEL_FORMAT_YUYV_PACKED_422, 64, 33, 0, TJSAMP_422},
        {PIXEL_FORMAT_UYVY_PACKED_422, 64, 48, 0, TJSAMP_422},
        {PIXEL_FORMAT_YVYU_PACKED_422, 96, 40, 48, TJSAMP_422},
        {PIXEL_FORMAT_VYUY_PACKED_422, 96, 40, 0, TJSAMP_422},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("format " + std::to_string(int(c.f)) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
        const Pic p = makePic(c.f, c.w, c.h, false, c.hs);
        Input in(p);
        uint32_t sizes[2] = {0, 0};
        double q[2] = {0, 0};
        const uint32_t levels[2] = {95, 10};
        for (int k = 0; k < 2; ++k) {
            ASSERT_EQ(acldvppSetJpegeConfigLevel(enc.config, levels[k]), ACL_SUCCESS);
            EXPECT_EQ(acldvppGetJpegeConfigLevel(enc.config), levels[k]);
            uint32_t predicted = 0;
            ASSERT_EQ(acldvppJpegPredictEncSize(in.desc, enc.config, &predicted), ACL_SUCCESS);
            DvppBlock out(predicted);
            uint32_t size = predicted;
            ASSERT_EQ(acldvppJpegEncodeAsync(enc.channel, in.desc, out.p, &size, enc.config, enc.stream), ACL_SUCCESS);
            ASSERT_EQ(aclrtSynchronizeStream(enc.stream), ACL_SUCCESS);
            const Bytes all = out.read();
            const Decoded d = decodeJpeg(Bytes(all.begin(), all.begin() + size));
            ASSERT_TRUE(d.ok);
            EXPECT_EQ(uint32_t(d.w), c.w);
            EXPECT_EQ(uint32_t(d.h), c.h);
            EXPECT_EQ(d.subsamp, c.subsamp);
            if (k == 0) {
                // U and V in their places (they differ by 10 on average).
                const auto uv = chromaMeans(p);
                EXPECT_NEAR(d.u, uv.first, 2.0);
                EXPECT_NEAR(d.v, uv.second, 2.0);
            }
            sizes[k] = size;
            q[k] = psnr(d.y, lumaOf(p));
        }
        EXPECT_GE(q[0], 36.0);
        EXPECT_GT(q[0], q[1]);
        EXPECT_GT(sizes[0], sizes[1]);
    }
}

TEST(Jpege, ThePredictionIsNeverBelowTheSizeWrittenNoiseIncluded) {
    Encoder enc;
    struct Case {
        acldvppPixelFormat f;
        uint32_t w, h;
        bool noise;
    };
    const Case cases[] = {
        {PIXEL_FORMAT_YUV_SEMIPLANAR_420, 32, 32, true},     {PIXEL_FORMAT_YUV_SEMIPLANAR_420, 34, 32, true},
        {PIXEL_FORMAT_YUV_SEMIPLANAR_420, 1920, 1080, true}, {PIXEL_FORMAT_YUV_SEMIPLANAR_420, 1920, 1080, false},
        {PIXEL_FORMAT_YVU_SEMIPLANAR_420, 250, 58, true},    {PIXEL_FORMAT_YUYV_PACKED_422, 100, 77, true},
        {PIXEL_FORMAT_UYVY_PACKED_422, 640, 480, true},
    };
    for (const Case &c : cases) {
        for (uint32_t level : {1u, 50u, 100u}) {
            SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " level " + std::to_string(level) +
                         (c.noise ? " noise" : ""));
            const Pic p = makePic(c.f, c.w, c.h, c.noise);
            Input in(p);
            ASSERT_EQ(acldvppSetJpegeConfigLevel(enc.config, level), ACL_SUCCESS);
            uint32_t predicted = 0;
            ASSERT_EQ(acldvppJpegPredictEncSize(in.desc, enc.config, &predicted), ACL_SUCCESS);
            DvppBlock out(predicted);
            uint32_t size = predicted;
            ASSERT_EQ(acldvppJpegEncodeAsync(enc.channel, in.desc, out.p, &size, enc.config, enc.stream), ACL_SUCCESS);
            ASSERT_EQ(aclrtSynchronizeStream(enc.stream), ACL_SUCCESS);
            EXPECT_LE(size, predicted);
            EXPECT_GT(size, 100u);
            if (c.noise && level == 100) {
                // Noise at the top level: more than the raw picture, the worst case.
                EXPECT_GT(size, uint32_t(c.w * c.h));
            }
        }
    }
}

TEST(Jpege, AnOutputTooSmallOrAPictureFreedBeforeTheWaitFailsTheWaitAndWritesNothing) {
    Encoder enc;
    const Pic p = makePic(PIXEL_FORMAT_YUV_SEMIPLANAR_420, 320, 240, true);
    {
        Input in(p);
        DvppBlock out(Bytes(1000, 0x5A));
        uint32_t size = 1000;
        ASSERT_EQ(acldvppJpegEncodeAsync(enc.channel, in.desc, out.p, &size, enc.config, enc.stream), ACL_SUCCESS);
        EXPECT_NE(aclrtSynchronizeStream(enc.stream), ACL_SUCCESS);
        EXPECT_EQ(size, 1000u);
        EXPECT_EQ(out.read(), Bytes(1000, 0x5A));
    }
    {
        Input in(p);
        uint32_t predicted = 0;
        ASSERT_EQ(acldvppJpegPredictEncSize(in.desc, enc.config, &predicted), ACL_SUCCESS);
        DvppBlock out(Bytes(predicted, 0x5A));
        uint32_t size = predicted;
        ASSERT_EQ(acldvppJpegEncodeAsync(enc.channel, in.desc, out.p, &size, enc.config, enc.stream), ACL_SUCCESS);
        in.block.reset();
        EXPECT_EQ(aclrtSynchronizeStream(enc.stream), ACL_ERROR_INVALID_MEMORY);
        EXPECT_EQ(size, predicted);
        EXPECT_EQ(out.read(), Bytes(predicted, 0x5A));
    }
}

// A good picture changed in one way; what the call and the prediction say.
struct Refusal {
    const char *name;
    std::function<void(acldvppPicDesc *, void *host)> change;
    aclError code;
};

TEST(Jpege, PicturesAndArgumentsTheEncoderCannotTakeAreRefusedAtTheCall) {
    Encoder enc;
    const Pic p = makePic(PIXEL_FORMAT_YUV_SEMIPLANAR_420, 64, 64, false);
    std::vector<uint8_t> host(p.bytes.size() * 4);
    const Refusal cases[] = {
        {"good", [](acldvppPicDesc *, void *) {}, ACL_SUCCESS},
        {"width stride a larger multiple of 16", [](acldvppPicDesc *d, void *) { acldvppSetPicDescWidthStride(d, 64); },
         ACL_SUCCESS},
        {"too narrow", [](acldvppPicDesc *d, void *) { acldvppSetPicDescWidth(d, 30); }, ACL_ERROR_INVALID_PARAM},
        {"too low", [](acldvppPicDesc *d, void *) { acldvppSetPicDescHeight(d, 30); }, ACL_ERROR_INVALID_PARAM},
        {"too wide", [](acldvppPicDesc *d, void *) { acldvppSetPicDescWidth(d, 8194); }, ACL_ERROR_INVALID_PARAM},
        {"odd width", [](acldvppPicDesc *d, void *) { acldvppSetPicDescWidth(d, 63); }, ACL_ERROR_INVALID_PARAM},
        {"odd height", [](acldvppPicDesc *d, void *) { acldvppSetPicDescHeight(d, 63); }, ACL_ERROR_INVALID_PARAM},
        {"width stride not a multiple of 16", [](acldvppPicDesc *d, void *) { acldvppSetPicDescWidthStride(d, 72); },
         ACL_ERROR_INVALID_PARAM},
        {"width stride below the width", [](acldvppPicDesc *d, void *) { acldvppSetPicDescWidthStride(d, 48); },
         ACL_ERROR_INVALID_PARAM},
        {"height stride below the height", [](acldvppPicDesc *d, void *) { acldvppSetPicDescHeightStride(d, 48); },
         ACL_ERROR_INVALID_PARAM},
        {"height stride neither the height nor rounded up",
         [](acldvppPicDesc *d, void *) { acldvppSetPicDescHeightStride(d, 66); }, ACL_ERROR_INVALID_PARAM},
        {"size short", [](acldvppPicDesc *d, void *) { acldvppSetPicDescSize(d, 64 * 64 * 3 / 2 - 1); },
         ACL_ERROR_INVALID_PARAM},
        {"RGB", [](acldvppPicDesc *d, void *) { acldvppSetPicDescFormat(d, PIXEL_FORMAT_RGB_888); },
         ACL_ERROR_INVALID_PARAM},
        {"4:2:2 semi-planar",
         [](acldvppPicDesc *d, void *) { acldvppSetPicDescFormat(d, PIXEL_FORMAT_YUV_SEMIPLANAR_422); },
         ACL_ERROR_INVALID_PARAM},
        {"host memory", [](acldvppPicDesc *d, void *h) { acldvppSetPicDescData(d, h); }, ACL_ERROR_INVALID_MEMORY},
    };
    const uint32_t predicted = 64 * 64 * 4 + 4096;
    DvppBlock out(predicted);
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.name);
        Input in(p);
        c.change(in.desc, host.data());
        uint32_t guess = 0;
        EXPECT_EQ(acldvppJpegPredictEncSize(in.desc, enc.config, &guess), c.code);
        uint32_t size = predicted;
        EXPECT_EQ(acldvppJpegEncodeAsync(enc.channel, in.desc, out.p, &size, enc.config, enc.stream), c.code);
        EXPECT_EQ(aclrtSynchronizeStream(enc.stream), ACL_SUCCESS);
        EXPECT_EQ(size != predicted, c.code == ACL_SUCCESS);
    }
    // The level, the configuration, the output, the channel.
    EXPECT_EQ(acldvppSetJpegeConfigLevel(enc.config, 0), ACL_ERROR_INVALID_PARAM);
    EXPECT_EQ(acldvppSetJpegeConfigLevel(enc.config, 101), ACL_ERROR_INVALID_PARAM);
    EXPECT_EQ(acldvppGetJpegeConfigLevel(enc.config), 100u);
    Input in(p);
    uint32_t size = predicted;
    EXPECT_EQ(acldvppJpegEncodeAsync(enc.channel, in.desc, out.p, &size, nullptr, enc.stream), ACL_ERROR_INVALID_PARAM);
    EXPECT_EQ(acldvppJpegEncodeAsync(enc.channel, in.desc, out.p, nullptr, enc.config, enc.stream),
              ACL_ERROR_INVALID_PARAM);
    uint32_t zero = 0;
    EXPECT_EQ(acldvppJpegEncodeAsync(enc.channel, in.desc, out.p, &zero, enc.config, enc.stream),
              ACL_ERROR_INVALID_PARAM);
    uint32_t tooBig = predicted + 1024;
    EXPECT_EQ(acldvppJpegEncodeAsync(enc.channel, in.desc, out.p, &tooBig, enc.config, enc.stream),
              ACL_ERROR_INVALID_MEMORY);
    EXPECT_EQ(acldvppJpegEncodeAsync(enc.channel, in.desc, host.data(), &size, enc.config, enc.stream),
              ACL_ERROR_INVALID_MEMORY);
    acldvppChannelDesc *closed = acldvppCreateChannelDesc();
    EXPECT_EQ(acldvppJpegEncodeAsync(closed, in.desc, out.p, &size, enc.config, enc.stream), ACL_ERROR_INVALID_HANDLE);
    EXPECT_EQ(acldvppDestroyChannelDesc(closed), ACL_SUCCESS);
    acldvppJpegeConfig *gone = acldvppCreateJpegeConfig();
    ASSERT_EQ(acldvppDestroyJpegeConfig(gone), ACL_SUCCESS);
    EXPECT_EQ(acldvppJpegEncodeAsync(enc.channel, in.desc, out.p, &size, gone, enc.stream), ACL_ERROR_INVALID_HANDLE);
    EXPECT_EQ(aclrtSynchronizeStream(enc.stream), ACL_SUCCESS);
    EXPECT_EQ(size, predicted);
}

TEST(JpegeFaults, EveryCallFailsCleanly) {
    const Pic p = makePic(PIXEL_FORMAT_YUV_SEMIPLANAR_420, 64, 64, false);
    const size_t base = hostaclTestLiveTotal();
    // One encode from nothing to nothing; true when it gave a picture.
    auto once = [&p]() {
        bool ok = true;
        acldvppChannelDesc *ch = acldvppCreateChannelDesc();
        const bool open = ch != nullptr && acldvppCreateChannel(ch) == ACL_SUCCESS;
        aclrtStream s = nullptr;
        const bool stream = aclrtCreateStream(&s) == ACL_SUCCESS;
        acldvppJpegeConfig *cfg = acldvppCreateJpegeConfig();
        acldvppPicDesc *d = acldvppCreatePicDesc();
        void *in = nullptr, *out = nullptr;
        uint32_t size = 0;
        ok =
            open && stream && cfg != nullptr && d != nullptr && acldvppSetJpegeConfigLevel(cfg, 80) == ACL_SUCCESS &&
            acldvppMalloc(&in, p.bytes.size()) == ACL_SUCCESS &&
            aclrtMemcpy(in, p.bytes.size(), p.bytes.data(), p.bytes.size(), ACL_MEMCPY_HOST_TO_DEVICE) == ACL_SUCCESS &&
            acldvppSetPicDescData(d, in) == ACL_SUCCESS &&
            acldvppSetPicDescSize(d, uint32_t(p.bytes.size())) == ACL_SUCCESS &&
            acldvppSetPicDescFormat(d, p.format) == ACL_SUCCESS && acldvppSetPicDescWidth(d, p.w) == ACL_SUCCESS &&
            acldvppSetPicDescHeight(d, p.h) == ACL_SUCCESS && acldvppSetPicDescWidthStride(d, p.ws) == ACL_SUCCESS &&
            acldvppSetPicDescHeightStride(d, p.hs) == ACL_SUCCESS &&
            acldvppJpegPredictEncSize(d, cfg, &size) == ACL_SUCCESS && acldvppMalloc(&out, size) == ACL_SUCCESS &&
            acldvppJpegEncodeAsync(ch, d, out, &size, cfg, s) == ACL_SUCCESS &&
            aclrtSynchronizeStream(s) == ACL_SUCCESS;
        auto twice = [&ok](const std::function<aclError()> &f) {
            if (f() != ACL_SUCCESS) {
                ok = false;
                EXPECT_EQ(f(), ACL_SUCCESS);
            }
        };
        if (stream) twice([&] { return aclrtDestroyStream(s); });
        if (out != nullptr) twice([&] { return acldvppFree(out); });
        if (in != nullptr) twice([&] { return acldvppFree(in); });
        if (d != nullptr) twice([&] { return acldvppDestroyPicDesc(d); });
        if (cfg != nullptr) twice([&] { return acldvppDestroyJpegeConfig(cfg); });
        if (open) twice([&] { return acldvppDestroyChannel(ch); });
        if (ch != nullptr) twice([&] { return acldvppDestroyChannelDesc(ch); });
        return ok;
    };
    hostaclTestClearFaults();
    ASSERT_TRUE(once());
    const int calls = hostaclTestCallCount(nullptr);
    ASSERT_GT(hostaclTestCallCount("acldvppJpegEncodeAsync"), 0);
    for (int n = 1; n <= calls; ++n) {
        hostaclTestClearFaults();
        hostaclTestInjectFaultAny(n, ACL_ERROR_INTERNAL_ERROR);
        const bool ok = once();
        SCOPED_TRACE(std::string("call ") + std::to_string(n) + " " + hostaclTestLastFault());
        EXPECT_FALSE(ok);
        EXPECT_EQ(hostaclTestLiveTotal(), base);
    }
    hostaclTestClearFaults();
}

}  // namespace
