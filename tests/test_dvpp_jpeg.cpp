// JPEG decoding through the processor and the decode object itself: output
// geometry per chip, pixels, ownership and every failure path.
#include <dlfcn.h>

#include <cstring>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "dvpp_jpegdx.h"
#include "dvpp_processx.h"
#include "test_dvpp_support.h"

using dvpptest::Captured;
using dvpptest::kFault;

namespace {

// Geometry of the last output description handed to the decoder.
struct DecodeDesc {
    // Copied out while the call is in progress, so the numbers stay readable after the processor
    // has destroyed its description.
    uint32_t width = 0, height = 0, widthStride = 0, heightStride = 0, size = 0;
    int calls = 0;
};
// Written by the interposed decode call below and reset in SetUp, so calls counts decodes within
// one test.
DecodeDesc g_decode;

}  // namespace

// Defining the ACL function here makes calls that the dynamic linker binds to this symbol arrive
// here first. The description is recorded before the real decoder runs, so the geometry can be
// checked even when the decode then fails. The real return code is passed through unchanged.
extern "C" aclError acldvppJpegDecodeAsync(acldvppChannelDesc *channelDesc, const void *data, uint32_t size,
                                           acldvppPicDesc *outputDesc, aclrtStream stream) {
    using Fn = aclError (*)(acldvppChannelDesc *, const void *, uint32_t, acldvppPicDesc *, aclrtStream);
    // RTLD_NEXT finds the next definition after this one in the search order; a plain lookup could
    // return this very function and recurse without end. The static keeps the lookup to the first
    // call.
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "acldvppJpegDecodeAsync"));
    g_decode.width = acldvppGetPicDescWidth(outputDesc);
    g_decode.height = acldvppGetPicDescHeight(outputDesc);
    g_decode.widthStride = acldvppGetPicDescWidthStride(outputDesc);
    g_decode.heightStride = acldvppGetPicDescHeightStride(outputDesc);
    g_decode.size = acldvppGetPicDescSize(outputDesc);
    ++g_decode.calls;
    return real(channelDesc, data, size, outputDesc, stream);
}

namespace {

// Slow sine waves without hard edges, so JPEG loss and chroma subsampling stay within the
// tolerances of ExpectDecoded. The values stay between 68 and 188, so the casts cannot wrap.
cv::Mat Scene(int w, int h) {
    cv::Mat bgr(h, w, CV_8UC3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            bgr.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uint8_t>(128 + 60 * std::sin(x * 0.05)),
                                                static_cast<uint8_t>(128 + 60 * std::cos(y * 0.04)),
                                                static_cast<uint8_t>(128 + 50 * std::sin((x + y) * 0.03)));
        }
    }
    return bgr;
}

std::vector<uint8_t> Encode(const cv::Mat &bgr) {
    std::vector<uint8_t> jpeg;
    EXPECT_TRUE(cv::imencode(".jpg", bgr, jpeg, {cv::IMWRITE_JPEG_QUALITY, 95}));
    return jpeg;
}

// A compressed file in host memory as the file reader delivers it.
ImageData JpegRecord(const std::vector<uint8_t> &jpeg, uint32_t w, uint32_t h) {
    // The width and height are only what the record claims and are not checked against the JPEG,
    // which lets tests pass a wrong or zero size.
    ImageData img;
    img.width = w;
    img.height = h;
    img.size = static_cast<uint32_t>(jpeg.size());
    uint8_t *bytes = new uint8_t[jpeg.size()];
    std::memcpy(bytes, jpeg.data(), jpeg.size());
    // The buffer comes from new[], so the shared_ptr needs a deleter that uses delete[].
    img.data = std::shared_ptr<uint8_t>(bytes, [](uint8_t *p) { delete[] p; });
    return img;
}

// Completes an expected message whose numbers are known only at run time: the first %d becomes the
// injected error code and the first %u the input size. Text without these marks is returned as it
// is.
std::string Fill(std::string text, uint32_t size) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"%d", std::to_string(kFault)},
                              std::pair<std::string, std::string>{"%u", std::to_string(size)}}) {
        size_t at = text.find(key);
        if (at != std::string::npos) text.replace(at, 2, value);
    }
    return text;
}

