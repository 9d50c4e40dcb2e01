// Crop-and-paste jobs through the processor's facades: letterbox geometry and
// pixels, stretch / patch / two-halves jobs, ownership of the output buffer
// and every failure path.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "dvpp_cropandpastex.h"
#include "dvpp_processx.h"
#include "test_dvpp_support.h"

using dvpptest::Captured;
using dvpptest::kFault;
using dvpptest::Roi;
using dvpptest::Rois;

namespace {

// Runs crop-and-paste jobs through DvppProcessx and checks the return code, the regions created,
// the pixels, the printed text and the number of live runtime objects. CropTest prepares the
// processor and notes the live count; the suites built on it make a source, clear counters and
// records, run one job and compare. Pictures live in an inner block so that the final count comes
// after their release. Failure cases start from sentinel destinations, which must come back
// unchanged except for a left half that was already finished. Expected messages carry %d where
// WithCode puts the injected error code.
std::string WithCode(std::string text) {
    size_t at = text.find("%d");
    if (at != std::string::npos) {
        text.replace(at, 2, std::to_string(kFault));
    }
    return text;
}

// Number of bytes the job is expected to clear for a picture of `request` bytes: rounded up to a
// multiple of 32, plus another 32. 614400 is already a multiple and gives 614432; 195696 goes up
// to 195712 and gives 195744.
size_t FillFor(size_t request) { return ((request + 31) & ~size_t{31}) + 32; }

class CropTest : public ::testing::Test {
protected:
    // The order matters: leftover faults go first so that InitResource can't trip over one, and
    // the live count is taken after it so that whatever the processor keeps for itself belongs to
    // the baseline.
    void SetUp() override {
        hostaclTestClearFaults();
        ASSERT_EQ(dvpp_.InitResource(dvpptest::Stream()), 0);
        liveStart_ = hostaclTestLiveTotal();
        dvpptest::ClearRecords();
    }
    // A test that stops at a failed assertion may leave a fault armed, which would otherwise fire
    // in a later test.
    void TearDown() override { hostaclTestClearFaults(); }

