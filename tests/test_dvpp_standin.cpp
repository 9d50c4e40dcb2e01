// The media stand-in: DVPP memory, channels, descriptions, regions, the
// scaler's rejections and pixels, colour conversion.
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <thread>

#include "acl_env.h"
#include "test_dvpp_standin_support.h"

using namespace dvpptest;

namespace {

// Outside [16, 240], the range of every painted and scaled sample.
constexpr uint8_t kFill = 0x05;

// Band-limited content: two bilinear filters agree closely on it, while a
// nearest-neighbour scaling does not.
uint8_t smooth(int x, int y, int phase) {
    // The product of sine and cosine lies in [-1, 1], so the values stay within 58 to 198. Each
    // phase gives a different pattern, which keeps luma and the two chroma channels
    // distinguishable.
    return uint8_t(std::lround(128 + 70 * std::sin(x / 8.0 + phase) * std::cos(y / 7.0 - phase)));
}

// NV12 content in [16, 240] with the luma and chroma of the pattern.
void paintNv12(uint8_t *p, uint32_t w, uint32_t h, uint32_t ws, uint32_t hs) {
    // Maps 58..198 to 66..189, well away from kFill. Columns between w and ws are not written and
    // keep the block's earlier bytes.
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) p[size_t(y) * ws + x] = uint8_t(16 + smooth(int(x), int(y), 0) * 224 / 255);
    // Chroma begins after hs full rows, not after h, so padding rows below the picture are stepped
    // over.
    uint8_t *uv = p + size_t(ws) * hs;
    // Chroma has half the resolution, rounded up: a picture 5 rows high has 3 chroma rows.
    for (uint32_t y = 0; y < (h + 1) / 2; ++y)
        for (uint32_t x = 0; x < (w + 1) / 2; ++x) {
            // The pair's first byte takes phase 1 and its second phase 2. Read as NV12 these are U
            // and V, read as NV21 they are V and U.
            uv[size_t(y) * ws + 2 * x] = uint8_t(16 + smooth(int(x), int(y), 1) * 224 / 255);
            uv[size_t(y) * ws + 2 * x + 1] = uint8_t(16 + smooth(int(x), int(y), 2) * 224 / 255);
        }
}

TEST_F(DvppTest, MallocAlignsAndReservesTheExtent) {
    // The sizes sit on and around multiples of 32, where the rounding of the reserved extent
    // changes.
    for (size_t n : {size_t(1), size_t(31), size_t(32), size_t(1000), size_t(4097)}) {
        size_t before = hostaclTestLiveCount(HOSTACL_DVPP_BLOCKS);
        void *p = nullptr;
        ASSERT_EQ(acldvppMalloc(&p, n), ACL_SUCCESS);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 128, 0u) << n;
        EXPECT_EQ(hostaclTestLiveCount(HOSTACL_DVPP_BLOCKS), before + 1);
        // The whole reserved extent is writable, and memset reaches it.
        size_t extent = ((n + 31) & ~size_t(31)) + 32;
        // The extent is n rounded up to 32, plus 32 more: 64 bytes for n = 1 and for n = 32, 1056
        // for n = 1000, 4160 for n = 4097.
        tq_test::FillDevice(p, 1, extent);
        EXPECT_EQ(aclrtMemset(p, extent, 128, extent), ACL_SUCCESS) << n;
        // Limit and count are raised together, so the refusal must come from the size of the block
        // and not from a count above the stated limit.
        EXPECT_NE(aclrtMemset(p, extent + 1, 128, extent + 1), ACL_SUCCESS) << n;
        EXPECT_EQ(tq_test::DeviceBytes(p, extent)[extent - 1], 128);
        ASSERT_EQ(acldvppFree(p), ACL_SUCCESS);
        EXPECT_EQ(hostaclTestLiveCount(HOSTACL_DVPP_BLOCKS), before);
    }
}

TEST_F(DvppTest, MemoryRejections) {
    // A recognisable value that is no real address: a refused allocation must leave the caller's
    // pointer as it was.
    void *p = reinterpret_cast<void *>(0x1);
    EXPECT_EQ(acldvppMalloc(&p, 0), ACL_ERROR_INVALID_PARAM);
    EXPECT_EQ(p, reinterpret_cast<void *>(0x1));
    EXPECT_NE(acldvppMalloc(nullptr, 64), ACL_SUCCESS);

    void *dev = nullptr;
    ASSERT_EQ(aclrtMalloc(&dev, 64, ACL_MEM_MALLOC_HUGE_FIRST), ACL_SUCCESS);
    std::vector<uint8_t> host(64);
    Block b(64);
    // Counted while b is live, so a refused free that released b after all would show as a drop.
    const size_t blocks = hostaclTestLiveCount(HOSTACL_DVPP_BLOCKS);
    EXPECT_NE(acldvppFree(nullptr), ACL_SUCCESS);
    EXPECT_NE(acldvppFree(host.data()), ACL_SUCCESS);
    EXPECT_NE(acldvppFree(dev), ACL_SUCCESS);       // device memory is not DVPP memory
    EXPECT_NE(acldvppFree(b.p + 16), ACL_SUCCESS);  // not the start of the block
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_DVPP_BLOCKS), blocks);
    // The refused acldvppFree must have left this memory valid for its own release function.
    EXPECT_EQ(aclrtFree(dev), ACL_SUCCESS);

    void *q = nullptr;
    ASSERT_EQ(acldvppMalloc(&q, 64), ACL_SUCCESS);
    EXPECT_EQ(acldvppFree(q), ACL_SUCCESS);
    EXPECT_NE(acldvppFree(q), ACL_SUCCESS);  // twice
}

TEST_F(DvppTest, ChannelLifecycle) {
    // Counts are compared with the values at the start, because the fixture already holds an open
    // channel of its own.
    const size_t descs = hostaclTestLiveCount(HOSTACL_CHANNEL_DESCS);
    const size_t chans = hostaclTestLiveCount(HOSTACL_CHANNELS);
    acldvppChannelDesc *d = acldvppCreateChannelDesc();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_CHANNEL_DESCS), descs + 1);
    // A description and its channel are separate resources: the description comes first, the
    // channel is opened on it, and they are released in the reverse order.
    EXPECT_NE(acldvppDestroyChannel(d), ACL_SUCCESS);  // no channel yet
    ASSERT_EQ(acldvppCreateChannel(d), ACL_SUCCESS);
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_CHANNELS), chans + 1);
    EXPECT_NE(acldvppCreateChannel(d), ACL_SUCCESS);                                   // already open
    EXPECT_EQ(acldvppDestroyChannelDesc(d), ACL_ERROR_RELATIVE_RESOURCE_NOT_CLEARED);  // channel still open
    // The refused destroy leaves the description live, which the following destroy of the channel
    // relies on.
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_CHANNEL_DESCS), descs + 1);
    EXPECT_EQ(acldvppDestroyChannel(d), ACL_SUCCESS);
    EXPECT_NE(acldvppDestroyChannel(d), ACL_SUCCESS);
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_CHANNELS), chans);
    EXPECT_EQ(acldvppDestroyChannelDesc(d), ACL_SUCCESS);
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_CHANNEL_DESCS), descs);
    // Destroyed and foreign handles are refused without being touched.
    EXPECT_NE(acldvppDestroyChannelDesc(d), ACL_SUCCESS);
    EXPECT_NE(acldvppCreateChannel(d), ACL_SUCCESS);
    // Plain stack memory passed off as a description. It is aligned so that the cast pointer is a
    // plausible one, and filled with a pattern so that a write to its start would show.
    alignas(16) uint8_t junk[64];
    std::memset(junk, 0xEE, sizeof junk);
    EXPECT_NE(acldvppCreateChannel(reinterpret_cast<acldvppChannelDesc *>(junk)), ACL_SUCCESS);
    EXPECT_NE(acldvppDestroyChannelDesc(reinterpret_cast<acldvppChannelDesc *>(junk)), ACL_SUCCESS);
    EXPECT_EQ(junk[0], 0xEE);
}

