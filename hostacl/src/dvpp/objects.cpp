// Channel descriptions, channels, picture descriptions and regions. Every
// object is a registered handle; a handle that is not live is refused before
// it is dereferenced.
#include <libyuv.h>

#include <mutex>
#include <string>
#include <vector>

#include "dvpp_objects.h"

using hostacl::addHandle;
using hostacl::hasHandle;
using hostacl::removeHandle;

namespace hostacl {
namespace dvpp {

// Opens a channel by registering its description's address under the given kind. The lock makes
// the duplicate check, the count and the registration one step; without it two threads could both
// take the last place. The limit is shared by the picture, VDEC and VENC channels together.
aclError claimChannel(hostaclResource kind, const void *h) {
    static std::mutex mu;
    std::lock_guard<std::mutex> lk(mu);
    // Tested before the limit, so reopening an open channel reports the repeat even when all
    // places are taken.
    if (hasHandle(kind, h)) return ACL_ERROR_REPEAT_INITIALIZE;
    if (hostaclTestLiveCount(HOSTACL_CHANNELS) + hostaclTestLiveCount(HOSTACL_VDEC_CHANNELS) +
            hostaclTestLiveCount(HOSTACL_VENC_CHANNELS) >=
        kMaxChannels)
        return ACL_ERROR_RT_OVER_LIMIT;
    return addHandle(kind, h) ? ACL_SUCCESS : ACL_ERROR_REPEAT_INITIALIZE;
}

aclError checkChannel(const acldvppChannelDesc *desc) {
    if (desc == nullptr) return ACL_ERROR_INVALID_PARAM;
    // An open channel implies a live description: one cannot be made without
    // it, nor the description destroyed while it is open.
    if (!hasHandle(HOSTACL_CHANNELS, desc)) return ACL_ERROR_INVALID_HANDLE;
    return ACL_SUCCESS;
}

// Copies the fields so that later work does not depend on the description staying alive or
// unchanged. Nothing is validated here, and serial is not set: callers that defer work fill it
// from serialOf.
aclError readPic(const acldvppPicDesc *desc, Pic *out) {
    if (desc == nullptr) return ACL_ERROR_INVALID_PARAM;
    if (!hasHandle(HOSTACL_PIC_DESCS, desc)) return ACL_ERROR_INVALID_HANDLE;
    out->data = static_cast<uint8_t *>(desc->data);
    out->format = desc->format;
    out->width = desc->width;
    out->height = desc->height;
    out->widthStride = desc->widthStride;
    out->heightStride = desc->heightStride;
    out->size = desc->size;
    return ACL_SUCCESS;
}

// Reads a region and checks it against a picture of w by h; out is written only on success.
aclError readRoi(const acldvppRoiConfig *roi, uint32_t w, uint32_t h, Roi *out) {
    if (roi == nullptr) return ACL_ERROR_INVALID_PARAM;
    if (!hasHandle(HOSTACL_ROI_CONFIGS, roi)) return ACL_ERROR_INVALID_HANDLE;
    Roi r{roi->left, roi->right, roi->top, roi->bottom};
    if (r.left > r.right || r.top > r.bottom) return ACL_ERROR_INVALID_PARAM;
    // The right and bottom edges are inclusive positions: for a width of 100 the largest right
    // edge is 99.
    if (r.right >= w || r.bottom >= h) return ACL_ERROR_INVALID_PARAM;
    if (r.w() < 10 || r.h() < 6) return ACL_ERROR_INVALID_PARAM;
    *out = r;
    return ACL_SUCCESS;
}

// True when n bytes from p lie within what the caller requested from a DVPP block. The reserved
// padding does not count: a request of 100 bytes has an extent of 160, yet byte 100 is refused.
bool inDvppRequest(const void *p, uint64_t n) {
    BlockInfo b;
    if (p == nullptr || !findBlock(p, &b) || b.kind != Mem::Dvpp) return false;
    uint64_t off = static_cast<uint64_t>(static_cast<const uint8_t *>(p) - b.base);
    // Testing the offset first keeps the subtraction from wrapping, and no sum is formed that
    // could overflow. In a 100-byte request at offset 40, 60 bytes pass and 61 fail.
    return off < b.requested && n <= b.requested - off;
}

// Returns 0 when p is in no known block; reachDvpp takes 0 to mean that no particular block is
// expected.
uint64_t serialOf(const void *p) {
    BlockInfo b;
    return p != nullptr && findBlock(p, &b) ? b.serial : 0;
}

// Repeats the range check at the time of use, as the block may have been freed since the call was
// accepted. A nonzero serial also ties the access to the block seen earlier; null means the memory
// must not be touched.
uint8_t *reachDvpp(const void *p, uint64_t n, uint64_t serial) {
    if (!inDvppRequest(p, n)) return nullptr;
    return serial != 0 ? reachBlock(p, size_t(n), serial) : reach(p, size_t(n));
}

// Replaces data with the pointer to use for access, so pass a working copy. On failure the picture
// is unchanged.
bool reachPic(Pic *p) {
    uint8_t *d = reachDvpp(p->data, p->size, p->serial);
    if (d == nullptr) return false;
    p->data = d;
    return true;
}

bool is310P() {
    std::string soc;
    // Compares the first ten characters, the length of the prefix, so any suffix matches; a
    // shorter name does not.
    return socName(&soc) && soc.compare(0, 10, "Ascend310P") == 0;
}

// Checks a 4:2:0 semi-planar picture against the caller's largest size. Layout errors give
// ACL_ERROR_INVALID_PARAM; only a picture whose numbers agree goes on to the memory check.
aclError checkYuvPic(const Pic &p, uint32_t maxW, uint32_t maxH) {
    if (!isYuv420sp(p.format)) return ACL_ERROR_INVALID_PARAM;
    if (p.widthStride % 16 != 0 || p.widthStride < 32 || p.widthStride > 16384) return ACL_ERROR_INVALID_PARAM;
    if (p.heightStride % 2 != 0 || p.heightStride < 6 || p.heightStride > 16384) return ACL_ERROR_INVALID_PARAM;
    if (p.width < 10 || p.width > maxW || p.height < 6 || p.height > maxH) return ACL_ERROR_INVALID_PARAM;
    if (p.width > p.widthStride || p.height > p.heightStride) return ACL_ERROR_INVALID_PARAM;
    // Luma plus half as much chroma, both counted with strides: 1920 by 1080 needs 3110400 bytes.
    if (uint64_t(p.size) < uint64_t(p.widthStride) * p.heightStride * 3 / 2) return ACL_ERROR_INVALID_PARAM;
    if (!inDvppRequest(p.data, p.size)) return ACL_ERROR_INVALID_MEMORY;
    return ACL_SUCCESS;
}

// The ranges are half-open, so a picture that starts exactly where the other ends does not overlap
// it.
bool overlaps(const Pic &a, const Pic &b) { return a.data < b.data + b.size && b.data < a.data + a.size; }

namespace {
thread_local std::vector<uint8_t> tlsScratch[2];
}

// Returns at least n bytes from this thread's slot, 0 or 1, with whatever an earlier use left in
// them. The pointer holds until a larger request for the same slot on this thread or until
// trimScratch, so two buffers needed at once must use different slots.
uint8_t *scratch(int slot, size_t n) {
    std::vector<uint8_t> &v = tlsScratch[slot];
    if (v.size() < n) v.resize(n);
    return v.data();
}

// Gives back this thread's buffers above 48 MiB. Swapping with an empty vector releases the
// storage, which clear() would keep. Call it between jobs, when no scratch pointer is in use.
void trimScratch() {
    for (auto &v : tlsScratch)
        if (v.size() > (size_t(48) << 20)) std::vector<uint8_t>().swap(v);
}

// Interleaves two chroma planes, U first for NV12 and V first for NV21. Both planes share one
// stride, and w and h count chroma samples, so a 1920x1080 picture passes 960 and 540.
void mergeUV(const uint8_t *u, const uint8_t *v, int srcStride, uint8_t *uv, int dstStride, int w, int h, bool uFirst) {
    if (uFirst)
        libyuv::MergeUVPlane(u, srcStride, v, srcStride, uv, dstStride, w, h);
    else
        libyuv::MergeUVPlane(v, srcStride, u, srcStride, uv, dstStride, w, h);
}

}  // namespace dvpp
}  // namespace hostacl

