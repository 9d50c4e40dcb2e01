// Helpers of the media stand-in's tests: a channel and stream per test, DVPP
// blocks that remember their bytes, and owned descriptions.
#ifndef TEST_DVPP_STANDIN_SUPPORT_H
#define TEST_DVPP_STANDIN_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "acl/acl.h"
#include "acl/ops/acl_dvpp.h"
#include "device_bytes.h"
#include "hostacl/testing.h"

#include "file_bytes.h"

namespace dvpptest {

// A DVPP block with a known fill over its whole reserved extent. Host code
// reaches it only through copies: h is the host's copy of the extent (paint
// it, then push(); pull() brings the block's bytes back into it).
struct Block {
    uint8_t *p = nullptr;
    size_t size = 0;
    size_t extent = 0;
    std::vector<uint8_t> h;
    std::vector<uint8_t> before;

    explicit Block(size_t n, uint8_t fill = 0x5A) : size(n), extent(((n + 31) & ~size_t(31)) + 32), h(extent, fill) {
        void *q = nullptr;
        EXPECT_EQ(acldvppMalloc(&q, n), ACL_SUCCESS);
        p = static_cast<uint8_t *>(q);
        if (p != nullptr) push();
        before = h;
    }
    ~Block() {
        if (p != nullptr) {
            EXPECT_EQ(acldvppFree(p), ACL_SUCCESS);
        }
    }
    Block(const Block &) = delete;
    Block &operator=(const Block &) = delete;
    void push() { tq_test::ToDevice(p, h); }
    std::vector<uint8_t> &pull() {
        h = tq_test::DeviceBytes(p, extent);
        return h;
    }
    void snapshot() { before = tq_test::DeviceBytes(p, extent); }
    bool unchanged() const { return tq_test::DeviceBytes(p, extent) == before; }
};

struct Pic {
    acldvppPicDesc *d = acldvppCreatePicDesc();
    Pic(void *data, acldvppPixelFormat f, uint32_t w, uint32_t h, uint32_t ws, uint32_t hs, uint32_t size) {
        acldvppSetPicDescData(d, data);
        acldvppSetPicDescFormat(d, f);
        acldvppSetPicDescWidth(d, w);
        acldvppSetPicDescHeight(d, h);
        acldvppSetPicDescWidthStride(d, ws);
        acldvppSetPicDescHeightStride(d, hs);
        acldvppSetPicDescSize(d, size);
    }
    ~Pic() {
        if (d != nullptr) acldvppDestroyPicDesc(d);
    }
    Pic(const Pic &) = delete;
    Pic &operator=(const Pic &) = delete;
};

struct Roi {
    acldvppRoiConfig *r;
    Roi(uint32_t l, uint32_t rt, uint32_t t, uint32_t b) : r(acldvppCreateRoiConfig(l, rt, t, b)) {}
    ~Roi() {
        if (r != nullptr) acldvppDestroyRoiConfig(r);
    }
    Roi(const Roi &) = delete;
    Roi &operator=(const Roi &) = delete;
};

// Every test runs with a stream and an open channel and must leave nothing
// behind.
class DvppTest : public ::testing::Test {
protected:
    void SetUp() override {
        hostaclTestClearFaults();
        hostaclTestSetSocName("Ascend310P3");
        live_ = hostaclTestLiveTotal();
        ASSERT_EQ(aclrtCreateStream(&stream_), ACL_SUCCESS);
        chan_ = acldvppCreateChannelDesc();
        ASSERT_NE(chan_, nullptr);
        ASSERT_EQ(acldvppCreateChannel(chan_), ACL_SUCCESS);
    }
    void TearDown() override {
        EXPECT_EQ(acldvppDestroyChannel(chan_), ACL_SUCCESS);
        EXPECT_EQ(acldvppDestroyChannelDesc(chan_), ACL_SUCCESS);
        EXPECT_EQ(aclrtDestroyStream(stream_), ACL_SUCCESS);
        EXPECT_EQ(hostaclTestLiveTotal(), live_);
        hostaclTestClearFaults();
        hostaclTestSetSocName("Ascend310P3");
    }
    aclrtStream stream_ = nullptr;
    acldvppChannelDesc *chan_ = nullptr;
    size_t live_ = 0;
};

inline std::vector<uint8_t> readFile(const std::string &name) {
    std::vector<uint8_t> b = tq_test::readBytes(std::string(TQ_TEST_DATA) + "/images/" + name);
    EXPECT_FALSE(b.empty()) << name;
    return b;
}

}  // namespace dvpptest

#endif
