/*
 * Builds NV12 pictures in DVPP memory, checks pasted results against an OpenCV resize, and notes
 * the regions and fill sizes that reach the media and runtime calls. Pictures are painted in a
 * host buffer and copied to the device; a check copies source and output back and compares luma, U
 * and V in turn. The two extern "C" functions at the end share their names with runtime functions,
 * so calls bound to them append to two process-wide lists before being forwarded. Those lists keep
 * growing across tests until ClearRecords() runs, so a test that counts entries has to clear them
 * first.
 */
#include "test_dvpp_support.h"

#include "acl_env.h"
#include "device_bytes.h"

#include <dlfcn.h>

#include <cmath>
#include <cstring>
#include <ostream>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace dvpptest {

namespace {

// Null until the environment's SetUp has run and again after its TearDown. Stream() hands out a
// reference to this variable, so a reference taken early still sees the later handle.
aclrtStream g_stream = nullptr;

// The device comes from acl_env.h, whose environment is registered first
// (included above), so the stream is created after it and destroyed before.
class StreamEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(aclrtCreateStream(&g_stream), ACL_SUCCESS); }
    void TearDown() override {
        aclrtDestroyStream(g_stream);
        g_stream = nullptr;
    }
};

// Registration happens during static initialisation, before main runs the tests. GoogleTest takes
// ownership of the environment and deletes it, which is why the new has no matching delete.
const ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new StreamEnvironment);

// The product of sine and cosine stays within -1 to 1, so the result lies between 38 and 218 and
// fits a byte without clamping. At x = y = 0 the planes give 128, 169 and 94, so swapped planes
// show. The slow slope keeps two bilinear scalers close to each other.
uint8_t Pattern(uint32_t x, uint32_t y, int plane) {
    double fx = x * (0.07 + 0.02 * plane), fy = y * (0.05 + 0.03 * plane);
    return static_cast<uint8_t>(std::lround(128 + 90 * std::sin(fx + plane) * std::cos(fy - plane)));
}

}  // namespace

aclrtStream &Stream() { return g_stream; }

std::ostream &operator<<(std::ostream &os, const Roi &r) {
    return os << "{" << r.left << ", " << r.right << ", " << r.top << ", " << r.bottom << "}";
}

// A function-local static is built on first use, so a recorded call made during static
// initialisation still finds a valid vector.
std::vector<Roi> &Rois() {
    static std::vector<Roi> rois;
    return rois;
}

std::vector<size_t> &MemsetCounts() {
    static std::vector<size_t> counts;
    return counts;
}

void ClearRecords() {
    Rois().clear();
    MemsetCounts().clear();
}

ImageData MakeNv12(uint32_t w, uint32_t h) {
    ImageData img;
    img.width = w;
    img.height = h;
    // Rounds the width up to a multiple of 16 and the height to a multiple of 2: 50 x 33 becomes
    // 64 x 34, and the size is 64 * 34 * 3 / 2 = 3264 bytes.
    img.alignWidth = (w + 15) & ~15u;
    img.alignHeight = (h + 1) & ~1u;
    img.size = img.alignWidth * img.alignHeight * 3 / 2;
    void *p = nullptr;
    EXPECT_EQ(acldvppMalloc(&p, img.size), ACL_SUCCESS);
    std::vector<uint8_t> host(img.size);
    uint8_t *b = host.data();
    // The loops run over the aligned size, so the padding columns and rows hold pattern bytes too
    // and no part of the block is left undefined.
    for (uint32_t y = 0; y < img.alignHeight; ++y) {
        for (uint32_t x = 0; x < img.alignWidth; ++x) {
            b[y * img.alignWidth + x] = Pattern(x, y, 0);
        }
    }
    // Chroma starts right after the luma rows. It has half as many rows with the same stride, each
    // holding alignWidth / 2 pairs of U then V.
    uint8_t *uv = b + img.alignWidth * img.alignHeight;
    for (uint32_t y = 0; y < img.alignHeight / 2; ++y) {
        for (uint32_t x = 0; x < img.alignWidth / 2; ++x) {
            uv[y * img.alignWidth + 2 * x] = Pattern(x, y, 1);
            uv[y * img.alignWidth + 2 * x + 1] = Pattern(x, y, 2);
        }
    }
    tq_test::ToDevice(p, host);
    // Copies of the record share the block through this pointer, and the last one to go returns it
    // with acldvppFree, the counterpart of acldvppMalloc.
    img.data = std::shared_ptr<uint8_t>(static_cast<uint8_t *>(p), [](uint8_t *q) { acldvppFree(q); });
    return img;
}

// The numbers do not describe a usable picture (size 13 in a 64-byte block), so a call that
// overwrites the record is easy to tell from one that leaves it alone. The block's bytes are not
// initialised; ExpectSameRecord compares its address.
ImageData MakeSentinel() {
    ImageData img;
    img.width = 7;
    img.height = 5;
    img.alignWidth = 9;
    img.alignHeight = 11;
    img.size = 13;
    void *p = nullptr;
    EXPECT_EQ(acldvppMalloc(&p, 64), ACL_SUCCESS);
    img.data = std::shared_ptr<uint8_t>(static_cast<uint8_t *>(p), [](uint8_t *q) { acldvppFree(q); });
    return img;
}

void ExpectSameRecord(const ImageData &a, const ImageData &b) {
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    EXPECT_EQ(a.alignWidth, b.alignWidth);
    EXPECT_EQ(a.alignHeight, b.alignHeight);
    EXPECT_EQ(a.size, b.size);
    EXPECT_EQ(a.data.get(), b.data.get());
}

