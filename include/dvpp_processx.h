// DVPP processor: one media channel and the stream its jobs run on, with the
// toolkit's image operations as methods.
#ifndef TQ_DVPP_PROCESSX_H
#define TQ_DVPP_PROCESSX_H

#include <cstdint>

#include "acl/acl.h"
#include "acl/ops/acl_dvpp.h"
#include "tq_export.h"
#include "utils.h"

// One picture in DVPP memory, for ConvertColor. `data` is not owned.
struct PicDesc {
    uint64_t tag;  // the caller's; never read or written here
    uint32_t width;
    uint32_t height;
    uint32_t widthStride;   // as the VPC expects it for format
    uint32_t heightStride;  // rows laid out in memory
    uint32_t format;        // acldvppPixelFormat
    uint32_t size;          // bytes of the picture buffer
    void *data;
};

// Statuses: 0 success, -1 failure, reported by "[ERROR]  ..." lines on
// standard output. Every image method but ConvertColor builds a one-shot job
// with this processor's stream and channel, runs it and destroys it (also when
// an exception passes), returning the job's status unchanged; a failing job
// leaves the destination records as they were. Destinations come first; on
// success they own new DVPP pictures (freed with acldvppFree with their last
// share). The stream is the caller's: never created or destroyed here. One
// thread at a time.
class TQ_EXPORT DvppProcessx {
public:
    DvppProcessx();
    // Destroys the channel (DestroyResource).
    ~DvppProcessx();
    DvppProcessx(const DvppProcessx &) = delete;
    DvppProcessx &operator=(const DvppProcessx &) = delete;

    // Creates the channel and keeps the stream's value. -1 when the channel
    // description or the channel cannot be created (a created description is
    // kept for DestroyResource).
    int32_t InitResource(aclrtStream &stream);
    // Destroys channel and description; harmless when repeated.
    void DestroyResource();

    // Letterbox of the source into a new width x height picture (grey bars).
    int32_t CropAndPadding(ImageData &outputImage, ImageData &inputImage, uint32_t width, uint32_t height);
    // Whole source stretched to width x height.
    int32_t CropAndPaste(ImageData &outputImage, ImageData &inputImage, uint32_t width, uint32_t height);
    // Source columns [left, right) and rows [top, bottom) stretched to
    // width x height.
    int32_t PatchCropAndPaste(ImageData &outputImage, ImageData &inputImage, uint32_t left, uint32_t top,
                              uint32_t right, uint32_t bottom, uint32_t width, uint32_t height);
    // Left and right halves, each stretched to width x height, in one shared
    // buffer; the combined record gets the buffer start and both sizes. A
    // failure in the right half leaves the left record filled.
    int32_t Crop2Paste(ImageData &outputImage, ImageData &leftImage, ImageData &rightImage, ImageData &inputImage,
                       uint32_t width, uint32_t height);
    // JPEG record (as Utils::ReadImageFile gives it) decoded into a new NV12
    // picture.
    int32_t CvtJpegToYuv420sp(ImageData &outputImage, ImageData &inputImage);

    // Converts input into a new picture of the same size in output.format.
    // Fills output's geometry (three bytes per pixel, width stride aligned to
    // 16 x 3, height to 2) and a new DVPP buffer in output.data, which the
    // caller frees with acldvppFree, also after a failure that comes later
    // than the allocation. The leading member of both records is not touched.
    int32_t ConvertColor(PicDesc &input, PicDesc &output);

private:
    int32_t initFlag_;
    aclrtStream stream_;
    acldvppChannelDesc *dvppChannelDesc_;
};

#endif
