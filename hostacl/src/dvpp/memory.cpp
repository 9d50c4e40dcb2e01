// DVPP memory: 128-byte aligned blocks whose reserved extent is the request
// rounded up to 32 bytes plus 32, all of it writable.
#include "dvpp_objects.h"

ACL_FUNC_VISIBILITY aclError acldvppMalloc(void **devPtr, size_t size) {
    if (aclError e = hostacl::enter("acldvppMalloc")) return e;
    if (aclError e = hostacl::requireContext()) return e;
    if (devPtr == nullptr || size == 0) return ACL_ERROR_INVALID_PARAM;
    if (size > (size_t(1) << 40)) return ACL_ERROR_BAD_ALLOC;
    size_t extent = ((size + 31) & ~size_t(31)) + 32;
    void *p = hostacl::allocDeviceBlock(size, extent, hostacl::Mem::Dvpp);
    if (p == nullptr) return ACL_ERROR_BAD_ALLOC;
    *devPtr = p;
    return ACL_SUCCESS;
}

ACL_FUNC_VISIBILITY aclError acldvppFree(void *devPtr) {
    if (aclError e = hostacl::enter("acldvppFree")) return e;
    if (aclError e = hostacl::requireContext()) return e;
    if (devPtr == nullptr) return ACL_ERROR_INVALID_PARAM;
    // Only the start of a live DVPP block: foreign or freed pointers are
    // refused and nothing is released.
    if (!hostacl::freeDeviceBlock(devPtr, hostacl::Mem::Dvpp)) return ACL_ERROR_INVALID_MEMORY;
    return ACL_SUCCESS;
}
