// One-shot VPC crop-and-paste job: letterbox, stretch, patch and two-halves
// resizes of a YUV420SP (NV12) picture in DVPP memory.
#ifndef TQ_DVPP_CROPANDPASTEX_H
#define TQ_DVPP_CROPANDPASTEX_H

#include <cstdint>

#include "acl/acl.h"
#include "acl/ops/acl_dvpp.h"
#include "tq_export.h"
#include "utils.h"

// Built for one job method call with a stream, a channel description and an
// output size; destroy it afterwards. The stream and channel description are
// borrowed. The job owns its picture descriptions and regions (released by
// DestroyCropAndPasteResource and the destructor) and the output buffer until
// it hands the buffer to a destination record, whose shared pointer then frees
// it with acldvppFree.
// Statuses: 0 success, -1 failure (reported by "[ERROR]  ..." lines on
// standard output). A failing job method leaves its destination records as
// they were and frees an output buffer that no record owns yet.
// Source records are read (width, height, alignWidth, alignHeight, data
// address); the job takes no share of their bytes.
class TQ_EXPORT DvppCropAndPastex {
public:
    // Copies the stream handle's value; allocates nothing.
    DvppCropAndPastex(aclrtStream &stream, acldvppChannelDesc *dvppChannelDesc, uint32_t width, uint32_t height);
    ~DvppCropAndPastex();
    DvppCropAndPastex(const DvppCropAndPastex &) = delete;
    DvppCropAndPastex &operator=(const DvppCropAndPastex &) = delete;

    // Input picture description from the source; -1 for a zero alignWidth or
    // alignHeight or when the description cannot be created.
    int32_t InitCropAndPasteInputDesc(ImageData &inputImage);
    // Fresh grey-filled (128) output buffer of one picture and its
    // description; -1 for a zero output size, a failed allocation or fill, or
    // no description (the buffer is freed again).
    int32_t InitCropAndPasteOutputDesc();
    // Format, input description, output description; -1 when either fails.
    int32_t InitCropAndPasteResource(ImageData &inputImage);
    // Description of the second picture of the buffer that the left half's
    // preparation allocated (no allocation here); -1 for a zero output size
    // or no description.
    int32_t InitRightCropAndPasteOutputDesc();
    // Format, input description, right output description; -1 when either
    // fails.
    int32_t InitRightCropAndPasteResource(ImageData &inputImage);
    // Releases regions and descriptions still held; harmless when repeated.
    void DestroyCropAndPasteResource();

    // Letterbox: the whole source scaled to fit, centred (its aspect ratio
    // kept up to the paste region's alignment: a left edge on a multiple of
    // 16 and even edges, up to 8 columns or 2 rows off the exact fit),
    // grey bars elsewhere. 0: the destination owns the new output picture.
    // -1 also when the rounded paste region is empty (extreme aspect ratio).
    int32_t ResizeWithPadding(ImageData &outputImage, ImageData &inputImage);
    // Whole source stretched onto the whole output.
    int32_t Process(ImageData &outputImage, ImageData &inputImage);
    // Source columns [left, right) and rows [top, bottom), even-trimmed,
    // stretched onto the whole output; -1 when the trimmed patch is empty.
    int32_t PatchProcess(ImageData &outputImage, ImageData &inputImage, uint32_t left, uint32_t top, uint32_t right,
                         uint32_t bottom);
    // Left and right halves of the source, each stretched onto an output
    // picture; both pictures in one buffer shared by the three records
    // (combined: start of the buffer, size of both; its other fields are not
    // written). A failure in the right half leaves the left record filled.
    int32_t Crop2Process(ImageData &outputImage, ImageData &leftImage, ImageData &rightImage, ImageData &inputImage);

private:
    int32_t InitOutputDesc(uint32_t pictureCount);
    int32_t InitResource(ImageData &inputImage, uint32_t pictureCount);
    int32_t RunCropAndPaste(uint32_t cropLeft, uint32_t cropRight, uint32_t cropTop, uint32_t cropBottom,
                            uint32_t pasteLeft, uint32_t pasteRight, uint32_t pasteTop, uint32_t pasteBottom,
                            const char *phase);
    // One crop-and-paste, then the output buffer goes to the record.
    int32_t PasteAndHandOver(ImageData &outputImage, uint32_t cropLeft, uint32_t cropRight, uint32_t cropTop,
                             uint32_t cropBottom, uint32_t pasteLeft, uint32_t pasteRight, uint32_t pasteTop,
                             uint32_t pasteBottom);
    // The same, pasted onto the whole output.
    int32_t Stretch(ImageData &outputImage, uint32_t cropLeft, uint32_t cropRight, uint32_t cropTop,
                    uint32_t cropBottom);
    // Sets vpcOutBufferSize_ from the output size; false (with its message)
    // when an aligned side is 0.
    bool SizeOutput();
    void DescribeOutput(void *data);
    std::shared_ptr<uint8_t> TakeOutBuffer();
    void FillRecord(ImageData &image, std::shared_ptr<uint8_t> data) const;
    void ReleaseOutBuffer();

    aclrtStream stream_;
    acldvppChannelDesc *dvppChannelDesc_;
    acldvppPicDesc *vpcInputDesc_;
    acldvppPicDesc *vpcOutputDesc_;
    uint32_t vpcInputWidth_;
    uint32_t vpcInputHeight_;
    acldvppRoiConfig *cropArea_;
    acldvppRoiConfig *pasteArea_;
    void *vpcOutBufferDev_;
    uint32_t vpcOutBufferSize_;
    uint32_t vpcOutputWidth_;
    uint32_t vpcOutputHeight_;
    uint32_t vpcFormat_;
    // True while the output buffer belongs to the job (not yet handed over).
    bool outBufferOwned_;
};

#endif
