/*
 * Moves image bytes between host, device and DVPP memory, loads encoded image files into host
 * buffers and computes sigmoids. The image copies that target DVPP first ask the runtime which
 * side the program runs on, store the answer in the shared run mode, and pick the copy direction
 * from it. Each image result carries its block in a shared_ptr whose deleter matches the
 * allocator, whereas the raw pointer copies leave freeing to the caller. Failures are printed and
 * reported as -1 or nullptr, and blocks allocated on the way are released first.
 */
#include "utils.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>

#include "acl/ops/acl_dvpp.h"
#include "dvpp_common.h"

// This starting value only matters until RefreshRunMode succeeds; the copies that read it here
// refresh it first and stop if that fails.
aclrtRunMode Utils::runMode_ = ACL_DEVICE;

namespace {

using tq_dvpp::FreeDvpp;

void FreeDevice(uint8_t *p) { (void)aclrtFree(p); }
void FreeHostArray(uint8_t *p) { delete[] p; }

// The deleter constructor of shared_ptr hands the block to the deleter itself
// when the control block cannot be allocated, so no block is left unowned.
std::shared_ptr<uint8_t> Own(void *block, void (*deleter)(uint8_t *)) {
    return std::shared_ptr<uint8_t>(static_cast<uint8_t *>(block), deleter);
}

// The DVPP copies take a signed 32-bit count; refuse what it cannot carry
// before acldvppMalloc sees a huge sign-extended size.
void *CopyToDvpp(const void *data, int64_t count, aclrtMemcpyKind kind) {
    if (count < 0 || count > std::numeric_limits<int32_t>::max()) {
        printf("[ERROR]  invalid dvpp data size, dataSize=%lld\n", static_cast<long long>(count));
        return nullptr;
    }
    size_t n = static_cast<size_t>(count);
    void *block = nullptr;
    aclError ret = acldvppMalloc(&block, n);
    if (ret != ACL_SUCCESS) {
        printf("[ERROR]  acl malloc dvpp data failed, dataSize=%u, ret=%d\n", static_cast<unsigned>(n), ret);
        return nullptr;
    }
    (void)aclrtMemset(block, n, 0, n);
    // On success ownership of the block passes to the caller, who must release it through DVPP
    // rather than with aclrtFree or delete[].
    ret = aclrtMemcpy(block, n, data, n, kind);
    if (ret != ACL_SUCCESS) {
        printf("[ERROR]  acl memcpy data to dvpp failed, size %u, error %d\n", static_cast<unsigned>(n), ret);
        (void)acldvppFree(block);
        return nullptr;
    }
    return block;
}

// Utils::runMode_ is written by every copy on any thread while others read
// it: every access is atomic (the exported variable keeps its plain type).
aclrtRunMode LoadRunMode() {
    aclrtRunMode mode;
    __atomic_load(&Utils::runMode_, &mode, __ATOMIC_RELAXED);
    return mode;
}

// Call RefreshRunMode first, since the direction comes from the stored mode. Any mode other than
// ACL_HOST is treated as device memory.
void *CopyImageBytesToDvpp(const void *data, int64_t count) {
    aclrtMemcpyKind kind = LoadRunMode() == ACL_HOST ? ACL_MEMCPY_HOST_TO_DEVICE : ACL_MEMCPY_DEVICE_TO_DEVICE;
    return CopyToDvpp(data, count, kind);
}

// On failure the previously stored mode stays in place, because the query writes to a local first.
bool RefreshRunMode() {
    aclrtRunMode mode;
    if (aclrtGetRunMode(&mode) != ACL_SUCCESS) {
        printf("[ERROR]  acl get run mode failed\n");
        return false;
    }
    __atomic_store(&Utils::runMode_, &mode, __ATOMIC_RELAXED);
    return true;
}

// Aligns a frame; false for negative dimensions, an alignment that wraps to
// 0 (only when zeroOk is false) or a byte count beyond 32 bits.
bool AlignFrame(const zr_img &frame, uint32_t wMask, uint32_t hMask, bool zeroOk, uint32_t *alignW, uint32_t *alignH,
                uint32_t *size) {
    if (frame.width < 0 || frame.height < 0) {
        return false;
    }
    // Each mask is a power of two minus one, so this rounds up to the next multiple of mask + 1.
    // With mask 127 a width of 1000 becomes 1127 & ~127 = 1024; with mask 15 a height of 1080
    // becomes 1088.
    uint32_t w = (static_cast<uint32_t>(frame.width) + wMask) & ~wMask;
    uint32_t h = (static_cast<uint32_t>(frame.height) + hMask) & ~hMask;
    // A dimension of 0 stays 0 after rounding, so this is also what rejects empty frames.
    if (!zeroOk && (w == 0 || h == 0)) {
        return false;
    }
    // A frame takes one and a half bytes per pixel: 1024 x 1088 gives 3342336 here and 1671168
    // after halving. The product is formed in 64 bits so that it can be checked before narrowing.
    // Because the limit applies before halving, an accepted size is at most 2147483647, which
    // CopyToDvpp can still take.
    uint64_t bytes3 = static_cast<uint64_t>(w) * h * 3;
    if (bytes3 > std::numeric_limits<uint32_t>::max()) {
        return false;
    }
    *alignW = w;
    *alignH = h;
    *size = static_cast<uint32_t>(bytes3) >> 1;
    return true;
}

// Reads size bytes, the aligned amount, from srcImage.data, so the source buffer must already be
// padded to alignW x alignH. The output is written only once the copy has succeeded and is owned,
// so a failure leaves imageDevice as it was.
int32_t CopyFrame(ImageData &imageDevice, const zr_img &srcImage, uint32_t alignW, uint32_t alignH, uint32_t size) {
    void *block = CopyImageBytesToDvpp(srcImage.data, size);
    if (block == nullptr) {
        printf("[ERROR]  Copy image to device failed\n");
        return -1;
    }
    std::shared_ptr<uint8_t> owner = Own(block, FreeDvpp);
    imageDevice.width = static_cast<uint32_t>(srcImage.width);
    imageDevice.height = static_cast<uint32_t>(srcImage.height);
    imageDevice.alignWidth = alignW;
    imageDevice.alignHeight = alignH;
    imageDevice.size = size;
    imageDevice.data = std::move(owner);
    return 0;
}

// The image copies take the source's sizes; the aligned fields stay as they were.
int32_t FillCopy(ImageData &imageDevice, const ImageData &srcImage, void *block, void (*deleter)(uint8_t *)) {
    if (block == nullptr) {
        printf("[ERROR]  Copy image to device failed\n");
        return -1;
    }
    // Ownership is taken before any field changes; deleter must match the allocator that produced
    // block.
    std::shared_ptr<uint8_t> owner = Own(block, deleter);
    imageDevice.width = srcImage.width;
    imageDevice.height = srcImage.height;
    imageDevice.size = srcImage.size;
    imageDevice.data = std::move(owner);
    return 0;
}

void InvalidFrame(const zr_img &srcImage) {
    printf("[ERROR]  Input image width %d or height %d invalid\n", srcImage.width, srcImage.height);
}

// The shared signature of the JPEG and PNG header queries, which lets ReadFile serve both formats.
typedef aclError (*ImageInfoFn)(const void *, uint32_t, uint32_t *, uint32_t *, int32_t *);

int32_t ReadFile(ImageData &image, const std::string &fileName, ImageInfoFn info) {
    struct stat st;
    if (stat(fileName.c_str(), &st) != 0) {
        printf("[ERROR]  failed to get file\n");
        return -1;
    }
    // Opening a directory for reading can succeed on Linux, so the type is checked before the
    // stream is opened.
    if (!S_ISREG(st.st_mode)) {
        printf("[ERROR]  %s is not a file, please enter a file\n", fileName.c_str());
        return -1;
    }
    std::ifstream file(fileName, std::ios::in | std::ios::binary);
    if (!file.is_open()) {
        printf("[ERROR]  open file %s failed\n", fileName.c_str());
        return -1;
    }
    file.seekg(0, std::ios::end);
    // tellg reports failure as -1, which must be caught before the unsigned conversion turns it
    // into a huge size.
    std::streamoff end = file.tellg();
    if (end < 0) {
        printf("[ERROR]  read file %s failed\n", fileName.c_str());
        return -1;
    }
    // Only the low 32 bits count; 4 GiB files are out of scope.
    uint32_t size = static_cast<uint32_t>(static_cast<uint64_t>(end));
    if (size == 0) {
        printf("[ERROR]  binfile is empty, filename is %s\n", fileName.c_str());
        return -1;
    }
    file.seekg(0, std::ios::beg);
    uint8_t *buffer = new (std::nothrow) uint8_t[size];
    if (buffer == nullptr) {
        printf("[ERROR]  malloc binFileBufferData failed\n");
        return -1;
    }
    file.read(reinterpret_cast<char *>(buffer), static_cast<std::streamsize>(size));
    bool complete = file.gcount() == static_cast<std::streamsize>(size);
    file.close();
    // A file that shrank under us would leave part of the buffer unwritten.
    if (!complete) {
        delete[] buffer;
        printf("[ERROR]  read file %s failed\n", fileName.c_str());
        return -1;
    }
    // The header query needs somewhere to put the component count, but the value is not kept. The
    // pixels stay encoded; only width and height are taken from the header.
    int32_t components = 0;
    (void)info(buffer, size, &image.width, &image.height, &components);
    image.data = Own(buffer, FreeHostArray);
    image.size = size;
    return 0;
}

}  // namespace

