// Objects and checks shared by the media library's sources.
#ifndef HOSTACL_DVPP_OBJECTS_H
#define HOSTACL_DVPP_OBJECTS_H

#include <cstddef>
#include <cstdint>

#include "acl/ops/acl_dvpp.h"
#include "internal.h"

struct acldvppChannelDesc {};

struct acldvppPicDesc {
    void *data = nullptr;
    acldvppPixelFormat format = PIXEL_FORMAT_YUV_400;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t widthStride = 0;
    uint32_t heightStride = 0;
    uint32_t size = 0;
    uint32_t retCode = 0;  // set by the video decoder
};

// Bitstream of one frame: the decoder's input, the encoder's output.
struct acldvppStreamDesc {
    void *data = nullptr;
    uint32_t size = 0;
    acldvppStreamFormat format = H265_MAIN_LEVEL;
    uint64_t timestamp = 0;
    uint32_t retCode = 0;
    uint8_t eos = 0;
};

struct acldvppRoiConfig {
    uint32_t left = 0;
    uint32_t right = 0;
    uint32_t top = 0;
    uint32_t bottom = 0;
};

namespace hostacl {
namespace dvpp {

// A picture description copied at submission, so a job never reads a
// description the caller may destroy afterwards.
struct Pic {
    uint8_t *data = nullptr;
    acldvppPixelFormat format = PIXEL_FORMAT_YUV_400;
    uint32_t width = 0, height = 0, widthStride = 0, heightStride = 0, size = 0;
    uint64_t serial = 0;  // of the DVPP block holding the bytes, taken once checked
};

// Inclusive region.
struct Roi {
    uint32_t left = 0, right = 0, top = 0, bottom = 0;
    uint32_t w() const { return right - left + 1; }
    uint32_t h() const { return bottom - top + 1; }
};

inline bool isYuv420sp(acldvppPixelFormat f) {
    return f == PIXEL_FORMAT_YUV_SEMIPLANAR_420 || f == PIXEL_FORMAT_YVU_SEMIPLANAR_420;
}
inline bool isRgb888(acldvppPixelFormat f) { return f == PIXEL_FORMAT_RGB_888 || f == PIXEL_FORMAT_BGR_888; }

// Media channels of every kind open at once: acldvpp channels (JPEG
// decoder and encoder, VPC), the video decoder's and the video encoder's
// together.
constexpr size_t kMaxChannels = 256;
// Registers h as an open channel of kind when the limit allows: one
// check-and-add, so two threads cannot both take the last place or open
// one channel twice.
aclError claimChannel(hostaclResource kind, const void *h);

// Live channel description with an open channel.
aclError checkChannel(const acldvppChannelDesc *desc);
// Live picture description, copied into out.
aclError readPic(const acldvppPicDesc *desc, Pic *out);
// Live region, copied into out; edges inside a w x h picture, at least 10 x 6.
aclError readRoi(const acldvppRoiConfig *roi, uint32_t w, uint32_t h, Roi *out);
// [p, p + n) inside the requested bytes of one live DVPP block.
bool inDvppRequest(const void *p, uint64_t n);
// YUV420SP geometry the scaler accepts; maxW/maxH bound the resolution.
aclError checkYuvPic(const Pic &p, uint32_t maxW, uint32_t maxH);
// Byte ranges of two pictures overlap.
bool overlaps(const Pic &a, const Pic &b);

// Per-thread work buffers, reused between jobs (fresh multi-megabyte
// buffers per job cost page faults). Slots keep buffers of one job apart.
uint8_t *scratch(int slot, size_t n);
// Gives back buffers grown beyond what ordinary pictures need.
void trimScratch();

// Interleaves U and V planes: U first for NV12, V first for NV21.
void mergeUV(const uint8_t *u, const uint8_t *v, int srcStride, uint8_t *uv, int dstStride, int w, int h, bool uFirst);

// Serial of the live block holding p (0: none).
uint64_t serialOf(const void *p);
// The stand-in's own address of [p, p + n) when it lies inside the
// requested bytes of one live DVPP block, and (serial non-zero) that block
// is still the one of that serial: a block freed before its job ran, even
// one allocated again at the same address, is not. Null otherwise.
uint8_t *reachDvpp(const void *p, uint64_t n, uint64_t serial = 0);
// Points the picture at the stand-in's own address of its bytes; false when
// they are no longer in its live DVPP block.
bool reachPic(Pic *p);
// The chip is a 310P (its media engine takes aclrtMalloc memory too).
bool is310P();

// Queues a job on the stream (enqueue refuses an unknown or destroyed one)
// and trims the work buffers after it. The job runs later, on the stream's
// worker: it reaches its memory again when it runs.
template <class Job>
aclError submit(aclrtStream stream, Job job) {
    return enqueue(stream, [job]() {
        aclError r = job();
        trimScratch();
        return r;
    });
}

}  // namespace dvpp
}  // namespace hostacl

#endif
