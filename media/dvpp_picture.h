// One NV12 picture in DVPP memory described for the media engine (VPC, JPEGE,
// VENC): the description's fields set in one place.
#ifndef TQ_MEDIA_DVPP_PICTURE_H
#define TQ_MEDIA_DVPP_PICTURE_H

#include <cstdint>

#include "acl/acl.h"
#include "acl/ops/acl_dvpp.h"

// Data, format, sides, strides and size; the first failure, else ACL_SUCCESS.
inline aclError describeNv12(acldvppPicDesc *d, void *data, int width, int height, int widthStride, int heightStride,
                             uint32_t bytes) {
    aclError e = acldvppSetPicDescData(d, data);
    if (e == ACL_SUCCESS) e = acldvppSetPicDescFormat(d, PIXEL_FORMAT_YUV_SEMIPLANAR_420);
    if (e == ACL_SUCCESS) e = acldvppSetPicDescWidth(d, static_cast<uint32_t>(width));
    if (e == ACL_SUCCESS) e = acldvppSetPicDescHeight(d, static_cast<uint32_t>(height));
    if (e == ACL_SUCCESS) e = acldvppSetPicDescWidthStride(d, static_cast<uint32_t>(widthStride));
    if (e == ACL_SUCCESS) e = acldvppSetPicDescHeightStride(d, static_cast<uint32_t>(heightStride));
    if (e == ACL_SUCCESS) e = acldvppSetPicDescSize(d, bytes);
    return e;
}

#endif
