/*
 * Cuts a region out of a YUV 4:2:0 picture, scales it and pastes it onto a grey output picture,
 * using the DVPP's image unit. Each public operation prepares the picture descriptions and an
 * output buffer, chooses the crop and paste regions, runs the job and waits for it, then hands the
 * buffer to the caller's ImageData. Until that hand-over the object owns the buffer, which
 * outBufferOwned_ records; afterwards shared pointers do. Failures before it free the buffer,
 * while picture descriptions may stay until the next preparation or the destructor.
 */
#include "dvpp_cropandpastex.h"

#include <cstdio>

#include "dvpp_common.h"
#include "letterbox_geometry.h"

namespace {

// In YUV, 128 is mid grey for brightness and no colour for both chroma parts, so one byte value
// fills all planes.
constexpr uint32_t kGrey = 128;

// In 4:2:0 one chroma sample serves two columns and two rows, so regions start on even pixels and
// have even sizes: 641 gives 640, and the last pixel used is then 639.
uint32_t EvenFloor(uint32_t v) { return v & ~1u; }

// Strides of every output picture: width to 16, height to 2.
uint32_t AlignWidth(uint32_t w) { return (w + 15) & ~15u; }
uint32_t AlignHeight(uint32_t h) { return (h + 1) & ~1u; }

// A description left by an earlier preparation of the same job goes first.
acldvppPicDesc *FreshPicDesc(acldvppPicDesc *&desc) {
    if (desc != nullptr) {
        acldvppDestroyPicDesc(desc);
    }
    // Assigned through the reference, so after a failed creation the member is null and later
    // clean-up skips it.
    desc = acldvppCreatePicDesc();
    return desc;
}

}  // namespace

// Width and height fix the output size for every job of this object, while the input size is read
// from each image. Nothing is allocated yet. The channel description is borrowed: the destructor
// does not destroy it.
DvppCropAndPastex::DvppCropAndPastex(aclrtStream &stream, acldvppChannelDesc *dvppChannelDesc, uint32_t width,
                                     uint32_t height)
    : stream_(stream),
      dvppChannelDesc_(dvppChannelDesc),
      vpcInputDesc_(nullptr),
      vpcOutputDesc_(nullptr),
      vpcInputWidth_(0),
      vpcInputHeight_(0),
      cropArea_(nullptr),
      pasteArea_(nullptr),
      vpcOutBufferDev_(nullptr),
      vpcOutBufferSize_(0),
      vpcOutputWidth_(width),
      vpcOutputHeight_(height),
      vpcFormat_(PIXEL_FORMAT_YUV_SEMIPLANAR_420),
      outBufferOwned_(false) {}

DvppCropAndPastex::~DvppCropAndPastex() {
    DestroyCropAndPasteResource();
    ReleaseOutBuffer();
}

// After a hand-over the pointer is still set but the flag is false, so this frees nothing that a
// caller's record holds. Repeated calls do no harm.
void DvppCropAndPastex::ReleaseOutBuffer() {
    if (outBufferOwned_ && vpcOutBufferDev_ != nullptr) {
        acldvppFree(vpcOutBufferDev_);
        vpcOutBufferDev_ = nullptr;
    }
    outBufferOwned_ = false;
}

// Describes the caller's pixels in place, without a copy, so inputImage must keep its data until
// the job has finished. The strides have to be those the pixels were laid out with.
int32_t DvppCropAndPastex::InitCropAndPasteInputDesc(ImageData &inputImage) {
    vpcInputWidth_ = inputImage.width;
    vpcInputHeight_ = inputImage.height;
    if (inputImage.alignWidth == 0 || inputImage.alignHeight == 0) {
        printf("[ERROR]  InitResizeInputDesc AlignmentHelper failed. image w %d, h %d, align w%d, h%d\n",
               inputImage.width, inputImage.height, inputImage.alignWidth, inputImage.alignHeight);
        return -1;
    }
    if (FreshPicDesc(vpcInputDesc_) == nullptr) {
        printf("[ERROR]  acldvppCreatePicDesc vpcInputDesc_ failed\n");
        return -1;
    }
    // A full brightness plane plus half as much chroma: strides of 1920 by 1088 give 3133440
    // bytes.
    uint32_t inputSize = inputImage.alignWidth * inputImage.alignHeight * 3 / 2;
    tq_dvpp::DescribePicture(vpcInputDesc_, inputImage.data.get(), static_cast<acldvppPixelFormat>(vpcFormat_),
                             inputImage.width, inputImage.height, inputImage.alignWidth, inputImage.alignHeight,
                             inputSize);
    return 0;
}

