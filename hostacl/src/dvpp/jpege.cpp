// JPEG encoder (JPEGE): NV12/NV21 and packed 4:2:2 pictures in DVPP memory
// encoded by TurboJPEG into baseline Huffman JPEG, as a job of a stream (it
// runs at the stream's synchronisation). Choices are listed in VENC.md.
#include <libyuv.h>
#include <turbojpeg.h>

#include <cstring>

#include "dvpp_objects.h"

// Checks a DVPP picture and encodes it to JPEG, with the quality level kept in a registered config
// handle. The size prediction and the encode call share the same readers and checks, so a picture
// refused by one is refused by the other. The encode call copies the picture fields and the level,
// then submits a job that looks the memory up again, splits the chroma into planes and compresses.
// Work buffers and the TurboJPEG handle belong to the thread that runs the job. The caller's size
// variable carries the capacity in and the byte count out.
struct acldvppJpegeConfig {
    uint32_t level = 100;
};

namespace {

using hostacl::dvpp::Pic;

constexpr uint32_t kMinSide = 32, kMaxSide = 8192;

// Rounds up to a multiple of a: 100 with 16 gives 115 / 16 * 16 = 112, and 112 stays 112. The sum
// would wrap for v near the top of uint32_t; the caller here passes at most 2 * kMaxSide.
uint32_t alignUp(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

// Relies on the four packed formats being consecutive enum values from YUYV to VYUY.
bool isPacked422(acldvppPixelFormat f) {
    return f >= PIXEL_FORMAT_YUYV_PACKED_422 && f <= PIXEL_FORMAT_VYUY_PACKED_422;
}

// The picture as the encoder takes it: sizes, strides, the bytes in DVPP memory.
aclError checkInput(const Pic &p) {
    const bool semi = hostacl::dvpp::isYuv420sp(p.format), packed = isPacked422(p.format);
    if (!semi && !packed) return ACL_ERROR_INVALID_PARAM;
    if (p.width < kMinSide || p.width > kMaxSide || p.height < kMinSide || p.height > kMaxSide)
        return ACL_ERROR_INVALID_PARAM;
    // Chroma is halved horizontally in both layouts, but vertically only in 4:2:0, so a packed
    // picture may have an odd height.
    if (p.width % 2 != 0 || (semi && p.height % 2 != 0)) return ACL_ERROR_INVALID_PARAM;
    // A packed row takes two bytes per pixel: width 100 needs 200 bytes, so a stride of at least
    // 208.
    const uint32_t rowBytes = semi ? p.width : 2 * p.width;
    if (p.widthStride % 16 != 0 || p.widthStride < alignUp(rowBytes, 16)) return ACL_ERROR_INVALID_PARAM;
    if (p.heightStride != p.height && p.heightStride != alignUp(p.height, 16)) return ACL_ERROR_INVALID_PARAM;
    // Multiplied in 64 bits, since no upper limit is set on widthStride here. Stride 1920 by 1088
    // rows needs 3133440 bytes as 4:2:0; a packed stride of 3840 by 1088 needs 4177920.
    const uint64_t need = uint64_t(p.widthStride) * p.heightStride * (semi ? 3 : 2) / 2;
    if (p.size < need) return ACL_ERROR_INVALID_PARAM;
    if (!hostacl::dvpp::inDvppRequest(p.data, p.size)) return ACL_ERROR_INVALID_MEMORY;
    return ACL_SUCCESS;
}

// Leaves level untouched on failure. The handle lookup must come before the read, because a
// destroyed config may no longer be dereferenced.
aclError readConfig(const acldvppJpegeConfig *c, uint32_t *level) {
    if (c == nullptr) return ACL_ERROR_INVALID_PARAM;
    if (!hostacl::hasHandle(HOSTACL_JPEGE_CONFIGS, c)) return ACL_ERROR_INVALID_HANDLE;
    *level = c->level;
    return ACL_SUCCESS;
}

int subsampOf(const Pic &p) { return isPacked422(p.format) ? TJSAMP_422 : TJSAMP_420; }

// TurboJPEG's bound for the picture: what no level and no content exceeds.
uint64_t bound(const Pic &p) { return tjBufSize(int(p.width), int(p.height), subsampOf(p)); }

// One compressor per thread, made no later than its first use there and destroyed when the thread
// ends. A failed creation is not retried, so encode keeps returning ACL_ERROR_BAD_ALLOC on that
// thread.
struct TjHandle {
    tjhandle h = tjInitCompress();
    ~TjHandle() {
        if (h != nullptr) tjDestroy(h);
    }
};
thread_local TjHandle tlsTj;

// Encodes into a work buffer first, so an output too small is left untouched.
aclError encode(const Pic &in, uint32_t level, uint8_t *out, uint32_t outSize, uint32_t *written) {
    using hostacl::dvpp::scratch;
    if (tlsTj.h == nullptr) return ACL_ERROR_BAD_ALLOC;
    const int w = int(in.width), h = int(in.height), ws = int(in.widthStride);
    const bool packed = isPacked422(in.format);
    // For 1920x1080 the chroma planes are 960x540 from 4:2:0 and 960x1080 from packed 4:2:2.
    const int cw = w / 2, ch = packed ? h : h / 2;
    // Slot 0 holds U, then V, then for packed input Y as well. Semi-planar luma is already a plane
    // and is read in place with its own stride.
    uint8_t *planes = scratch(0, size_t(cw) * ch * 2 + (packed ? size_t(w) * h : 0));
    uint8_t *u = planes, *v = planes + size_t(cw) * ch;
    const unsigned char *yuv[3] = {in.data, u, v};
    int strides[3] = {ws, cw, cw};
    if (!packed) {
        // The interleaved chroma starts after heightStride rows, not height rows; with 1080 lines
        // padded to 1088 the difference is eight rows.
        const uint8_t *uv = in.data + size_t(ws) * in.heightStride;
        if (in.format == PIXEL_FORMAT_YUV_SEMIPLANAR_420)
            libyuv::SplitUVPlane(uv, ws, u, cw, v, cw, cw, ch);
        else
            libyuv::SplitUVPlane(uv, ws, v, cw, u, cw, cw, ch);
    } else {
        uint8_t *y = v + size_t(cw) * ch;
        // YVYU and VYUY are YUYV and UYVY with the chroma swapped.
        const bool swap = in.format == PIXEL_FORMAT_YVYU_PACKED_422 || in.format == PIXEL_FORMAT_VYUY_PACKED_422;
        // The converters write the first chroma sample to a and the second to b, so exchanging the
        // targets handles the V-first formats.
        uint8_t *a = swap ? v : u, *b = swap ? u : v;
        if (in.format == PIXEL_FORMAT_YUYV_PACKED_422 || in.format == PIXEL_FORMAT_YVYU_PACKED_422)
            libyuv::YUY2ToI422(in.data, ws, y, w, a, cw, b, cw, w, h);
        else
            libyuv::UYVYToI422(in.data, ws, y, w, a, cw, b, cw, w, h);
        yuv[0] = y;
        strides[0] = w;
    }
    // Holds the buffer's capacity going in and the JPEG's real length after the call.
    unsigned long n = tjBufSize(w, h, subsampOf(in));
    // Slot 1, because slot 0 still holds the planes being read. TJFLAG_NOREALLOC keeps TurboJPEG
    // from replacing this buffer, which the scratch vector owns.
    unsigned char *jpeg = scratch(1, n);
    if (tjCompressFromYUVPlanes(tlsTj.h, yuv, w, strides, h, subsampOf(in), &jpeg, &n, int(level), TJFLAG_NOREALLOC) !=
        0)
        return ACL_ERROR_FAILURE;
    if (n > outSize) return ACL_ERROR_INVALID_PARAM;
    std::memcpy(out, jpeg, n);
    *written = uint32_t(n);
    return ACL_SUCCESS;
}

}  // namespace

using hostacl::addHandle;
using hostacl::hasHandle;
using hostacl::removeHandle;

ACL_FUNC_VISIBILITY acldvppJpegeConfig *acldvppCreateJpegeConfig(void) {
    if (hostacl::enter("acldvppCreateJpegeConfig") != ACL_SUCCESS) return nullptr;
    auto *c = new acldvppJpegeConfig;
    addHandle(HOSTACL_JPEGE_CONFIGS, c);
    return c;
}

ACL_FUNC_VISIBILITY aclError acldvppDestroyJpegeConfig(acldvppJpegeConfig *jpegeConfig) {
    if (aclError e = hostacl::enter("acldvppDestroyJpegeConfig")) return e;
    if (jpegeConfig == nullptr) return ACL_ERROR_INVALID_PARAM;
    // Unregistering first makes a second destroy fail here instead of deleting twice. Jobs already
    // submitted carry their own copy of the level.
    if (!removeHandle(HOSTACL_JPEGE_CONFIGS, jpegeConfig)) return ACL_ERROR_INVALID_HANDLE;
    delete jpegeConfig;
    return ACL_SUCCESS;
}

ACL_FUNC_VISIBILITY aclError acldvppSetJpegeConfigLevel(acldvppJpegeConfig *jpegeConfig, uint32_t encodeLevel) {
    if (aclError e = hostacl::enter("acldvppSetJpegeConfigLevel")) return e;
    if (jpegeConfig == nullptr || encodeLevel < 1 || encodeLevel > 100) return ACL_ERROR_INVALID_PARAM;
    if (!hasHandle(HOSTACL_JPEGE_CONFIGS, jpegeConfig)) return ACL_ERROR_INVALID_HANDLE;
    jpegeConfig->level = encodeLevel;
    return ACL_SUCCESS;
}

// Returns 0 for a config that cannot be read, which the setter's range of 1 to 100 keeps distinct
// from a real level.
ACL_FUNC_VISIBILITY uint32_t acldvppGetJpegeConfigLevel(const acldvppJpegeConfig *jpegeConfig) {
    if (hostacl::enter("acldvppGetJpegeConfigLevel") != ACL_SUCCESS) return 0;
    uint32_t level = 0;
    return readConfig(jpegeConfig, &level) == ACL_SUCCESS ? level : 0;
}

ACL_FUNC_VISIBILITY aclError acldvppJpegPredictEncSize(const acldvppPicDesc *inputDesc,
                                                       const acldvppJpegeConfig *config, uint32_t *size) {
    if (aclError e = hostacl::enter("acldvppJpegPredictEncSize")) return e;
    if (size == nullptr) return ACL_ERROR_INVALID_PARAM;
    Pic in;
    uint32_t level = 0;
    if (aclError e = hostacl::dvpp::readPic(inputDesc, &in)) return e;
    // The level is read to validate the config; the predicted size does not depend on it.
    if (aclError e = readConfig(config, &level)) return e;
    if (aclError e = checkInput(in)) return e;
    *size = uint32_t(bound(in));
    return ACL_SUCCESS;
}

ACL_FUNC_VISIBILITY aclError acldvppJpegEncodeAsync(acldvppChannelDesc *channelDesc, acldvppPicDesc *inputDesc,
                                                    const void *data, uint32_t *size, acldvppJpegeConfig *config,
                                                    aclrtStream stream) {
    using namespace hostacl::dvpp;
    if (aclError e = hostacl::enter("acldvppJpegEncodeAsync")) return e;
    if (aclError e = hostacl::requireContext()) return e;
    if (aclError e = checkChannel(channelDesc)) return e;
    Pic in;
    uint32_t level = 0;
    if (aclError e = readPic(inputDesc, &in)) return e;
    if (aclError e = readConfig(config, &level)) return e;
    if (data == nullptr || size == nullptr || *size == 0) return ACL_ERROR_INVALID_PARAM;
    if (aclError e = checkInput(in)) return e;
    // The capacity is taken now, but the job writes the length through the same pointer later, so
    // the variable must stay alive until the job has run. A failed job leaves it unchanged.
    const uint32_t outSize = *size;
    if (!inDvppRequest(data, outSize)) return ACL_ERROR_INVALID_MEMORY;
    // The serials identify the blocks as they are now, so the job can refuse one that was freed
    // and handed out again at the same address.
    in.serial = serialOf(in.data);
    const uint64_t outSerial = serialOf(data);
    return submit(stream, [in, level, data, outSize, outSerial, size]() {
        // The captured picture is const inside the lambda, and reachPic replaces the data pointer,
        // so it works on a copy.
        Pic src = in;
        uint8_t *dst = reachDvpp(data, outSize, outSerial);
        if (dst == nullptr || !reachPic(&src)) return ACL_ERROR_INVALID_MEMORY;
        uint32_t written = 0;
        if (aclError e = encode(src, level, dst, outSize, &written)) return e;
        *size = written;
        return ACL_SUCCESS;
    });
}
