// Set-up shared by the media fuzz targets: one device, stream and channel
// for the whole run, and blocks whose spare bytes act as guards.
#ifndef FUZZ_DVPP_COMMON_H
#define FUZZ_DVPP_COMMON_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "acl/acl.h"
#include "acl/ops/acl_dvpp.h"

namespace fuzzdvpp {

struct Env {
    aclrtStream stream = nullptr;
    acldvppChannelDesc *chan = nullptr;
    Env() {
        if (aclInit(nullptr) != ACL_SUCCESS || aclrtSetDevice(0) != ACL_SUCCESS ||
            aclrtCreateStream(&stream) != ACL_SUCCESS)
            std::abort();
        chan = acldvppCreateChannelDesc();
        if (chan == nullptr || acldvppCreateChannel(chan) != ACL_SUCCESS) std::abort();
    }
};

inline Env &env() {
    static Env e;
    return e;
}

inline void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

inline size_t extentOf(size_t n) { return ((n + 31) & ~size_t(31)) + 32; }

// A DVPP block filled with a guard byte over its whole extent. The host
// reaches it only through copies (write, read).
struct Block {
    uint8_t *p = nullptr;
    size_t size, extent;
    uint8_t guard;
    Block(size_t n, uint8_t g) : size(n), extent(extentOf(n)), guard(g) {
        void *q = nullptr;
        check(acldvppMalloc(&q, n) == ACL_SUCCESS, "acldvppMalloc");
        p = static_cast<uint8_t *>(q);
        write(std::vector<uint8_t>(extent, g));
    }
    void write(const std::vector<uint8_t> &bytes) {
        check(aclrtMemcpy(p, extent, bytes.data(), bytes.size(), ACL_MEMCPY_HOST_TO_DEVICE) == ACL_SUCCESS,
              "copy to the block");
    }
    std::vector<uint8_t> read() const {
        std::vector<uint8_t> bytes(extent);
        check(aclrtMemcpy(bytes.data(), extent, p, extent, ACL_MEMCPY_DEVICE_TO_HOST) == ACL_SUCCESS,
              "copy from the block");
        return bytes;
    }
    ~Block() { acldvppFree(p); }
    Block(const Block &) = delete;
    Block &operator=(const Block &) = delete;
};

// Reads the fuzz bytes as little numbers; zeros once they run out.
struct Bytes {
    const uint8_t *d;
    size_t n, i = 0;
    Bytes(const uint8_t *data, size_t size) : d(data), n(size) {}
    uint32_t u8() { return i < n ? d[i++] : 0; }
    uint32_t u16() { return u8() | u8() << 8; }
};

}  // namespace fuzzdvpp

#endif
