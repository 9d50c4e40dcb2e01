// Host code reaches device and DVPP memory only through aclrtMemcpy: on a
// PCIe card (ACL_HOST) the pages are not the host's, and the stand-in maps
// them so. These helpers are how tests put bytes there and look at them.
#ifndef TQ_TEST_DEVICE_BYTES_H
#define TQ_TEST_DEVICE_BYTES_H

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "acl/acl.h"

namespace tq_test {

// n bytes of device memory from p, copied to the host.
inline std::vector<uint8_t> DeviceBytes(const void *p, size_t n) {
    std::vector<uint8_t> out(n);
    if (n > 0) {
        EXPECT_EQ(aclrtMemcpy(out.data(), n, p, n, ACL_MEMCPY_DEVICE_TO_HOST), ACL_SUCCESS);
    }
    return out;
}

// Copies n host bytes to device memory at p.
inline void ToDevice(void *p, const void *src, size_t n) {
    if (n > 0) {
        EXPECT_EQ(aclrtMemcpy(p, n, src, n, ACL_MEMCPY_HOST_TO_DEVICE), ACL_SUCCESS);
    }
}
inline void ToDevice(void *p, const std::vector<uint8_t> &src) { ToDevice(p, src.data(), src.size()); }

// n bytes of v at p, written by a copy (not aclrtMemset, which some tests count).
inline void FillDevice(void *p, uint8_t v, size_t n) { ToDevice(p, std::vector<uint8_t>(n, v)); }

}  // namespace tq_test

#endif
