// JPEG decoder: baseline Huffman streams only, 32..8192 per side, decoded to
// YUV420SP. The start-of-frame marker is read here, before TurboJPEG sees the
// stream, so progressive, lossless and arithmetic-coded files never reach it.
#include <libyuv.h>
#include <turbojpeg.h>

#include <cstring>
#include <string>

#include "dvpp_objects.h"

namespace {

struct JpegHeader {
    uint32_t width = 0, height = 0;
    int32_t components = 0;
    uint32_t precision = 0;
    int sof = -1;             // marker byte of the frame (0xC0..0xCF)
    bool arithmetic = false;  // a DAC segment or an arithmetic SOF
};

uint32_t be16(const uint8_t *p) { return uint32_t(p[0]) << 8 | p[1]; }

// Walks the marker segments up to the first frame header. False when the
// stream ends or a segment runs past the data before one is found.
bool readHeader(const uint8_t *d, uint32_t n, JpegHeader *h) {
    if (d == nullptr || n < 4 || d[0] != 0xFF || d[1] != 0xD8) return false;
    uint32_t i = 2;
    while (true) {
        // Fill bytes (0xFF runs) may precede a marker.
        if (i >= n || d[i] != 0xFF) return false;
        while (i < n && d[i] == 0xFF) ++i;
        if (i >= n) return false;
        uint8_t m = d[i++];
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;                 // no length
        if (m == 0xD8 || m == 0xD9 || m == 0xDA || m == 0x00) return false;  // no frame before data
        if (i + 2 > n) return false;
        uint32_t len = be16(d + i);
        if (len < 2 || len > n - i) return false;
        const uint8_t *seg = d + i + 2;
        if (m == 0xCC) h->arithmetic = true;
        bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
        if (sof) {
            if (len < 8) return false;
            h->sof = m;
            h->precision = seg[0];
            h->height = be16(seg + 1);
            h->width = be16(seg + 3);
            h->components = seg[5];
            if (m >= 0xC9) h->arithmetic = true;
            return true;
        }
        i += len;
    }
}

// What the hardware decoder accepts.
aclError checkDecodable(const JpegHeader &h) {
    if (h.arithmetic || (h.sof != 0xC0 && h.sof != 0xC1) || h.precision != 8) return ACL_ERROR_INVALID_PARAM;
    if (h.width < 32 || h.width > 8192 || h.height < 32 || h.height > 8192) return ACL_ERROR_INVALID_PARAM;
    if (h.components != 1 && h.components != 3) return ACL_ERROR_INVALID_PARAM;
    return ACL_SUCCESS;
}

uint32_t alignUp(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

// The 310P aligns decoded rows to 64 bytes, the older chip to 128.
bool is310P() {
    std::string soc;
    return hostacl::socName(&soc) && soc.compare(0, 10, "Ascend310P") == 0;
}

uint64_t decodedSize(const JpegHeader &h, uint32_t widthAlign) {
    uint32_t w = (h.width + 1) & ~1u, hh = (h.height + 1) & ~1u;
    return uint64_t(alignUp(w, widthAlign)) * alignUp(hh, 16) * 3 / 2;
}

// One decompressor per thread; TurboJPEG resets it at every call.
struct TjHandle {
    tjhandle h = tjInitDecompress();
    ~TjHandle() {
        if (h != nullptr) tjDestroy(h);
    }
};
thread_local TjHandle tlsTj;

// Decodes into scratch planes first, so a stream that turns out corrupt
// half-way leaves the output untouched; then writes whole chroma pairs,
// repeating the last column and row of an odd picture.
aclError decode(const uint8_t *data, uint32_t size, const JpegHeader &hdr, const hostacl::dvpp::Pic &out) {
    TjHandle &tj = tlsTj;
    if (tj.h == nullptr) return ACL_ERROR_BAD_ALLOC;
    int w = 0, h = 0, subsamp = 0, cs = 0;
    if (tjDecompressHeader3(tj.h, data, size, &w, &h, &subsamp, &cs) != 0) return ACL_ERROR_INVALID_PARAM;
    if (uint32_t(w) != hdr.width || uint32_t(h) != hdr.height) return ACL_ERROR_INVALID_PARAM;
    if (cs == TJCS_CMYK || cs == TJCS_YCCK) return ACL_ERROR_INVALID_PARAM;
    const bool gray = subsamp == TJSAMP_GRAY;
    int pw[3], ph[3];
    size_t off[3], total = 0;
    for (int c = 0; c < (gray ? 1 : 3); ++c) {
        pw[c] = tjPlaneWidth(c, w, subsamp);
        ph[c] = tjPlaneHeight(c, h, subsamp);
        if (pw[c] <= 0 || ph[c] <= 0) return ACL_ERROR_INVALID_PARAM;
        off[c] = total;
        total += size_t(pw[c]) * ph[c];
    }
    uint8_t *work = hostacl::dvpp::scratch(0, total);
    unsigned char *planes[3] = {work, nullptr, nullptr};
    int strides[3] = {pw[0], 0, 0};
    if (!gray) {
        for (int c = 1; c < 3; ++c) {
            planes[c] = work + off[c];
            strides[c] = pw[c];
        }
    }
    if (tjDecompressToYUVPlanes(tj.h, data, size, planes, w, strides, h, TJFLAG_STOPONWARNING) != 0)
        return ACL_ERROR_INVALID_PARAM;

    const int ew = (w + 1) & ~1, eh = (h + 1) & ~1, cw = ew / 2, ch = eh / 2;
    const int ws = int(out.widthStride);
    uint8_t *y = out.data;
    libyuv::CopyPlane(planes[0], strides[0], y, ws, w, h);
    if (ew != w)
        for (int r = 0; r < h; ++r) y[size_t(r) * ws + w] = y[size_t(r) * ws + w - 1];
    if (eh != h) std::memcpy(y + size_t(h) * ws, y + size_t(h - 1) * ws, size_t(ew));

    uint8_t *uv = out.data + size_t(ws) * out.heightStride;
    if (gray) {
        for (int r = 0; r < ch; ++r) std::memset(uv + size_t(r) * ws, 128, size_t(cw) * 2);
        return ACL_SUCCESS;
    }
    const uint8_t *u = planes[1], *v = planes[2];
    int cstride = strides[1];
    if (pw[1] != cw || ph[1] != ch) {
        // Other subsamplings: bring chroma to 4:2:0 first.
        uint8_t *u420 = hostacl::dvpp::scratch(1, size_t(cw) * ch * 2), *v420 = u420 + size_t(cw) * ch;
        libyuv::ScalePlane(u, cstride, pw[1], ph[1], u420, cw, cw, ch, libyuv::kFilterBox);
        libyuv::ScalePlane(v, cstride, pw[2], ph[2], v420, cw, cw, ch, libyuv::kFilterBox);
        u = u420;
        v = v420;
        cstride = cw;
    }
    hostacl::dvpp::mergeUV(u, v, cstride, uv, ws, cw, ch, out.format == PIXEL_FORMAT_YUV_SEMIPLANAR_420);
    return ACL_SUCCESS;
}

}  // namespace

ACL_FUNC_VISIBILITY aclError acldvppJpegGetImageInfo(const void *data, uint32_t size, uint32_t *width, uint32_t *height,
                                                     int32_t *components) {
    if (aclError e = hostacl::enter("acldvppJpegGetImageInfo")) return e;
    if (data == nullptr || width == nullptr || height == nullptr || components == nullptr)
        return ACL_ERROR_INVALID_PARAM;
    // A header parse: any frame type is described, decodable or not.
    JpegHeader h;
    if (!readHeader(hostacl::reach(data, size), size, &h)) return ACL_ERROR_INVALID_PARAM;
    if (h.width == 0 || h.height == 0 || h.components == 0) return ACL_ERROR_INVALID_PARAM;
    *width = h.width;
    *height = h.height;
    *components = h.components;
    return ACL_SUCCESS;
}

ACL_FUNC_VISIBILITY aclError acldvppJpegPredictDecSize(const void *data, uint32_t dataSize,
                                                       acldvppPixelFormat outputPixelFormat, uint32_t *decSize) {
    if (aclError e = hostacl::enter("acldvppJpegPredictDecSize")) return e;
    if (data == nullptr || decSize == nullptr) return ACL_ERROR_INVALID_PARAM;
    if (!hostacl::dvpp::isYuv420sp(outputPixelFormat)) return ACL_ERROR_INVALID_PARAM;
    JpegHeader h;
    if (!readHeader(hostacl::reach(data, dataSize), dataSize, &h)) return ACL_ERROR_INVALID_PARAM;
    if (aclError e = checkDecodable(h)) return e;
    *decSize = uint32_t(decodedSize(h, is310P() ? 64 : 128));
    return ACL_SUCCESS;
}

ACL_FUNC_VISIBILITY aclError acldvppJpegDecodeAsync(acldvppChannelDesc *channelDesc, const void *data, uint32_t size,
                                                    acldvppPicDesc *outputDesc, aclrtStream stream) {
    using namespace hostacl::dvpp;
    if (aclError e = hostacl::enter("acldvppJpegDecodeAsync")) return e;
    if (aclError e = hostacl::requireContext()) return e;
    if (aclError e = checkChannel(channelDesc)) return e;
    Pic out;
    if (aclError e = readPic(outputDesc, &out)) return e;
    if (data == nullptr || size == 0) return ACL_ERROR_INVALID_PARAM;
    if (!inDvppRequest(data, size)) return ACL_ERROR_INVALID_MEMORY;
    const auto *bytes = static_cast<const uint8_t *>(data);
    JpegHeader h;
    if (!readHeader(reachDvpp(bytes, size), size, &h)) return ACL_ERROR_INVALID_PARAM;
    if (aclError e = checkDecodable(h)) return e;
    // Rows aligned to 64 satisfy either chip; the size must hold the
    // even-rounded picture at the described strides.
    const uint32_t ew = (h.width + 1) & ~1u, eh = (h.height + 1) & ~1u;
    if (!isYuv420sp(out.format)) return ACL_ERROR_INVALID_PARAM;
    if (out.widthStride % 64 != 0 || out.widthStride < ew || out.widthStride > 16384) return ACL_ERROR_INVALID_PARAM;
    if (out.heightStride % 16 != 0 || out.heightStride < eh || out.heightStride > 16384) return ACL_ERROR_INVALID_PARAM;
    if (uint64_t(out.size) < uint64_t(out.widthStride) * out.heightStride * 3 / 2) return ACL_ERROR_INVALID_PARAM;
    if (!inDvppRequest(out.data, out.size)) return ACL_ERROR_INVALID_MEMORY;
    out.serial = serialOf(out.data);
    const uint64_t inSerial = serialOf(bytes);
    return submit(stream, [bytes, size, inSerial, h, out]() {
        const uint8_t *src = reachDvpp(bytes, size, inSerial);
        Pic dst = out;
        if (src == nullptr || !reachPic(&dst)) return ACL_ERROR_INVALID_MEMORY;
        return decode(src, size, h, dst);
    });
}
