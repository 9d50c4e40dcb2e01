// Vision pre-processing core: crop-and-paste with bilinear scaling and
// colour conversion, as strict about geometry as the 310P.
//
// Chroma of a luma region [l, r] x [t, b] is the chroma pairs [l/2, r/2] x
// [t/2, b/2], i.e. every 2x2 luma block the region touches. A paste region
// with an odd edge therefore also rewrites the chroma it shares with the
// neighbouring luma column or row; luma outside it is never written.
#include <libyuv.h>

#include <cstring>

#include "dvpp_objects.h"

namespace {

using hostacl::dvpp::Pic;
using hostacl::dvpp::Roi;

// Crops, scales and pastes YUV 4:2:0 pictures and converts them to and from packed RGB888, as
// asynchronous jobs on a stream. Each entry point checks the channel, formats and geometry on the
// calling thread, notes the serials of both memory blocks, and queues a job holding its own copies
// of the checked descriptions. The job resolves both pictures with reachPic before it touches a
// pixel, then runs cropAndPaste or convert. Both workers use scratch slot 0 for a copy of an
// overlapping source and slot 1 for chroma planes, so the two never share a slot.
uint64_t yuvBytes(const Pic &p) { return uint64_t(p.widthStride) * p.heightStride * 3 / 2; }

// Scaling ratio per axis within [1/32, 16].
bool ratioOk(uint32_t from, uint32_t to) { return uint64_t(to) * 32 >= from && uint64_t(to) <= uint64_t(from) * 16; }

aclError cropAndPaste(const Pic &in, const Pic &out, const Roi &crop, const Roi &paste) {
    const uint8_t *src = in.data;
    // Scaling in place could read rows it has already overwritten. The whole source is copied, not
    // just the crop, so the offsets below hold for either pointer.
    if (hostacl::dvpp::overlaps(in, out)) {  // reading and writing one buffer
        uint8_t *copy = hostacl::dvpp::scratch(0, yuvBytes(in));
        std::memcpy(copy, in.data, yuvBytes(in));
        src = copy;
    }
    const int sws = int(in.widthStride), dws = int(out.widthStride);
    const uint8_t *sy = src + uint64_t(crop.top) * sws + crop.left;
    uint8_t *dy = out.data + uint64_t(paste.top) * dws + paste.left;
    libyuv::ScalePlane(sy, sws, int(crop.w()), int(crop.h()), dy, dws, int(paste.w()), int(paste.h()),
                       libyuv::kFilterBilinear);

    // Chroma starts after heightStride rows, not after the visible height. Halving and doubling
    // left lands on the first byte of a pair: crop.left 5 and crop.top 3 give chroma row 1, byte
    // 4.
    const uint8_t *suv = src + uint64_t(sws) * in.heightStride + uint64_t(crop.top / 2) * sws + (crop.left / 2) * 2;
    uint8_t *duv = out.data + uint64_t(dws) * out.heightStride + uint64_t(paste.top / 2) * dws + (paste.left / 2) * 2;
    // Counted from the pair indices, as half the width can miss a pair: columns 3 to 8 are 6 wide
    // but touch pairs 1 to 4, so 4 pairs.
    const int scw = int(crop.right / 2 - crop.left / 2 + 1), sch = int(crop.bottom / 2 - crop.top / 2 + 1);
    const int dcw = int(paste.right / 2 - paste.left / 2 + 1), dch = int(paste.bottom / 2 - paste.top / 2 + 1);
    // Chroma planes are scaled apart: this libyuv's UVScale samples with a
    // different phase from its ScalePlane, and the luma and chroma must agree.
    uint8_t *su = hostacl::dvpp::scratch(1, size_t(scw) * sch * 2 + size_t(dcw) * dch * 2),
            *sv = su + size_t(scw) * sch;
    // One scratch area holds four planes end to end. With 4x2 source pairs and 8x4 target pairs,
    // su, sv, du and dv start at 0, 8, 16 and 48 of 80 bytes.
    uint8_t *du = sv + size_t(scw) * sch, *dv = du + size_t(dcw) * dch;
    libyuv::SplitUVPlane(suv, sws, su, scw, sv, scw, scw, sch);
    libyuv::ScalePlane(su, scw, scw, sch, du, dcw, dcw, dch, libyuv::kFilterBilinear);
    libyuv::ScalePlane(sv, scw, scw, sch, dv, dcw, dcw, dch, libyuv::kFilterBilinear);
    // NV12 keeps U first, NV21 V first; a format change swaps them here.
    const bool inUFirst = in.format == PIXEL_FORMAT_YUV_SEMIPLANAR_420;
    const bool outUFirst = out.format == PIXEL_FORMAT_YUV_SEMIPLANAR_420;
    // The split puts the first byte of each pair in su, whichever colour it is. Equal orders
    // therefore merge unchanged, and different orders merge swapped.
    hostacl::dvpp::mergeUV(du, dv, dcw, duv, dws, dcw, dch, inUFirst == outUFirst);
    return ACL_SUCCESS;
}

// Packed three-byte picture as the converter takes it: stride in bytes, a
// multiple of 48 (16 pixels).
aclError checkRgbPic(const Pic &p, uint32_t maxW, uint32_t maxH) {
    if (!hostacl::dvpp::isRgb888(p.format)) return ACL_ERROR_INVALID_PARAM;
    if (p.width < 10 || p.width > maxW || p.height < 6 || p.height > maxH) return ACL_ERROR_INVALID_PARAM;
    // The stride must hold three bytes per pixel: a width of 100 needs 300 bytes, so the smallest
    // stride accepted is 336.
    if (p.widthStride % 48 != 0 || p.widthStride < uint64_t(p.width) * 3 || p.widthStride > 16384u * 3)
        return ACL_ERROR_INVALID_PARAM;
    if (p.heightStride % 2 != 0 || p.heightStride < p.height || p.heightStride > 16384) return ACL_ERROR_INVALID_PARAM;
    if (uint64_t(p.size) < uint64_t(p.widthStride) * p.heightStride) return ACL_ERROR_INVALID_PARAM;
    if (!hostacl::dvpp::inDvppRequest(p.data, p.size)) return ACL_ERROR_INVALID_MEMORY;
    return ACL_SUCCESS;
}

// Does no scaling and takes the size from the input alone, so the caller must have checked that
// both pictures are equally large.
aclError convert(const Pic &in, const Pic &out) {
    const int w = int(in.width), h = int(in.height);
    const int sws = int(in.widthStride), dws = int(out.widthStride);
    const uint8_t *src = in.data;
    if (hostacl::dvpp::overlaps(in, out)) {
        // An RGB stride is already in bytes, so rows times stride is enough; a YUV picture adds
        // half as much again for chroma.
        uint64_t n = hostacl::dvpp::isYuv420sp(in.format) ? yuvBytes(in) : uint64_t(sws) * in.heightStride;
        uint8_t *copy = hostacl::dvpp::scratch(0, n);
        std::memcpy(copy, in.data, n);
        src = copy;
    }
    if (hostacl::dvpp::isYuv420sp(in.format)) {
        const uint8_t *uv = src + uint64_t(sws) * in.heightStride;
        bool nv12 = in.format == PIXEL_FORMAT_YUV_SEMIPLANAR_420;
        // libyuv names byte orders little-endian: RAW is R,G,B in memory.
        int r = out.format == PIXEL_FORMAT_RGB_888
                    ? (nv12 ? libyuv::NV12ToRAW : libyuv::NV21ToRAW)(src, sws, uv, sws, out.data, dws, w, h)
                    : (nv12 ? libyuv::NV12ToRGB24 : libyuv::NV21ToRGB24)(src, sws, uv, sws, out.data, dws, w, h);
        return r == 0 ? ACL_SUCCESS : ACL_ERROR_INTERNAL_ERROR;
    }
    // Rounded up so that an odd last column or row keeps its chroma: a width of 7 gives 4 pairs.
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    // Slot 1, because slot 0 may hold the source that is still being read.
    uint8_t *u = hostacl::dvpp::scratch(1, size_t(cw) * ch * 2), *v = u + size_t(cw) * ch;
    // Luma goes straight to the output; chroma comes out as separate planes and is interleaved
    // afterwards.
    int r = (in.format == PIXEL_FORMAT_RGB_888 ? libyuv::RAWToI420 : libyuv::RGB24ToI420)(src, sws, out.data, dws, u,
                                                                                          cw, v, cw, w, h);
    if (r != 0) return ACL_ERROR_INTERNAL_ERROR;
    uint8_t *uv = out.data + uint64_t(dws) * out.heightStride;
    hostacl::dvpp::mergeUV(u, v, cw, uv, dws, cw, ch, out.format == PIXEL_FORMAT_YUV_SEMIPLANAR_420);
    return ACL_SUCCESS;
}

}  // namespace