    DvppProcessx dvpp_;
    size_t liveStart_ = 0;
};

// ---- letterbox ----

struct LetterboxCase {
    uint32_t srcW, srcH, outW, outH;
    // Edges are given as left, right, top, bottom, and the right and bottom ones are included: {0,
    // 1919, 0, 1079} is a whole 1920x1080 picture.
    Roi crop, paste;
    // The buffer's own dimensions, which may exceed the picture's. The size is that of NV12, one
    // and a half bytes per pixel: 432 x 302 x 3 / 2 = 195696.
    uint32_t alignW, alignH, size;
};

std::ostream &operator<<(std::ostream &os, const LetterboxCase &c) {
    return os << c.srcW << "x" << c.srcH << " to " << c.outW << "x" << c.outH;
}

class LetterboxTest : public CropTest, public ::testing::WithParamInterface<LetterboxCase> {};

TEST_P(LetterboxTest, RegionsRecordAndPixels) {
    const LetterboxCase &c = GetParam();
    {
        ImageData src = dvpptest::MakeNv12(c.srcW, c.srcH);
        ImageData dst;
        // Cleared again once the source exists, so that the regions and fills compared below come
        // from the job alone.
        dvpptest::ClearRecords();
        ASSERT_EQ(dvpp_.CropAndPadding(dst, src, c.outW, c.outH), 0);
        ASSERT_EQ(Rois().size(), 2u);
        EXPECT_EQ(Rois()[0], c.crop);
        EXPECT_EQ(Rois()[1], c.paste);
        EXPECT_EQ(dst.width, c.outW);
        EXPECT_EQ(dst.height, c.outH);
        EXPECT_EQ(dst.alignWidth, c.alignW);
        EXPECT_EQ(dst.alignHeight, c.alignH);
        EXPECT_EQ(dst.size, c.size);
        // The picture is the sole owner of its buffer; the finished job must not keep a share.
        EXPECT_EQ(dst.data.use_count(), 1);
        EXPECT_EQ(dvpptest::MemsetCounts(), std::vector<size_t>{FillFor(c.size)});
        dvpptest::ExpectPasted(src, dst.data.get(), dst.alignWidth, dst.alignHeight, c.crop, c.paste);
        // Only the source and the result are alive: no descriptions or regions.
        EXPECT_EQ(hostaclTestLiveCount(HOSTACL_DVPP_BLOCKS), 2u);
        EXPECT_EQ(hostaclTestLiveCount(HOSTACL_PIC_DESCS), 0u);
        EXPECT_EQ(hostaclTestLiveCount(HOSTACL_ROI_CONFIGS), 0u);
    }
    EXPECT_EQ(hostaclTestLiveTotal(), liveStart_);
}

// 1920x1080 shrinks by three to 640x360, which leaves 280 rows, so it is pasted at rows 140 to
// 499. The left paste edge is expected on a multiple of 16 while the right one stays where
// centring puts it: 1080x1920 becomes 360 columns centred at 140 to 499, but is pasted at 144 to
// 499. An odd source loses its last column and row, so 1921x1081 is cropped like 1920x1080. An
// output of 417x301 gets a 432x302 buffer, and its paste ends at column 415.
INSTANTIATE_TEST_SUITE_P(
    Geometry, LetterboxTest,
    ::testing::Values(LetterboxCase{1920, 1080, 640, 640, {0, 1919, 0, 1079}, {0, 639, 140, 499}, 640, 640, 614400},
                      LetterboxCase{1080, 1920, 640, 640, {0, 1079, 0, 1919}, {144, 499, 0, 639}, 640, 640, 614400},
                      LetterboxCase{1366, 768, 640, 640, {0, 1365, 0, 767}, {0, 639, 140, 497}, 640, 640, 614400},
                      LetterboxCase{1000, 1000, 640, 480, {0, 999, 0, 999}, {80, 559, 0, 479}, 640, 480, 460800},
                      LetterboxCase{640, 640, 640, 640, {0, 639, 0, 639}, {0, 639, 0, 639}, 640, 640, 614400},
                      LetterboxCase{1920, 1080, 640, 384, {0, 1919, 0, 1079}, {0, 639, 10, 371}, 640, 384, 368640},
                      LetterboxCase{200, 300, 224, 224, {0, 199, 0, 299}, {32, 185, 0, 223}, 224, 224, 75264},
                      LetterboxCase{100, 1000, 640, 640, {0, 99, 0, 999}, {288, 351, 0, 639}, 640, 640, 614400},
                      LetterboxCase{1921, 1081, 640, 640, {0, 1919, 0, 1079}, {0, 639, 138, 499}, 640, 640, 614400},
                      LetterboxCase{1920, 1080, 417, 301, {0, 1919, 0, 1079}, {0, 415, 32, 265}, 432, 302, 195696}));

TEST_F(CropTest, LetterboxReplacesTheDestinationsBytes) {
    ImageData src = dvpptest::MakeNv12(320, 240);
    ImageData dst = dvpptest::MakeSentinel();
    ImageData keeper = dst;  // a second share keeps the old block alive
    const size_t blocks = hostaclTestLiveCount(HOSTACL_DVPP_BLOCKS);
    ASSERT_EQ(dvpp_.CropAndPadding(dst, src, 224, 224), 0);
    // The job must put its result in a new block. Writing into the old one would change the
    // picture that keeper still shows.
    EXPECT_NE(dst.data.get(), keeper.data.get());
    EXPECT_EQ(keeper.data.use_count(), 1);
    // `blocks` counted the source and the sentinel; the result adds one. Dropping keeper then
    // frees the sentinel, and dropping dst leaves the source alone.
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_DVPP_BLOCKS), blocks + 1);
    keeper = ImageData();
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_DVPP_BLOCKS), blocks);
    dst = ImageData();
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_DVPP_BLOCKS), blocks - 1);
}

// Paste regions that rounding empties or wraps are refused before any region
// is created.
struct BadLetterboxCase {
    uint32_t srcW, srcH, outW, outH;
    // The whole printed text, compared exactly, so an additional line fails as well.
    const char *message;
};

std::ostream &operator<<(std::ostream &os, const BadLetterboxCase &c) {
    return os << c.srcW << "x" << c.srcH << " to " << c.outW << "x" << c.outH;
}

class BadLetterboxTest : public CropTest, public ::testing::WithParamInterface<BadLetterboxCase> {};