// Bytes expected in the memset of a buffer: the request rounded up to a multiple of 32, plus
// another 32. A request of 100 gives 128 + 32 = 160; 3237888 is already a multiple and gives
// 3237920.
size_t FillFor(size_t request) { return ((request + 31) & ~size_t{31}) + 32; }

class JpegTest : public ::testing::Test {
protected:
    void SetUp() override {
        hostaclTestClearFaults();
        hostaclTestSetSocName("Ascend310P3");
        ASSERT_EQ(dvpp_.InitResource(dvpptest::Stream()), 0);
        // Counted after InitResource, so what the processor holds for its whole life is part of
        // the baseline and does not look like a leak.
        liveStart_ = hostaclTestLiveTotal();
        g_decode = DecodeDesc();
        dvpptest::ClearRecords();
    }
    // Faults and chip name are global to the ACL test library, so they are put back before the
    // next test, also after a case that set no name.
    void TearDown() override {
        hostaclTestClearFaults();
        hostaclTestSetSocName("Ascend310P3");
    }
    DvppProcessx dvpp_;
    size_t liveStart_ = 0;
};

// Decoded NV12 against OpenCV's decode taken back to JPEG's YCbCr with 2x2
// chroma averages.
void ExpectDecoded(const ImageData &out, const std::vector<uint8_t> &jpeg) {
    cv::Mat bgr = cv::imdecode(jpeg, cv::IMREAD_COLOR);
    cv::Mat yuv;
    cv::cvtColor(bgr, yuv, cv::COLOR_BGR2YCrCb);
    cv::Mat planes[3];
    cv::split(yuv, planes);
    const int w = bgr.cols, h = bgr.rows;
    std::vector<uint8_t> bytes = tq_test::DeviceBytes(out.data.get(), out.size);
    // The Mat wraps the bytes without copying and steps by alignWidth. It covers only the JPEG's
    // own size, so for a 1921 wide picture reported as 1922 the extra column is not compared.
    cv::Mat gotY(h, w, CV_8UC1, bytes.data(), out.alignWidth);
    cv::Mat dY;
    cv::absdiff(gotY, planes[0], dY);
    double maxY = 0;
    cv::minMaxLoc(dY, nullptr, &maxY);
    EXPECT_LE(maxY, 3.0);
    EXPECT_LE(cv::mean(dY)[0], 0.8);
    // The interleaved chroma plane starts after the full aligned luma plane, for example at 1984 *
    // 1088 = 2158592, and has the same stride in bytes. Halving drops an odd last row or column.
    cv::Mat uv(h / 2, w / 2, CV_8UC2, bytes.data() + size_t(out.alignWidth) * out.alignHeight, out.alignWidth);
    cv::Mat gotUv[2];
    cv::split(uv, gotUv);
    for (int c = 0; c < 2; ++c) {
        // The reference is cropped to even sides first, 1921 x 1081 to 1920 x 1080, so that
        // INTER_AREA averages exact 2x2 blocks.
        cv::Mat ref, d;
        // NV12 order is Cb, Cr; OpenCV's is Y, Cr, Cb.
        cv::resize(planes[2 - c](cv::Rect(0, 0, w / 2 * 2, h / 2 * 2)), ref, cv::Size(w / 2, h / 2), 0, 0,
                   cv::INTER_AREA);
        cv::absdiff(gotUv[c], ref, d);
        double maxC = 0;
        cv::minMaxLoc(d, nullptr, &maxC);
        EXPECT_LE(maxC, 8.0) << "chroma " << c;
        EXPECT_LE(cv::mean(d)[0], 1.5) << "chroma " << c;
    }
}

struct GeometryCase {
    const char *soc;  // nullptr: the chip reports no name
    uint32_t jpegW, jpegH, recW, recH;
    // Size is strideW * strideH * 3 / 2 for NV12: 1984 * 1088 * 3 / 2 = 3237888. It is compared
    // only when the case decodes.
    uint32_t outW, outH, strideW, strideH, size;
    bool decodes;
};