TEST_F(DvppTest, PictureDescriptionsAndRegions) {
    const size_t pics = hostaclTestLiveCount(HOSTACL_PIC_DESCS);
    acldvppPicDesc *d = acldvppCreatePicDesc();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_PIC_DESCS), pics + 1);
    // A host address is enough here: the setter stores the pointer, and no job is run that would
    // read through it.
    int x = 0;
    EXPECT_EQ(acldvppSetPicDescData(d, &x), ACL_SUCCESS);
    EXPECT_EQ(acldvppSetPicDescFormat(d, PIXEL_FORMAT_YVU_SEMIPLANAR_420), ACL_SUCCESS);
    // Each field gets a different number, so a setter or getter that used a neighbouring field
    // would be caught.
    EXPECT_EQ(acldvppSetPicDescWidth(d, 11), ACL_SUCCESS);
    EXPECT_EQ(acldvppSetPicDescHeight(d, 12), ACL_SUCCESS);
    EXPECT_EQ(acldvppSetPicDescWidthStride(d, 13), ACL_SUCCESS);
    EXPECT_EQ(acldvppSetPicDescHeightStride(d, 14), ACL_SUCCESS);
    EXPECT_EQ(acldvppSetPicDescSize(d, 15), ACL_SUCCESS);
    EXPECT_EQ(acldvppGetPicDescData(d), &x);
    EXPECT_EQ(acldvppGetPicDescFormat(d), PIXEL_FORMAT_YVU_SEMIPLANAR_420);
    EXPECT_EQ(acldvppGetPicDescWidth(d), 11u);
    EXPECT_EQ(acldvppGetPicDescHeight(d), 12u);
    EXPECT_EQ(acldvppGetPicDescWidthStride(d), 13u);
    EXPECT_EQ(acldvppGetPicDescHeightStride(d), 14u);
    EXPECT_EQ(acldvppGetPicDescSize(d), 15u);
    // A fault in a getter reads as 0.
    hostaclTestInjectFault("acldvppGetPicDescWidth", 1, ACL_ERROR_INVALID_PARAM);
    EXPECT_EQ(acldvppGetPicDescWidth(d), 0u);
    // The fault was armed for one call, so the next read returns the stored width again.
    EXPECT_EQ(acldvppGetPicDescWidth(d), 11u);
    EXPECT_EQ(acldvppDestroyPicDesc(d), ACL_SUCCESS);
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_PIC_DESCS), pics);
    EXPECT_NE(acldvppDestroyPicDesc(d), ACL_SUCCESS);
    // A destroyed description refuses the setter, while the getters, which have no error code to
    // return, answer zero or null.
    EXPECT_NE(acldvppSetPicDescWidth(d, 1), ACL_SUCCESS);
    EXPECT_EQ(acldvppGetPicDescWidth(d), 0u);
    EXPECT_EQ(acldvppGetPicDescData(d), nullptr);

    const size_t rois = hostaclTestLiveCount(HOSTACL_ROI_CONFIGS);
    // The arguments are left, right, top and bottom, with both ends included: this region is 10
    // wide and 6 high.
    acldvppRoiConfig *r = acldvppCreateRoiConfig(0, 9, 0, 5);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_ROI_CONFIGS), rois + 1);
    EXPECT_EQ(acldvppDestroyRoiConfig(r), ACL_SUCCESS);
    EXPECT_NE(acldvppDestroyRoiConfig(r), ACL_SUCCESS);
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_ROI_CONFIGS), rois);

    // Faults for two functions are armed together. Each waits for its own function, so the order
    // of the two calls below does not matter.
    hostaclTestInjectFault("acldvppCreatePicDesc", 1, ACL_ERROR_BAD_ALLOC);
    hostaclTestInjectFault("acldvppCreateRoiConfig", 1, ACL_ERROR_BAD_ALLOC);
    EXPECT_EQ(acldvppCreatePicDesc(), nullptr);
    EXPECT_EQ(acldvppCreateRoiConfig(0, 9, 0, 5), nullptr);
    // A creation that failed must not be counted as a live object.
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_PIC_DESCS), pics);
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_ROI_CONFIGS), rois);
}

// One crop-and-paste set-up; the table's cases change parts of it.
struct Geo {
    acldvppPixelFormat fmt = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
    uint32_t w, h, ws, hs;
    int64_t sizeAdj = 0;  // added to ws * hs * 3 / 2
    size_t offset = 0;    // from the start of the block; SIZE_MAX: end at the block's end + 1
    // The product is formed in 64 bits before the adjustment. The base input gives 352 x 200 x 3 /
    // 2 = 105600, and an adjustment of -1 gives 105599, one byte too few.
    uint32_t size() const { return uint32_t(int64_t(ws) * hs * 3 / 2 + sizeAdj); }
};
// The untouched values form a call that is accepted: a 352 x 200 crop shrunk to 192 x 120, less
// than two times in each direction.
struct Paste {
    Geo in{PIXEL_FORMAT_YUV_SEMIPLANAR_420, 352, 200, 352, 200};
    Geo out{PIXEL_FORMAT_YUV_SEMIPLANAR_420, 192, 120, 192, 120};
    uint32_t crop[4] = {0, 351, 0, 199};  // left, right, top, bottom
    uint32_t paste[4] = {0, 191, 0, 119};
    int inMem = 0;  // 0 DVPP, 1 device memory, 2 host memory, 3 null
};
// The change is applied to a fresh Paste, so a case states only its difference from the accepted
// call and cannot affect the next one.
struct PasteCase {
    const char *name;
    bool ok;
    std::function<void(Paste &)> change;
};

// Large enough for the biggest pictures in the table, so that their strides and not their blocks
// decide: 32 x 16386 x 3 / 2 = 786528 bytes of input and 4112 x 6 x 3 / 2 = 37008 of output.
constexpr size_t kInBlock = 800000, kOutBlock = 40000;

// Both ends are included, so the width is rt - l + 1 and the height b - t + 1.
void setRegion(uint32_t *r, uint32_t l, uint32_t rt, uint32_t t, uint32_t b) {
    r[0] = l;
    r[1] = rt;
    r[2] = t;
    r[3] = b;
}

