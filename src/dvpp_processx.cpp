#include "dvpp_processx.h"

#include <cstdio>

#include "dvpp_common.h"
#include "dvpp_cropandpastex.h"
#include "dvpp_jpegdx.h"

namespace {

void DescribePicture(acldvppPicDesc *desc, const PicDesc &pic) {
    tq_dvpp::DescribePicture(desc, pic.data, static_cast<acldvppPixelFormat>(pic.format), pic.width, pic.height,
                             pic.widthStride, pic.heightStride, pic.size);
}

// Destroys a picture description on every way out of ConvertColor.
struct PicDescGuard {
    acldvppPicDesc *desc = nullptr;
    ~PicDescGuard() {
        if (desc != nullptr) {
            acldvppDestroyPicDesc(desc);
        }
    }
};

}  // namespace

DvppProcessx::DvppProcessx() : initFlag_(0), stream_(nullptr), dvppChannelDesc_(nullptr) {}

DvppProcessx::~DvppProcessx() { DestroyResource(); }

int32_t DvppProcessx::InitResource(aclrtStream &stream) {
    dvppChannelDesc_ = acldvppCreateChannelDesc();
    if (dvppChannelDesc_ == nullptr) {
        printf("[ERROR]  acldvppCreateChannelDesc failed\n");
        return -1;
    }
    aclError ret = acldvppCreateChannel(dvppChannelDesc_);
    if (ret != ACL_SUCCESS) {
        printf("[ERROR]  acldvppCreateChannel failed, aclRet = %d\n", ret);
        // No channel to destroy: only its description goes.
        acldvppDestroyChannelDesc(dvppChannelDesc_);
        dvppChannelDesc_ = nullptr;
        return -1;
    }
    initFlag_ = 1;
    stream_ = stream;
    return 0;
}

void DvppProcessx::DestroyResource() {
    if (dvppChannelDesc_ == nullptr) {
        return;
    }
    // The channel goes before its description, which this call still needs. A failure is only
    // logged, so the description is freed either way.
    aclError ret = acldvppDestroyChannel(dvppChannelDesc_);
    if (ret != ACL_SUCCESS) {
        printf("[ERROR]  acldvppDestroyChannel failed, aclRet = %d\n", ret);
    }
    acldvppDestroyChannelDesc(dvppChannelDesc_);
    // The null pointer makes a second call return early, such as the destructor's after an
    // explicit DestroyResource.
    dvppChannelDesc_ = nullptr;
}

int32_t DvppProcessx::CropAndPadding(ImageData &outputImage, ImageData &inputImage, uint32_t width, uint32_t height) {
    DvppCropAndPastex job(stream_, dvppChannelDesc_, width, height);
    return job.ResizeWithPadding(outputImage, inputImage);
}

int32_t DvppProcessx::CropAndPaste(ImageData &outputImage, ImageData &inputImage, uint32_t width, uint32_t height) {
    DvppCropAndPastex job(stream_, dvppChannelDesc_, width, height);
    return job.Process(outputImage, inputImage);
}

int32_t DvppProcessx::PatchCropAndPaste(ImageData &outputImage, ImageData &inputImage, uint32_t left, uint32_t top,
                                        uint32_t right, uint32_t bottom, uint32_t width, uint32_t height) {
    DvppCropAndPastex job(stream_, dvppChannelDesc_, width, height);
    return job.PatchProcess(outputImage, inputImage, left, top, right, bottom);
}

int32_t DvppProcessx::Crop2Paste(ImageData &outputImage, ImageData &leftImage, ImageData &rightImage,
                                 ImageData &inputImage, uint32_t width, uint32_t height) {
    DvppCropAndPastex job(stream_, dvppChannelDesc_, width, height);
    return job.Crop2Process(outputImage, leftImage, rightImage, inputImage);
}

int32_t DvppProcessx::CvtJpegToYuv420sp(ImageData &outputImage, ImageData &inputImage) {
    DvppJpegDx job(stream_, dvppChannelDesc_);
    return job.Process(outputImage, inputImage);
}

// The caller chooses output.format; the sizes, strides and data are filled in here. On success the
// caller owns output.data, which comes from acldvppMalloc.
int32_t DvppProcessx::ConvertColor(PicDesc &input, PicDesc &output) {
    PicDescGuard inputDesc;
    inputDesc.desc = acldvppCreatePicDesc();
    if (inputDesc.desc == nullptr) {
        printf("[ERROR]  ConvertColor acldvppCreatePicDesc failed\n");
        return -1;
    }
    DescribePicture(inputDesc.desc, input);

    output.width = input.width;
    output.height = input.height;
    // Rounds up to an even number of rows: 1079 becomes 1080, and 1080 stays.
    output.heightStride = (input.height + 1) & ~1u;
    // Rounds the width up to a multiple of 16, then counts three bytes per pixel whatever
    // output.format says: width 1000 gives 1008, a stride of 3024 bytes.
    output.widthStride = ((input.width + 15) & ~15u) * 3;
    output.size = output.widthStride * output.heightStride;

    aclError ret = acldvppMalloc(&output.data, output.size);
    if (ret != ACL_SUCCESS) {
        output.data = nullptr;
        printf("[ERROR]  ConvertColor acldvppMalloc failed, errorCode = %d\n", ret);
        return -1;
    }
    PicDescGuard outputDesc;
    outputDesc.desc = acldvppCreatePicDesc();
    if (outputDesc.desc == nullptr) {
        printf("[ERROR]  ConvertColor acldvppCreatePicDesc failed\n");
        return -1;
    }
    // Comes after the allocation because the description takes the data pointer, strides and size
    // set above.
    DescribePicture(outputDesc.desc, output);

    ret = acldvppVpcConvertColorAsync(dvppChannelDesc_, inputDesc.desc, outputDesc.desc, stream_);
    if (ret != ACL_SUCCESS) {
        printf("[ERROR]  ConvertColor acldvppVpcConvertColorAsync failed, errorCode = %d\n", ret);
        return -1;
    }
    // The call above only queues the work. Waiting here keeps both descriptions alive until it is
    // done, since the guards destroy them on return, and means the pixels are ready when 0 is
    // returned.
    ret = aclrtSynchronizeStream(stream_);
    if (ret != ACL_SUCCESS) {
        printf("[ERROR]  ConvertColor aclrtSynchronizeStream failed, errorCode = %d\n", ret);
        return -1;
    }
    return 0;
}
