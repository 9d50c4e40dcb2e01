/*
 * Decodes a JPEG into a YUV 4:2:0 picture in DVPP memory. Process prepares a greyed output buffer
 * and its description, copies the compressed bytes into DVPP memory, queues the decoding, waits
 * for it and hands the buffer to the output record. decodeOutBufferOwned_ tells whether this
 * object or that record frees the buffer. The description stays until the next preparation or the
 * destructor.
 */
#include "dvpp_jpegdx.h"

#include <cstdio>

#include "dvpp_common.h"

DvppJpegDx::DvppJpegDx(aclrtStream &stream, acldvppChannelDesc *dvppChannelDesc)
    : stream_(stream),
      dvppChannelDesc_(dvppChannelDesc),
      decodeOutBufferDev_(nullptr),
      decodeOutputDesc_(nullptr),
      decodeOutWidth_(0),
      decodeOutHeight_(0),
      decodeOutWidthStride_(0),
      decodeOutHeightStride_(0),
      decodeOutBufferSize_(0),
      decodeOutBufferOwned_(false) {}

DvppJpegDx::~DvppJpegDx() {
    DestroyDecodeResource();
    ReleaseOutBuffer();
}

// Once Process has handed the buffer over, the flag is false and this leaves the caller's picture
// alone.
void DvppJpegDx::ReleaseOutBuffer() {
    if (decodeOutBufferOwned_ && decodeOutBufferDev_ != nullptr) {
        acldvppFree(decodeOutBufferDev_);
        decodeOutBufferDev_ = nullptr;
    }
    decodeOutBufferOwned_ = false;
}

void DvppJpegDx::DestroyDecodeResource() {
    if (decodeOutputDesc_ != nullptr) {
        acldvppDestroyPicDesc(decodeOutputDesc_);
        decodeOutputDesc_ = nullptr;
    }
}

// Relies on inputImage already carrying the picture's width and height; they are not read from the
// JPEG here.
int32_t DvppJpegDx::InitDecodeOutputDesc(ImageData &inputImage) {
    // A repeated call starts from nothing.
    DestroyDecodeResource();
    ReleaseOutBuffer();

    uint32_t w = inputImage.width;
    uint32_t h = inputImage.height;
    // The chip decides the rounding. For 1921 by 1081 the 310P3 gets a size of 1922 by 1082 and a
    // width stride of 1984; other chips keep the size and get a stride of 2048. The height stride
    // is 1088 on both.
    if (tq_dvpp::IsAscend310P3()) {
        decodeOutWidth_ = (w + 1) & ~1u;
        decodeOutHeight_ = (h + 1) & ~1u;
        decodeOutWidthStride_ = (w + 63) & ~63u;
    } else {
        decodeOutWidth_ = w;
        decodeOutHeight_ = h;
        decodeOutWidthStride_ = (w + 127) & ~127u;
    }
    decodeOutHeightStride_ = (h + 15) & ~15u;
    // A width or height of 0 ends here, before anything is allocated.
    if (decodeOutWidthStride_ == 0 || decodeOutHeightStride_ == 0) {
        printf("[ERROR]  InitDecodeOutputDesc AlignmentHelper failed\n");
        return -1;
    }
    // The library predicts the buffer size from the compressed data, so this size need not equal
    // the one Process works out from the strides.
    aclError ret = acldvppJpegPredictDecSize(inputImage.data.get(), inputImage.size, PIXEL_FORMAT_YUV_SEMIPLANAR_420,
                                             &decodeOutBufferSize_);
    if (ret != ACL_SUCCESS) {
        printf("[ERROR]  acldvppJpegPredictDecSize failed, aclRet = %d\n", ret);
        return -1;
    }
    ret = acldvppMalloc(&decodeOutBufferDev_, decodeOutBufferSize_);
    if (ret != ACL_SUCCESS) {
        decodeOutBufferDev_ = nullptr;
        printf("[ERROR]  acldvppMalloc decodeOutBufferDev_ failed, aclRet = %d\n", ret);
        return -1;
    }
    decodeOutBufferOwned_ = true;
    // Grey the whole extent the allocator reserves.
    size_t fill = tq_dvpp::ReservedExtent(decodeOutBufferSize_);
    ret = aclrtMemset(decodeOutBufferDev_, fill, 128, fill);
    if (ret != ACL_SUCCESS) {
        printf("[ERROR]  acldvppMalloc decodeOutBufferDev_ failed, aclRet = %d\n", ret);
        ReleaseOutBuffer();
        return -1;
    }
    decodeOutputDesc_ = acldvppCreatePicDesc();
    if (decodeOutputDesc_ == nullptr) {
        printf("[ERROR]  acldvppCreatePicDesc decodeOutputDesc_ failed\n");
        ReleaseOutBuffer();
        return -1;
    }
    tq_dvpp::DescribePicture(decodeOutputDesc_, decodeOutBufferDev_, PIXEL_FORMAT_YUV_SEMIPLANAR_420, decodeOutWidth_,
                             decodeOutHeight_, decodeOutWidthStride_, decodeOutHeightStride_, decodeOutBufferSize_);
    return 0;
}

int32_t DvppJpegDx::Process(ImageData &outputImage, ImageData &inputImage) {
    if (InitDecodeOutputDesc(inputImage) != 0) {
        printf("[ERROR]  InitDecodeOutputDesc failed\n");
        return -1;
    }
    // Holds the DVPP copy of the compressed bytes. Being local to the whole method, it outlives
    // the wait below, as the decoder reads from it until then.
    ImageData jpegDvpp;
    if (Utils::CopyImageDataToDvpp(jpegDvpp, inputImage) != 0) {
        ReleaseOutBuffer();
        return -1;
    }
    aclError ret =
        acldvppJpegDecodeAsync(dvppChannelDesc_, jpegDvpp.data.get(), jpegDvpp.size, decodeOutputDesc_, stream_);
    if (ret != ACL_SUCCESS) {
        printf("[ERROR]  acldvppJpegDecodeAsync failed, aclRet = %d\n", ret);
        ReleaseOutBuffer();
        return -1;
    }
    // Decoding is only queued above; the pixels are complete once this returns.
    ret = aclrtSynchronizeStream(stream_);
    if (ret != ACL_SUCCESS) {
        printf("[ERROR]  decode aclrtSynchronizeStream failed, aclRet = %d\n", ret);
        ReleaseOutBuffer();
        return -1;
    }
    // The shared pointer frees the buffer itself should its bookkeeping fail.
    decodeOutBufferOwned_ = false;
    // The memory came from acldvppMalloc, so it needs FreeDvpp as deleter instead of the default
    // delete.
    std::shared_ptr<uint8_t> data(static_cast<uint8_t *>(decodeOutBufferDev_), tq_dvpp::FreeDvpp);
    outputImage.width = decodeOutWidth_;
    outputImage.height = decodeOutHeight_;
    outputImage.alignWidth = decodeOutWidthStride_;
    outputImage.alignHeight = decodeOutHeightStride_;
    // Counts the aligned picture, not the visible one: strides of 1920 and 1088 give 3133440
    // bytes.
    outputImage.size = (decodeOutWidthStride_ * decodeOutHeightStride_ * 3) >> 1;
    outputImage.data = std::move(data);
    return 0;
}