TEST_P(BadLetterboxTest, RefusedWithNothingLeft) {
    const BadLetterboxCase &c = GetParam();
    {
        ImageData src = dvpptest::MakeNv12(c.srcW, c.srcH);
        ImageData dst = dvpptest::MakeSentinel();
        // A copy that shares the sentinel's data, kept to show that a refused job changes neither
        // the fields nor the buffer of dst.
        const ImageData before = dst;
        const size_t live = hostaclTestLiveTotal();
        // Also zeroes the call counters, so the check for the paste call below covers this job
        // only.
        hostaclTestClearFaults();
        dvpptest::ClearRecords();
        int32_t ret = 0;
        std::string out = Captured([&] { ret = dvpp_.CropAndPadding(dst, src, c.outW, c.outH); });
        EXPECT_EQ(ret, -1);
        EXPECT_EQ(out, c.message);
        EXPECT_TRUE(Rois().empty());
        EXPECT_EQ(hostaclTestCallCount("acldvppVpcCropAndPasteAsync"), 0);
        dvpptest::ExpectSameRecord(dst, before);
        EXPECT_EQ(hostaclTestLiveTotal(), live);
    }
    EXPECT_EQ(hostaclTestLiveTotal(), liveStart_);
}

// 10x4000 fitted into 640 rows is 1.6 columns wide, and the left edge at 320 ends up past the
// right edge at 319. With an output one column wide the right edge falls one below zero, which
// reads as 4294967295 in 32 unsigned bits; a plain left <= right test would let that through.
INSTANTIATE_TEST_SUITE_P(
    Mend, BadLetterboxTest,
    ::testing::Values(
        BadLetterboxCase{10, 4000, 640, 640,
                         "[ERROR]  ResizeWithPadding paste area invalid, left 320, right 319, top 0, bottom 639\n"},
        BadLetterboxCase{1080, 1920, 1, 640,
                         "[ERROR]  ResizeWithPadding paste area invalid, left 0, right 4294967295, top 318, "
                         "bottom 319\n"}));

// ---- stretch, patch and two-halves jobs ----

enum class Job { Letterbox, Stretch, Patch, Halves };

struct StretchCase {
    Job job;
    uint32_t srcW, srcH, outW, outH;
    std::array<uint32_t, 4> patch;  // left, top, right, bottom
    // In the order the job creates them, since the recorded list is compared as a whole. The
    // two-halves job has four entries, the others two.
    std::vector<Roi> rois;          // crop, paste (then right crop, paste)
    uint32_t alignW, alignH, size;
};

std::ostream &operator<<(std::ostream &os, const StretchCase &c) {
    return os << static_cast<int>(c.job) << ": " << c.srcW << "x" << c.srcH << " to " << c.outW << "x" << c.outH;
}

class StretchTest : public CropTest, public ::testing::WithParamInterface<StretchCase> {};

