// media/'s JPEGE wrapper: pictures from DVPP and from host memory decode
// back (TurboJPEG) to themselves, the output buffer is reused across sizes
// with the size JPEGE wrote, pictures JPEGE cannot take are refused with a
// reason, and a failure at any platform call fails cleanly, leaving nothing.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "acl/acl.h"
#include "acl/ops/acl_dvpp.h"
#include "acl_env.h"
#include "frame_convert.h"
#include "hostacl/testing.h"
#include "jpeg_encoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Gradients, discs and blurred texture: a picture with edges and detail, in
// the tool's NV12 layout (stride rounded up to 16, even rows).
Bytes scene(int w, int h, unsigned seed) {
    cv::Mat bgr(h, w, CV_8UC3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            bgr.at<cv::Vec3b>(y, x) =
                cv::Vec3b(uint8_t(40 + 150 * x / w), uint8_t(60 + 120 * y / h), uint8_t(200 - 100 * (x + y) / (w + h)));
    std::mt19937 rng(seed);
    for (int i = 0; i < 2 + w * h / 100000; ++i) {
        const cv::Point c(int(rng() % unsigned(w)), int(rng() % unsigned(h)));
        cv::circle(bgr, c, int(4 + rng() % unsigned(std::max(5, w / 6))),
                   cv::Scalar(double(rng() % 256), double(rng() % 256), double(rng() % 256)), cv::FILLED);
    }
    cv::Mat noise(h, w, CV_8UC3);
    cv::randu(noise, 0, 40);
    cv::GaussianBlur(noise, noise, cv::Size(5, 5), 1.5);
    bgr += noise;
    return frame_convert::bgrToNv12(bgr);
}

// Luma of a picture, w x h packed.
Bytes lumaOf(const Bytes &nv12, int w, int h, int stride) {
    Bytes y(size_t(w) * size_t(h));
    for (int r = 0; r < h; ++r) std::memcpy(&y[size_t(r) * size_t(w)], &nv12[size_t(r) * size_t(stride)], size_t(w));
    return y;
}

double psnr(const Bytes &a, const Bytes &b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double se = 0;
    for (size_t i = 0; i < a.size(); ++i) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(a.size()) / se);
}

struct Decoded {
    bool ok = false;
    int w = 0, h = 0;
    Bytes y;
};

Decoded decode(const Bytes &jpeg) {
    Decoded d;
    tjhandle tj = tjInitDecompress();
    int subsamp = 0, cs = 0;
    if (tj != nullptr && tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &d.w, &d.h, &subsamp, &cs) == 0) {
        d.y.resize(size_t(d.w) * size_t(d.h));
        d.ok = tjDecompress2(tj, jpeg.data(), jpeg.size(), d.y.data(), d.w, 0, d.h, TJPF_GRAY, 0) == 0;
    }
    if (tj != nullptr) tjDestroy(tj);
    return d;
}

// A JPEG and nothing after it: the size JPEGE wrote, not the buffer's.
bool wholeFile(const Bytes &j) {
    return j.size() > 4 && j[0] == 0xFF && j[1] == 0xD8 && j[j.size() - 2] == 0xFF && j[j.size() - 1] == 0xD9;
}

// An NV12 picture copied into DVPP memory of its own.
struct DvppPicture {
    void *p = nullptr;
    explicit DvppPicture(const Bytes &b) {
        EXPECT_EQ(acldvppMalloc(&p, b.size()), ACL_SUCCESS);
        EXPECT_EQ(aclrtMemcpy(p, b.size(), b.data(), b.size(), ACL_MEMCPY_HOST_TO_DEVICE), ACL_SUCCESS);
    }
    ~DvppPicture() { EXPECT_EQ(acldvppFree(p), ACL_SUCCESS); }
};

TEST(JpegEncoder, PicturesDecodeBackToThemselvesFromDvppAndHostMemoryAcrossSizes) {
    const size_t before = hostaclTestLiveTotal();
    {
        JpegEncoder enc;
        std::string err;
        ASSERT_TRUE(enc.open(err)) << err;
        struct Case {
            int w, h;
            bool host;
        };
        // Large, then small, then large again: the output buffer grows and is reused.
        const Case cases[] = {{1920, 1080, false}, {64, 36, false}, {320, 182, true},
                              {1280, 720, true},   {34, 32, false}, {1920, 1080, true}};
        unsigned seed = 1;
        for (const Case &c : cases) {
            SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + (c.host ? " host" : " dvpp"));
            const int stride = int(frame_convert::strideOf(c.w));
            const Bytes nv12 = scene(c.w, c.h, seed++);
            Bytes jpeg;
            if (c.host) {
                ASSERT_TRUE(enc.encodeHost(nv12.data(), c.w, c.h, stride, c.h, jpeg, err)) << err;
            } else {
                DvppPicture pic(nv12);
                ASSERT_TRUE(enc.encode(pic.p, c.w, c.h, stride, c.h, jpeg, err)) << err;
            }
            EXPECT_TRUE(wholeFile(jpeg));
            const Decoded d = decode(jpeg);
            ASSERT_TRUE(d.ok);
            EXPECT_EQ(d.w, c.w);
            EXPECT_EQ(d.h, c.h);
            EXPECT_GE(psnr(d.y, lumaOf(nv12, c.w, c.h, stride)), 38.0);
        }
    }
    EXPECT_EQ(hostaclTestLiveTotal(), before);
}

