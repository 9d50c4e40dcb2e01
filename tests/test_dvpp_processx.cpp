// The DVPP processor: its channel and colour conversion.
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "dvpp_processx.h"
#include "test_dvpp_support.h"

using dvpptest::Captured;
using dvpptest::kFault;

namespace {

class ProcessxTest : public ::testing::Test {
protected:
    void SetUp() override {
        hostaclTestClearFaults();
        liveStart_ = hostaclTestLiveTotal();
    }
    // Runs even when an ASSERT has left the test early, so a fault that was armed but not used up
    // cannot reach the next test.
    void TearDown() override { hostaclTestClearFaults(); }
    size_t liveStart_ = 0;
};

TEST_F(ProcessxTest, ChannelLivesFromInitUntilDestroy) {
    {
        // The inner scope makes the destructor run before the call counts below are read.
        DvppProcessx dvpp;
        ASSERT_EQ(dvpp.InitResource(dvpptest::Stream()), 0);
        EXPECT_EQ(hostaclTestLiveCount(HOSTACL_CHANNELS), 1u);
        EXPECT_EQ(hostaclTestLiveCount(HOSTACL_CHANNEL_DESCS), 1u);
        // The second call finds the resources already released and must neither free them again
        // nor print an error.
        std::string out = Captured([&] {
            dvpp.DestroyResource();
            dvpp.DestroyResource();
        });
        EXPECT_EQ(out, "");
        EXPECT_EQ(hostaclTestLiveTotal(), liveStart_);
        // The zero counts expected below depend on this call also resetting the call counters,
        // since the explicit destroy has already used both functions.
        hostaclTestClearFaults();
    }
    // The destructor after an explicit destroy calls nothing.
    EXPECT_EQ(hostaclTestCallCount("acldvppDestroyChannel"), 0);
    EXPECT_EQ(hostaclTestCallCount("acldvppDestroyChannelDesc"), 0);
}

TEST_F(ProcessxTest, DestructorDestroysTheChannel) {
    {
        DvppProcessx dvpp;
        ASSERT_EQ(dvpp.InitResource(dvpptest::Stream()), 0);
    }
    // No explicit destroy was made, so the return to the starting total is the destructor's work
    // alone.
    EXPECT_EQ(hostaclTestLiveTotal(), liveStart_);
}

TEST_F(ProcessxTest, NoChannelDescription) {
    DvppProcessx dvpp;
    hostaclTestInjectFault("acldvppCreateChannelDesc", 1, kFault);
    int32_t ret = 0;
    // Creating a description yields a pointer rather than an error code, so this message carries
    // no aclRet, unlike the one for the channel.
    EXPECT_EQ(Captured([&] { ret = dvpp.InitResource(dvpptest::Stream()); }),
              "[ERROR]  acldvppCreateChannelDesc failed\n");
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(hostaclTestLiveTotal(), liveStart_);
    // After a failed init there is nothing to release, and destroying must stay silent.
    EXPECT_EQ(Captured([&] { dvpp.DestroyResource(); }), "");
}

TEST_F(ProcessxTest, NoChannelLeavesNothingToDestroy) {
    DvppProcessx dvpp;
    hostaclTestInjectFault("acldvppCreateChannel", 1, kFault);
    int32_t ret = 0;
    EXPECT_EQ(Captured([&] { ret = dvpp.InitResource(dvpptest::Stream()); }),
              "[ERROR]  acldvppCreateChannel failed, aclRet = " + std::to_string(kFault) + "\n");
    // The caller sees -1, while the code of the failed call appears in the message only.
    EXPECT_EQ(ret, -1);
    // The description goes with the failure: no channel that never came is
    // destroyed later, and nothing more is said (as when the channels run out).
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_CHANNEL_DESCS), 0u);
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_CHANNELS), 0u);
    EXPECT_EQ(hostaclTestLiveTotal(), liveStart_);
    EXPECT_EQ(Captured([&] { dvpp.DestroyResource(); }), "");
    EXPECT_EQ(hostaclTestLiveTotal(), liveStart_);
}

// ---- colour conversion ----