// Many limits are probed from both sides, with one case at the limit and one just past it. Where a
// change would upset another rule, other fields are often moved along to keep that rule satisfied.
const PasteCase kPasteCases[] = {
    {"base", true, [](Paste &) {}},
    {"input NV21", true, [](Paste &c) { c.in.fmt = PIXEL_FORMAT_YVU_SEMIPLANAR_420; }},
    {"output NV21", true, [](Paste &c) { c.out.fmt = PIXEL_FORMAT_YVU_SEMIPLANAR_420; }},
    {"input YUV400", false, [](Paste &c) { c.in.fmt = PIXEL_FORMAT_YUV_400; }},
    {"output RGB888", false, [](Paste &c) { c.out.fmt = PIXEL_FORMAT_RGB_888; }},
    {"input 422", false, [](Paste &c) { c.in.fmt = PIXEL_FORMAT_YUV_SEMIPLANAR_422; }},
    {"width stride not a multiple of 16", false, [](Paste &c) { c.in.ws = 360; }},
    {"output width stride not a multiple of 16", false, [](Paste &c) { c.out.ws = 200; }},
    {"width stride below 32", false,
     [](Paste &c) {
         // A stride of 16 is a multiple of 16, so the minimum of 32 is what refuses it. The crop
         // is narrowed to fit, and growing 16 to 192 columns is 12 times, within the limit of 16.
         c.in.w = 16;
         c.in.ws = 16;
         setRegion(c.crop, 0, 15, 0, 199);
     }},
    {"width stride 32", true,
     [](Paste &c) {
         // The same 16-wide picture and crop as before, now accepted because its stride reaches
         // 32.
         c.in.w = 16;
         c.in.ws = 32;
         setRegion(c.crop, 0, 15, 0, 199);
     }},
    {"width stride above 16384", false,
     [](Paste &c) {
         // 16400 is 1025 x 16, so the alignment rule is met and the maximum is exceeded. Six rows
         // keep the picture at 147600 bytes, inside the block.
         c.in.ws = 16400;
         c.in.hs = 6;
         c.in.h = 6;
         setRegion(c.crop, 0, 351, 0, 5);
         setRegion(c.paste, 0, 191, 0, 5);
     }},
    {"height stride odd", false, [](Paste &c) { c.in.hs = 201; }},
    {"height stride below 6", false,
     [](Paste &c) {
         c.in.hs = 4;
         c.in.h = 4;
         setRegion(c.crop, 0, 351, 0, 3);
     }},
    {"height stride above 16384", false,
     [](Paste &c) {
         // 16386 is even, so only the upper limit is broken. The narrow stride of 32 is what lets
         // so many rows fit into the input block.
         c.in.ws = 32;
         c.in.w = 32;
         c.in.hs = 16386;
         setRegion(c.crop, 0, 31, 0, 199);
     }},
    {"size below the strides", false, [](Paste &c) { c.in.sizeAdj = -1; }},
    {"output size below the strides", false, [](Paste &c) { c.out.sizeAdj = -1; }},
    {"width above its stride", false, [](Paste &c) { c.in.w = 353; }},
    {"height above its stride", false, [](Paste &c) { c.in.h = 201; }},
    {"width below 10", false,
     [](Paste &c) {
         c.in.w = 9;
         setRegion(c.crop, 0, 8, 0, 199);
     }},
    {"height below 6", false,
     [](Paste &c) {
         // The paste is cut to 60 rows, 12 times the 5 cropped ones, so the growth limit is not
         // what refuses this case.
         c.in.h = 5;
         setRegion(c.crop, 0, 351, 0, 4);
         setRegion(c.paste, 0, 191, 0, 59);
     }},
    {"input 8192 wide", true,
     [](Paste &c) {
         // The widest accepted input. The crop stays 352 wide, so the shrink factor is that of the
         // base case and the picture's width alone is tested.
         c.in.w = 8192;
         c.in.ws = 8192;
         c.in.h = c.in.hs = 6;
         setRegion(c.crop, 0, 351, 0, 5);
         setRegion(c.paste, 0, 191, 0, 5);
     }},
    {"input 8193 wide", false,
     [](Paste &c) {
         // One column more needs the next multiple of 16 as its stride, 513 x 16 = 8208.
         c.in.w = 8193;
         c.in.ws = 8208;
         c.in.h = c.in.hs = 6;
         setRegion(c.crop, 0, 351, 0, 5);
         setRegion(c.paste, 0, 191, 0, 5);
     }},
    {"output 4096 wide", true,
     [](Paste &c) {
         // At 4096 columns an output of 6 rows takes 36864 bytes, which still fits the output
         // block.
         c.out.w = c.out.ws = 4096;
         c.out.h = c.out.hs = 6;
         setRegion(c.crop, 0, 351, 0, 5);
         setRegion(c.paste, 0, 191, 0, 5);
     }},
    {"output 4097 wide", false,
     [](Paste &c) {
         // The stride moves on to 257 x 16 = 4112, so that the width of 4097 lies within an
         // aligned stride.
         c.out.w = 4097;
         c.out.ws = 4112;
         c.out.h = c.out.hs = 6;
         setRegion(c.crop, 0, 351, 0, 5);
         setRegion(c.paste, 0, 191, 0, 5);
     }},
    {"input ends at its block's end", true, [](Paste &c) { c.in.offset = kInBlock - c.in.size(); }},
    {"input runs past its block", false, [](Paste &c) { c.in.offset = kInBlock - c.in.size() + 1; }},
    {"output runs past its block", false, [](Paste &c) { c.out.offset = kOutBlock - c.out.size() + 1; }},
    {"output size field beyond its block", false,
     [](Paste &c) { c.out.sizeAdj = int64_t(kOutBlock) - c.out.size() + 1; }},
    {"input in device memory", false, [](Paste &c) { c.inMem = 1; }},
    {"input in host memory", false, [](Paste &c) { c.inMem = 2; }},
    {"input data null", false, [](Paste &c) { c.inMem = 3; }},
    {"crop right outside", false, [](Paste &c) { c.crop[1] = 352; }},
    {"crop bottom outside", false, [](Paste &c) { c.crop[3] = 200; }},
    {"crop left after right", false, [](Paste &c) { setRegion(c.crop, 100, 99, 0, 199); }},
    {"crop top after bottom", false, [](Paste &c) { setRegion(c.crop, 0, 351, 50, 49); }},
    {"crop 10 x 6", true,
     [](Paste &c) {
         // Columns 5 to 14 and rows 3 to 8 make the smallest accepted crop. Pasting it to 100 x 60
         // grows it 10 times each way.
         setRegion(c.crop, 5, 14, 3, 8);
         setRegion(c.paste, 0, 99, 0, 59);
     }},
    {"crop 9 wide", false,
     [](Paste &c) {
         // Columns 5 to 13 are 9 wide. Growing them to 100 is about 11 times, so the minimum width
         // decides and not the scale.
         setRegion(c.crop, 5, 13, 3, 8);
         setRegion(c.paste, 0, 99, 0, 59);
     }},
    {"crop 5 high", false,
     [](Paste &c) {
         // Rows 3 to 7 are 5 high, and 60 / 5 = 12 stays within the growth limit.
         setRegion(c.crop, 5, 14, 3, 7);
         setRegion(c.paste, 0, 99, 0, 59);
     }},
    {"paste right outside", false, [](Paste &c) { c.paste[1] = 192; }},
    {"paste bottom outside", false, [](Paste &c) { c.paste[3] = 120; }},
    {"paste left 8", false, [](Paste &c) { c.paste[0] = 8; }},
    {"paste left 16, odd top and bottom", true, [](Paste &c) { setRegion(c.paste, 16, 190, 1, 116); }},
    {"paste left after right", false, [](Paste &c) { setRegion(c.paste, 32, 31, 0, 119); }},
    {"paste 9 wide", false, [](Paste &c) { setRegion(c.paste, 16, 24, 0, 119); }},
    {"paste 5 high", false, [](Paste &c) { setRegion(c.paste, 0, 191, 10, 14); }},
    {"width shrunk 32 times", true,
     [](Paste &c) {
         // 320 columns into 10 is exactly 32, the largest shrink accepted.
         setRegion(c.crop, 0, 319, 0, 199);
         setRegion(c.paste, 0, 9, 0, 119);
     }},
    {"width shrunk 33 times", false,
     [](Paste &c) {
         // 330 columns into 10 is 33, one step past the limit, with the height scaled as before.
         setRegion(c.crop, 0, 329, 0, 199);
         setRegion(c.paste, 0, 9, 0, 119);
     }},
    {"height shrunk 32 times", true,
     [](Paste &c) {
         // 192 rows into 6 is exactly 32. The next case keeps the base crop of 200 rows, and 200 /
         // 6 is above 33.
         setRegion(c.crop, 0, 351, 0, 191);
         setRegion(c.paste, 0, 191, 0, 5);
     }},
    {"height shrunk more than 32 times", false, [](Paste &c) { setRegion(c.paste, 0, 191, 0, 5); }},
    {"width grown 16 times", true,
     [](Paste &c) {
         // 10 columns into 160 is exactly 16. The rows go from 120 to 120, so they play no part.
         setRegion(c.crop, 0, 9, 0, 119);
         setRegion(c.paste, 0, 159, 0, 119);
     }},
    {"width grown more than 16 times", false,
     [](Paste &c) {
         // One more column makes 161 / 10 = 16.1, so the limit is not rounded down to whole
         // factors.
         setRegion(c.crop, 0, 9, 0, 119);
         setRegion(c.paste, 0, 160, 0, 119);
     }},
    {"height grown 16 times", true,
     [](Paste &c) {
         // 6 rows into 96 is exactly 16, with the width left unscaled at 192.
         setRegion(c.crop, 0, 191, 0, 5);
         setRegion(c.paste, 0, 191, 0, 95);
     }},
    {"height grown more than 16 times", false,
     [](Paste &c) {
         // 97 rows from 6 is just above 16 and is refused.
         setRegion(c.crop, 0, 191, 0, 5);
         setRegion(c.paste, 0, 191, 0, 96);
     }},
};

