// Shared helpers of the utils tests.
#ifndef TEST_UTILS_COMMON_H
#define TEST_UTILS_COMMON_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "hostacl/testing.h"
#include "utils.h"

namespace utils_test {

// The i >> 8 term shifts each further run of 256 bytes by one; without it the data would repeat
// every 256 bytes and a copy from a wrong offset could pass. With seed 7, byte 0 is 7 and byte 256
// is 8.
inline std::vector<uint8_t> Pattern(size_t n, unsigned seed = 7) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(i * 131u + seed + (i >> 8));
    }
    return v;
}

// A record with recognisable contents, owning a small host array.
inline ImageData Sentinel() {
    ImageData d;
    d.width = 11;
    d.height = 12;
    d.alignWidth = 13;
    d.alignHeight = 14;
    d.size = 15;
    d.data = std::shared_ptr<uint8_t>(new uint8_t[15](), std::default_delete<uint8_t[]>());
    return d;
}

// A host image owning a copy of bytes.
inline ImageData HostImage(const std::vector<uint8_t> &bytes, uint32_t w, uint32_t h) {
    ImageData d;
    d.width = w;
    d.height = h;
    // These differ from the 13 and 14 in Sentinel, so a copy that carries over the source's
    // aligned fields shows up.
    d.alignWidth = 99;
    d.alignHeight = 98;
    d.size = static_cast<uint32_t>(bytes.size());
    uint8_t *p = new uint8_t[bytes.size()];
    std::copy(bytes.begin(), bytes.end(), p);
    d.data = std::shared_ptr<uint8_t>(p, std::default_delete<uint8_t[]>());
    return d;
}

// Compares the data pointer, not the bytes, so a replaced block fails even with equal contents.
inline void ExpectSame(const ImageData &got, const ImageData &want) {
    EXPECT_EQ(got.width, want.width);
    EXPECT_EQ(got.height, want.height);
    EXPECT_EQ(got.alignWidth, want.alignWidth);
    EXPECT_EQ(got.alignHeight, want.alignHeight);
    EXPECT_EQ(got.size, want.size);
    EXPECT_EQ(got.data.get(), want.data.get());
}

// Puts the stand-in into a known state and checks that no memory block
// outlives a test.
class StandInTest : public ::testing::Test {
protected:
    void SetUp() override {
        Reset();
        // The counts are taken as a baseline, so blocks alive before the test are not held against
        // it.
        dvpp0_ = hostaclTestLiveCount(HOSTACL_DVPP_BLOCKS);
        device0_ = hostaclTestLiveCount(HOSTACL_DEVICE_BLOCKS);
    }
    // Runs after the test body's locals are gone, so a block still counted here has lost its owner
    // or was never freed.
    void TearDown() override {
        EXPECT_EQ(hostaclTestLiveCount(HOSTACL_DVPP_BLOCKS), dvpp0_);
        EXPECT_EQ(hostaclTestLiveCount(HOSTACL_DEVICE_BLOCKS), device0_);
        Reset();
    }
    static void Reset() {
        hostaclTestClearFaults();
        hostaclTestSetRunMode(ACL_HOST);
        hostaclTestSetSocName("Ascend310P3");
    }
    size_t LiveDvpp() const { return hostaclTestLiveCount(HOSTACL_DVPP_BLOCKS) - dvpp0_; }
    size_t LiveDevice() const { return hostaclTestLiveCount(HOSTACL_DEVICE_BLOCKS) - device0_; }

    size_t dvpp0_ = 0;
    size_t device0_ = 0;
};

}  // namespace utils_test

#endif