int32_t DvppCropAndPastex::InitCropAndPasteOutputDesc() { return InitOutputDesc(1); }

// Makes one buffer with room for pictureCount pictures of equal size, but describes just the
// first. Crop2Process asks for two and later describes the second through
// InitRightCropAndPasteOutputDesc.
int32_t DvppCropAndPastex::InitOutputDesc(uint32_t pictureCount) {
    if (!SizeOutput()) {
        return -1;
    }
    // A buffer left by an earlier preparation of this job goes first.
    ReleaseOutBuffer();
    // Widened before the multiplication, so the product is not limited to 32 bits.
    size_t request = static_cast<size_t>(vpcOutBufferSize_) * pictureCount;
    aclError ret = acldvppMalloc(&vpcOutBufferDev_, request);
    if (ret != ACL_SUCCESS) {
        vpcOutBufferDev_ = nullptr;
        printf("[ERROR]  acldvppMalloc vpcOutBufferDev_ failed, aclRet = %d\n", ret);
        return -1;
    }
    outBufferOwned_ = true;
    // Grey the whole reserved extent, so unpasted pixels read as neutral grey.
    size_t fill = tq_dvpp::ReservedExtent(request);
    ret = aclrtMemset(vpcOutBufferDev_, fill, kGrey, fill);
    if (ret != ACL_SUCCESS) {
        printf("[ERROR]  acldvppMalloc vpcOutBufferDev_ failed, aclRet = %d\n", ret);
        ReleaseOutBuffer();
        return -1;
    }
    if (FreshPicDesc(vpcOutputDesc_) == nullptr) {
        printf("[ERROR]  acldvppCreatePicDesc vpcOutputDesc_ failed\n");
        ReleaseOutBuffer();
        return -1;
    }
    DescribeOutput(vpcOutBufferDev_);
    return 0;
}

// Sets the byte size of one picture from the aligned strides. An output of 1000 by 601 has strides
// 1008 and 602, hence 910224 bytes.
bool DvppCropAndPastex::SizeOutput() {
    // An alignment result is 0 for a size of 0, and also for one so close to the 32-bit limit that
    // rounding up wraps round.
    if (AlignWidth(vpcOutputWidth_) == 0 || AlignHeight(vpcOutputHeight_) == 0) {
        printf("[ERROR]  InitResizeOutputDesc AlignmentHelper failed\n");
        return false;
    }
    vpcOutBufferSize_ = AlignWidth(vpcOutputWidth_) * AlignHeight(vpcOutputHeight_) * 3 / 2;
    return true;
}

// data is where the picture starts, which need not be the start of the buffer. The visible size
// stays unaligned; only the strides are rounded up.
void DvppCropAndPastex::DescribeOutput(void *data) {
    tq_dvpp::DescribePicture(vpcOutputDesc_, data, static_cast<acldvppPixelFormat>(vpcFormat_), vpcOutputWidth_,
                             vpcOutputHeight_, AlignWidth(vpcOutputWidth_), AlignHeight(vpcOutputHeight_),
                             vpcOutBufferSize_);
}

// The input comes first, so an image without strides is refused before any output memory is
// allocated.
int32_t DvppCropAndPastex::InitResource(ImageData &inputImage, uint32_t pictureCount) {
    vpcFormat_ = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
    if (InitCropAndPasteInputDesc(inputImage) != 0) {
        printf("[ERROR]  InitCropAndPasteInputDesc failed\n");
        return -1;
    }
    if (InitOutputDesc(pictureCount) != 0) {
        printf("[ERROR]  InitCropAndPasteOutputDesc failed\n");
        return -1;
    }
    return 0;
}

