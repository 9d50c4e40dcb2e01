// Device memory: allocation, copies and fills with the platform's checks.
#include <cstdlib>
#include <cstring>

#include "runtime/state.h"

using hostacl::State;
using hostacl::state;

namespace {

// Larger requests fail as on a device without that much memory, before the
// allocator is asked.
constexpr size_t kMaxDeviceAlloc = size_t(1) << 36;

// host and device are not exclusive: both can hold for the same memory. When bad is set the other
// two stay false and mean nothing.
struct Side {
    bool bad = false;
    bool host = false;
    bool device = false;
};

// Which sides of a copy [p, p+n) may stand on in the current run mode.
Side sideOf(State &s, const void *p, size_t n) {
    // The block table is read here, so the caller must hold s.mu.
    Side r;
    const hostacl::BlockInfo *b = hostacl::findBlockLocked(s, p);
    if (b != nullptr) {
        // Bytes left from p to the block's end: 40 bytes into an extent of 100 leaves 60, so n =
        // 60 passes and n = 61 is bad. Memory outside any known block has no such limit to check.
        size_t room = b->extent - static_cast<size_t>(static_cast<const uint8_t *>(p) - b->base);
        if (n > room) {
            r.bad = true;
            return r;
        }
    }
    bool registeredDevice = b != nullptr && b->kind != hostacl::Mem::Host;
    if (registeredDevice) {
        // Device only in either run mode, so a copy kind that calls such a block host memory is
        // refused even in ACL_DEVICE mode.
        r.device = true;
    } else if (s.mode == ACL_HOST) {
        r.host = true;
    } else {
        // On the device's own CPU ordinary memory is reachable both ways.
        r.host = true;
        r.device = true;
    }
    return r;
}

}  // namespace

extern "C" {

ACL_FUNC_VISIBILITY aclError aclrtMalloc(void **devPtr, size_t size, aclrtMemMallocPolicy policy) {
    if (aclError e = hostacl::enter("aclrtMalloc")) return e;
    if (aclError e = hostacl::requireContext()) return e;
    if (devPtr == nullptr || size == 0) return ACL_ERROR_INVALID_PARAM;
    // The policy is only checked for being a known one; it has no influence on the allocation
    // below.
    if (policy != ACL_MEM_MALLOC_HUGE_FIRST && policy != ACL_MEM_MALLOC_HUGE_ONLY &&
        policy != ACL_MEM_MALLOC_NORMAL_ONLY)
        return ACL_ERROR_INVALID_PARAM;
    if (size > kMaxDeviceAlloc) return ACL_ERROR_BAD_ALLOC;
    // The size is also the extent, so copies and fills are checked against the bytes asked for,
    // not the page-rounded mapping.
    void *p = hostacl::allocDeviceBlock(size, size, hostacl::Mem::Device);
    if (p == nullptr) return ACL_ERROR_BAD_ALLOC;
    *devPtr = p;
    return ACL_SUCCESS;
}

ACL_FUNC_VISIBILITY aclError aclrtFree(void *devPtr) {
    if (aclError e = hostacl::enter("aclrtFree")) return e;
    if (aclError e = hostacl::requireContext()) return e;
    if (devPtr == nullptr) return ACL_ERROR_INVALID_PARAM;
    // Blocks are looked up by their start address, so a pointer into the middle, a second free or
    // a block of another kind ends here.
    if (!hostacl::freeDeviceBlock(devPtr, hostacl::Mem::Device)) return ACL_ERROR_INVALID_MEMORY;
    return ACL_SUCCESS;
}

ACL_FUNC_VISIBILITY aclError aclrtMemcpy(void *dst, size_t destMax, const void *src, size_t count,
                                         aclrtMemcpyKind kind) {
    if (aclError e = hostacl::enter("aclrtMemcpy")) return e;
    if (aclError e = hostacl::requireContext()) return e;
    if (dst == nullptr || src == nullptr || count > destMax) return ACL_ERROR_INVALID_PARAM;
    int k = static_cast<int>(kind);
    // k also indexes memcpyBytes below, so values outside the enum must be turned away first.
    if (k < ACL_MEMCPY_HOST_TO_HOST || k > ACL_MEMCPY_DEVICE_TO_DEVICE) return ACL_ERROR_MEMCPY_KIND;
    bool srcDevice = kind == ACL_MEMCPY_DEVICE_TO_HOST || kind == ACL_MEMCPY_DEVICE_TO_DEVICE;
    bool dstDevice = kind == ACL_MEMCPY_HOST_TO_DEVICE || kind == ACL_MEMCPY_DEVICE_TO_DEVICE;
    {
        // The lock covers the checks and counters but not the copy, so a long copy does not hold
        // up other calls. The caller must therefore keep both blocks allocated until the call
        // returns.
        State &s = state();
        std::lock_guard<std::mutex> lk(s.mu);
        Side from = sideOf(s, src, count);
        Side to = sideOf(s, dst, count);
        if (from.bad || to.bad) return ACL_ERROR_INVALID_MEMORY;
        // The declared kind must fit both ends. In ACL_HOST mode a host-to-device copy into
        // ordinary memory fails here, while in ACL_DEVICE mode the same memory passes as either
        // side.
        if (!(srcDevice ? from.device : from.host) || !(dstDevice ? to.device : to.host)) return ACL_ERROR_MEMCPY_KIND;
        s.lastMemcpyKind = k;  // nothing can fail past the checks
        s.memcpyBytes[k] += count;
    }
    // memmove, because source and destination may overlap within one block. A count of zero still
    // goes through the checks above and then succeeds without copying.
    if (count > 0) std::memmove(hostacl::reach(dst, count), hostacl::reach(src, count), count);
    return ACL_SUCCESS;
}

ACL_FUNC_VISIBILITY aclError aclrtMemset(void *devPtr, size_t maxCount, int32_t value, size_t count) {
    if (aclError e = hostacl::enter("aclrtMemset")) return e;
    if (aclError e = hostacl::requireContext()) return e;
    if (devPtr == nullptr || count > maxCount) return ACL_ERROR_INVALID_PARAM;
    {
        State &s = state();
        std::lock_guard<std::mutex> lk(s.mu);
        Side where = sideOf(s, devPtr, count);
        // Ordinary memory is refused in ACL_HOST mode but accepted in ACL_DEVICE mode, where
        // sideOf marks it as both.
        if (where.bad || !where.device) return ACL_ERROR_INVALID_MEMORY;
    }
    // Only the low byte of value counts: both -1 and 0x1FF fill with 0xFF.
    if (count > 0) std::memset(hostacl::reach(devPtr, count), static_cast<unsigned char>(value), count);
    return ACL_SUCCESS;
}

}  // extern "C"