// Whether byte i of an output block lies in the luma or chroma the paste
// region covers.
bool inPaste(size_t i, size_t base, const Geo &g, const uint32_t *r) {
    // base is where the picture starts in its block. Bytes before it belong to no plane.
    if (i < base) return false;
    // The luma plane is counted with its stride and padding rows, because that is where the chroma
    // plane begins.
    size_t o = i - base, ws = g.ws, luma = ws * g.hs;
    if (o < luma) {
        size_t y = o / ws, x = o % ws;
        return y >= r[2] && y <= r[3] && x >= r[0] && x <= r[1];
    }
    o -= luma;
    // Chroma takes half as many bytes as luma. What follows is the rest of the block, which a job
    // must not touch.
    if (o >= luma / 2) return false;
    // Two neighbouring bytes form one chroma pair, so the byte column is halved: columns 0 and 1
    // are both pair 0.
    size_t y = o / ws, x = o % ws / 2;
    // Region edges are halved and rounded down. A paste of columns 16 to 190 and rows 1 to 116
    // covers pairs 8 to 95 in chroma rows 0 to 58.
    return y >= r[2] / 2 && y <= r[3] / 2 && x >= r[0] / 2 && x <= r[1] / 2;
}

TEST_F(DvppTest, CropAndPasteRules) {
    for (const PasteCase &tc : kPasteCases) {
        SCOPED_TRACE(tc.name);
        Paste c;
        tc.change(c);
        // The output starts as kFill, a value no scaled sample takes, so written and unwritten
        // bytes can be told apart afterwards.
        Block inBlock(kInBlock, 0x30), outBlock(kOutBlock, kFill);
        void *dev = nullptr;
        ASSERT_EQ(aclrtMalloc(&dev, kInBlock, ACL_MEM_MALLOC_HUGE_FIRST), ACL_SUCCESS);
        std::vector<uint8_t> host(kInBlock, 0x30);
        // Only the place of the input varies here. The device and host buffers are as large as the
        // DVPP block, so a refusal cannot be put down to their size.
        uint8_t *inData = c.inMem == 0   ? inBlock.p
                          : c.inMem == 1 ? static_cast<uint8_t *>(dev)
                          : c.inMem == 2 ? host.data()
                                         : nullptr;
        // A null input has to stay null, so the offset is added to real addresses only.
        if (inData != nullptr) inData += c.in.offset;
        // Inputs with a stride over the maximum, or outside DVPP memory, are left unpainted: those
        // cases are refused, so their content does not matter. The width is capped by the stride
        // for the case where it is the larger one.
        if (c.inMem == 0 && c.in.ws <= 16384 && c.in.hs <= 16384) {
            paintNv12(inBlock.h.data() + c.in.offset, std::min(c.in.w, c.in.ws), c.in.h, c.in.ws, c.in.hs);
            inBlock.push();
        }
        // Records the input as it stands before the call. Neither a refused nor an accepted job
        // may alter it.
        inBlock.snapshot();
        Pic in(inData, c.in.fmt, c.in.w, c.in.h, c.in.ws, c.in.hs, c.in.size());
        Pic out(outBlock.p + c.out.offset, c.out.fmt, c.out.w, c.out.h, c.out.ws, c.out.hs, c.out.size());
        Roi crop(c.crop[0], c.crop[1], c.crop[2], c.crop[3]);
        Roi paste(c.paste[0], c.paste[1], c.paste[2], c.paste[3]);
        aclError ret = acldvppVpcCropAndPasteAsync(chan_, in.d, out.d, crop.r, paste.r, stream_);
        // The wait must succeed after a refusal as well, which shows that a refused call leaves no
        // failing job in the stream.
        EXPECT_EQ(aclrtSynchronizeStream(stream_), ACL_SUCCESS);
        EXPECT_TRUE(inBlock.unchanged());
        if (!tc.ok) {
            // A refusal must carry a code from 100000 to 199999. The exact code is left open.
            EXPECT_GE(ret, 100000);
            EXPECT_LT(ret, 200000);
            EXPECT_TRUE(outBlock.unchanged());
        } else {
            ASSERT_EQ(ret, ACL_SUCCESS);
            size_t bad = 0;
            // Fetches the output from the device. The loop covers the whole reserved extent, so
            // writes beyond the picture are noticed too.
            const std::vector<uint8_t> &got = outBlock.pull();
            for (size_t i = 0; i < outBlock.extent; ++i) {
                bool inside = inPaste(i, c.out.offset, c.out, c.paste);
                // Counts both kinds of error: a byte inside the region that still is kFill, and a
                // byte outside it that no longer is.
                if (inside == (got[i] == kFill)) ++bad;
            }
            EXPECT_EQ(bad, 0u);
        }
        EXPECT_EQ(aclrtFree(dev), ACL_SUCCESS);
    }
}

