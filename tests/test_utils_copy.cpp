// Image records and copies between host, device and DVPP memory.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "acl/ops/acl_dvpp.h"
#include "device_bytes.h"
#include "test_utils_common.h"

using namespace utils_test;

namespace {

enum class Op { V1, V2, ToDvpp, ToDevice };

const char *OpName(Op op) {
    switch (op) {
        case Op::V1:
            return "V1";
        case Op::V2:
            return "V2";
        case Op::ToDvpp:
            return "ToDvpp";
        case Op::ToDevice:
            return "ToDevice";
    }
    return "?";
}

// The frame only borrows data, so the buffer must outlive the copy call that takes the frame.
zr_img Frame(uint8_t *data, int32_t w, int32_t h) {
    zr_img f;
    f.data = data;
    f.width = w;
    f.height = h;
    f.reserved = 0;
    return f;
}

class UtilsCopy : public StandInTest {};

// size is the expected byte count, alignW * alignH * 3 / 2, and also the length of the source
// buffer, since the copy reads the aligned size from the frame's data.
struct AlignCase {
    Op op;
    const char *soc;  // nullptr: no chip name
    int32_t width, height;
    uint32_t alignW, alignH, size;
};

TEST_F(UtilsCopy, FrameIsAlignedCopiedAndOwned) {
    // V2 rounds the width up to 16 and the height to 2: 1366x767 becomes 1376x768, and 1376 * 768
    // * 3 / 2 = 1585152. V1 rounds the height to 16 and the width to 64 for the Ascend310P3 names,
    // otherwise to 128, so 1300 becomes 1344 or 1408. The Ascend310P3B row shows that the chip
    // name need not match exactly, and the V1 row with a null name that a missing name takes the
    // 128 path without failing.
    const AlignCase cases[] = {
        {Op::V2, "Ascend310P3", 1920, 1080, 1920, 1080, 3110400},
        {Op::V2, "Ascend310P3", 1366, 767, 1376, 768, 1585152},
        {Op::V2, nullptr, 17, 3, 32, 4, 192},
        {Op::V2, "Ascend310", 16, 2, 16, 2, 48},
        {Op::V1, "Ascend310P3", 1300, 1080, 1344, 1088, 2193408},
        {Op::V1, "Ascend310P3B", 1300, 1080, 1344, 1088, 2193408},
        {Op::V1, "Ascend310P1", 1300, 1080, 1408, 1088, 2297856},
        {Op::V1, "Ascend310", 1300, 1080, 1408, 1088, 2297856},
        {Op::V1, nullptr, 1300, 1080, 1408, 1088, 2297856},
        {Op::V1, "Ascend310P3", 64, 16, 64, 16, 1536},
        {Op::V1, "Ascend310P3", 65, 17, 128, 32, 6144},
    };
    for (const AlignCase &c : cases) {
        SCOPED_TRACE(std::string(OpName(c.op)) + " " + (c.soc ? c.soc : "(no name)") + " " + std::to_string(c.width) +
                     "x" + std::to_string(c.height));
        hostaclTestSetSocName(c.soc);
        std::vector<uint8_t> src = Pattern(c.size);
        ImageData dst = Sentinel();
        // A weak pointer watches the old block without adding a holder, so expired() after the
        // call proves that the destination let go of it.
        std::weak_ptr<uint8_t> old = dst.data;
        zr_img f = Frame(src.data(), c.width, c.height);
        int32_t ret = c.op == Op::V1 ? Utils::CopyzrImageDataToDvpp(dst, f) : Utils::CopyzrImageDataToDvppV2(dst, f);
        ASSERT_EQ(ret, 0);
        EXPECT_TRUE(old.expired());
        EXPECT_EQ(dst.width, static_cast<uint32_t>(c.width));
        EXPECT_EQ(dst.height, static_cast<uint32_t>(c.height));
        EXPECT_EQ(dst.alignWidth, c.alignW);
        EXPECT_EQ(dst.alignHeight, c.alignH);
        ASSERT_EQ(dst.size, c.size);
        // One holder and one live block together show that no hidden reference or extra allocation
        // stays behind.
        EXPECT_EQ(dst.data.use_count(), 1);
        EXPECT_EQ(LiveDvpp(), 1u);
        EXPECT_EQ(hostaclTestCallCount("aclrtMemcpy"), 1);
        EXPECT_EQ(tq_test::DeviceBytes(dst.data.get(), c.size), src);
        // Also zeroes the call counters, so the free counted below belongs to the reset of dst and
        // the next case starts from zero.
        hostaclTestClearFaults();
        dst = ImageData();
        EXPECT_EQ(LiveDvpp(), 0u);
        EXPECT_EQ(hostaclTestCallCount("acldvppFree"), 1);
    }
}

TEST_F(UtilsCopy, CopyKindFollowsRunMode) {
    for (aclrtRunMode mode : {ACL_HOST, ACL_DEVICE}) {
        const aclrtMemcpyKind want = mode == ACL_HOST ? ACL_MEMCPY_HOST_TO_DEVICE : ACL_MEMCPY_DEVICE_TO_DEVICE;
        for (Op op : {Op::V1, Op::V2, Op::ToDvpp, Op::ToDevice}) {
            SCOPED_TRACE(std::string(OpName(op)) + (mode == ACL_HOST ? " host" : " device"));
            hostaclTestClearFaults();
            hostaclTestSetRunMode(mode);
            // runMode_ starts at the opposite value, so it can only end up equal to mode if the
            // call refreshed it.
            const aclrtRunMode before = mode == ACL_HOST ? ACL_DEVICE : ACL_HOST;
            Utils::runMode_ = before;
            // 3072 bytes cover a 64x16 frame even when V1 rounds the width to 128; with the name
            // set by the fixture it rounds to 64 and reads 1536.
            std::vector<uint8_t> src = Pattern(128 * 16 * 3 / 2);
            ImageData dst;
            int32_t ret = -1;
            switch (op) {
                case Op::V1:
                    ret = Utils::CopyzrImageDataToDvpp(dst, Frame(src.data(), 64, 16));
                    break;
                case Op::V2:
                    ret = Utils::CopyzrImageDataToDvppV2(dst, Frame(src.data(), 64, 16));
                    break;
                case Op::ToDvpp:
                    ret = Utils::CopyImageDataToDvpp(dst, HostImage(src, 64, 16));
                    break;
                case Op::ToDevice:
                    ret = Utils::CopyImageDataToDevice(dst, HostImage(src, 64, 16), mode);
                    break;
            }
            ASSERT_EQ(ret, 0);
            EXPECT_EQ(hostaclTestLastMemcpyKind(), static_cast<int>(want));
            if (op == Op::ToDevice) {
                // The mode argument decides; the process run mode is not asked.
                EXPECT_EQ(hostaclTestCallCount("aclrtGetRunMode"), 0);
                EXPECT_EQ(Utils::runMode_, before);
            } else {
                EXPECT_EQ(hostaclTestCallCount("aclrtGetRunMode"), 1);
                EXPECT_EQ(Utils::runMode_, mode);
            }
        }
    }
}

// The image copies take width, height and size from the source but leave the aligned fields alone:
// dst keeps 13 and 14 from Sentinel instead of taking 99 and 98 from HostImage.
TEST_F(UtilsCopy, ImageCopiesKeepAlignedFields) {
    const std::vector<uint8_t> bytes = Pattern(100, 3);
    for (Op op : {Op::ToDvpp, Op::ToDevice}) {
        SCOPED_TRACE(OpName(op));
        hostaclTestClearFaults();
        ImageData src = HostImage(bytes, 5, 7);
        ImageData dst = Sentinel();
        int32_t ret =
            op == Op::ToDvpp ? Utils::CopyImageDataToDvpp(dst, src) : Utils::CopyImageDataToDevice(dst, src, ACL_HOST);
        ASSERT_EQ(ret, 0);
        EXPECT_EQ(dst.width, 5u);
        EXPECT_EQ(dst.height, 7u);
        EXPECT_EQ(dst.alignWidth, 13u);
        EXPECT_EQ(dst.alignHeight, 14u);
        ASSERT_EQ(dst.size, 100u);
        EXPECT_NE(dst.data.get(), src.data.get());
        EXPECT_EQ(tq_test::DeviceBytes(dst.data.get(), bytes.size()), bytes);
        EXPECT_EQ(LiveDvpp(), op == Op::ToDvpp ? 1u : 0u);
        EXPECT_EQ(LiveDevice(), op == Op::ToDevice ? 1u : 0u);
        dst = ImageData();
        // Each block goes back to the allocator it came from, once.
        EXPECT_EQ(hostaclTestCallCount("acldvppFree"), op == Op::ToDvpp ? 1 : 0);
        EXPECT_EQ(hostaclTestCallCount("aclrtFree"), op == Op::ToDevice ? 1 : 0);
    }
}

TEST_F(UtilsCopy, OnlyHolderFreesAtOnceSharedBlockSurvives) {
    std::vector<uint8_t> src = Pattern(192);
    const zr_img f = Frame(src.data(), 17, 3);
    ImageData a;
    ASSERT_EQ(Utils::CopyzrImageDataToDvppV2(a, f), 0);
    uint8_t *first = a.data.get();
    ASSERT_EQ(Utils::CopyzrImageDataToDvppV2(a, f), 0);
    // The new block is allocated while the old one is still held, so the addresses must differ;
    // the old one is then freed at once, leaving one live.
    EXPECT_NE(a.data.get(), first);
    EXPECT_EQ(LiveDvpp(), 1u);
    EXPECT_EQ(hostaclTestCallCount("acldvppFree"), 1);

    // With b as a second holder, refilling a drops only one reference: the free count stays at 1,
    // two blocks live, and b still reads its bytes.
    ImageData b = a;
    uint8_t *shared = b.data.get();
    ASSERT_EQ(Utils::CopyzrImageDataToDvppV2(a, f), 0);
    EXPECT_EQ(LiveDvpp(), 2u);
    EXPECT_EQ(hostaclTestCallCount("acldvppFree"), 1);
    EXPECT_EQ(tq_test::DeviceBytes(shared, src.size()), src);
    // Releasing b, the last holder of the shared block, triggers the second free; the block in a
    // is freed third.
    b = ImageData();
    EXPECT_EQ(LiveDvpp(), 1u);
    EXPECT_EQ(hostaclTestCallCount("acldvppFree"), 2);
    a = ImageData();
    EXPECT_EQ(LiveDvpp(), 0u);
    EXPECT_EQ(hostaclTestCallCount("acldvppFree"), 3);
}

// One way for a copy to fail, with the exact output it must print. A row sets either a fault or
// dimensions that are refused.
struct FailCase {
    Op op;
    int32_t width, height;  // frame (V1, V2) or source size as width (ToDvpp, ToDevice)
    const char *fault;      // function made to fail, nullptr for none
    std::string expected;
    bool allocates;  // a block is allocated before the failure
};

// Injected as the result of the failing call; each message that prints a code must show this
// number.
constexpr aclError kCode = 207001;

TEST_F(UtilsCopy, FailureReportsAndLeavesDestinationUntouched) {
    // Failures in allocation or memcpy print two lines, the specific one and then this general
    // one; run mode and dimension failures print just one.
    const std::string copyFailed = "[ERROR]  Copy image to device failed\n";
    const std::string c = std::to_string(kCode);
    // The last row is refused although 37840 is already a multiple of 16: 37840 * 37840 * 3 =
    // 4295596800 exceeds 2^32 = 4294967296 and would wrap to 629504, giving a buffer of only
    // 314752 bytes. INT_MAX leaves the signed range once rounded up, to 2147483648. Negative
    // dimensions must be refused before a conversion to unsigned makes them huge.
    const FailCase cases[] = {
        {Op::V1, 64, 16, "aclrtGetRunMode", "[ERROR]  acl get run mode failed\n", false},
        {Op::V2, 17, 3, "aclrtGetRunMode", "[ERROR]  acl get run mode failed\n", false},
        {Op::ToDvpp, 100, 0, "aclrtGetRunMode", "[ERROR]  acl get run mode failed\n", false},
        {Op::V1, 64, 16, "acldvppMalloc",
         "[ERROR]  acl malloc dvpp data failed, dataSize=1536, ret=" + c + "\n" + copyFailed, false},
        {Op::V2, 17, 3, "acldvppMalloc",
         "[ERROR]  acl malloc dvpp data failed, dataSize=192, ret=" + c + "\n" + copyFailed, false},
        {Op::ToDvpp, 100, 0, "acldvppMalloc",
         "[ERROR]  acl malloc dvpp data failed, dataSize=100, ret=" + c + "\n" + copyFailed, false},
        {Op::V1, 64, 16, "aclrtMemcpy",
         "[ERROR]  acl memcpy data to dvpp failed, size 1536, error " + c + "\n" + copyFailed, true},
        {Op::V2, 17, 3, "aclrtMemcpy",
         "[ERROR]  acl memcpy data to dvpp failed, size 192, error " + c + "\n" + copyFailed, true},
        {Op::ToDvpp, 100, 0, "aclrtMemcpy",
         "[ERROR]  acl memcpy data to dvpp failed, size 100, error " + c + "\n" + copyFailed, true},
        {Op::ToDevice, 100, 0, "aclrtMalloc",
         "[ERROR]  malloc device data buffer failed, aclRet is " + c + "\n" + copyFailed, false},
        {Op::ToDevice, 100, 0, "aclrtMemcpy", "[ERROR]  Copy data to device failed, aclRet is " + c + "\n" + copyFailed,
         true},
        {Op::V1, 0, 1080, nullptr, "[ERROR]  Input image width 0 or height 1080 invalid\n", false},
        {Op::V1, 1920, 0, nullptr, "[ERROR]  Input image width 1920 or height 0 invalid\n", false},
        // Sizes the 32-bit arithmetic cannot carry, and negative dimensions.
        {Op::V1, -64, 16, nullptr, "[ERROR]  Input image width -64 or height 16 invalid\n", false},
        {Op::V1, INT_MAX, 16, nullptr, "[ERROR]  Input image width 2147483647 or height 16 invalid\n", false},
        {Op::V1, 65536, 65536, nullptr, "[ERROR]  Input image width 65536 or height 65536 invalid\n", false},
        {Op::V2, -16, 2, nullptr, "[ERROR]  Input image width -16 or height 2 invalid\n", false},
        {Op::V2, 16, -1, nullptr, "[ERROR]  Input image width 16 or height -1 invalid\n", false},
        {Op::V2, INT_MAX, 2, nullptr, "[ERROR]  Input image width 2147483647 or height 2 invalid\n", false},
        {Op::V2, 37840, 37840, nullptr, "[ERROR]  Input image width 37840 or height 37840 invalid\n", false},
    };
    for (const FailCase &fc : cases) {
        SCOPED_TRACE(std::string(OpName(fc.op)) + " " + (fc.fault ? fc.fault : "-") + " " + std::to_string(fc.width) +
                     "x" + std::to_string(fc.height));
        hostaclTestClearFaults();
        if (fc.fault != nullptr) {
            hostaclTestInjectFault(fc.fault, 1, kCode);
        }
        // 1536 bytes are what a 64x16 V1 frame needs; the larger frames in the table are refused
        // before their data is copied.
        std::vector<uint8_t> src = Pattern(1536);
        ImageData dst = Sentinel();
        // The copy of the record shares its block, which gives ExpectSame a reference and makes
        // the expected use count 2.
        const ImageData before = dst;
        Utils::runMode_ = ACL_DEVICE;
        testing::internal::CaptureStdout();
        int32_t ret = -1;
        switch (fc.op) {
            case Op::V1:
                ret = Utils::CopyzrImageDataToDvpp(dst, Frame(src.data(), fc.width, fc.height));
                break;
            case Op::V2:
                ret = Utils::CopyzrImageDataToDvppV2(dst, Frame(src.data(), fc.width, fc.height));
                break;
            case Op::ToDvpp:
                src.resize(static_cast<size_t>(fc.width));
                ret = Utils::CopyImageDataToDvpp(dst, HostImage(src, 5, 7));
                break;
            case Op::ToDevice:
                src.resize(static_cast<size_t>(fc.width));
                ret = Utils::CopyImageDataToDevice(dst, HostImage(src, 5, 7), ACL_HOST);
                break;
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), fc.expected);
        EXPECT_EQ(ret, -1);
        ExpectSame(dst, before);
        // Two holders, dst and before: dst was neither reset nor copied somewhere that outlives
        // the call.
        EXPECT_EQ(dst.data.use_count(), 2);
        EXPECT_EQ(LiveDvpp(), 0u);
        EXPECT_EQ(LiveDevice(), 0u);
        // ToDevice takes the mode as an argument, and a failing aclrtGetRunMode yields no mode, so
        // neither says anything about runMode_ here.
        if (fc.op != Op::ToDevice && (fc.fault == nullptr || std::string(fc.fault) != "aclrtGetRunMode")) {
            // The run mode is refreshed before anything else is checked.
            EXPECT_EQ(Utils::runMode_, ACL_HOST);
        }
        if (!fc.allocates) {
            EXPECT_EQ(hostaclTestCallCount("aclrtMemcpy"), 0);
            EXPECT_EQ(hostaclTestCallCount("acldvppFree"), 0);
            EXPECT_EQ(hostaclTestCallCount("aclrtFree"), 0);
        } else {
            // A memcpy failure comes after allocation, so the block must be freed once, through
            // the function that matches its allocator.
            EXPECT_EQ(hostaclTestCallCount(fc.op == Op::ToDevice ? "aclrtFree" : "acldvppFree"), 1);
        }
    }
}