int32_t DvppCropAndPastex::InitCropAndPasteResource(ImageData &inputImage) { return InitResource(inputImage, 1); }

// Needs the two-picture buffer from InitOutputDesc to be alive still. It neither allocates nor
// greys, since both pictures were filled when the buffer was made.
int32_t DvppCropAndPastex::InitRightCropAndPasteOutputDesc() {
    if (!SizeOutput()) {
        return -1;
    }
    if (FreshPicDesc(vpcOutputDesc_) == nullptr) {
        printf("[ERROR]  acldvppCreatePicDesc vpcOutputDesc_ failed\n");
        return -1;
    }
    // The right picture follows the left one in the same buffer.
    DescribeOutput(static_cast<uint8_t *>(vpcOutBufferDev_) + vpcOutBufferSize_);
    return 0;
}

// Stands in for InitResource on the second half. InitResource would allocate another buffer, and
// the right picture would no longer lie behind the left one.
int32_t DvppCropAndPastex::InitRightCropAndPasteResource(ImageData &inputImage) {
    vpcFormat_ = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
    if (InitCropAndPasteInputDesc(inputImage) != 0) {
        printf("[ERROR]  InitCropAndPasteInputDesc failed\n");
        return -1;
    }
    if (InitRightCropAndPasteOutputDesc() != 0) {
        printf("[ERROR]  InitCropAndPasteOutputDesc failed\n");
        return -1;
    }
    return 0;
}

// Frees the regions and descriptions but not the output buffer. Each pointer is cleared, so the
// destructor can call this again after a finished job.
void DvppCropAndPastex::DestroyCropAndPasteResource() {
    if (cropArea_ != nullptr) {
        acldvppDestroyRoiConfig(cropArea_);
        cropArea_ = nullptr;
    }
    if (pasteArea_ != nullptr) {
        acldvppDestroyRoiConfig(pasteArea_);
        pasteArea_ = nullptr;
    }
    if (vpcInputDesc_ != nullptr) {
        acldvppDestroyPicDesc(vpcInputDesc_);
        vpcInputDesc_ = nullptr;
    }
    if (vpcOutputDesc_ != nullptr) {
        acldvppDestroyPicDesc(vpcOutputDesc_);
        vpcOutputDesc_ = nullptr;
    }
}

// All bounds are inclusive pixel positions, so a region 640 wide runs from 0 to 639. Both
// descriptions must be prepared beforehand. The crop is scaled to the size of the paste region,
// and phase merely goes in front of the error messages.
int32_t DvppCropAndPastex::RunCropAndPaste(uint32_t cropLeft, uint32_t cropRight, uint32_t cropTop, uint32_t cropBottom,
                                           uint32_t pasteLeft, uint32_t pasteRight, uint32_t pasteTop,
                                           uint32_t pasteBottom, const char *phase) {
    cropArea_ = acldvppCreateRoiConfig(cropLeft, cropRight, cropTop, cropBottom);
    if (cropArea_ == nullptr) {
        printf("[ERROR]  %sacldvppCreateRoiConfig cropArea_ failed\n", phase);
        return -1;
    }
    pasteArea_ = acldvppCreateRoiConfig(pasteLeft, pasteRight, pasteTop, pasteBottom);
    if (pasteArea_ == nullptr) {
        printf("[ERROR]  %sacldvppCreateRoiConfig pasteArea_ failed\n", phase);
        return -1;
    }
    aclError ret =
        acldvppVpcCropAndPasteAsync(dvppChannelDesc_, vpcInputDesc_, vpcOutputDesc_, cropArea_, pasteArea_, stream_);
    if (ret != ACL_SUCCESS) {
        printf("[ERROR]  %sacldvppVpcCropAndPasteAsync failed, aclRet = %d\n", phase, ret);
        return -1;
    }
    // The call above only queues the job. Without this wait the buffers could be read or freed
    // while the device still works on them.
    ret = aclrtSynchronizeStream(stream_);
    if (ret != ACL_SUCCESS) {
        printf("[ERROR]  %scrop and paste aclrtSynchronizeStream failed, aclRet = %d\n", phase, ret);
        return -1;
    }
    return 0;
}