// Handles that are not live, a closed channel, a destroyed stream.
TEST_F(DvppTest, CropAndPasteRefusesDeadHandles) {
    Block inBlock(64 * 48 * 3 / 2), outBlock(64 * 48 * 3 / 2, kFill);
    paintNv12(inBlock.h.data(), 64, 48, 64, 48);
    inBlock.push();
    // Returns a new description of the given block. The unique_ptrs below own the two made here,
    // while the blocks themselves must outlive them.
    auto pic = [](Block &b) { return new Pic(b.p, PIXEL_FORMAT_YUV_SEMIPLANAR_420, 64, 48, 64, 48, 64 * 48 * 3 / 2); };
    std::unique_ptr<Pic> in(pic(inBlock)), out(pic(outBlock));
    Roi crop(0, 63, 0, 47), paste(0, 63, 0, 47);
    // This accepted call shows that the live arguments are right, so each refusal below can be put
    // down to the one handle that was replaced.
    ASSERT_EQ(acldvppVpcCropAndPasteAsync(chan_, in->d, out->d, crop.r, paste.r, stream_), ACL_SUCCESS);
    ASSERT_EQ(aclrtSynchronizeStream(stream_), ACL_SUCCESS);
    // The accepted call has written the output. It is refilled and recorded again, or the later
    // comparisons would start from the wrong bytes.
    tq_test::FillDevice(outBlock.p, kFill, outBlock.extent);
    outBlock.snapshot();

    // This description stays live and never gets a channel, whereas gone has had one and is
    // destroyed altogether.
    acldvppChannelDesc *closed = acldvppCreateChannelDesc();
    acldvppChannelDesc *gone = acldvppCreateChannelDesc();
    ASSERT_EQ(acldvppCreateChannel(gone), ACL_SUCCESS);
    ASSERT_EQ(acldvppDestroyChannel(gone), ACL_SUCCESS);
    ASSERT_EQ(acldvppDestroyChannelDesc(gone), ACL_SUCCESS);
    // The pointer is kept after the destroy on purpose: it is the stale handle passed to the calls
    // below.
    acldvppPicDesc *deadPic = acldvppCreatePicDesc();
    ASSERT_EQ(acldvppDestroyPicDesc(deadPic), ACL_SUCCESS);
    acldvppRoiConfig *deadRoi = acldvppCreateRoiConfig(0, 63, 0, 47);
    ASSERT_EQ(acldvppDestroyRoiConfig(deadRoi), ACL_SUCCESS);
    aclrtStream deadStream = nullptr;
    ASSERT_EQ(aclrtCreateStream(&deadStream), ACL_SUCCESS);
    ASSERT_EQ(aclrtDestroyStream(deadStream), ACL_SUCCESS);

    // Each row equals the accepted call except for one kind of argument, so name tells which
    // handle the refusal belongs to.
    struct Call {
        const char *name;
        acldvppChannelDesc *ch;
        acldvppPicDesc *in, *out;
        acldvppRoiConfig *crop, *paste;
        aclrtStream s;
    } calls[] = {
        {"channel never opened", closed, in->d, out->d, crop.r, paste.r, stream_},
        {"channel destroyed", gone, in->d, out->d, crop.r, paste.r, stream_},
        {"null channel", nullptr, in->d, out->d, crop.r, paste.r, stream_},
        {"input description destroyed", chan_, deadPic, out->d, crop.r, paste.r, stream_},
        {"output description destroyed", chan_, in->d, deadPic, crop.r, paste.r, stream_},
        {"crop region destroyed", chan_, in->d, out->d, deadRoi, paste.r, stream_},
        {"paste region destroyed", chan_, in->d, out->d, crop.r, deadRoi, stream_},
        {"stream destroyed", chan_, in->d, out->d, crop.r, paste.r, deadStream},
    };
    for (const Call &c : calls) {
        EXPECT_NE(acldvppVpcCropAndPasteAsync(c.ch, c.in, c.out, c.crop, c.paste, c.s), ACL_SUCCESS) << c.name;
        // Waits on the live stream even in the row that passed the destroyed one. Had a refused
        // call queued a job, it would run here and show in the output.
        EXPECT_EQ(aclrtSynchronizeStream(stream_), ACL_SUCCESS) << c.name;
        EXPECT_TRUE(outBlock.unchanged()) << c.name;
    }
    // Freed memory behind a live description.
    {
        Block gone(64 * 48 * 3 / 2);
        Pic stale(gone.p, PIXEL_FORMAT_YUV_SEMIPLANAR_420, 64, 48, 64, 48, 64 * 48 * 3 / 2);
        void *p = gone.p;
        ASSERT_EQ(acldvppFree(p), ACL_SUCCESS);
        // The block was freed by hand, so gone must not carry the old address to the end of its
        // scope.
        gone.p = nullptr;
        EXPECT_NE(acldvppVpcCropAndPasteAsync(chan_, stale.d, out->d, crop.r, paste.r, stream_), ACL_SUCCESS);
        EXPECT_TRUE(outBlock.unchanged());
    }
    // An injected code must come back unchanged, with the output untouched.
    hostaclTestInjectFault("acldvppVpcCropAndPasteAsync", 1, 100123);
    EXPECT_EQ(acldvppVpcCropAndPasteAsync(chan_, in->d, out->d, crop.r, paste.r, stream_), 100123);
    EXPECT_TRUE(outBlock.unchanged());
    // No channel was opened on this description, so it can be destroyed directly.
    EXPECT_EQ(acldvppDestroyChannelDesc(closed), ACL_SUCCESS);
}

// Planes of an NV12 picture as OpenCV matrices.
struct Planes {
    // y has the full resolution, u and v half of it in each direction.
    cv::Mat y, u, v;
};
// Cuts the region l..r, t..b, ends included, out of a picture and separates its planes. The
// results own their pixels, so they stay valid when p's buffer is changed or freed.
Planes split(const uint8_t *p, uint32_t ws, uint32_t hs, int l, int r, int t, int b) {
    Planes o;
    // The outer matrix is a view of the caller's bytes, and copyTo makes the copy. The const_cast
    // is needed because that constructor takes a mutable pointer; the bytes are only read.
    cv::Mat(int(hs), int(ws), CV_8UC1, const_cast<uint8_t *>(p))(cv::Rect(l, t, r - l + 1, b - t + 1)).copyTo(o.y);
    // Chroma is viewed as two-channel pixels, one per pair, beginning after the hs luma rows.
    cv::Mat uv(int(hs / 2), int(ws / 2), CV_8UC2, const_cast<uint8_t *>(p) + size_t(ws) * hs);
    // Halves the edges as inPaste does. Columns 17 to 300 become pairs 8 to 150, which is 143, and
    // rows 11 to 190 become 5 to 95, which is 91.
    cv::Mat part = uv(cv::Rect(l / 2, t / 2, r / 2 - l / 2 + 1, b / 2 - t / 2 + 1));
    cv::Mat ch[2];
    cv::split(part, ch);
    // Channel 0 is simply the first byte of each pair. For NV21 that is V, and the callers swap
    // the two planes afterwards.
    o.u = ch[0];
    o.v = ch[1];
    return o;
}

