// What the modules that talk to the DVPP share: the deleter of DVPP blocks,
// the extent the allocator reserves, the chip test and the seven setters
// that describe a picture.
#ifndef TQ_DVPP_COMMON_H
#define TQ_DVPP_COMMON_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "acl/acl.h"
#include "acl/ops/acl_dvpp.h"

namespace tq_dvpp {

inline void FreeDvpp(uint8_t *p) { (void)acldvppFree(p); }

// acldvppMalloc reserves a request rounded up to 32 bytes, plus 32; the grey
// fills cover all of it.
inline size_t ReservedExtent(size_t request) { return ((request + 31) & ~static_cast<size_t>(31)) + 32; }

// Asked anew on every call; a missing chip name counts as another chip.
inline bool IsAscend310P3() {
    const char *name = aclrtGetSocName();
    return name != nullptr && std::strncmp(name, "Ascend310P3", 11) == 0;
}

// Always all seven setters, in this order; their results are not examined.
inline void DescribePicture(acldvppPicDesc *desc, void *data, acldvppPixelFormat format, uint32_t width,
                            uint32_t height, uint32_t widthStride, uint32_t heightStride, uint32_t size) {
    (void)acldvppSetPicDescData(desc, data);
    (void)acldvppSetPicDescFormat(desc, format);
    (void)acldvppSetPicDescWidth(desc, width);
    (void)acldvppSetPicDescHeight(desc, height);
    (void)acldvppSetPicDescWidthStride(desc, widthStride);
    (void)acldvppSetPicDescHeightStride(desc, heightStride);
    (void)acldvppSetPicDescSize(desc, size);
}

}  // namespace tq_dvpp

#endif