ACL_FUNC_VISIBILITY acldvppChannelDesc *acldvppCreateChannelDesc(void) {
    if (hostacl::enter("acldvppCreateChannelDesc") != ACL_SUCCESS) return nullptr;
    if (hostacl::requireContext() != ACL_SUCCESS) return nullptr;
    auto *d = new acldvppChannelDesc;
    addHandle(HOSTACL_CHANNEL_DESCS, d);
    return d;
}

// Refused while the channel is open, because the channel is registered under this same address.
ACL_FUNC_VISIBILITY aclError acldvppDestroyChannelDesc(acldvppChannelDesc *channelDesc) {
    if (aclError e = hostacl::enter("acldvppDestroyChannelDesc")) return e;
    if (aclError e = hostacl::requireContext()) return e;
    if (channelDesc == nullptr) return ACL_ERROR_INVALID_PARAM;
    if (!hasHandle(HOSTACL_CHANNEL_DESCS, channelDesc)) return ACL_ERROR_INVALID_HANDLE;
    // The channel goes first; its description outlives it.
    if (hasHandle(HOSTACL_CHANNELS, channelDesc)) return ACL_ERROR_RELATIVE_RESOURCE_NOT_CLEARED;
    // The result matters even after the check above: if another thread destroyed the description
    // in between, this call stops before a second delete.
    if (!removeHandle(HOSTACL_CHANNEL_DESCS, channelDesc)) return ACL_ERROR_INVALID_HANDLE;
    delete channelDesc;
    return ACL_SUCCESS;
}