void DvppCropAndPastex::FillRecord(ImageData &image, std::shared_ptr<uint8_t> data) const {
    image.width = vpcOutputWidth_;
    image.height = vpcOutputHeight_;
    image.alignWidth = AlignWidth(vpcOutputWidth_);
    image.alignHeight = AlignHeight(vpcOutputHeight_);
    image.size = vpcOutBufferSize_;
    image.data = std::move(data);
}

// Scales the whole input into the rectangle LetterboxPasteRect gives. Whatever lies outside that
// rectangle keeps the grey from InitOutputDesc and forms the padding.
int32_t DvppCropAndPastex::ResizeWithPadding(ImageData &outputImage, ImageData &inputImage) {
    if (InitCropAndPasteResource(inputImage) != 0) {
        printf("[ERROR]  Dvpp cropandpaste failed for init error\n");
        return -1;
    }
    uint32_t outW = vpcOutputWidth_;
    uint32_t outH = vpcOutputHeight_;
    const tq_letterbox::PasteRect paste = tq_letterbox::LetterboxPasteRect(vpcInputWidth_, vpcInputHeight_, outW, outH);
    const uint32_t left = paste.left, right = paste.right, top = paste.top, bottom = paste.bottom;
    // Very thin sources round the paste region away; the VPC must not see it.
    if (left > right || top > bottom || right >= outW || bottom >= outH) {
        printf("[ERROR]  ResizeWithPadding paste area invalid, left %u, right %u, top %u, bottom %u\n", left, right,
               top, bottom);
        ReleaseOutBuffer();
        return -1;
    }
    // An odd last column or row of the input is left out: a width of 1921 is read from 0 to 1919.
    return PasteAndHandOver(outputImage, 0, EvenFloor(vpcInputWidth_) - 1, 0, EvenFloor(vpcInputHeight_) - 1, left,
                            right, top, bottom);
}

// Gives the buffer away, so it may be called once per buffer. vpcOutBufferDev_ stays set on
// purpose of use: Crop2Process still derives the right picture's address from it.
std::shared_ptr<uint8_t> DvppCropAndPastex::TakeOutBuffer() {
    // The shared pointer frees the buffer itself should its bookkeeping fail.
    outBufferOwned_ = false;
    return std::shared_ptr<uint8_t>(static_cast<uint8_t *>(vpcOutBufferDev_), tq_dvpp::FreeDvpp);
}

// The common end of the single-picture operations. outputImage is written only after the job has
// succeeded, so on failure the caller's record is unchanged.
int32_t DvppCropAndPastex::PasteAndHandOver(ImageData &outputImage, uint32_t cropLeft, uint32_t cropRight,
                                            uint32_t cropTop, uint32_t cropBottom, uint32_t pasteLeft,
                                            uint32_t pasteRight, uint32_t pasteTop, uint32_t pasteBottom) {
    if (RunCropAndPaste(cropLeft, cropRight, cropTop, cropBottom, pasteLeft, pasteRight, pasteTop, pasteBottom, "") !=
        0) {
        ReleaseOutBuffer();
        return -1;
    }
    FillRecord(outputImage, TakeOutBuffer());
    DestroyCropAndPasteResource();
    return 0;
}

// Fills the output without keeping the aspect ratio. With an odd output width such as 641 the
// paste ends at 639, and column 640 stays grey.
int32_t DvppCropAndPastex::Stretch(ImageData &outputImage, uint32_t cropLeft, uint32_t cropRight, uint32_t cropTop,
                                   uint32_t cropBottom) {
    return PasteAndHandOver(outputImage, cropLeft, cropRight, cropTop, cropBottom, 0, EvenFloor(vpcOutputWidth_) - 1, 0,
                            EvenFloor(vpcOutputHeight_) - 1);
}

