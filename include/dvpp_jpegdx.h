// One-shot JPEG decode with the DVPP decoder into an NV12 picture.
#ifndef TQ_DVPP_JPEGDX_H
#define TQ_DVPP_JPEGDX_H

#include <cstdint>

#include "acl/acl.h"
#include "acl/ops/acl_dvpp.h"
#include "tq_export.h"
#include "utils.h"

// Built for one decode with a stream and a channel description (both
// borrowed). The object owns its output description (released by
// DestroyDecodeResource and the destructor) and the output buffer until a
// successful decode hands it to the output record, whose shared pointer then
// frees it with acldvppFree. Output geometry: on a chip whose name starts with
// "Ascend310P3", width and height rounded up to even, width stride to 64;
// elsewhere (no name included) width and height as given, width stride to
// 128; height stride to 16 on both.
// Statuses: 0 success, -1 failure ("[ERROR]  ..." lines on standard output).
class TQ_EXPORT DvppJpegDx {
public:
    // Copies the stream handle's value; allocates nothing.
    DvppJpegDx(aclrtStream &stream, acldvppChannelDesc *dvppChannelDesc);
    ~DvppJpegDx();
    DvppJpegDx(const DvppJpegDx &) = delete;
    DvppJpegDx &operator=(const DvppJpegDx &) = delete;

    // Output geometry, a grey-filled buffer of the predicted size and its
    // description, from the JPEG record (read only). Releases what an earlier
    // call left. -1 for a zero width or height, a failed size prediction,
    // allocation, fill or description (nothing is then left allocated).
    int32_t InitDecodeOutputDesc(ImageData &inputImage);
    // Decodes the JPEG record (read only) into the output record, which on
    // success gets the picture: width, height, strides as alignWidth and
    // alignHeight, size = alignWidth * alignHeight * 3 / 2. -1 on any failure,
    // the output record unchanged and the buffer freed.
    int32_t Process(ImageData &outputImage, ImageData &inputImage);
    // Destroys the output description; harmless when repeated.
    void DestroyDecodeResource();

private:
    void ReleaseOutBuffer();

    aclrtStream stream_;
    acldvppChannelDesc *dvppChannelDesc_;
    void *decodeOutBufferDev_;
    acldvppPicDesc *decodeOutputDesc_;
    uint32_t decodeOutWidth_;
    uint32_t decodeOutHeight_;
    uint32_t decodeOutWidthStride_;
    uint32_t decodeOutHeightStride_;
    uint32_t decodeOutBufferSize_;
    // True while the output buffer belongs to this object.
    bool decodeOutBufferOwned_;
};

#endif