void *Utils::CopyDataHostToDvpp(void *data, int32_t size) { return CopyToDvpp(data, size, ACL_MEMCPY_HOST_TO_DEVICE); }

void *Utils::CopyDataDeviceToDvpp(void *data, int32_t size) {
    return CopyToDvpp(data, size, ACL_MEMCPY_DEVICE_TO_DEVICE);
}

// Rounds the width to 64 on the 310P3 and to 128 elsewhere, and the height to 16. A width of 700
// thus becomes 704 or 768. Frames with a zero dimension are refused.
int32_t Utils::CopyzrImageDataToDvpp(ImageData &imageDevice, zr_img srcImage) {
    if (!RefreshRunMode()) {
        return -1;
    }
    const bool p3 = tq_dvpp::IsAscend310P3();
    uint32_t alignW = 0;
    uint32_t alignH = 0;
    uint32_t size = 0;
    if (!AlignFrame(srcImage, p3 ? 63u : 127u, 15u, false, &alignW, &alignH, &size)) {
        InvalidFrame(srcImage);
        return -1;
    }
    return CopyFrame(imageDevice, srcImage, alignW, alignH, size);
}

// Uses the smaller alignment of 16 by 2, so 1000 x 1081 becomes 1008 x 1082 and 1635984 bytes.
// Unlike CopyzrImageDataToDvpp, it lets a zero dimension through the alignment check.
int32_t Utils::CopyzrImageDataToDvppV2(ImageData &imageDevice, zr_img srcImage) {
    if (!RefreshRunMode()) {
        return -1;
    }
    uint32_t alignW = 0;
    uint32_t alignH = 0;
    uint32_t size = 0;
    if (!AlignFrame(srcImage, 15u, 1u, true, &alignW, &alignH, &size)) {
        InvalidFrame(srcImage);
        return -1;
    }
    return CopyFrame(imageDevice, srcImage, alignW, alignH, size);
}

