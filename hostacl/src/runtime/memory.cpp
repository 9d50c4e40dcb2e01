// Device memory: allocation, copies and fills with the platform's checks,
// synchronous or as stream jobs (STREAMS.md).
#include <cstdlib>
#include <cstring>
#include <optional>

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

// A side of a copy or fill checked at the call: the serial of the block it
// lies in, 0 for memory outside every block.
uint64_t serialAt(State &s, const void *p) {
    const hostacl::BlockInfo *b = hostacl::findBlockLocked(s, p);
    return b != nullptr ? b->serial : 0;
}

// The stand-in's own address of [p, p+n) when a job runs: inside the very
// block it was queued with, or still outside every block. Null when that
// block was freed (even one handed out again at the same address), or memory
// that was outside became one.
uint8_t *reachQueued(const void *p, size_t n, uint64_t serial) {
    if (serial != 0) return hostacl::reachBlock(p, n, serial);
    if (hostacl::findBlock(p, nullptr)) return nullptr;
    return static_cast<uint8_t *>(const_cast<void *>(p));
}

// The checks of aclrtMemcpy, in its order; the blocks of both sides go to
// the serials when given. Caller has entered the call and holds no lock.
aclError checkCopy(void *dst, size_t destMax, const void *src, size_t count, aclrtMemcpyKind kind, uint64_t *dstSerial,
                   uint64_t *srcSerial) {
    if (aclError e = hostacl::requireContext()) return e;
    if (dst == nullptr || src == nullptr || count > destMax) return ACL_ERROR_INVALID_PARAM;
    int k = static_cast<int>(kind);
    if (k < ACL_MEMCPY_HOST_TO_HOST || k > ACL_MEMCPY_DEVICE_TO_DEVICE) return ACL_ERROR_MEMCPY_KIND;
    bool srcDevice = kind == ACL_MEMCPY_DEVICE_TO_HOST || kind == ACL_MEMCPY_DEVICE_TO_DEVICE;
    bool dstDevice = kind == ACL_MEMCPY_HOST_TO_DEVICE || kind == ACL_MEMCPY_DEVICE_TO_DEVICE;
    State &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    Side from = sideOf(s, src, count);
    Side to = sideOf(s, dst, count);
    if (from.bad || to.bad) return ACL_ERROR_INVALID_MEMORY;
    if (!(srcDevice ? from.device : from.host) || !(dstDevice ? to.device : to.host)) return ACL_ERROR_MEMCPY_KIND;
    if (dstSerial != nullptr) *dstSerial = serialAt(s, dst);
    if (srcSerial != nullptr) *srcSerial = serialAt(s, src);
    return ACL_SUCCESS;
}

// Bytes moved, for the test hooks; nothing can fail past this point.
void countCopy(aclrtMemcpyKind kind, size_t count) {
    State &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    s.lastMemcpyKind = static_cast<int>(kind);
    s.memcpyBytes[static_cast<int>(kind)] += count;
}

// The checks of aclrtMemset, in its order.
aclError checkFill(void *devPtr, size_t maxCount, size_t count, uint64_t *serial) {
    if (aclError e = hostacl::requireContext()) return e;
    if (devPtr == nullptr || count > maxCount) return ACL_ERROR_INVALID_PARAM;
    State &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    Side where = sideOf(s, devPtr, count);
    if (where.bad || !where.device) return ACL_ERROR_INVALID_MEMORY;
    if (serial != nullptr) *serial = serialAt(s, devPtr);
    return ACL_SUCCESS;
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
    if (aclError e = checkCopy(dst, destMax, src, count, kind, nullptr, nullptr)) return e;
    countCopy(kind, count);
    if (count > 0) {
        // A copy that touches device memory is the DMA engine's work.
        std::optional<hostacl::DeviceWork> work;
        if (kind != ACL_MEMCPY_HOST_TO_HOST) work.emplace();
        std::memmove(hostacl::reach(dst, count), hostacl::reach(src, count), count);
    }
    return ACL_SUCCESS;
}

ACL_FUNC_VISIBILITY aclError aclrtMemset(void *devPtr, size_t maxCount, int32_t value, size_t count) {
    if (aclError e = hostacl::enter("aclrtMemset")) return e;
    if (aclError e = checkFill(devPtr, maxCount, count, nullptr)) return e;
    if (count > 0) {
        hostacl::DeviceWork work;  // a fill of device memory
        std::memset(hostacl::reach(devPtr, count), static_cast<unsigned char>(value), count);
    }
    return ACL_SUCCESS;
}

// The same checks at the call; the bytes move when the stream runs the job,
// and only if both sides are still the memory they were at the call.
ACL_FUNC_VISIBILITY aclError aclrtMemcpyAsync(void *dst, size_t destMax, const void *src, size_t count,
                                              aclrtMemcpyKind kind, aclrtStream stream) {
    if (aclError e = hostacl::enter("aclrtMemcpyAsync")) return e;
    uint64_t dstSerial = 0, srcSerial = 0;
    if (aclError e = checkCopy(dst, destMax, src, count, kind, &dstSerial, &srcSerial)) return e;
    return hostacl::enqueue(stream, [=]() {
        uint8_t *to = reachQueued(dst, count, dstSerial);
        const uint8_t *from = reachQueued(src, count, srcSerial);
        if (to == nullptr || from == nullptr) return ACL_ERROR_INVALID_MEMORY;
        countCopy(kind, count);
        if (count > 0) std::memmove(to, from, count);
        return ACL_SUCCESS;
    });
}

ACL_FUNC_VISIBILITY aclError aclrtMemsetAsync(void *devPtr, size_t maxCount, int32_t value, size_t count,
                                              aclrtStream stream) {
    if (aclError e = hostacl::enter("aclrtMemsetAsync")) return e;
    uint64_t serial = 0;
    if (aclError e = checkFill(devPtr, maxCount, count, &serial)) return e;
    return hostacl::enqueue(stream, [=]() {
        uint8_t *to = reachQueued(devPtr, count, serial);
        if (to == nullptr) return ACL_ERROR_INVALID_MEMORY;
        if (count > 0) std::memset(to, static_cast<unsigned char>(value), count);
        return ACL_SUCCESS;
    });
}

}  // extern "C"