class ConvertColorTest : public ProcessxTest {
protected:
    void SetUp() override {
        ProcessxTest::SetUp();
        ASSERT_EQ(dvpp_.InitResource(dvpptest::Stream()), 0);
        // The channel and its description belong to dvpp_ and stay live through the test body.
        // Taking the total again here includes them, so the tests below measure what a conversion
        // leaves behind.
        liveStart_ = hostaclTestLiveTotal();
    }
    static PicDesc Describe(const ImageData &img) {
        PicDesc p{};
        p.tag = 0x1122334455667788ull;
        p.width = img.width;
        p.height = img.height;
        p.widthStride = img.alignWidth;
        p.heightStride = img.alignHeight;
        p.format = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
        p.size = img.size;
        // The picture borrows the buffer: img keeps ownership and must outlive the returned
        // description.
        p.data = img.data.get();
        return p;
    }
    // Sets just the tag and the format. The value-initialised rest stays zero or null, which is
    // how the tests tell whether ConvertColor filled a field.
    static PicDesc Target() {
        PicDesc p{};
        p.tag = 0xa5a5a5a5a5a5a5a5ull;
        p.format = PIXEL_FORMAT_RGB_888;
        return p;
    }
    DvppProcessx dvpp_;
};

// The picture's size, followed by the strides and byte size expected of the RGB output.
struct ConvertCase {
    uint32_t w, h, widthStride, heightStride, size;
};

class ConvertGeometryTest : public ConvertColorTest, public ::testing::WithParamInterface<ConvertCase> {};

TEST_P(ConvertGeometryTest, GeometryAndPixels) {
    const ConvertCase &c = GetParam();
    {
        ImageData src = dvpptest::MakeNv12(c.w, c.h);
        PicDesc in = Describe(src);
        // Compared byte for byte after the call: the conversion may read its input description but
        // not change it.
        const PicDesc inBefore = in;
        PicDesc out = Target();
        ASSERT_EQ(dvpp_.ConvertColor(in, out), 0);
        EXPECT_EQ(out.width, c.w);
        EXPECT_EQ(out.height, c.h);
        EXPECT_EQ(out.widthStride, c.widthStride);
        EXPECT_EQ(out.heightStride, c.heightStride);
        EXPECT_EQ(out.size, c.size);
        EXPECT_EQ(out.format, static_cast<uint32_t>(PIXEL_FORMAT_RGB_888));
        EXPECT_EQ(out.tag, 0xa5a5a5a5a5a5a5a5ull);
        EXPECT_EQ(0, memcmp(&in, &inBefore, sizeof in));
        ASSERT_NE(out.data, nullptr);
        EXPECT_EQ(hostaclTestLiveCount(HOSTACL_PIC_DESCS), 0u);

        // Pixels against an independent NV12 -> RGB conversion.
        std::vector<uint8_t> srcBytes = tq_test::DeviceBytes(src.data.get(), src.size),
                             outBytes = tq_test::DeviceBytes(out.data, out.size);
        // One channel holds both planes: alignHeight luma rows and half as many chroma rows, so an
        // aligned height of 564 gives 846 rows.
        cv::Mat nv12(src.alignHeight * 3 / 2, src.alignWidth, CV_8UC1, srcBytes.data());
        cv::Mat rgb;
        cv::cvtColor(nv12, rgb, cv::COLOR_YUV2RGB_NV12);
        // The stride is passed as the row step, so padding at the end of each output row is
        // skipped.
        cv::Mat got(c.h, c.w, CV_8UC3, outBytes.data(), out.widthStride);
        cv::Mat diff;
        // The reference was converted at the aligned size, so it is cut to the real picture before
        // comparing.
        cv::absdiff(got, rgb(cv::Rect(0, 0, c.w, c.h)), diff);
        double maxDiff = 0;
        cv::minMaxLoc(diff.reshape(1), nullptr, &maxDiff);
        EXPECT_LE(maxDiff, 4.0);
        EXPECT_LE(cv::mean(diff)[0], 1.0);
        // On success the output buffer belongs to the caller. It has to go before the live total
        // is compared.
        EXPECT_EQ(acldvppFree(out.data), ACL_SUCCESS);
    }
    EXPECT_EQ(hostaclTestLiveTotal(), liveStart_);
}