// srcImage is taken by value, so its shared_ptr keeps the source block alive even when imageDevice
// is the same object.
int32_t Utils::CopyImageDataToDvpp(ImageData &imageDevice, ImageData srcImage) {
    if (!RefreshRunMode()) {
        return -1;
    }
    return FillCopy(imageDevice, srcImage, CopyImageBytesToDvpp(srcImage.data.get(), srcImage.size), FreeDvpp);
}

// The caller states where the source lives; the stored run mode is neither read nor refreshed. The
// block comes from aclrtMalloc, hence FreeDevice instead of FreeDvpp.
int32_t Utils::CopyImageDataToDevice(ImageData &imageDevice, ImageData srcImage, aclrtRunMode mode) {
    void *block = mode == ACL_HOST ? CopyDataHostToDevice(srcImage.data.get(), srcImage.size)
                                   : CopyDataDeviceToDevice(srcImage.data.get(), srcImage.size);
    return FillCopy(imageDevice, srcImage, block, FreeDevice);
}

// The caller owns the returned block and must release it with aclrtFree. policy has to describe
// where data really lives.
void *Utils::CopyDataToDevice(void *data, uint32_t size, aclrtMemcpyKind policy) {
    void *block = nullptr;
    aclError ret = aclrtMalloc(&block, size, ACL_MEM_MALLOC_HUGE_FIRST);
    if (ret != ACL_SUCCESS) {
        printf("[ERROR]  malloc device data buffer failed, aclRet is %d\n", ret);
        return nullptr;
    }
    ret = aclrtMemcpy(block, size, data, size, policy);
    if (ret != ACL_SUCCESS) {
        printf("[ERROR]  Copy data to device failed, aclRet is %d\n", ret);
        (void)aclrtFree(block);
        return nullptr;
    }
    return block;
}

