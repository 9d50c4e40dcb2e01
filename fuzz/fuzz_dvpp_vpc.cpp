// Scaler and colour converter geometry from fuzz bytes: a call is accepted
// exactly when the device's rules hold, a refused call writes nothing, and an
// accepted one writes only inside the paste region (or the picture).
#include <vector>

#include "fuzz_dvpp_common.h"

using namespace fuzzdvpp;

namespace {

// One picture as described to the device: size is the declared byte count, block the bytes really
// allocated, and offset where the picture starts in them.
struct Side {
    acldvppPixelFormat fmt;
    uint32_t w, h, ws, hs, size;
    size_t block, offset;
};

// YUV_400 and ARGB_8888 belong to neither family, so a side with either format must be refused.
bool yuv(acldvppPixelFormat f) { return f == PIXEL_FORMAT_YUV_SEMIPLANAR_420 || f == PIXEL_FORMAT_YVU_SEMIPLANAR_420; }
bool rgb(acldvppPixelFormat f) { return f == PIXEL_FORMAT_RGB_888 || f == PIXEL_FORMAT_BGR_888; }

// The last entry of each table comes from the other family, so wrong formats turn up regularly.
// Values are reduced to a range but not aligned, leaving both valid and invalid geometry.
Side readSide(Bytes &b, bool rgbSide) {
    static const acldvppPixelFormat kYuv[] = {PIXEL_FORMAT_YUV_SEMIPLANAR_420, PIXEL_FORMAT_YVU_SEMIPLANAR_420,
                                              PIXEL_FORMAT_YUV_400, PIXEL_FORMAT_RGB_888};
    static const acldvppPixelFormat kRgb[] = {PIXEL_FORMAT_RGB_888, PIXEL_FORMAT_BGR_888, PIXEL_FORMAT_ARGB_8888,
                                              PIXEL_FORMAT_YUV_SEMIPLANAR_420};
    Side s{};
    const uint32_t k = b.u8() % 4;
    s.fmt = rgbSide ? kRgb[k] : kYuv[k];
    s.w = b.u16() % 700;
    s.h = b.u16() % 300;
    s.ws = b.u16() % (rgbSide ? 2100 : 720);
    s.hs = b.u16() % 320;
    uint64_t need = rgbSide ? uint64_t(s.ws) * s.hs : uint64_t(s.ws) * s.hs * 3 / 2;
    // The declared size lands from 16 bytes below the need to 239 above it. For strides 64 and 32
    // the need is 3072, and a byte of 10 gives 3066, six too few.
    int64_t sized = int64_t(need) + int(b.u8()) - 16;
    s.size = uint32_t(sized < 0 ? 0 : sized);
    s.offset = b.u8() % 4 == 3 ? b.u8() : 0;
    // The block ends between 8 bytes before and 23 bytes after the declared picture, which
    // exercises the bounds rule; at least one byte is allocated.
    int64_t blk = int64_t(s.offset) + s.size + int(b.u8() % 32) - 8;
    s.block = blk < 1 ? 1 : size_t(blk);
    return s;
}

bool yuvOk(const Side &s, uint32_t maxSide) {
    return yuv(s.fmt) && s.ws % 16 == 0 && s.ws >= 32 && s.ws <= 16384 && s.hs % 2 == 0 && s.hs >= 6 && s.hs <= 16384 &&
           s.w >= 10 && s.h >= 6 && s.w <= maxSide && s.h <= maxSide && s.w <= s.ws && s.h <= s.hs &&
           uint64_t(s.size) >= uint64_t(s.ws) * s.hs * 3 / 2 && s.offset + s.size <= s.block;
}

// The RGB stride counts bytes, three per pixel, in steps of 48: a width of 100 needs 300 bytes, so
// 336 is the smallest stride that passes.
bool rgbOk(const Side &s, uint32_t maxSide) {
    return rgb(s.fmt) && s.ws % 48 == 0 && s.ws >= uint64_t(s.w) * 3 && s.ws <= 16384 * 3 && s.hs % 2 == 0 &&
           s.hs >= s.h && s.hs <= 16384 && s.w >= 10 && s.h >= 6 && s.w <= maxSide && s.h <= maxSide &&
           uint64_t(s.size) >= uint64_t(s.ws) * s.hs && s.offset + s.size <= s.block;
}

acldvppPicDesc *describe(const Side &s, uint8_t *base) {
    acldvppPicDesc *d = acldvppCreatePicDesc();
    acldvppSetPicDescData(d, base + s.offset);
    acldvppSetPicDescFormat(d, s.fmt);
    acldvppSetPicDescWidth(d, s.w);
    acldvppSetPicDescHeight(d, s.h);
    acldvppSetPicDescWidthStride(d, s.ws);
    acldvppSetPicDescHeightStride(d, s.hs);
    acldvppSetPicDescSize(d, s.size);
    return d;
}

// All four bounds are inclusive, so a width is r - l + 1.
struct Region {
    uint32_t l, r, t, b;
};

Region readRegion(Bytes &b) { return {b.u16() % 720, b.u16() % 720, b.u16() % 320, b.u16() % 320}; }

// The order tests come first so that the unsigned differences cannot wrap. Columns 16 to 25 are 10
// wide, the least allowed.
bool regionOk(const Region &g, uint32_t w, uint32_t h) {
    return g.l <= g.r && g.t <= g.b && g.r < w && g.b < h && g.r - g.l + 1 >= 10 && g.b - g.t + 1 >= 6;
}

// Allows shrinking to 1/32 and enlarging to 16 times: 320 may become anything from 10 to 5120. The
// products are 64-bit so they cannot overflow.
bool ratioOk(uint32_t from, uint32_t to) { return uint64_t(to) * 32 >= from && to <= uint64_t(from) * 16; }

// Byte o of a YUV420SP picture lies in the luma or chroma of region g.
bool covered(size_t o, const Side &s, const Region &g) {
    size_t luma = size_t(s.ws) * s.hs;
    if (o < luma) {
        size_t y = o / s.ws, x = o % s.ws;
        return y >= g.t && y <= g.b && x >= g.l && x <= g.r;
    }
    o -= luma;
    if (o >= luma / 2) return false;
    // Chroma is interleaved in pairs at half resolution, so x is a pair index. Halving rounds down
    // at both edges: columns 5 to 14 cover pairs 2 to 7.
    size_t y = o / s.ws, x = o % s.ws / 2;
    return y >= g.t / 2 && y <= g.b / 2 && x >= g.l / 2 && x <= g.r / 2;
}

// Byte o of a converted picture lies in what the conversion writes.
bool converted(size_t o, const Side &s) {
    if (rgb(s.fmt)) return o / s.ws < s.h && o % s.ws < size_t(s.w) * 3;
    size_t luma = size_t(s.ws) * s.hs;
    if (o < luma) return o / s.ws < s.h && o % s.ws < s.w;
    o -= luma;
    // Odd sides round up to whole chroma samples: an 11x7 picture has 4 chroma rows of 12 bytes,
    // while its luma stays 11 wide.
    return o < luma / 2 && o / s.ws < (s.h + 1) / 2 && o % s.ws < size_t((s.w + 1) / 2) * 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Env &e = env();
    Bytes b(data, size);
    const bool convert = b.u8() & 1;
    const bool rgbIn = convert && (b.u8() & 1);
    // The input side is read first. A conversion has one RGB and one YUV side, whereas crop and
    // paste reads both as YUV.
    Side in = readSide(b, rgbIn), out = readSide(b, convert && !rgbIn);
    Block inBlock(in.block, 0x31), outBlock(out.block, 0xE7);
    std::vector<uint8_t> inCopy(inBlock.extent);
    // The pattern replaces the guard over the whole extent, so the later comparison also covers
    // the spare bytes.
    for (size_t i = 0; i < inBlock.extent; ++i) inCopy[i] = uint8_t(16 + (i * 7 + i / 97) % 224);
    inBlock.write(inCopy);
    acldvppPicDesc *inDesc = describe(in, inBlock.p), *outDesc = describe(out, outBlock.p);

    bool rules;
    aclError r;
    Region crop{}, paste{};
    if (!convert) {
        crop = readRegion(b);
        paste = readRegion(b);
        acldvppRoiConfig *c = acldvppCreateRoiConfig(crop.l, crop.r, crop.t, crop.b);
        acldvppRoiConfig *p = acldvppCreateRoiConfig(paste.l, paste.r, paste.t, paste.b);
        // The expected verdict comes from the geometry alone. Of the region edges only the left of
        // the paste must be aligned, to 16.
        rules = yuvOk(in, 8192) && yuvOk(out, 4096) && regionOk(crop, in.w, in.h) && regionOk(paste, out.w, out.h) &&
                paste.l % 16 == 0 && ratioOk(crop.r - crop.l + 1, paste.r - paste.l + 1) &&
                ratioOk(crop.b - crop.t + 1, paste.b - paste.t + 1);
        r = acldvppVpcCropAndPasteAsync(e.chan, inDesc, outDesc, c, p, e.stream);
        acldvppDestroyRoiConfig(c);
        acldvppDestroyRoiConfig(p);
    } else {
        // Conversion does not scale, so both sides must have the same width and height.
        rules = (rgbIn ? rgbOk(in, 8192) && yuvOk(out, 4096) : yuvOk(in, 8192) && rgbOk(out, 4096)) && in.w == out.w &&
                in.h == out.h;
        r = acldvppVpcConvertColorAsync(e.chan, inDesc, outDesc, e.stream);
    }
    aclError s = aclrtSynchronizeStream(e.stream);
    acldvppDestroyPicDesc(inDesc);
    acldvppDestroyPicDesc(outDesc);

    // Works both ways: accepting a bad geometry fails, and so does refusing a good one.
    check(rules == (r == ACL_SUCCESS), "acceptance differs from the rules");
    // Also holds after a refused call, which must leave no error behind on the stream shared by
    // later runs.
    check(s == ACL_SUCCESS, "accepted job failed");
    check(inBlock.read() == inCopy, "input changed");
    const std::vector<uint8_t> got = outBlock.read();
    for (size_t i = 0; i < outBlock.extent; ++i) {
        if (got[i] == outBlock.guard) continue;
        check(r == ACL_SUCCESS, "refused call wrote");
        // Bytes before the offset must stay untouched; this test also keeps the subtraction below
        // from wrapping.
        check(i >= out.offset, "write before the picture");
        size_t o = i - out.offset;
        check(convert ? converted(o, out) : covered(o, out, paste), "write outside the region");
    }
    return 0;
}