std::ostream &operator<<(std::ostream &os, const GeometryCase &c) {
    // Streaming a null char pointer is undefined, so the case without a chip name needs its own
    // text.
    return os << (c.soc != nullptr ? c.soc : "(no name)") << " " << c.recW << "x" << c.recH;
}

class JpegGeometryTest : public JpegTest, public ::testing::WithParamInterface<GeometryCase> {};

TEST_P(JpegGeometryTest, OutputPerChip) {
    const GeometryCase &c = GetParam();
    // Set after SetUp has already run InitResource, so the expected geometry holds only if the
    // chip name is looked up later than that.
    hostaclTestSetSocName(c.soc);
    {
        std::vector<uint8_t> jpeg = Encode(Scene(c.jpegW, c.jpegH));
        ImageData in = JpegRecord(jpeg, c.recW, c.recH);
        ImageData out;
        int32_t ret = 0;
        std::string text = Captured([&] { ret = dvpp_.CvtJpegToYuv420sp(out, in); });
        ASSERT_EQ(g_decode.calls, 1);
        EXPECT_EQ(g_decode.width, c.outW);
        EXPECT_EQ(g_decode.height, c.outH);
        EXPECT_EQ(g_decode.widthStride, c.strideW);
        EXPECT_EQ(g_decode.heightStride, c.strideH);
        ASSERT_FALSE(dvpptest::MemsetCounts().empty());
        // Uses the recorded size instead of the one in the table, because the failing case has no
        // size there.
        EXPECT_EQ(dvpptest::MemsetCounts()[0], FillFor(g_decode.size));
        if (c.decodes) {
            ASSERT_EQ(ret, 0) << text;
            EXPECT_EQ(text, "");
            EXPECT_EQ(out.width, c.outW);
            EXPECT_EQ(out.height, c.outH);
            EXPECT_EQ(out.alignWidth, c.strideW);
            EXPECT_EQ(out.alignHeight, c.strideH);
            EXPECT_EQ(out.size, c.size);
            // The caller is the sole owner: the processor must keep no reference to the picture it
            // hands out.
            EXPECT_EQ(out.data.use_count(), 1);
            EXPECT_EQ(hostaclTestLiveCount(HOSTACL_PIC_DESCS), 0u);
            ExpectDecoded(out, jpeg);
        } else {
            EXPECT_EQ(ret, -1);
            // rfind with position 0 matches only at the start, so this is a prefix check that
            // leaves the error code open.
            EXPECT_EQ(text.rfind("[ERROR]  acldvppJpegDecodeAsync failed, aclRet = ", 0), 0u) << text;
            EXPECT_EQ(out.data, nullptr);
        }
    }
    // Checked outside the block, once the input and output records have released their memory.
    EXPECT_EQ(hostaclTestLiveTotal(), liveStart_);
}

// On Ascend310P3, odd sides grow to even and the width stride is a multiple of 64: 1921 gives 1922
// and 1984. The other chip keeps 1921 and aligns to 128, giving 2048. Height strides are multiples
// of 16, so 1081 and 1082 both give 1088. A longer name starting with Ascend310P3 follows the
// first rule, a missing name the second.
INSTANTIATE_TEST_SUITE_P(
    Chips, JpegGeometryTest,
    ::testing::Values(GeometryCase{"Ascend310P3", 1921, 1081, 1921, 1081, 1922, 1082, 1984, 1088, 3237888, true},
                      GeometryCase{"Ascend310", 1921, 1081, 1921, 1081, 1921, 1081, 2048, 1088, 3342336, true},
                      GeometryCase{"Ascend310P3", 1920, 1080, 1920, 1080, 1920, 1080, 1920, 1088, 3133440, true},
                      GeometryCase{"Ascend310", 1920, 1080, 1920, 1080, 1920, 1080, 1920, 1088, 3133440, true},
                      GeometryCase{"Ascend310P3abc", 1921, 1081, 1921, 1081, 1922, 1082, 1984, 1088, 3237888, true},
                      GeometryCase{nullptr, 1921, 1081, 1921, 1081, 1921, 1081, 2048, 1088, 3342336, true},
                      // A record claiming 1 x 1: the description is 2 x 2 at
                      // strides 64 and 16, too small for the real picture.
                      GeometryCase{"Ascend310P3", 64, 64, 1, 1, 2, 2, 64, 16, 0, false}));