TEST_P(StretchTest, RegionsRecordAndPixels) {
    const StretchCase &c = GetParam();
    {
        ImageData src = dvpptest::MakeNv12(c.srcW, c.srcH);
        ImageData dst, left, right;
        ImageData combined;
        // Four different values that fit no real picture. Crop2Paste is expected to fill in only
        // the data and size of the combined record, and these show that it leaves the other fields
        // as they were.
        combined.width = 3;
        combined.height = 4;
        combined.alignWidth = 5;
        combined.alignHeight = 6;
        dvpptest::ClearRecords();
        // Neither success nor the -1 of a failed job, so a branch that forgot to set it would be
        // noticed.
        int32_t ret = -2;
        if (c.job == Job::Stretch) {
            ret = dvpp_.CropAndPaste(dst, src, c.outW, c.outH);
        } else if (c.job == Job::Patch) {
            ret = dvpp_.PatchCropAndPaste(dst, src, c.patch[0], c.patch[1], c.patch[2], c.patch[3], c.outW, c.outH);
        } else {
            ret = dvpp_.Crop2Paste(combined, left, right, src, c.outW, c.outH);
        }
        ASSERT_EQ(ret, 0);
        EXPECT_EQ(Rois(), c.rois);
        // The source and one output block. This holds for the two halves too, because both
        // pictures lie in a single allocation.
        EXPECT_EQ(hostaclTestLiveCount(HOSTACL_DVPP_BLOCKS), 2u);
        EXPECT_EQ(hostaclTestLiveCount(HOSTACL_PIC_DESCS), 0u);
        EXPECT_EQ(hostaclTestLiveCount(HOSTACL_ROI_CONFIGS), 0u);
        std::vector<ImageData *> pictures;
        if (c.job == Job::Halves) {
            pictures = {&left, &right};
            // One fill covers both halves: two pictures of 614400 bytes are 1228800, and the
            // expected count is 1228832. Two separate fills would give a list of two entries.
            EXPECT_EQ(dvpptest::MemsetCounts(), std::vector<size_t>{FillFor(2 * size_t{c.size})});
            // The right picture starts directly after the left one, and the combined record points
            // at the start of the pair.
            EXPECT_EQ(right.data.get(), left.data.get() + c.size);
            EXPECT_EQ(combined.data.get(), left.data.get());
            EXPECT_EQ(combined.size, 2 * c.size);
            EXPECT_EQ(combined.width, 3u);
            EXPECT_EQ(combined.height, 4u);
            EXPECT_EQ(combined.alignWidth, 5u);
            EXPECT_EQ(combined.alignHeight, 6u);
        } else {
            pictures = {&dst};
            EXPECT_EQ(dvpptest::MemsetCounts(), std::vector<size_t>{FillFor(c.size)});
        }
        for (size_t i = 0; i < pictures.size(); ++i) {
            const ImageData &p = *pictures[i];
            EXPECT_EQ(p.width, c.outW);
            EXPECT_EQ(p.height, c.outH);
            EXPECT_EQ(p.alignWidth, c.alignW);
            EXPECT_EQ(p.alignHeight, c.alignH);
            EXPECT_EQ(p.size, c.size);
            // Regions come in crop and paste pairs, so picture i uses entries 2i and 2i + 1: the
            // left half 0 and 1, the right half 2 and 3.
            dvpptest::ExpectPasted(src, p.data.get(), p.alignWidth, p.alignHeight, c.rois[2 * i], c.rois[2 * i + 1]);
        }
    }
    EXPECT_EQ(hostaclTestLiveTotal(), liveStart_);
}

const Roi kFull640{0, 639, 0, 639};

// These jobs fill the output without keeping proportions. Patch edges go down to even numbers and
// the right and bottom ones are then exclusive: 101 to 301 becomes columns 100 to 299. Halves are
// split at an even column as well. A width of 1919 gives 958 columns each, 0 to 957 and 958 to
// 1917, and drops the last one. A width of 1922 gives 960 on the left and 962 on the right, so the
// halves need not be equally wide.
INSTANTIATE_TEST_SUITE_P(
    Geometry, StretchTest,
    ::testing::Values(
        StretchCase{Job::Stretch, 1921, 1081, 640, 360, {}, {{0, 1919, 0, 1079}, {0, 639, 0, 359}}, 640, 360, 345600},
        StretchCase{Job::Stretch, 1920, 1080, 417, 301, {}, {{0, 1919, 0, 1079}, {0, 415, 0, 299}}, 432, 302, 195696},
        StretchCase{Job::Patch,
                    640,
                    480,
                    224,
                    224,
                    {101, 51, 301, 251},
                    {{100, 299, 50, 249}, {0, 223, 0, 223}},
                    224,
                    224,
                    75264},
        StretchCase{Job::Halves,
                    1920,
                    1080,
                    640,
                    640,
                    {},
                    {{0, 959, 0, 1079}, kFull640, {960, 1919, 0, 1079}, kFull640},
                    640,
                    640,
                    614400},
        StretchCase{Job::Halves,
                    1919,
                    1080,
                    640,
                    640,
                    {},
                    {{0, 957, 0, 1079}, kFull640, {958, 1917, 0, 1079}, kFull640},
                    640,
                    640,
                    614400},
        StretchCase{Job::Halves,
                    1922,
                    1080,
                    640,
                    640,
                    {},
                    {{0, 959, 0, 1079}, kFull640, {960, 1921, 0, 1079}, kFull640},
                    640,
                    640,
                    614400}));

