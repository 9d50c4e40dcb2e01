// JPEG information, size prediction and decoding on arbitrary bytes: no read
// past the stream, no write outside the described picture, and a rejected
// decode writes nothing.
#include <memory>

#include "fuzz_dvpp_common.h"

using namespace fuzzdvpp;

// Each stage gates the next: a failed prediction ends the run, and only a picture predicted at 8
// MiB or less is decoded.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Env &e = env();
    if (size == 0 || size > (1u << 20)) return 0;
    // An exact-size copy, so reading one byte too far is caught.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[size]);
    std::memcpy(bytes.get(), data, size);
    const uint32_t n = uint32_t(size);

    // Preset values reveal whether a failing call touched its outputs.
    uint32_t w = 0xAAAA, h = 0xBBBB;
    int32_t comps = -7;
    aclError info = acldvppJpegGetImageInfo(bytes.get(), n, &w, &h, &comps);
    if (info != ACL_SUCCESS) check(w == 0xAAAA && h == 0xBBBB && comps == -7, "info wrote on failure");

    uint32_t predicted = 0xCCCC;
    aclError pred = acldvppJpegPredictDecSize(bytes.get(), n, PIXEL_FORMAT_YUV_SEMIPLANAR_420, &predicted);
    if (pred != ACL_SUCCESS) {
        check(predicted == 0xCCCC, "prediction wrote on failure");
        return 0;
    }
    check(info == ACL_SUCCESS && w >= 32 && h >= 32 && w <= 8192 && h <= 8192, "prediction without a valid header");
    // The picture is rounded up to even sides, then to strides of 64 and 16: 33x35 becomes 34x36
    // with strides 64 and 48, so 64 * 48 * 3 / 2 = 4608 bytes.
    const uint32_t ew = (w + 1) & ~1u, eh = (h + 1) & ~1u;
    const uint32_t ws = (ew + 63) & ~63u, hs = (eh + 15) & ~15u;
    check(predicted == ws * hs * 3 / 2, "predicted size");
    if (predicted > (8u << 20)) return 0;  // keep runs fast

    Block in(size, 0), out(predicted, 0xE7);
    in.write(std::vector<uint8_t>(bytes.get(), bytes.get() + size));
    acldvppPicDesc *pic = acldvppCreatePicDesc();
    acldvppSetPicDescData(pic, out.p);
    acldvppSetPicDescFormat(pic, PIXEL_FORMAT_YUV_SEMIPLANAR_420);
    acldvppSetPicDescWidth(pic, ew);
    acldvppSetPicDescHeight(pic, eh);
    acldvppSetPicDescWidthStride(pic, ws);
    acldvppSetPicDescHeightStride(pic, hs);
    acldvppSetPicDescSize(pic, predicted);
    // A decode can be refused here or fail later on the stream, so both results are kept for the
    // scan below.
    aclError r = acldvppJpegDecodeAsync(e.chan, in.p, n, pic, e.stream);
    aclError s = aclrtSynchronizeStream(e.stream);
    acldvppDestroyPicDesc(pic);
    check(std::memcmp(in.read().data(), bytes.get(), size) == 0, "input changed");
    const size_t luma = size_t(ws) * hs;
    const std::vector<uint8_t> got = out.read();
    for (size_t i = 0; i < out.extent; ++i) {
        if (got[i] == out.guard) continue;
        check(r == ACL_SUCCESS && s == ACL_SUCCESS, "rejected decode wrote");
        // Chroma rows follow hs luma rows, so row - hs cannot wrap once i >= luma. With hs 48 and
        // eh 36, row 50 is chroma row 2, inside because 2 < 18; stride padding and the guard bytes
        // past predicted are outside.
        size_t row = i / ws, col = i % ws;
        bool inside = i < luma ? row < eh && col < ew : i < predicted && row - hs < eh / 2 && col < ew;
        check(inside, "decode wrote outside the picture");
    }
    return 0;
}