struct JpegFaultCase {
    const char *fn;  // nullptr: a record without width (1) or height (2)
    // Which call of fn fails, counted from 1; it tells the two acldvppMalloc calls of one decode
    // apart.
    int nth;
    std::string message;
    int badRecord = 0;
};

std::ostream &operator<<(std::ostream &os, const JpegFaultCase &c) {
    return os << (c.fn != nullptr ? c.fn : "record") << "#" << c.nth << "/" << c.badRecord;
}

class JpegFaultTest : public JpegTest, public ::testing::WithParamInterface<JpegFaultCase> {};

TEST_P(JpegFaultTest, ReportsAndLeavesNothing) {
    const JpegFaultCase &c = GetParam();
    {
        std::vector<uint8_t> jpeg = Encode(Scene(64, 48));
        ImageData in = JpegRecord(jpeg, c.badRecord == 1 ? 0 : 64, c.badRecord == 2 ? 0 : 48);
        // The output starts with recognisable contents, so the comparison with the copy below
        // shows that a failed decode left the caller's record untouched.
        ImageData out = dvpptest::MakeSentinel();
        const ImageData before = out;
        // Taken once the input and the sentinel exist, so only what the failing call leaves behind
        // can change it.
        const size_t live = hostaclTestLiveTotal();
        hostaclTestClearFaults();
        if (c.fn != nullptr) hostaclTestInjectFault(c.fn, c.nth, kFault);
        int32_t ret = 0;
        std::string text = Captured([&] { ret = dvpp_.CvtJpegToYuv420sp(out, in); });
        EXPECT_EQ(ret, -1);
        // The whole text must match, which fixes the order too: the inner step reports first, then
        // its caller.
        EXPECT_EQ(text, Fill(c.message, in.size));
        if (c.fn != nullptr) {
            // Shows that the injected fault really fired, and not some other error that also
            // returns -1.
            EXPECT_STREQ(hostaclTestLastFault(), c.fn);
        }
        dvpptest::ExpectSameRecord(out, before);
        EXPECT_EQ(hostaclTestLiveTotal(), live);
    }
    EXPECT_EQ(hostaclTestLiveTotal(), liveStart_);
}

const std::string kInitFailed = "[ERROR]  InitDecodeOutputDesc failed\n";
const std::string kCopyFailed = "[ERROR]  Copy image to device failed\n";

// The cases follow the order of the calls in a decode: record check, output buffer and
// description, copy of the input, decode, wait. The first acldvppMalloc is the output buffer, the
// second the device copy of the input. A failing aclrtMemset is reported with the same message as
// a failing output allocation.
INSTANTIATE_TEST_SUITE_P(
    Faults, JpegFaultTest,
    ::testing::Values(
        JpegFaultCase{nullptr, 0, "[ERROR]  InitDecodeOutputDesc AlignmentHelper failed\n" + kInitFailed, 1},
        JpegFaultCase{nullptr, 0, "[ERROR]  InitDecodeOutputDesc AlignmentHelper failed\n" + kInitFailed, 2},
        JpegFaultCase{"acldvppJpegPredictDecSize", 1,
                      "[ERROR]  acldvppJpegPredictDecSize failed, aclRet = %d\n" + kInitFailed},
        JpegFaultCase{"acldvppMalloc", 1,
                      "[ERROR]  acldvppMalloc decodeOutBufferDev_ failed, aclRet = %d\n" + kInitFailed},
        JpegFaultCase{"aclrtMemset", 1,
                      "[ERROR]  acldvppMalloc decodeOutBufferDev_ failed, aclRet = %d\n" + kInitFailed},
        JpegFaultCase{"acldvppCreatePicDesc", 1,
                      "[ERROR]  acldvppCreatePicDesc decodeOutputDesc_ failed\n" + kInitFailed},
        JpegFaultCase{"acldvppMalloc", 2, "[ERROR]  acl malloc dvpp data failed, dataSize=%u, ret=%d\n" + kCopyFailed},
        JpegFaultCase{"aclrtMemcpy", 1, "[ERROR]  acl memcpy data to dvpp failed, size %u, error %d\n" + kCopyFailed},
        JpegFaultCase{"acldvppJpegDecodeAsync", 1, "[ERROR]  acldvppJpegDecodeAsync failed, aclRet = %d\n"},
        JpegFaultCase{"aclrtSynchronizeStream", 1, "[ERROR]  decode aclrtSynchronizeStream failed, aclRet = %d\n"}));