// Despite its name, deviceData is the host source here.
void *Utils::CopyDataHostToDevice(void *deviceData, uint32_t size) {
    return CopyDataToDevice(deviceData, size, ACL_MEMCPY_HOST_TO_DEVICE);
}

void *Utils::CopyDataDeviceToDevice(void *deviceData, uint32_t size) {
    return CopyDataToDevice(deviceData, size, ACL_MEMCPY_DEVICE_TO_DEVICE);
}

// The caller owns the result and must release it with delete[]. Running out of host memory throws
// here, while a failed copy returns nullptr.
void *Utils::CopyDataDeviceToLocal(void *deviceData, uint32_t size) {
    uint8_t *array = new uint8_t[size];
    aclError ret = aclrtMemcpy(array, size, deviceData, size, ACL_MEMCPY_DEVICE_TO_HOST);
    if (ret != ACL_SUCCESS) {
        printf("[ERROR]  Copy device data to local failed, aclRet is %d\n", ret);
        delete[] array;
        return nullptr;
    }
    return array;
}

int32_t Utils::ReadImageFile(ImageData &image, std::string fileName) {
    return ReadFile(image, fileName, acldvppJpegGetImageInfo);
}

int32_t Utils::ReadPngFile(ImageData &image, std::string fileName) {
    return ReadFile(image, fileName, acldvppPngGetImageInfo);
}

// For strongly negative x, such as -100, the exponential overflows to +inf and the result is a
// clean 0.
float Utils::sigmoid(float x) {
    float e = std::exp(-x);
    return static_cast<float>(1.0 / (static_cast<double>(e) + 1.0));
}

// Approximates e^x by computing the upper 16 bits of a float directly: sign, 8 exponent bits and 7
// mantissa bits. Adding 128 to that pattern doubles the value, so a linear function of x grows
// roughly exponentially. For x = 0 the pattern 16249 reads back as 0.97265625, and for x = 1 the
// pattern 16433 gives 2.765625.
float FastExp(float x) {
    float v = std::fma(x, 184.0f, 16249.0f);
    // NaN must leave before the clamp, because fmax would drop it and return 0 instead.
    if (std::isnan(v)) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    // Inside (-1, 32640) truncation gives the exponent pattern as is; outside
    // it saturates to +0 and +inf instead of wrapping into other patterns.
    v = std::fmin(std::fmax(v, 0.0f), 32640.0f);
    uint32_t bits = static_cast<uint32_t>(static_cast<int32_t>(v)) << 16;
    float r;
    // memcpy reinterprets the bits without breaking the aliasing rules.
    std::memcpy(&r, &bits, sizeof r);
    return r;
}

float Utils::FastSigmoid(float x) {
    float e = FastExp(0.0f - x);
    return static_cast<float>(1.0 / (static_cast<double>(e) + 1.0));
}