ACL_FUNC_VISIBILITY aclError acldvppCreateChannel(acldvppChannelDesc *channelDesc) {
    if (aclError e = hostacl::enter("acldvppCreateChannel")) return e;
    if (aclError e = hostacl::requireContext()) return e;
    if (channelDesc == nullptr) return ACL_ERROR_INVALID_PARAM;
    if (!hasHandle(HOSTACL_CHANNEL_DESCS, channelDesc)) return ACL_ERROR_INVALID_HANDLE;
    // No separate channel object is made; being open means that the address is also registered as
    // HOSTACL_CHANNELS.
    return hostacl::dvpp::claimChannel(HOSTACL_CHANNELS, channelDesc);
}

ACL_FUNC_VISIBILITY aclError acldvppDestroyChannel(acldvppChannelDesc *channelDesc) {
    if (aclError e = hostacl::enter("acldvppDestroyChannel")) return e;
    if (aclError e = hostacl::requireContext()) return e;
    if (channelDesc == nullptr) return ACL_ERROR_INVALID_PARAM;
    if (!hasHandle(HOSTACL_CHANNEL_DESCS, channelDesc)) return ACL_ERROR_INVALID_HANDLE;
    // Fails when the channel is not open. The description stays registered, so it can be opened
    // again or destroyed.
    if (!removeHandle(HOSTACL_CHANNELS, channelDesc)) return ACL_ERROR_INVALID_HANDLE;
    return ACL_SUCCESS;
}

ACL_FUNC_VISIBILITY acldvppPicDesc *acldvppCreatePicDesc(void) {
    if (hostacl::enter("acldvppCreatePicDesc") != ACL_SUCCESS) return nullptr;
    auto *d = new acldvppPicDesc;
    addHandle(HOSTACL_PIC_DESCS, d);
    return d;
}

// Frees the description alone; the picture memory it points to remains the caller's.
ACL_FUNC_VISIBILITY aclError acldvppDestroyPicDesc(acldvppPicDesc *picDesc) {
    if (aclError e = hostacl::enter("acldvppDestroyPicDesc")) return e;
    if (picDesc == nullptr) return ACL_ERROR_INVALID_PARAM;
    if (!removeHandle(HOSTACL_PIC_DESCS, picDesc)) return ACL_ERROR_INVALID_HANDLE;
    delete picDesc;
    return ACL_SUCCESS;
}

namespace {

// Shared body of the picture setters: the member pointer selects the field, and fn is the name
// passed to enter. Values are stored unchecked, since strides, sizes and memory can only be judged
// together, when an operation reads the picture.
template <typename T>
aclError setField(const char *fn, acldvppPicDesc *d, T acldvppPicDesc::*field, T value) {
    if (aclError e = hostacl::enter(fn)) return e;
    if (d == nullptr) return ACL_ERROR_INVALID_PARAM;
    if (!hasHandle(HOSTACL_PIC_DESCS, d)) return ACL_ERROR_INVALID_HANDLE;
    d->*field = value;
    return ACL_SUCCESS;
}

// Shared body of the getters. With no error code to return, it gives none for a null or
// unregistered description, which the caller cannot tell from a field holding that value.
template <typename T>
T getField(const char *fn, const acldvppPicDesc *d, T acldvppPicDesc::*field, T none) {
    if (hostacl::enter(fn) != ACL_SUCCESS) return none;
    if (d == nullptr || !hasHandle(HOSTACL_PIC_DESCS, d)) return none;
    return d->*field;
}

}  // namespace