TEST_F(UtilsCopy, RawDvppCopiesRefuseCountsOutsideSigned32Bits) {
    std::vector<uint8_t> src = Pattern(64);
    for (int32_t count : {-1, INT_MIN}) {
        for (bool fromHost : {true, false}) {
            SCOPED_TRACE(std::to_string(count) + (fromHost ? " host" : " device"));
            hostaclTestClearFaults();
            testing::internal::CaptureStdout();
            void *p = fromHost ? Utils::CopyDataHostToDvpp(src.data(), count)
                               : Utils::CopyDataDeviceToDvpp(src.data(), count);
            EXPECT_EQ(testing::internal::GetCapturedStdout(),
                      "[ERROR]  invalid dvpp data size, dataSize=" + std::to_string(count) + "\n");
            EXPECT_EQ(p, nullptr);
            EXPECT_EQ(hostaclTestCallCount("acldvppMalloc"), 0);
        }
    }
    // An image whose size has the top bit set is refused the same way.
    hostaclTestClearFaults();
    ImageData big = HostImage(src, 8, 8);
    // Only the field is changed; the buffer still holds 64 bytes, so the refusal has to come
    // before any copy. As a signed value this size would be -2147483648, while the message prints
    // it unsigned as 2147483648.
    big.size = 0x80000000u;
    ImageData dst = Sentinel();
    const ImageData before = dst;
    testing::internal::CaptureStdout();
    EXPECT_EQ(Utils::CopyImageDataToDvpp(dst, big), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[ERROR]  invalid dvpp data size, dataSize=2147483648\n[ERROR]  Copy image to device failed\n");
    ExpectSame(dst, before);
    EXPECT_EQ(hostaclTestCallCount("acldvppMalloc"), 0);
}

// Chains the raw copies from host to device, device to device, device to DVPP and back to local
// memory, so the final memcmp covers the whole route through dev, dev2, dvpp2 and local. Each
// returned pointer is owned by the caller, unlike the blocks held by an ImageData.
TEST_F(UtilsCopy, RawCopiesHandOutFilledBlocks) {
    const std::vector<uint8_t> src = Pattern(300, 9);
    void *dvpp = Utils::CopyDataHostToDvpp(const_cast<uint8_t *>(src.data()), 300);
    ASSERT_NE(dvpp, nullptr);
    EXPECT_EQ(hostaclTestCallCount("aclrtMemset"), 1);
    EXPECT_EQ(hostaclTestLastMemcpyKind(), ACL_MEMCPY_HOST_TO_DEVICE);
    EXPECT_EQ(tq_test::DeviceBytes(dvpp, 300), src);

    void *dev = Utils::CopyDataHostToDevice(const_cast<uint8_t *>(src.data()), 300);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(hostaclTestCallCount("aclrtMemset"), 1);  // no zero-fill for device memory
    void *dev2 = Utils::CopyDataDeviceToDevice(dev, 300);
    ASSERT_NE(dev2, nullptr);
    EXPECT_EQ(hostaclTestLastMemcpyKind(), ACL_MEMCPY_DEVICE_TO_DEVICE);
    void *dvpp2 = Utils::CopyDataDeviceToDvpp(dev2, 300);
    ASSERT_NE(dvpp2, nullptr);
    EXPECT_EQ(hostaclTestLastMemcpyKind(), ACL_MEMCPY_DEVICE_TO_DEVICE);
    uint8_t *local = static_cast<uint8_t *>(Utils::CopyDataDeviceToLocal(dvpp2, 300));
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(hostaclTestLastMemcpyKind(), ACL_MEMCPY_DEVICE_TO_HOST);
    EXPECT_EQ(std::memcmp(local, src.data(), 300), 0);
    EXPECT_EQ(LiveDvpp(), 2u);
    EXPECT_EQ(LiveDevice(), 2u);
    // The local copy is released with delete[], while the four blocks go back through the free
    // function of their own pool; one left out would fail the count in TearDown.
    delete[] local;
    EXPECT_EQ(acldvppFree(dvpp), ACL_SUCCESS);
    EXPECT_EQ(acldvppFree(dvpp2), ACL_SUCCESS);
    EXPECT_EQ(aclrtFree(dev), ACL_SUCCESS);
    EXPECT_EQ(aclrtFree(dev2), ACL_SUCCESS);
}

TEST_F(UtilsCopy, CopyBackToHostUsesDeviceToHostInEveryRunMode) {
    // The image copies to DVPP switch to device-to-device in this mode, so this setting shows that
    // the copy back ignores the run mode.
    hostaclTestSetRunMode(ACL_DEVICE);
    const std::vector<uint8_t> src = Pattern(40);
    uint8_t *local = static_cast<uint8_t *>(Utils::CopyDataDeviceToLocal(const_cast<uint8_t *>(src.data()), 40));
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(hostaclTestLastMemcpyKind(), ACL_MEMCPY_DEVICE_TO_HOST);
    EXPECT_EQ(std::memcmp(local, src.data(), 40), 0);
    delete[] local;

    hostaclTestSetRunMode(ACL_HOST);
    hostaclTestInjectFault("aclrtMemcpy", 1, kCode);
    testing::internal::CaptureStdout();
    // A failed memcpy yields null instead of the buffer, so the caller has nothing to delete.
    EXPECT_EQ(Utils::CopyDataDeviceToLocal(const_cast<uint8_t *>(src.data()), 40), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[ERROR]  Copy device data to local failed, aclRet is " + std::to_string(kCode) + "\n");
}

}  // namespace