// Limits both the largest single difference and the average, so a few rounding errors pass while a
// shift over the whole plane does not.
void expectClose(const cv::Mat &got, const cv::Mat &want, double maxDiff, double meanDiff, const char *what) {
    // Stops before absdiff, which cannot take matrices of different sizes. It leaves this helper
    // only, and the calling test goes on.
    ASSERT_EQ(got.size(), want.size()) << what;
    cv::Mat d;
    cv::absdiff(got, want, d);
    double mx = 0;
    // reshape(1) turns channels into extra columns, since minMaxLoc with positions works on a
    // single channel. The maximum then covers every channel.
    cv::minMaxLoc(d.reshape(1), nullptr, &mx);
    EXPECT_LE(mx, maxDiff) << what;
    EXPECT_LE(cv::mean(d.reshape(1))[0], meanDiff) << what;
}

// The pasted pixels are a bilinear scaling of the crop, per plane.
TEST_F(DvppTest, CropAndPastePixelsFollowBilinearScaling) {
    struct Case {
        uint32_t crop[4], paste[4];
        bool swapOut;
    } cases[] = {
        {{0, 351, 0, 199}, {0, 191, 0, 119}, false},      // shrink
        {{40, 119, 30, 79}, {16, 175, 2, 111}, false},    // grow
        {{17, 300, 11, 190}, {32, 159, 9, 100}, false},   // odd crop edges
        {{0, 351, 0, 199}, {0, 191, 0, 119}, true},       // NV12 in, NV21 out
        {{100, 227, 50, 109}, {64, 191, 20, 79}, false},  // same size: a copy
    };
    const uint32_t iw = 352, ih = 200, ow = 192, oh = 120;
    Block inBlock(iw * ih * 3 / 2);
    paintNv12(inBlock.h.data(), iw, ih, iw, ih);
    inBlock.push();
    for (const Case &c : cases) {
        // A fresh output for each case, so bytes pasted by an earlier case cannot hide a missing
        // write.
        Block outBlock(ow * oh * 3 / 2, kFill);
        Pic in(inBlock.p, PIXEL_FORMAT_YUV_SEMIPLANAR_420, iw, ih, iw, ih, iw * ih * 3 / 2);
        Pic out(outBlock.p, c.swapOut ? PIXEL_FORMAT_YVU_SEMIPLANAR_420 : PIXEL_FORMAT_YUV_SEMIPLANAR_420, ow, oh, ow,
                oh, ow * oh * 3 / 2);
        Roi crop(c.crop[0], c.crop[1], c.crop[2], c.crop[3]), paste(c.paste[0], c.paste[1], c.paste[2], c.paste[3]);
        ASSERT_EQ(acldvppVpcCropAndPasteAsync(chan_, in.d, out.d, crop.r, paste.r, stream_), ACL_SUCCESS);
        ASSERT_EQ(aclrtSynchronizeStream(stream_), ACL_SUCCESS);

        // The source planes come from the host copy that was pushed to the device, so what is
        // scaled here is what the job was given.
        Planes src = split(inBlock.h.data(), iw, ih, int(c.crop[0]), int(c.crop[1]), int(c.crop[2]), int(c.crop[3]));
        Planes got =
            split(outBlock.pull().data(), ow, oh, int(c.paste[0]), int(c.paste[1]), int(c.paste[2]), int(c.paste[3]));
        // NV21 stores V before U, so the planes are exchanged before they are compared with the
        // NV12 source.
        if (c.swapOut) std::swap(got.u, got.v);
        cv::Mat y, u, v;
        // The target size is taken from the pasted planes, so chroma is scaled by its own halved
        // sizes rather than by the luma factor.
        cv::resize(src.y, y, got.y.size(), 0, 0, cv::INTER_LINEAR);
        cv::resize(src.u, u, got.u.size(), 0, 0, cv::INTER_LINEAR);
        cv::resize(src.v, v, got.v.size(), 0, 0, cv::INTER_LINEAR);
        expectClose(got.y, y, 3, 1.0, "luma");
        expectClose(got.u, u, 3, 1.0, "u");
        expectClose(got.v, v, 3, 1.0, "v");
        for (size_t i = 0; i < outBlock.extent; ++i) {
            Geo g{PIXEL_FORMAT_YUV_SEMIPLANAR_420, ow, oh, ow, oh};
            // The region itself was compared above. Here the rest of the block, including what
            // lies behind the picture, must still be kFill.
            if (!inPaste(i, 0, g, c.paste)) {
                ASSERT_EQ(outBlock.h[i], kFill) << i;
            }
        }
    }
}

// Reading and writing the same picture is allowed and reads the old bytes.
TEST_F(DvppTest, CropAndPasteWithinOnePicture) {
    const uint32_t w = 128, h = 64;
    Block b(w * h * 3 / 2);
    paintNv12(b.h.data(), w, h, w, h);
    b.push();
    // A separate copy of the picture, because b.pull() below overwrites the host side with the
    // result.
    std::vector<uint8_t> orig(b.h.begin(), b.h.begin() + w * h * 3 / 2);
    Pic pic(b.p, PIXEL_FORMAT_YUV_SEMIPLANAR_420, w, h, w, h, w * h * 3 / 2);
    // Both regions are 64 x 32, so the job is a plain copy. They overlap in columns 32 to 63 and
    // rows 16 to 31, where reading after writing would give different bytes.
    Roi crop(0, 63, 0, 31), paste(32, 95, 16, 47);
    ASSERT_EQ(acldvppVpcCropAndPasteAsync(chan_, pic.d, pic.d, crop.r, paste.r, stream_), ACL_SUCCESS);
    ASSERT_EQ(aclrtSynchronizeStream(stream_), ACL_SUCCESS);
    b.pull();
    // Row y of the crop must appear at row 16 + y from column 32 on, exactly and without
    // tolerance, since nothing is scaled.
    for (uint32_t y = 0; y < 32; ++y)
        ASSERT_EQ(std::memcmp(b.h.data() + (16 + y) * w + 32, orig.data() + y * w, 64), 0) << y;
}