int32_t DvppCropAndPastex::Process(ImageData &outputImage, ImageData &inputImage) {
    if (InitCropAndPasteResource(inputImage) != 0) {
        printf("[ERROR]  Dvpp cropandpaste failed for init error\n");
        return -1;
    }
    return Stretch(outputImage, 0, EvenFloor(vpcInputWidth_) - 1, 0, EvenFloor(vpcInputHeight_) - 1);
}

// Right and bottom lie just outside the patch, and all four edges are rounded down to even. Left
// 101 and right 205 become 100 and 204, so columns 100 to 203 are read. Left 100 and right 101
// both become 100 and are refused.
int32_t DvppCropAndPastex::PatchProcess(ImageData &outputImage, ImageData &inputImage, uint32_t left, uint32_t top,
                                        uint32_t right, uint32_t bottom) {
    if (InitCropAndPasteResource(inputImage) != 0) {
        printf("[ERROR]  Dvpp cropandpaste failed for init error\n");
        return -1;
    }
    uint32_t l = EvenFloor(left);
    uint32_t r = EvenFloor(right);
    uint32_t t = EvenFloor(top);
    uint32_t b = EvenFloor(bottom);
    // An edge that does not lie beyond its opposite (or wraps below 0) leaves
    // no region to read.
    if (r <= l || b <= t) {
        printf("[ERROR]  PatchProcess patch invalid, left %u, top %u, right %u, bottom %u\n", left, top, right, bottom);
        ReleaseOutBuffer();
        return -1;
    }
    return Stretch(outputImage, l, r - 1, t, b - 1);
}

// Stretches the left and right halves of the input to a full output picture each, one behind the
// other in one buffer. If the right half fails, -1 is returned with leftImage already filled,
// while rightImage and outputImage are untouched.
int32_t DvppCropAndPastex::Crop2Process(ImageData &outputImage, ImageData &leftImage, ImageData &rightImage,
                                        ImageData &inputImage) {
    if (InitResource(inputImage, 2) != 0) {
        printf("[ERROR]  Dvpp cropandpaste failed for init error\n");
        return -1;
    }
    uint32_t w = inputImage.width;
    uint32_t h = inputImage.height;
    // The cut must be even too: for a width of 1922 the half is 961, rounded to 960, so the left
    // part reads 0 to 959 and the right part 960 to 1921.
    uint32_t half = EvenFloor(w >> 1);
    uint32_t pasteRight = EvenFloor(vpcOutputWidth_) - 1;
    uint32_t pasteBottom = EvenFloor(vpcOutputHeight_) - 1;
    if (RunCropAndPaste(0, half - 1, 0, EvenFloor(h) - 1, 0, pasteRight, 0, pasteBottom, "left ") != 0) {
        ReleaseOutBuffer();
        return -1;
    }
    std::shared_ptr<uint8_t> owner = TakeOutBuffer();
    FillRecord(leftImage, owner);
    // The left run's regions must go before the right run stores its own in the same members.
    DestroyCropAndPasteResource();

    // From here on the left record owns the buffer; failures keep it there.
    if (InitRightCropAndPasteResource(inputImage) != 0) {
        printf("[ERROR]  Dvpp cropandpaste failed for init error\n");
        return -1;
    }
    if (RunCropAndPaste(half, EvenFloor(w) - 1, 0, EvenFloor(h) - 1, 0, pasteRight, 0, pasteBottom, "right ") != 0) {
        return -1;
    }
    // Shares ownership with owner but points at the second picture. The buffer is thus freed once,
    // from its true start, when the last record lets go of it.
    std::shared_ptr<uint8_t> second(owner, owner.get() + vpcOutBufferSize_);
    FillRecord(rightImage, std::move(second));
    DestroyCropAndPasteResource();
    // This record spans both pictures, so its size is twice that of one.
    outputImage.size = vpcOutBufferSize_ + vpcOutBufferSize_;
    outputImage.data = owner;
    return 0;
}