// The decode object used directly, on a channel of its own.
class JpegObjectTest : public JpegTest {
protected:
    void SetUp() override {
        JpegTest::SetUp();
        channel_ = acldvppCreateChannelDesc();
        ASSERT_NE(channel_, nullptr);
        ASSERT_EQ(acldvppCreateChannel(channel_), ACL_SUCCESS);
        jpeg_ = Encode(Scene(96, 64));
        in_ = JpegRecord(jpeg_, 96, 64);
        // Unlike liveStart_, this baseline includes the channel and its description, so tests can
        // count just what the decode object adds.
        live_ = hostaclTestLiveTotal();
    }
    void TearDown() override {
        in_ = ImageData();
        // The channel goes before the description it was created from. Only then can the count
        // return to liveStart_, which was taken before either existed.
        acldvppDestroyChannel(channel_);
        acldvppDestroyChannelDesc(channel_);
        EXPECT_EQ(hostaclTestLiveTotal(), liveStart_);
        JpegTest::TearDown();
    }
    acldvppChannelDesc *channel_ = nullptr;
    std::vector<uint8_t> jpeg_;
    ImageData in_;
    size_t live_ = 0;
};

// A second Process must free the description left by the first, but not the first picture, which
// now belongs to the caller's record.
TEST_F(JpegObjectTest, SecondProcessReleasesWhatTheFirstLeft) {
    ImageData first, second;
    {
        DvppJpegDx job(dvpptest::Stream(), channel_);
        ASSERT_EQ(job.Process(first, in_), 0);
        ASSERT_EQ(job.Process(second, in_), 0);
        EXPECT_NE(first.data.get(), second.data.get());
        EXPECT_EQ(hostaclTestLiveCount(HOSTACL_PIC_DESCS), 1u);
        EXPECT_EQ(hostaclTestLiveTotal(), live_ + 3);  // two pictures, one description
        job.DestroyDecodeResource();
        // The repeated call must do nothing. Only the description goes, taking the count from
        // three to two, as both pictures are owned by their records.
        job.DestroyDecodeResource();
        EXPECT_EQ(hostaclTestLiveTotal(), live_ + 2);
    }
    // The decode object is gone by now, so this also proves that the pictures outlive it.
    ExpectDecoded(first, jpeg_);
    ExpectDecoded(second, jpeg_);
    first = ImageData();
    second = ImageData();
    EXPECT_EQ(hostaclTestLiveTotal(), live_);
}

// Without a Process call no record takes over the output buffer, so it stays with the object. A
// second preparation must replace the first buffer and description instead of adding to them, and
// the destructor must free both.
TEST_F(JpegObjectTest, PreparedButUnusedOutputIsFreed) {
    {
        DvppJpegDx job(dvpptest::Stream(), channel_);
        ASSERT_EQ(job.InitDecodeOutputDesc(in_), 0);
        ASSERT_EQ(job.InitDecodeOutputDesc(in_), 0);
        EXPECT_EQ(hostaclTestLiveTotal(), live_ + 2);  // one buffer, one description
    }
    EXPECT_EQ(hostaclTestLiveTotal(), live_);
}

}  // namespace