ACL_FUNC_VISIBILITY aclError acldvppSetPicDescData(acldvppPicDesc *picDesc, void *dataDev) {
    return setField("acldvppSetPicDescData", picDesc, &acldvppPicDesc::data, dataDev);
}
ACL_FUNC_VISIBILITY aclError acldvppSetPicDescFormat(acldvppPicDesc *picDesc, acldvppPixelFormat format) {
    return setField("acldvppSetPicDescFormat", picDesc, &acldvppPicDesc::format, format);
}
ACL_FUNC_VISIBILITY aclError acldvppSetPicDescWidth(acldvppPicDesc *picDesc, uint32_t width) {
    return setField("acldvppSetPicDescWidth", picDesc, &acldvppPicDesc::width, width);
}
ACL_FUNC_VISIBILITY aclError acldvppSetPicDescHeight(acldvppPicDesc *picDesc, uint32_t height) {
    return setField("acldvppSetPicDescHeight", picDesc, &acldvppPicDesc::height, height);
}
ACL_FUNC_VISIBILITY aclError acldvppSetPicDescWidthStride(acldvppPicDesc *picDesc, uint32_t widthStride) {
    return setField("acldvppSetPicDescWidthStride", picDesc, &acldvppPicDesc::widthStride, widthStride);
}
ACL_FUNC_VISIBILITY aclError acldvppSetPicDescHeightStride(acldvppPicDesc *picDesc, uint32_t heightStride) {
    return setField("acldvppSetPicDescHeightStride", picDesc, &acldvppPicDesc::heightStride, heightStride);
}
ACL_FUNC_VISIBILITY aclError acldvppSetPicDescSize(acldvppPicDesc *picDesc, uint32_t size) {
    return setField("acldvppSetPicDescSize", picDesc, &acldvppPicDesc::size, size);
}

// The decoder writes this code only on failure, so a description used again needs it set back to 0
// here before its next frame.
ACL_FUNC_VISIBILITY aclError acldvppSetPicDescRetCode(acldvppPicDesc *picDesc, uint32_t retCode) {
    return setField("acldvppSetPicDescRetCode", picDesc, &acldvppPicDesc::retCode, retCode);
}

ACL_FUNC_VISIBILITY void *acldvppGetPicDescData(const acldvppPicDesc *picDesc) {
    // The type is spelled out because nullptr alone would deduce a type that conflicts with the
    // field's void pointer.
    return getField<void *>("acldvppGetPicDescData", picDesc, &acldvppPicDesc::data, nullptr);
}
ACL_FUNC_VISIBILITY acldvppPixelFormat acldvppGetPicDescFormat(const acldvppPicDesc *picDesc) {
    return getField("acldvppGetPicDescFormat", picDesc, &acldvppPicDesc::format, PIXEL_FORMAT_YUV_400);
}
ACL_FUNC_VISIBILITY uint32_t acldvppGetPicDescWidth(const acldvppPicDesc *picDesc) {
    return getField("acldvppGetPicDescWidth", picDesc, &acldvppPicDesc::width, 0u);
}
ACL_FUNC_VISIBILITY uint32_t acldvppGetPicDescHeight(const acldvppPicDesc *picDesc) {
    return getField("acldvppGetPicDescHeight", picDesc, &acldvppPicDesc::height, 0u);
}
ACL_FUNC_VISIBILITY uint32_t acldvppGetPicDescWidthStride(const acldvppPicDesc *picDesc) {
    return getField("acldvppGetPicDescWidthStride", picDesc, &acldvppPicDesc::widthStride, 0u);
}
ACL_FUNC_VISIBILITY uint32_t acldvppGetPicDescHeightStride(const acldvppPicDesc *picDesc) {
    return getField("acldvppGetPicDescHeightStride", picDesc, &acldvppPicDesc::heightStride, 0u);
}
ACL_FUNC_VISIBILITY uint32_t acldvppGetPicDescSize(const acldvppPicDesc *picDesc) {
    return getField("acldvppGetPicDescSize", picDesc, &acldvppPicDesc::size, 0u);
}

ACL_FUNC_VISIBILITY uint32_t acldvppGetPicDescRetCode(const acldvppPicDesc *picDesc) {
    // Never 0 (good) for a description that cannot be read.
    return getField("acldvppGetPicDescRetCode", picDesc, &acldvppPicDesc::retCode, HOSTACL_VDEC_RET_UNDECODABLE);
}

ACL_FUNC_VISIBILITY acldvppRoiConfig *acldvppCreateRoiConfig(uint32_t left, uint32_t right, uint32_t top,
                                                             uint32_t bottom) {
    if (hostacl::enter("acldvppCreateRoiConfig") != ACL_SUCCESS) return nullptr;
    // Edges are checked against a picture when the region is used.
    auto *r = new acldvppRoiConfig{left, right, top, bottom};
    addHandle(HOSTACL_ROI_CONFIGS, r);
    return r;
}

// Removing the handle decides which of two competing calls may delete; the loser gets
// ACL_ERROR_INVALID_HANDLE.
ACL_FUNC_VISIBILITY aclError acldvppDestroyRoiConfig(acldvppRoiConfig *roiConfig) {
    if (aclError e = hostacl::enter("acldvppDestroyRoiConfig")) return e;
    if (roiConfig == nullptr) return ACL_ERROR_INVALID_PARAM;
    if (!removeHandle(HOSTACL_ROI_CONFIGS, roiConfig)) return ACL_ERROR_INVALID_HANDLE;
    delete roiConfig;
    return ACL_SUCCESS;
}