// Width strides are three times the width rounded up to 16, heights are rounded up to 2. So 1000 x
// 563 gives 3 x 1008 = 3024 and 564, and 3024 x 564 = 1705536 bytes.
INSTANTIATE_TEST_SUITE_P(Sizes, ConvertGeometryTest,
                         ::testing::Values(ConvertCase{1920, 1080, 5760, 1080, 6220800},
                                           ConvertCase{1000, 563, 3024, 564, 1705536}));

// Makes the nth call of fn fail and says what must remain afterwards. A "%d" in message stands for
// the injected code.
struct ConvertFaultCase {
    const char *fn;
    int nth;
    std::string message;
    bool geometryFilled;
    bool bufferLeft;  // the caller frees output.data
};

std::ostream &operator<<(std::ostream &os, const ConvertFaultCase &c) { return os << c.fn << "#" << c.nth; }

class ConvertFaultTest : public ConvertColorTest, public ::testing::WithParamInterface<ConvertFaultCase> {};

TEST_P(ConvertFaultTest, ReportsAndLeavesOnlyTheBuffer) {
    const ConvertFaultCase &c = GetParam();
    {
        ImageData src = dvpptest::MakeNv12(64, 48);
        PicDesc in = Describe(src);
        PicDesc out = Target();
        // Taken while src is alive, so the later comparison counts only what the failed conversion
        // leaves.
        const size_t live = hostaclTestLiveTotal();
        // Clearing here makes nth count from the conversion, whatever calls preparing the source
        // took.
        hostaclTestClearFaults();
        hostaclTestInjectFault(c.fn, c.nth, kFault);
        int32_t ret = 0;
        std::string text = Captured([&] { ret = dvpp_.ConvertColor(in, out); });
        EXPECT_EQ(ret, -1);
        std::string expected = c.message;
        size_t at = expected.find("%d");
        if (at != std::string::npos) expected.replace(at, 2, std::to_string(kFault));
        EXPECT_EQ(text, expected);
        EXPECT_EQ(out.format, static_cast<uint32_t>(PIXEL_FORMAT_RGB_888));
        EXPECT_EQ(out.tag, 0xa5a5a5a5a5a5a5a5ull);
        // For 64 x 48 the row is 3 x 64 = 192 bytes and the buffer 192 x 48 = 9216.
        if (c.geometryFilled) {
            EXPECT_EQ(out.width, 64u);
            EXPECT_EQ(out.height, 48u);
            EXPECT_EQ(out.widthStride, 192u);
            EXPECT_EQ(out.heightStride, 48u);
            EXPECT_EQ(out.size, 9216u);
        } else {
            EXPECT_EQ(out.width, 0u);
            EXPECT_EQ(out.size, 0u);
        }
        EXPECT_EQ(hostaclTestLiveTotal(), live + (c.bufferLeft ? 1 : 0));
        if (c.bufferLeft) {
            EXPECT_EQ(acldvppFree(out.data), ACL_SUCCESS);
        } else {
            EXPECT_EQ(out.data, nullptr);
        }
    }
    EXPECT_EQ(hostaclTestLiveTotal(), liveStart_);
}

// The rows follow the conversion's steps. The first description fails before the geometry is
// written, the allocation fails after it, and from the second description on the buffer exists and
// is left to the caller.
INSTANTIATE_TEST_SUITE_P(
    Faults, ConvertFaultTest,
    ::testing::Values(
        ConvertFaultCase{"acldvppCreatePicDesc", 1, "[ERROR]  ConvertColor acldvppCreatePicDesc failed\n", false,
                         false},
        ConvertFaultCase{"acldvppMalloc", 1, "[ERROR]  ConvertColor acldvppMalloc failed, errorCode = %d\n", true,
                         false},
        ConvertFaultCase{"acldvppCreatePicDesc", 2, "[ERROR]  ConvertColor acldvppCreatePicDesc failed\n", true, true},
        ConvertFaultCase{"acldvppVpcConvertColorAsync", 1,
                         "[ERROR]  ConvertColor acldvppVpcConvertColorAsync failed, errorCode = %d\n", true, true},
        ConvertFaultCase{"aclrtSynchronizeStream", 1,
                         "[ERROR]  ConvertColor aclrtSynchronizeStream failed, errorCode = %d\n", true, true}));

}  // namespace