// The level reaches JPEGE: a poorer level gives a smaller, poorer picture.
TEST(JpegEncoder, TheLevelReachesTheEncoderAndLevelsOutsideTheRangeAreRefused) {
    const int w = 640, h = 360, stride = int(frame_convert::strideOf(w));
    const Bytes nv12 = scene(w, h, 9);
    size_t sizes[2];
    double q[2];
    const uint32_t levels[2] = {90, 5};
    for (int k = 0; k < 2; ++k) {
        JpegEncoder enc;
        std::string err;
        ASSERT_TRUE(enc.open(levels[k], err)) << err;
        Bytes jpeg;
        ASSERT_TRUE(enc.encodeHost(nv12.data(), w, h, stride, h, jpeg, err)) << err;
        const Decoded d = decode(jpeg);
        ASSERT_TRUE(d.ok);
        sizes[k] = jpeg.size();
        q[k] = psnr(d.y, lumaOf(nv12, w, h, stride));
    }
    EXPECT_LT(sizes[1], sizes[0] / 2);
    EXPECT_LT(q[1], q[0] - 6);
    for (uint32_t bad : {0u, 101u}) {
        JpegEncoder enc;
        std::string err;
        EXPECT_FALSE(enc.open(bad, err));
        EXPECT_NE(err.find("outside 1..100"), std::string::npos) << err;
        EXPECT_FALSE(enc.isOpen());
    }
}

TEST(JpegEncoder, PicturesJpegeCannotTakeAreRefusedWithTheReason) {
    JpegEncoder enc;
    std::string err;
    ASSERT_TRUE(enc.open(err)) << err;
    const Bytes nv12(size_t(8208) * 80 * 3 / 2, 128);
    DvppPicture pic(nv12);
    struct Case {
        int w, h, ws, hs;
        const char *why;  // empty: taken
    };
    const Case cases[] = {
        {64, 48, 64, 48, ""},
        {64, 40, 80, 48, ""},  // a larger width stride, the height rounded up to 16
        {30, 48, 32, 48, "outside 32..8192"},
        {64, 30, 64, 30, "outside 32..8192"},
        {8194, 40, 8208, 40, "outside 32..8192"},
        {63, 48, 64, 48, "odd size"},
        {64, 47, 64, 48, "odd size"},
        {64, 48, 72, 48, "width stride 72"},
        {64, 48, 48, 48, "width stride 48"},
        {64, 40, 64, 44, "height stride 44"},
        {64, 40, 64, 32, "height stride 32"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " strides " + std::to_string(c.ws) + "x" +
                     std::to_string(c.hs));
        for (bool host : {false, true}) {
            Bytes jpeg;
            err.clear();
            const bool ok = host ? enc.encodeHost(nv12.data(), c.w, c.h, c.ws, c.hs, jpeg, err)
                                 : enc.encode(pic.p, c.w, c.h, c.ws, c.hs, jpeg, err);
            if (*c.why == '\0') {
                EXPECT_TRUE(ok) << err;
                EXPECT_TRUE(wholeFile(jpeg));
            } else {
                EXPECT_FALSE(ok);
                EXPECT_NE(err.find(c.why), std::string::npos) << err;
            }
        }
    }
    // Host memory given as DVPP memory: JPEGE itself refuses it.
    Bytes jpeg;
    EXPECT_FALSE(enc.encode(nv12.data(), 64, 48, 64, 48, jpeg, err));
    EXPECT_NE(err.find("error " + std::to_string(ACL_ERROR_INVALID_MEMORY)), std::string::npos) << err;
    JpegEncoder closed;
    EXPECT_FALSE(closed.encode(pic.p, 64, 48, 64, 48, jpeg, err));
    EXPECT_NE(err.find("not open"), std::string::npos) << err;
}

// A fault at each platform call of open and encode in turn: each fails with
// a message, and the encoder's close leaves nothing behind.
TEST(JpegEncoder, AFaultAtAnyPlatformCallFailsWithAMessageAndLeavesNothing) {
    const int w = 96, h = 64, stride = int(frame_convert::strideOf(w));
    const Bytes nv12 = scene(w, h, 3);
    const size_t before = hostaclTestLiveTotal();
    hostaclTestClearFaults();
    {
        JpegEncoder enc;
        std::string err;
        Bytes jpeg;
        ASSERT_TRUE(enc.open(err) && enc.encodeHost(nv12.data(), w, h, stride, h, jpeg, err)) << err;
    }
    // Calls up to the end of the first encode; the close's are not swept (a
    // platform that cannot destroy leaves what it could not destroy).
    hostaclTestClearFaults();
    int calls = 0;
    {
        JpegEncoder enc;
        std::string err;
        Bytes jpeg;
        ASSERT_TRUE(enc.open(err) && enc.encodeHost(nv12.data(), w, h, stride, h, jpeg, err)) << err;
        calls = hostaclTestCallCount(nullptr);
    }
    ASSERT_GT(calls, 10);
    for (int n = 1; n <= calls; ++n) {
        hostaclTestClearFaults();
        hostaclTestInjectFaultAny(n, ACL_ERROR_INVALID_PARAM);
        JpegEncoder enc;
        std::string err;
        Bytes jpeg;
        const bool ok = enc.open(err) && enc.encodeHost(nv12.data(), w, h, stride, h, jpeg, err);
        const std::string hit = hostaclTestLastFault();
        SCOPED_TRACE("fault at call " + std::to_string(n) + " (" + hit + ")");
        EXPECT_FALSE(hit.empty());
        EXPECT_FALSE(ok);
        EXPECT_FALSE(err.empty());
        hostaclTestClearFaults();
        // Once the fault has passed, the same encoder works again.
        if (enc.isOpen()) {
            EXPECT_TRUE(enc.encodeHost(nv12.data(), w, h, stride, h, jpeg, err)) << err;
            EXPECT_TRUE(wholeFile(jpeg));
        }
    }
    hostaclTestClearFaults();
    EXPECT_EQ(hostaclTestLiveTotal(), before);
}

}  // namespace