namespace {

// Compares one plane (interleave 1 for luma, 2 for a chroma component).
void ComparePlane(const cv::Mat &srcPlane, const uint8_t *out, uint32_t rowBytes, uint32_t rows, uint32_t step,
                  uint32_t offset, const Roi &crop, const Roi &paste, const char *what) {
    // Region edges are inclusive, hence the + 1: left 16 and right 79 are 64 columns. Cropping
    // before the resize keeps pixels outside the crop from bleeding into the expected edge.
    cv::Mat cropped = srcPlane(cv::Rect(crop.left, crop.top, crop.right - crop.left + 1, crop.bottom - crop.top + 1));
    cv::Mat expected;
    cv::resize(cropped, expected, cv::Size(paste.right - paste.left + 1, paste.bottom - paste.top + 1), 0, 0,
               cv::INTER_LINEAR);
    // With step 2 a row of 64 bytes holds 32 samples of one chroma component, and offset picks U
    // (0) or V (1).
    uint32_t cols = rowBytes / step;
    long outside = 0;
    double sumDiff = 0;
    int maxDiff = 0;
    for (uint32_t y = 0; y < rows; ++y) {
        for (uint32_t x = 0; x < cols; ++x) {
            int v = out[y * rowBytes + x * step + offset];
            // Outside samples must leave the loop before the subtraction below, because y -
            // paste.top is unsigned and would wrap for a row above the region.
            bool in = x >= paste.left && x <= paste.right && y >= paste.top && y <= paste.bottom;
            if (!in) {
                outside += v != 128;
                continue;
            }
            int d = std::abs(v - expected.at<uint8_t>(y - paste.top, x - paste.left));
            sumDiff += d;
            maxDiff = std::max(maxDiff, d);
        }
    }
    // Averaged over the paste area alone, so a large grey border cannot dilute the error. The two
    // limits leave room for rounding differences between scalers: a single sample may be off by 6,
    // the mean by 1.
    double meanDiff = sumDiff / static_cast<double>(expected.total());
    EXPECT_EQ(outside, 0) << what << ": bytes outside the paste region that are not grey";
    EXPECT_LE(maxDiff, 6) << what;
    EXPECT_LE(meanDiff, 1.0) << what;
}

}  // namespace

void ExpectPasted(const ImageData &src, const uint8_t *outDev, uint32_t outStrideW, uint32_t outStrideH,
                  const Roi &crop, const Roi &paste) {
    const std::vector<uint8_t> srcBytes = tq_test::DeviceBytes(src.data.get(), src.size),
                               outBytes = tq_test::DeviceBytes(outDev, size_t(outStrideW) * outStrideH * 3 / 2);
    const uint8_t *s = srcBytes.data(), *out = outBytes.data();
    cv::Mat y(src.alignHeight, src.alignWidth, CV_8UC1, const_cast<uint8_t *>(s));
    // Two-channel elements at half the width make a row of alignWidth bytes, so this header lies
    // over the interleaved chroma without a copy; the split then separates U from V.
    cv::Mat uv(src.alignHeight / 2, src.alignWidth / 2, CV_8UC2,
               const_cast<uint8_t *>(s) + src.alignWidth * src.alignHeight);
    cv::Mat uvPlanes[2];
    cv::split(uv, uvPlanes);
    ComparePlane(y, out, outStrideW, outStrideH, 1, 0, crop, paste, "Y");
    // Chroma has half the resolution, and edges stay inclusive. Left 16 and right 79 become 8 and
    // 39, which is 32 pairs for 64 luma columns. Right and bottom must be at least 1, or the
    // unsigned subtraction wraps.
    Roi cropC{crop.left / 2, (crop.right - 1) / 2, crop.top / 2, (crop.bottom - 1) / 2};
    Roi pasteC{paste.left / 2, (paste.right - 1) / 2, paste.top / 2, (paste.bottom - 1) / 2};
    const uint8_t *outUv = out + outStrideW * outStrideH;
    ComparePlane(uvPlanes[0], outUv, outStrideW, outStrideH / 2, 2, 0, cropC, pasteC, "U");
    ComparePlane(uvPlanes[1], outUv, outStrideW, outStrideH / 2, 2, 1, cropC, pasteC, "V");
}

}  // namespace dvpptest

// Recorders in front of the media library: the library's calls land here
// first and go on to the real functions unchanged.
extern "C" {

acldvppRoiConfig *acldvppCreateRoiConfig(uint32_t left, uint32_t right, uint32_t top, uint32_t bottom) {
    using Fn = acldvppRoiConfig *(*)(uint32_t, uint32_t, uint32_t, uint32_t);
    // RTLD_NEXT searches the objects loaded after this one, so it finds the real function; a plain
    // call by name would come back here and recurse. The static keeps the result, so the lookup is
    // done once.
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "acldvppCreateRoiConfig"));
    dvpptest::Rois().push_back({left, right, top, bottom});
    return real(left, right, top, bottom);
}

aclError aclrtMemset(void *devPtr, size_t maxCount, int32_t value, size_t count) {
    using Fn = aclError (*)(void *, size_t, int32_t, size_t);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "aclrtMemset"));
    // Noted before forwarding, so a fill that fails is counted as well. The value and maxCount are
    // passed on but not kept.
    dvpptest::MemsetCounts().push_back(count);
    return real(devPtr, maxCount, value, count);
}

}  // extern "C"