ACL_FUNC_VISIBILITY aclError acldvppVpcCropAndPasteAsync(acldvppChannelDesc *channelDesc, acldvppPicDesc *inputDesc,
                                                         acldvppPicDesc *outputDesc, acldvppRoiConfig *cropArea,
                                                         acldvppRoiConfig *pasteArea, aclrtStream stream) {
    using namespace hostacl::dvpp;
    if (aclError e = hostacl::enter("acldvppVpcCropAndPasteAsync")) return e;
    if (aclError e = hostacl::requireContext()) return e;
    if (aclError e = checkChannel(channelDesc)) return e;
    Pic in, out;
    if (aclError e = readPic(inputDesc, &in)) return e;
    if (aclError e = readPic(outputDesc, &out)) return e;
    if (aclError e = checkYuvPic(in, 8192, 8192)) return e;
    if (aclError e = checkYuvPic(out, 4096, 4096)) return e;
    Roi crop, paste;
    // Each region is read against the size of its own picture, so both descriptions must have been
    // read first.
    if (aclError e = readRoi(cropArea, in.width, in.height, &crop)) return e;
    if (aclError e = readRoi(pasteArea, out.width, out.height, &paste)) return e;
    if (paste.left % 16 != 0) return ACL_ERROR_INVALID_PARAM;
    // A crop 640 wide may be pasted from 20 to 10240 wide.
    if (!ratioOk(crop.w(), paste.w()) || !ratioOk(crop.h(), paste.h())) return ACL_ERROR_INVALID_PARAM;
    // The job runs later, when the same address may belong to a newer block; the serial tells the
    // two apart.
    in.serial = serialOf(in.data);
    out.serial = serialOf(out.data);
    // Captured by value, since the caller's descriptors may change or be gone by the time the job
    // runs.
    return submit(stream, [in, out, crop, paste]() {
        // The captured pictures are const inside the lambda, so reachPic gets local copies it can
        // modify.
        Pic src = in, dst = out;
        if (!reachPic(&src) || !reachPic(&dst)) return ACL_ERROR_INVALID_MEMORY;
        return cropAndPaste(src, dst, crop, paste);
    });
}

