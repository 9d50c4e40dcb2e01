// Image records, copies between host, device and DVPP memory, image file
// reading and sigmoid functions.
#ifndef TQ_UTILS_H
#define TQ_UTILS_H

#include <cstdint>
#include <memory>
#include <string>

#include "acl/acl.h"
#include "tq_det_motor.h"
#include "tq_export.h"

// An image and its bytes. The bytes are owned by `data`, shared by every copy
// of the record and released by the deleter that matches where they live
// (acldvppFree, aclrtFree or array delete) when the last copy lets go.
// YUV420SP pictures: alignWidth x alignHeight luma bytes, then half as many
// interleaved chroma bytes; size = alignWidth * alignHeight * 3 / 2.
// Compressed files: size is the file length, the aligned fields mean nothing.
struct ImageData {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t alignWidth = 0;
    uint32_t alignHeight = 0;
    uint32_t size = 0;
    std::shared_ptr<uint8_t> data = nullptr;
};

// Statuses: 0 success, -1 failure (one "[ERROR]  ..." line on standard output).
// A failing image copy leaves the destination record untouched.
class TQ_EXPORT Utils {
public:
    // New DVPP block of size bytes, zero-filled then copied from host
    // (HostToDvpp) or device memory (DeviceToDvpp); null on failure.
    // Owned by the caller: release with acldvppFree. A negative size is
    // refused before anything is allocated.
    static void *CopyDataHostToDvpp(void *data, int32_t size);
    static void *CopyDataDeviceToDvpp(void *data, int32_t size);

    // Caller frame into a new DVPP block, the platform's alignment
    // (64 or 128 by 16) / 16 by 2 (V2, the detector's). Negative dimensions
    // and frames whose byte count does not fit 32 bits are refused.
    static int32_t CopyzrImageDataToDvpp(ImageData &imageDevice, zr_img srcImage);
    static int32_t CopyzrImageDataToDvppV2(ImageData &imageDevice, zr_img srcImage);
    // Image bytes into a new DVPP block; alignWidth/alignHeight of the
    // destination are not written.
    static int32_t CopyImageDataToDvpp(ImageData &imageDevice, ImageData srcImage);
    // Image bytes into new device memory (aclrtMalloc); mode ACL_HOST means the
    // source is host memory.
    static int32_t CopyImageDataToDevice(ImageData &imageDevice, ImageData srcImage, aclrtRunMode mode);

    // New device block (aclrtMalloc, not zero-filled) holding a copy; null on
    // failure. Owned by the caller: release with aclrtFree.
    static void *CopyDataToDevice(void *data, uint32_t size, aclrtMemcpyKind policy);
    static void *CopyDataHostToDevice(void *deviceData, uint32_t size);
    static void *CopyDataDeviceToDevice(void *deviceData, uint32_t size);
    // New host array (delete[]) holding a copy of device bytes; null on failure.
    static void *CopyDataDeviceToLocal(void *deviceData, uint32_t size);

    // Whole file into a host buffer; width and height from the media library's
    // JPEG / PNG information call. alignWidth/alignHeight are not touched; on
    // failure (a read that comes up short included) the record is unchanged.
    static int32_t ReadImageFile(ImageData &image, std::string fileName);
    static int32_t ReadPngFile(ImageData &image, std::string fileName);

    // 1 / (1 + e^-x) with expf; FastSigmoid with FastExp.
    static float sigmoid(float x);
    static float FastSigmoid(float x);

    // Process run mode, refreshed by the copies into DVPP memory on any
    // thread; the library reads and writes it atomically, so read it with
    // __atomic_load while copies may run.
    static aclrtRunMode runMode_;
};

// Approximate e^x with 16 significant bits (exponent-field trick), for x in
// about (-88.3, 89.08); below that +0, above it +inf, NaN for NaN.
TQ_EXPORT float FastExp(float x);

#endif