// Colour conversion geometry rules.
TEST_F(DvppTest, ConvertColorRules) {
    struct Side {
        acldvppPixelFormat f;
        uint32_t w, h, ws, hs, size;
    };
    // The two valid sides from which most cases are built: 4608 bytes of YUV and 192 x 48 = 9216
    // bytes of RGB.
    const Side yuv{PIXEL_FORMAT_YUV_SEMIPLANAR_420, 64, 48, 64, 48, 64 * 48 * 3 / 2};
    const Side rgb{PIXEL_FORMAT_RGB_888, 64, 48, 192, 48, 192 * 48};
    // Most refused rows change one side only. Of the two bad RGB strides, 195 is 3 x 65, where 65
    // is no multiple of 16, and 144 is 3 x 48, which is aligned but shorter than a row of 64
    // pixels.
    struct Case {
        const char *name;
        bool ok;
        Side in, out;
    } cases[] = {
        {"NV12 to RGB", true, yuv, rgb},
        {"NV21 to BGR",
         true,
         {PIXEL_FORMAT_YVU_SEMIPLANAR_420, 64, 48, 64, 48, 4608},
         {PIXEL_FORMAT_BGR_888, 64, 48, 192, 48, 9216}},
        {"RGB to NV12", true, rgb, yuv},
        {"odd size",
         true,
         {PIXEL_FORMAT_YUV_SEMIPLANAR_420, 63, 47, 64, 48, 4608},
         {PIXEL_FORMAT_RGB_888, 63, 47, 192, 48, 9216}},
        {"output width differs", false, yuv, {PIXEL_FORMAT_RGB_888, 48, 48, 192, 48, 9216}},
        {"output height differs", false, yuv, {PIXEL_FORMAT_RGB_888, 64, 46, 192, 48, 9216}},
        {"RGB stride not 3 x a multiple of 16", false, yuv, {PIXEL_FORMAT_RGB_888, 64, 48, 195, 48, 195 * 48}},
        {"RGB stride below 3 x width", false, yuv, {PIXEL_FORMAT_RGB_888, 64, 48, 144, 48, 9216}},
        {"RGB size below the strides", false, yuv, {PIXEL_FORMAT_RGB_888, 64, 48, 192, 48, 9215}},
        {"RGB height stride below height", false, yuv, {PIXEL_FORMAT_RGB_888, 64, 48, 192, 46, 9216}},
        {"YUV stride not a multiple of 16", false, {PIXEL_FORMAT_YUV_SEMIPLANAR_420, 64, 48, 72, 48, 5184}, rgb},
        {"YUV to YUV", false, yuv, yuv},
        {"RGB to RGB", false, rgb, rgb},
        {"YUV400 in", false, {PIXEL_FORMAT_YUV_400, 64, 48, 64, 48, 4608}, rgb},
        {"ARGB out", false, yuv, {PIXEL_FORMAT_ARGB_8888, 64, 48, 256, 48, 256 * 48}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each block is as large as the size stated in its description, so a picture with a wrong
        // stride still has real memory behind it.
        Block inBlock(c.in.size, 0x40), outBlock(c.out.size, kFill);
        Pic in(inBlock.p, c.in.f, c.in.w, c.in.h, c.in.ws, c.in.hs, c.in.size);
        Pic out(outBlock.p, c.out.f, c.out.w, c.out.h, c.out.ws, c.out.hs, c.out.size);
        aclError ret = acldvppVpcConvertColorAsync(chan_, in.d, out.d, stream_);
        EXPECT_EQ(aclrtSynchronizeStream(stream_), ACL_SUCCESS);
        // Acceptance has to match the table in both directions: a refused valid case fails as
        // surely as an accepted invalid one.
        EXPECT_EQ(ret == ACL_SUCCESS, c.ok) << ret;
        // The output must change exactly when the call is accepted, which also catches a job that
        // reports success and writes nothing.
        EXPECT_EQ(outBlock.unchanged(), !c.ok);
        EXPECT_TRUE(inBlock.unchanged());
    }
    // Memory that is not DVPP memory.
    Block inBlock(yuv.size);
    // Large enough and correctly described, so the place of this memory is the one thing wrong
    // with the call.
    std::vector<uint8_t> host(rgb.size, kFill);
    Pic in(inBlock.p, yuv.f, yuv.w, yuv.h, yuv.ws, yuv.hs, yuv.size);
    Pic out(host.data(), rgb.f, rgb.w, rgb.h, rgb.ws, rgb.hs, rgb.size);
    EXPECT_NE(acldvppVpcConvertColorAsync(chan_, in.d, out.d, stream_), ACL_SUCCESS);
    EXPECT_EQ(std::count(host.begin(), host.end(), kFill), long(host.size()));
}

TEST_F(DvppTest, ConvertColorMatchesOpenCv) {
    const uint32_t w = 160, h = 90, ws = 160, hs = 90;
    Block yuvBlock(ws * hs * 3 / 2);
    paintNv12(yuvBlock.h.data(), w, h, ws, hs);
    yuvBlock.push();
    // A view of the painted host bytes, 90 + 45 = 135 rows of 160. The same bytes serve as NV12
    // and NV21; only the format and OpenCV's code say which chroma byte comes first.
    cv::Mat nv12(int(hs * 3 / 2), int(ws), CV_8UC1, yuvBlock.h.data());
    const uint32_t rws = 3 * 160, rsize = rws * hs;
    struct Case {
        acldvppPixelFormat yuv, rgb;
        int code;
    } cases[] = {
        {PIXEL_FORMAT_YUV_SEMIPLANAR_420, PIXEL_FORMAT_RGB_888, cv::COLOR_YUV2RGB_NV12},
        {PIXEL_FORMAT_YUV_SEMIPLANAR_420, PIXEL_FORMAT_BGR_888, cv::COLOR_YUV2BGR_NV12},
        {PIXEL_FORMAT_YVU_SEMIPLANAR_420, PIXEL_FORMAT_RGB_888, cv::COLOR_YUV2RGB_NV21},
        {PIXEL_FORMAT_YVU_SEMIPLANAR_420, PIXEL_FORMAT_BGR_888, cv::COLOR_YUV2BGR_NV21},
    };
    for (const Case &c : cases) {
        Block rgbBlock(rsize, kFill);
        Pic in(yuvBlock.p, c.yuv, w, h, ws, hs, ws * hs * 3 / 2);
        Pic out(rgbBlock.p, c.rgb, w, h, rws, hs, rsize);
        ASSERT_EQ(acldvppVpcConvertColorAsync(chan_, in.d, out.d, stream_), ACL_SUCCESS);
        ASSERT_EQ(aclrtSynchronizeStream(stream_), ACL_SUCCESS);
        cv::Mat want;
        cv::cvtColor(nv12, want, c.code);
        // The output is viewed with its stride of 480 bytes as the row step. pull also refreshes
        // rgbBlock.h, which the way back uses below.
        expectClose(cv::Mat(int(h), int(w), CV_8UC3, rgbBlock.pull().data(), rws), want, 3, 1.0, "to RGB");

        // And back: compared with OpenCV's conversion of the same RGB bytes.
        Block backBlock(ws * hs * 3 / 2, kFill);
        Pic rgbIn(rgbBlock.p, c.rgb, w, h, rws, hs, rsize);
        Pic back(backBlock.p, c.yuv, w, h, ws, hs, ws * hs * 3 / 2);
        ASSERT_EQ(acldvppVpcConvertColorAsync(chan_, rgbIn.d, back.d, stream_), ACL_SUCCESS);
        ASSERT_EQ(aclrtSynchronizeStream(stream_), ACL_SUCCESS);
        cv::Mat i420;
        // Starts from the converted RGB bytes and not from the original picture, so errors of the
        // first conversion are not counted again. I420 is used because it keeps U and V in
        // separate planes.
        cv::cvtColor(cv::Mat(int(h), int(w), CV_8UC3, rgbBlock.h.data(), rws), i420,
                     c.rgb == PIXEL_FORMAT_RGB_888 ? cv::COLOR_RGB2YUV_I420 : cv::COLOR_BGR2YUV_I420);
        Planes got = split(backBlock.pull().data(), ws, hs, 0, int(w) - 1, 0, int(h) - 1);
        // After the swap got.u and got.v mean the same for both YUV formats and can be compared
        // with the I420 planes.
        if (c.yuv == PIXEL_FORMAT_YVU_SEMIPLANAR_420) std::swap(got.u, got.v);
        const int cw = int(w / 2), ch = int(h / 2);
        cv::Mat wy = i420(cv::Rect(0, 0, int(w), int(h)));
        // I420 stores the planes one after the other. With 160 x 90 pixels, U starts at byte 14400
        // and V at 14400 + 80 x 45 = 18000.
        cv::Mat wu = cv::Mat(ch, cw, CV_8UC1, i420.data + w * h);
        cv::Mat wv = cv::Mat(ch, cw, CV_8UC1, i420.data + w * h + cw * ch);
        expectClose(got.y, wy, 2, 1.0, "back y");
        expectClose(got.u, wu, 3, 1.0, "back u");
        expectClose(got.v, wv, 3, 1.0, "back v");
    }
}

// The three jobs run when the stream is waited for, not when queued: the
// output is untouched until then, the input is read then (bytes written in
// between are what is used), and an input freed in between fails the wait.
TEST_F(DvppTest, JobsReadAndWriteWhenWaitedFor) {
    const uint32_t w = 96, h = 64, yuvSize = w * h * 3 / 2, rgbSize = 3 * w * h;
    // Compressed bytes, so the JPEG case sizes its input by the file and not by the picture's
    // dimensions.
    const std::vector<uint8_t> jpeg = readFile("baseline.jpg");
    enum Kind { Crop, Convert, Jpeg };
    struct Case {
        const char *name;
        Kind kind;
        size_t inSize;
        uint32_t outStride, outSize;
    } cases[] = {
        {"crop and paste", Crop, yuvSize, w, yuvSize},
        {"colour conversion", Convert, yuvSize, 3 * w, rgbSize},
        {"JPEG decoding", Jpeg, jpeg.size(), 128, 128 * h * 3 / 2},  // rows of 64-byte multiples
    };
    for (const Case &c : cases) {
        for (const char *change : {"rewritten", "freed", "freed and allocated again"}) {
            SCOPED_TRACE(std::string(c.name) + ", input " + change);
            // Both freeing variants begin with f, so the first letter separates them from
            // "rewritten".
            const bool freeInput = change[0] == 'f';
            // Held by pointer so that the block can be freed in the middle of the test, while the
            // job is still queued.
            auto in = std::make_unique<Block>(c.inSize);
            Block out(c.outSize, kFill);
            if (c.kind == Jpeg)
                std::copy(jpeg.begin(), jpeg.end(), in->h.begin());
            else
                paintNv12(in->h.data(), w, h, w, h);
            in->push();
            // Used by the crop and the conversion. The JPEG job is handed the raw bytes and their
            // length instead.
            Pic inPic(in->p, PIXEL_FORMAT_YUV_SEMIPLANAR_420, w, h, w, h, yuvSize);
            Pic outPic(out.p, c.kind == Convert ? PIXEL_FORMAT_RGB_888 : PIXEL_FORMAT_YUV_SEMIPLANAR_420, w, h,
                       c.outStride, h, c.outSize);
            Roi crop(0, w - 1, 0, h - 1), paste(0, w - 1, 0, h - 1);
            aclError queued =
                c.kind == Crop      ? acldvppVpcCropAndPasteAsync(chan_, inPic.d, outPic.d, crop.r, paste.r, stream_)
                : c.kind == Convert ? acldvppVpcConvertColorAsync(chan_, inPic.d, outPic.d, stream_)
                                    : acldvppJpegDecodeAsync(chan_, in->p, uint32_t(jpeg.size()), outPic.d, stream_);
            ASSERT_EQ(queued, ACL_SUCCESS);
            // Shows that queuing alone writes nothing. Without this check a job that ran at once
            // could pass for a deferred one.
            EXPECT_TRUE(out.unchanged());
            if (freeInput) {
                // Remembered so that the second allocation can be shown to reuse the address.
                void *was = in->p;
                in.reset();
                // The same address handed out again (the last freed mapping
                // of a size is the first reused) is still not the job's block.
                std::unique_ptr<Block> again;
                if (std::string(change) != "freed") {
                    again = std::make_unique<Block>(c.inSize);
                    // Without the same address this variant would merely repeat the plain freed
                    // one. The assertion makes sure the case really arises.
                    ASSERT_EQ(again->p, was);
                }
                // The queued call was accepted, so the error surfaces at the wait. An address that
                // is valid again does not count: the block the job was queued with is gone.
                EXPECT_EQ(aclrtSynchronizeStream(stream_), ACL_ERROR_INVALID_MEMORY);
                EXPECT_TRUE(out.unchanged());
                continue;
            }
            // Flat mid-grey: a scaled or converted copy of it is flat too;
            // a JPEG stream of zeros does not decode.
            tq_test::FillDevice(in->p, 128, c.inSize);
            // The job runs here and therefore sees the grey bytes, not the content that was
            // present when it was queued.
            aclError waited = aclrtSynchronizeStream(stream_);
            if (c.kind == Jpeg) {
                EXPECT_NE(waited, ACL_SUCCESS);
                // A decode that fails at the wait must leave the output as it was.
                EXPECT_TRUE(out.unchanged());
                continue;
            }
            ASSERT_EQ(waited, ACL_SUCCESS);
            const size_t n = c.kind == Crop ? yuvSize : rgbSize;
            const std::vector<uint8_t> &got = out.pull();
            // With chroma at 128 there is no colour. The usual video-range formula turns luma 128
            // into 1.164 x (128 - 16), about 130, which the tolerance of 2 still admits.
            for (size_t i = 0; i < n; ++i) ASSERT_NEAR(got[i], 128, 2) << i;
        }
    }
}

TEST_F(DvppTest, CallsNeedAContext) {
    // Allocated on the test's own thread, so the free tried below is refused for the thread it
    // comes from and not for the pointer.
    Block b(64);
    acldvppChannelDesc *d = acldvppCreateChannelDesc();
    ASSERT_NE(d, nullptr);
    // A thread with no device: memory, channel and job calls are refused.
    aclError mallocRet = 0, freeRet = 0, channelRet = 0;
    acldvppChannelDesc *descRet = nullptr;
    // The current context belongs to a thread, and this new one never sets any. Results are stored
    // and checked after the join, which keeps the assertions on the test's thread.
    std::thread t([&] {
        void *p = nullptr;
        mallocRet = acldvppMalloc(&p, 64);
        freeRet = acldvppFree(b.p);
        channelRet = acldvppCreateChannel(d);
        descRet = acldvppCreateChannelDesc();
    });
    t.join();
    // The codes start at 0, which is ACL_SUCCESS, so a call that never stored its result would
    // fail these checks.
    EXPECT_NE(mallocRet, ACL_SUCCESS);
    EXPECT_NE(freeRet, ACL_SUCCESS);
    EXPECT_NE(channelRet, ACL_SUCCESS);
    EXPECT_EQ(descRet, nullptr);
    // The one channel is the fixture's. The refused call opened none on d, so d can be destroyed
    // without closing a channel first.
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_CHANNELS), 1u);
    EXPECT_EQ(acldvppDestroyChannelDesc(d), ACL_SUCCESS);
}

}  // namespace