ACL_FUNC_VISIBILITY aclError acldvppVpcConvertColorAsync(acldvppChannelDesc *channelDesc, acldvppPicDesc *inputDesc,
                                                         acldvppPicDesc *outputDesc, aclrtStream stream) {
    using namespace hostacl::dvpp;
    if (aclError e = hostacl::enter("acldvppVpcConvertColorAsync")) return e;
    if (aclError e = hostacl::requireContext()) return e;
    if (aclError e = checkChannel(channelDesc)) return e;
    Pic in, out;
    if (aclError e = readPic(inputDesc, &in)) return e;
    if (aclError e = readPic(outputDesc, &out)) return e;
    if (isYuv420sp(in.format) && isRgb888(out.format)) {
        if (aclError e = checkYuvPic(in, 8192, 8192)) return e;
        if (aclError e = checkRgbPic(out, 4096, 4096)) return e;
    } else if (isRgb888(in.format) && isYuv420sp(out.format)) {
        if (aclError e = checkRgbPic(in, 8192, 8192)) return e;
        if (aclError e = checkYuvPic(out, 4096, 4096)) return e;
    } else {
        // Exactly one side must be YUV and the other RGB; YUV to YUV and RGB to RGB are both
        // refused.
        return ACL_ERROR_INVALID_PARAM;
    }
    if (in.width != out.width || in.height != out.height) return ACL_ERROR_INVALID_PARAM;
    in.serial = serialOf(in.data);
    out.serial = serialOf(out.data);
    return submit(stream, [in, out]() {
        Pic src = in, dst = out;
        if (!reachPic(&src) || !reachPic(&dst)) return ACL_ERROR_INVALID_MEMORY;
        return convert(src, dst);
    });
}