TEST_F(CropTest, HalvesShareOneBlockFreedAfterTheLastRecord) {
    // Has to start sorted: next_permutation returns false on wrapping round, so only from here
    // does the loop go through all six orders of release.
    std::array<int, 3> order{0, 1, 2};
    do {
        ImageData src = dvpptest::MakeNv12(256, 128);
        std::array<ImageData, 3> records;  // combined, left, right
        ASSERT_EQ(dvpp_.Crop2Paste(records[0], records[1], records[2], src, 64, 64), 0);
        const size_t blocks = hostaclTestLiveCount(HOSTACL_DVPP_BLOCKS);
        hostaclTestClearFaults();  // zero the call counters
        records[order[0]] = ImageData();
        records[order[1]] = ImageData();
        // After two of the three records are gone the block must still be there, whichever one is
        // left. The right record is the telling case, as its pointer lies inside the block and not
        // at its start.
        EXPECT_EQ(hostaclTestLiveCount(HOSTACL_DVPP_BLOCKS), blocks);
        EXPECT_EQ(hostaclTestCallCount("acldvppFree"), 0);
        records[order[2]] = ImageData();
        EXPECT_EQ(hostaclTestLiveCount(HOSTACL_DVPP_BLOCKS), blocks - 1);
        // Exactly one free for three owners; the count would be higher if a record released the
        // block on its own.
        EXPECT_EQ(hostaclTestCallCount("acldvppFree"), 1);
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(hostaclTestLiveTotal(), liveStart_);
}

// Patches whose even-trimmed edges enclose nothing, or wrap below zero.
class BadPatchTest : public CropTest, public ::testing::WithParamInterface<std::array<uint32_t, 4>> {};

TEST_P(BadPatchTest, RefusedWithNothingLeft) {
    // Left, top, right, bottom, the argument order of PatchCropAndPaste and not the order used in
    // Roi.
    const std::array<uint32_t, 4> &e = GetParam();
    {
        ImageData src = dvpptest::MakeNv12(640, 480);
        ImageData dst = dvpptest::MakeSentinel();
        const ImageData before = dst;
        const size_t live = hostaclTestLiveTotal();
        hostaclTestClearFaults();
        dvpptest::ClearRecords();
        int32_t ret = 0;
        std::string out = Captured([&] { ret = dvpp_.PatchCropAndPaste(dst, src, e[0], e[1], e[2], e[3], 224, 224); });
        EXPECT_EQ(ret, -1);
        // The message repeats the edges as the caller gave them, not the trimmed ones, so 101 is
        // printed as 101.
        EXPECT_EQ(out, "[ERROR]  PatchProcess patch invalid, left " + std::to_string(e[0]) + ", top " +
                           std::to_string(e[1]) + ", right " + std::to_string(e[2]) + ", bottom " +
                           std::to_string(e[3]) + "\n");
        EXPECT_TRUE(Rois().empty());
        EXPECT_EQ(hostaclTestCallCount("acldvppVpcCropAndPasteAsync"), 0);
        dvpptest::ExpectSameRecord(dst, before);
        EXPECT_EQ(hostaclTestLiveTotal(), live);
    }
    EXPECT_EQ(hostaclTestLiveTotal(), liveStart_);
}

// Trimming comes before the comparison. A right edge of 1 becomes 0, and its last included column
// would be one below zero. An edge pair of 100 and 101 becomes 100 and 100, whose last column 99
// lies before the first.
INSTANTIATE_TEST_SUITE_P(Mend, BadPatchTest,
                         ::testing::Values(std::array<uint32_t, 4>{0, 0, 1, 100},      // right wraps
                                           std::array<uint32_t, 4>{0, 0, 100, 0},      // bottom wraps
                                           std::array<uint32_t, 4>{100, 0, 100, 100},  // no width
                                           std::array<uint32_t, 4>{100, 0, 101, 100},  // trimmed to no width
                                           std::array<uint32_t, 4>{200, 0, 100, 100},  // right before left
                                           std::array<uint32_t, 4>{0, 300, 100, 200}   // bottom before top
                                           ));

// ---- failures of the single-picture jobs ----

struct FaultCase {
    const char *fn;  // nullptr: no fault, a bad record instead
    // Which call of fn fails, counted from one since the faults were last cleared.
    int nth;
    std::string message;
    int badRecord = 0;  // 1: source alignWidth 0, 2: source alignHeight 0, 3: output width 0, 4: height 0
};

std::ostream &operator<<(std::ostream &os, const FaultCase &c) {
    return os << (c.fn != nullptr ? c.fn : "record") << "#" << c.nth << "/" << c.badRecord;
}

// Last line of the chain that each failed preparation prints. It must stay above the tables that
// append it: objects of one source file are initialised in order of definition, and a table placed
// earlier would read a string not yet constructed.
const std::string kInitTail = "[ERROR]  Dvpp cropandpaste failed for init error\n";

// The entries follow the job's steps: input description, buffer, clearing the buffer, output
// description, two regions, the paste call, the wait. The later the failure, the more there is to
// release. A failed clear prints the same text as a failed allocation, so those two cases differ
// only in the function that fails. Zeroed source fields stop the job at the input description,
// zero output sizes at the output one.
const std::vector<FaultCase> kSingleFaults = {
    {"acldvppCreatePicDesc", 1,
     "[ERROR]  acldvppCreatePicDesc vpcInputDesc_ failed\n[ERROR]  InitCropAndPasteInputDesc failed\n" + kInitTail},
    {"acldvppMalloc", 1,
     "[ERROR]  acldvppMalloc vpcOutBufferDev_ failed, aclRet = %d\n[ERROR]  InitCropAndPasteOutputDesc failed\n" +
         kInitTail},
    {"aclrtMemset", 1,
     "[ERROR]  acldvppMalloc vpcOutBufferDev_ failed, aclRet = %d\n[ERROR]  InitCropAndPasteOutputDesc failed\n" +
         kInitTail},
    {"acldvppCreatePicDesc", 2,
     "[ERROR]  acldvppCreatePicDesc vpcOutputDesc_ failed\n[ERROR]  InitCropAndPasteOutputDesc failed\n" + kInitTail},
    {"acldvppCreateRoiConfig", 1, "[ERROR]  acldvppCreateRoiConfig cropArea_ failed\n"},
    {"acldvppCreateRoiConfig", 2, "[ERROR]  acldvppCreateRoiConfig pasteArea_ failed\n"},
    {"acldvppVpcCropAndPasteAsync", 1, "[ERROR]  acldvppVpcCropAndPasteAsync failed, aclRet = %d\n"},
    {"aclrtSynchronizeStream", 1, "[ERROR]  crop and paste aclrtSynchronizeStream failed, aclRet = %d\n"},
    {nullptr, 0,
     "[ERROR]  InitResizeInputDesc AlignmentHelper failed. image w 320, h 240, align w0, h240\n"
     "[ERROR]  InitCropAndPasteInputDesc failed\n" +
         kInitTail,
     1},
    {nullptr, 0,
     "[ERROR]  InitResizeInputDesc AlignmentHelper failed. image w 320, h 240, align w320, h0\n"
     "[ERROR]  InitCropAndPasteInputDesc failed\n" +
         kInitTail,
     2},
    {nullptr, 0,
     "[ERROR]  InitResizeOutputDesc AlignmentHelper failed\n[ERROR]  InitCropAndPasteOutputDesc failed\n" + kInitTail,
     3},
    {nullptr, 0,
     "[ERROR]  InitResizeOutputDesc AlignmentHelper failed\n[ERROR]  InitCropAndPasteOutputDesc failed\n" + kInitTail,
     4},
};

class SingleFaultTest : public CropTest, public ::testing::WithParamInterface<std::tuple<Job, FaultCase>> {};

TEST_P(SingleFaultTest, ReportsAndLeavesNothing) {
    const Job job = std::get<0>(GetParam());
    const FaultCase &c = std::get<1>(GetParam());
    {
        ImageData src = dvpptest::MakeNv12(320, 240);
        uint32_t outW = 224, outH = 224;
        // Only the field in the record changes; the source buffer stays whole and is released as
        // usual.
        if (c.badRecord == 1) src.alignWidth = 0;
        if (c.badRecord == 2) src.alignHeight = 0;
        if (c.badRecord == 3) outW = 0;
        if (c.badRecord == 4) outH = 0;
        ImageData dst = dvpptest::MakeSentinel();
        const ImageData before = dst;
        // Counted with source and sentinel alive, so after the failure the number must be the
        // same, not zero.
        const size_t live = hostaclTestLiveTotal();
        hostaclTestClearFaults();
        // Armed after the clearing, which would remove it, and after the pictures are made, so
        // that their own allocations don't count towards nth.
        if (c.fn != nullptr) hostaclTestInjectFault(c.fn, c.nth, kFault);
        int32_t ret = 0;
        std::string out = Captured([&] {
            if (job == Job::Letterbox) {
                ret = dvpp_.CropAndPadding(dst, src, outW, outH);
            } else if (job == Job::Stretch) {
                ret = dvpp_.CropAndPaste(dst, src, outW, outH);
            } else {
                // Even edges inside the 320x240 source, so the patch itself is valid and only the
                // fault or the bad record can stop the job.
                ret = dvpp_.PatchCropAndPaste(dst, src, 10, 20, 300, 220, outW, outH);
            }
        });
        EXPECT_EQ(ret, -1);
        EXPECT_EQ(out, WithCode(c.message));
        if (c.fn != nullptr) {
            // Shows that the injected fault really fired, and that the job did not fail for some
            // other reason with the same return value.
            EXPECT_STREQ(hostaclTestLastFault(), c.fn);
        }
        dvpptest::ExpectSameRecord(dst, before);
        EXPECT_EQ(hostaclTestLiveTotal(), live);
    }
    EXPECT_EQ(hostaclTestLiveTotal(), liveStart_);
}

// Each of the three jobs meets each of the twelve entries, 36 cases in all, and the texts must be
// the same whichever job runs.
INSTANTIATE_TEST_SUITE_P(Faults, SingleFaultTest,
                         ::testing::Combine(::testing::Values(Job::Letterbox, Job::Stretch, Job::Patch),
                                            ::testing::ValuesIn(kSingleFaults)));

// ---- failures of the two-halves job ----

struct HalvesFaultCase {
    const char *fn;
    int nth;
    std::string message;
    // True when the fault strikes in the right half, after the left one has been completed and
    // handed to the caller.
    bool leftFilled;
};

std::ostream &operator<<(std::ostream &os, const HalvesFaultCase &c) { return os << c.fn << "#" << c.nth; }

class HalvesFaultTest : public CropTest, public ::testing::WithParamInterface<HalvesFaultCase> {};

TEST_P(HalvesFaultTest, ReportsAndKeepsWhatTheLeftHalfOwns) {
    const HalvesFaultCase &c = GetParam();
    {
        ImageData src = dvpptest::MakeNv12(640, 360);
        // Three separate sentinels, so a write to the wrong record can't hide behind shared data.
        ImageData combined = dvpptest::MakeSentinel(), left = dvpptest::MakeSentinel(),
                  right = dvpptest::MakeSentinel();
        const ImageData combinedBefore = combined, leftBefore = left, rightBefore = right;
        const size_t live = hostaclTestLiveTotal();
        hostaclTestClearFaults();
        hostaclTestInjectFault(c.fn, c.nth, kFault);
        int32_t ret = 0;
        std::string out = Captured([&] { ret = dvpp_.Crop2Paste(combined, left, right, src, 224, 224); });
        EXPECT_EQ(ret, -1);
        EXPECT_EQ(out, WithCode(c.message));
        EXPECT_STREQ(hostaclTestLastFault(), c.fn);
        // The combined and right records are filled only by a complete job, so they keep their old
        // contents in both kinds of failure.
        dvpptest::ExpectSameRecord(combined, combinedBefore);
        dvpptest::ExpectSameRecord(right, rightBefore);
        if (c.leftFilled) {
            EXPECT_EQ(left.width, 224u);
            EXPECT_EQ(left.alignHeight, 224u);
            // 224 x 224 x 3 / 2, the size of one half, although the block behind it was allocated
            // for two.
            EXPECT_EQ(left.size, 75264u);
            // The left record alone owns the block; neither the right nor the combined record has
            // taken a share yet.
            EXPECT_EQ(left.data.use_count(), 1);
            // The left picture is complete: its paste region holds source pixels.
            dvpptest::ExpectPasted(src, left.data.get(), 224, 224, {0, 319, 0, 359}, {0, 223, 0, 223});
            // The block owned by left is the one object added. Descriptions and regions of both
            // halves must be gone by now.
            EXPECT_EQ(hostaclTestLiveTotal(), live + 1);
            // Gives up the new block and takes the sentinel back, which leftBefore kept alive, so
            // the count returns to its value before the job.
            left = leftBefore;
        } else {
            dvpptest::ExpectSameRecord(left, leftBefore);
        }
        EXPECT_EQ(hostaclTestLiveTotal(), live);
    }
    EXPECT_EQ(hostaclTestLiveTotal(), liveStart_);
}

// Endings shared by several cases below. They build on kInitTail and so have to come after it.
const std::string kInputDescTail = "[ERROR]  InitCropAndPasteInputDesc failed\n" + kInitTail;
const std::string kOutputDescTail = "[ERROR]  InitCropAndPasteOutputDesc failed\n" + kInitTail;

// Each half creates an input and an output description, then a crop and a paste region, so calls 1
// and 2 belong to the left half and 3 and 4 to the right. The paste call and the wait happen once
// per half. Allocation and clearing appear only with a first call because one buffer serves both.
// Description errors read the same for either half; the later steps name the half, and leftFilled
// changes from the third description on.
INSTANTIATE_TEST_SUITE_P(
    Faults, HalvesFaultTest,
    ::testing::Values(
        HalvesFaultCase{"acldvppCreatePicDesc", 1,
                        "[ERROR]  acldvppCreatePicDesc vpcInputDesc_ failed\n" + kInputDescTail, false},
        HalvesFaultCase{"acldvppMalloc", 1,
                        "[ERROR]  acldvppMalloc vpcOutBufferDev_ failed, aclRet = %d\n" + kOutputDescTail, false},
        HalvesFaultCase{"aclrtMemset", 1,
                        "[ERROR]  acldvppMalloc vpcOutBufferDev_ failed, aclRet = %d\n" + kOutputDescTail, false},
        HalvesFaultCase{"acldvppCreatePicDesc", 2,
                        "[ERROR]  acldvppCreatePicDesc vpcOutputDesc_ failed\n" + kOutputDescTail, false},
        HalvesFaultCase{"acldvppCreateRoiConfig", 1, "[ERROR]  left acldvppCreateRoiConfig cropArea_ failed\n", false},
        HalvesFaultCase{"acldvppCreateRoiConfig", 2, "[ERROR]  left acldvppCreateRoiConfig pasteArea_ failed\n", false},
        HalvesFaultCase{"acldvppVpcCropAndPasteAsync", 1,
                        "[ERROR]  left acldvppVpcCropAndPasteAsync failed, aclRet = %d\n", false},
        HalvesFaultCase{"aclrtSynchronizeStream", 1,
                        "[ERROR]  left crop and paste aclrtSynchronizeStream failed, aclRet = %d\n", false},
        HalvesFaultCase{"acldvppCreatePicDesc", 3,
                        "[ERROR]  acldvppCreatePicDesc vpcInputDesc_ failed\n" + kInputDescTail, true},
        HalvesFaultCase{"acldvppCreatePicDesc", 4,
                        "[ERROR]  acldvppCreatePicDesc vpcOutputDesc_ failed\n" + kOutputDescTail, true},
        HalvesFaultCase{"acldvppCreateRoiConfig", 3, "[ERROR]  right acldvppCreateRoiConfig cropArea_ failed\n", true},
        HalvesFaultCase{"acldvppCreateRoiConfig", 4, "[ERROR]  right acldvppCreateRoiConfig pasteArea_ failed\n", true},
        HalvesFaultCase{"acldvppVpcCropAndPasteAsync", 2,
                        "[ERROR]  right acldvppVpcCropAndPasteAsync failed, aclRet = %d\n", true},
        HalvesFaultCase{"aclrtSynchronizeStream", 2,
                        "[ERROR]  right crop and paste aclrtSynchronizeStream failed, aclRet = %d\n", true}));

// A job prepared by hand (twice) and dropped without running frees its buffer.
TEST_F(CropTest, UnfinishedJobReleasesEverything) {
    ImageData src = dvpptest::MakeNv12(320, 240);
    const size_t live = hostaclTestLiveTotal();
    {
        DvppCropAndPastex job(dvpptest::Stream(), nullptr, 224, 224);
        ASSERT_EQ(job.InitCropAndPasteResource(src), 0);
        ASSERT_EQ(job.InitCropAndPasteResource(src), 0);  // replaces, does not pile up
        EXPECT_EQ(hostaclTestLiveTotal(), live + 3);      // two descriptions and the buffer
        job.DestroyCropAndPasteResource();
        // A second release must find nothing to do; freeing the descriptions twice would upset the
        // count below.
        job.DestroyCropAndPasteResource();
        // The descriptions and the buffer are gone while the job object still exists, so the
        // explicit call did the work and not the destructor.
        EXPECT_EQ(hostaclTestLiveTotal(), live + 1);
    }
    EXPECT_EQ(hostaclTestLiveTotal(), live);
}

}  // namespace
