// The media stand-in's JPEG decoder and picture information calls.
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "test_dvpp_standin_support.h"

using namespace dvpptest;

namespace {

// Output buffers are filled with this value before a decode, so a byte that still holds it counts
// as not written.
constexpr uint8_t kFill = 0x05;

// Offset of the frame header's height field (after FF Cx, length, precision).
size_t sofDims(const std::vector<uint8_t> &j) {
    // The search starts after the two-byte start-of-image marker and takes the first FF C0 or FF
    // C2 it meets, byte by byte and without walking the segments. The bound on i + 9 keeps all
    // four size bytes, up to i + 8, inside the vector.
    for (size_t i = 2; i + 9 < j.size(); ++i)
        if (j[i] == 0xFF && (j[i + 1] == 0xC0 || j[i + 1] == 0xC2)) return i + 5;
    ADD_FAILURE() << "no frame header";
    return 0;
}

// Takes the stream by value, so the caller's copy keeps its real size. The fields are big-endian
// with the height first: a width of 1921 (0x0781) is stored as 07 81. The scan data stays that of
// the original picture, so the result suits checks that depend on the header.
std::vector<uint8_t> withSize(std::vector<uint8_t> j, uint32_t w, uint32_t h) {
    size_t o = sofDims(j);
    j[o] = uint8_t(h >> 8);
    j[o + 1] = uint8_t(h);
    j[o + 2] = uint8_t(w >> 8);
    j[o + 3] = uint8_t(w);
    return j;
}

std::vector<uint8_t> withPrecision(std::vector<uint8_t> j, uint8_t bits) {
    // The sample precision is the single byte just before the height, hence the offset minus one.
    j[sofDims(j) - 1] = bits;
    return j;
}

std::vector<uint8_t> encodePng(const cv::Mat &m) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(cv::imencode(".png", m, out));
    return out;
}

// Progressive and arithmetic-coded streams must report their size here, although PredictDecSize
// and DecodeRules expect them to be refused. Odd sizes come back as stored, 75 x 51, not rounded
// up to even.
TEST(DvppInfo, JpegImageInfo) {
    struct Case {
        const char *file;
        uint32_t w, h;
        int32_t c;
    } cases[] = {
        {"baseline.jpg", 96, 64, 3}, {"odd.jpg", 75, 51, 3},         {"gray.jpg", 64, 48, 1},
        {"tiny.jpg", 16, 16, 3},     {"progressive.jpg", 96, 64, 3}, {"arithmetic.jpg", 96, 64, 3},
        {"yuv444.jpg", 96, 64, 3},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> j = readFile(c.file);
        uint32_t w = 0, h = 0;
        int32_t comps = 0;
        // An assert rather than an expect, since the values below mean nothing after a failed
        // call.
        ASSERT_EQ(acldvppJpegGetImageInfo(j.data(), uint32_t(j.size()), &w, &h, &comps), ACL_SUCCESS) << c.file;
        EXPECT_EQ(w, c.w) << c.file;
        EXPECT_EQ(h, c.h) << c.file;
        EXPECT_EQ(comps, c.c) << c.file;
    }
}

TEST(DvppInfo, BadStreamsLeaveTheOutputs) {
    std::vector<uint8_t> jpeg = readFile("baseline.jpg"), png = readFile("picture.png");
    std::vector<uint8_t> noise(300);
    // A fixed pattern, so a failure repeats. It begins 11, 48, 85, which is neither a JPEG nor a
    // PNG signature.
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = uint8_t(i * 37 + 11);
    std::vector<uint8_t> badCrc = png;
    badCrc[29] ^= 0xFF;  // last byte of the header chunk's CRC
    // The cuts are placed on purpose. The JPEG one ends right before the height field. The 24-byte
    // PNG one still holds width and height but stops before the bit depth and colour type, so a
    // parser that reads just the sizes would wrongly accept it.
    struct Case {
        const char *name;
        bool isPng;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"empty jpeg", false, {}},
        {"jpeg cut inside its header", false, std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + long(sofDims(jpeg)))},
        {"noise as jpeg", false, noise},
        {"png as jpeg", false, png},
        {"empty png", true, {}},
        {"png signature only", true, std::vector<uint8_t>(png.begin(), png.begin() + 8)},
        {"png cut inside its header", true, std::vector<uint8_t>(png.begin(), png.begin() + 24)},
        {"png header with a bad CRC", true, badCrc},
        {"noise as png", true, noise},
        {"jpeg as png", true, jpeg},
    };
    for (const Case &c : cases) {
        // Three different non-zero values, so that a cleared, overwritten or swapped output shows
        // up in the checks below.
        uint32_t w = 7, h = 8;
        int32_t comps = 9;
        // A copy of exactly the given length, so a read past it is caught.
        std::unique_ptr<uint8_t[]> buf(new uint8_t[c.bytes.size() + 1]);
        std::copy(c.bytes.begin(), c.bytes.end(), buf.get());
        aclError r = c.isPng ? acldvppPngGetImageInfo(buf.get(), uint32_t(c.bytes.size()), &w, &h, &comps)
                             : acldvppJpegGetImageInfo(buf.get(), uint32_t(c.bytes.size()), &w, &h, &comps);
        EXPECT_NE(r, ACL_SUCCESS) << c.name;
        EXPECT_EQ(w, 7u) << c.name;
        EXPECT_EQ(h, 8u) << c.name;
        EXPECT_EQ(comps, 9) << c.name;
    }
    // With one output pointer null the call must fail as a whole: the size output that was passed
    // validly has to keep its value too.
    uint32_t w = 7, h = 8;
    int32_t comps = 9;
    EXPECT_NE(acldvppJpegGetImageInfo(jpeg.data(), uint32_t(jpeg.size()), nullptr, &h, &comps), ACL_SUCCESS);
    EXPECT_NE(acldvppPngGetImageInfo(png.data(), uint32_t(png.size()), &w, nullptr, &comps), ACL_SUCCESS);
    EXPECT_EQ(h, 8u);
    EXPECT_EQ(w, 7u);
}

TEST(DvppInfo, PngImageInfo) {
    // OpenCV takes rows before columns, so this is 40 wide and 30 high, as the table below
    // expects.
    cv::Mat bgr(30, 40, CV_8UC3, cv::Scalar(10, 20, 30));
    cv::Mat gray(17, 23, CV_8UC1, cv::Scalar(99));
    // A width of 300 does not fit in one byte, so the upper bytes of the PNG size field are tested
    // as well. Alpha counts as a fourth component.
    cv::Mat bgra(5, 300, CV_8UC4, cv::Scalar(1, 2, 3, 4));
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        uint32_t w, h;
        int32_t c;
    } cases[] = {
        {"file", readFile("picture.png"), 40, 30, 3},
        {"colour", encodePng(bgr), 40, 30, 3},
        {"gray", encodePng(gray), 23, 17, 1},
        {"with alpha", encodePng(bgra), 300, 5, 4},
    };
    for (const Case &c : cases) {
        uint32_t w = 0, h = 0;
        int32_t comps = 0;
        ASSERT_EQ(acldvppPngGetImageInfo(c.bytes.data(), uint32_t(c.bytes.size()), &w, &h, &comps), ACL_SUCCESS)
            << c.name;
        EXPECT_EQ(w, c.w) << c.name;
        EXPECT_EQ(h, c.h) << c.name;
        EXPECT_EQ(comps, c.c) << c.name;
    }
}

// Strides of the 310P's decoder output: width to 64, height to 16, of the
// size rounded up to even; the older chip aligns the width to 128.
TEST_F(DvppTest, PredictDecSize) {
    std::vector<uint8_t> base = readFile("baseline.jpg");
    // Expected sizes are width stride times height stride times 3 / 2. For 1921 x 1081 the even
    // size is 1922 x 1082, which gives 1984 x 1088 on the 310P and 2048 x 1088 on the 310. The
    // limits of 32 and 8192 are tested on both sides; 31 is refused although it would round up to
    // 32, so the limit applies to the stream's own size.
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        const char *chip;
        bool ok;
        uint32_t size;
    } cases[] = {
        {"96 x 64", base, "Ascend310P3", true, 128 * 64 * 3 / 2},
        {"75 x 51", readFile("odd.jpg"), "Ascend310P3", true, 128 * 64 * 3 / 2},
        {"64 x 48 gray", readFile("gray.jpg"), "Ascend310P3", true, 64 * 48 * 3 / 2},
        {"64 x 48 on the 310", readFile("gray.jpg"), "Ascend310", true, 128 * 48 * 3 / 2},
        {"no chip name", readFile("gray.jpg"), nullptr, true, 128 * 48 * 3 / 2},
        {"1921 x 1081", withSize(base, 1921, 1081), "Ascend310P3", true, 1984 * 1088 * 3 / 2},
        {"1921 x 1081 on the 310", withSize(base, 1921, 1081), "Ascend310", true, 2048 * 1088 * 3 / 2},
        {"32 x 32", withSize(base, 32, 32), "Ascend310P3", true, 64 * 32 * 3 / 2},
        {"8192 x 8192", withSize(base, 8192, 8192), "Ascend310P3", true, 8192u * 8192 * 3 / 2},
        {"31 wide", withSize(base, 31, 64), "Ascend310P3", false, 0},
        {"31 high", withSize(base, 64, 31), "Ascend310P3", false, 0},
        {"8193 wide", withSize(base, 8193, 64), "Ascend310P3", false, 0},
        {"8193 high", withSize(base, 64, 8193), "Ascend310P3", false, 0},
        {"16 x 16 file", readFile("tiny.jpg"), "Ascend310P3", false, 0},
        {"progressive", readFile("progressive.jpg"), "Ascend310P3", false, 0},
        {"arithmetic", readFile("arithmetic.jpg"), "Ascend310P3", false, 0},
        {"12-bit samples", withPrecision(base, 12), "Ascend310P3", false, 0},
        {"header cut", std::vector<uint8_t>(base.begin(), base.begin() + 40), "Ascend310P3", false, 0},
    };
    for (const Case &c : cases) {
        // Set for each case because the width alignment depends on it. A null name is expected to
        // give the 128 alignment, like the 310.
        hostaclTestSetSocName(c.chip);
        // A marker value: a refused call must leave it in place.
        uint32_t size = 12345;
        aclError r =
            acldvppJpegPredictDecSize(c.bytes.data(), uint32_t(c.bytes.size()), PIXEL_FORMAT_YUV_SEMIPLANAR_420, &size);
        EXPECT_EQ(r == ACL_SUCCESS, c.ok) << c.name;
        EXPECT_EQ(size, c.ok ? c.size : 12345u) << c.name;
    }
    // Set again explicitly, so the calls below do not depend on which case came last in the table.
    hostaclTestSetSocName("Ascend310P3");
    // The decoder's own chip look-up is not a call of the application's.
    EXPECT_EQ(hostaclTestCallCount("aclrtGetSocName"), 0);
    uint32_t size = 12345;
    EXPECT_NE(acldvppJpegPredictDecSize(base.data(), uint32_t(base.size()), PIXEL_FORMAT_RGB_888, &size), ACL_SUCCESS);
    EXPECT_EQ(size, 12345u);
    // Swapping the order of the two chroma bytes does not change the layout, so the size equals
    // that of the other semiplanar format.
    EXPECT_EQ(acldvppJpegPredictDecSize(base.data(), uint32_t(base.size()), PIXEL_FORMAT_YVU_SEMIPLANAR_420, &size),
              ACL_SUCCESS);
    EXPECT_EQ(size, 128u * 64 * 3 / 2);
}

struct Decoded {
    uint32_t w, h, ws, hs, size;
};

// Rounds v up to a multiple of a, and leaves exact multiples alone. For example align(76, 64) is
// 139 / 64 = 2, times 64 = 128. The divisor must not be zero.
uint32_t align(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

// The decoder hands out the stream's own full-range YCbCr; compared with
// OpenCV's decode taken back to YCbCr, chroma averaged 2 x 2.
TEST_F(DvppTest, DecodeMatchesOpenCv) {
    for (const char *file : {"baseline.jpg", "odd.jpg", "gray.jpg", "yuv444.jpg", "yuv422.jpg"}) {
        for (acldvppPixelFormat fmt : {PIXEL_FORMAT_YUV_SEMIPLANAR_420, PIXEL_FORMAT_YVU_SEMIPLANAR_420}) {
            SCOPED_TRACE(file);
            std::vector<uint8_t> j = readFile(file);
            uint32_t w = 0, h = 0, predicted = 0;
            int32_t comps = 0;
            ASSERT_EQ(acldvppJpegGetImageInfo(j.data(), uint32_t(j.size()), &w, &h, &comps), ACL_SUCCESS);
            ASSERT_EQ(acldvppJpegPredictDecSize(j.data(), uint32_t(j.size()), fmt, &predicted), ACL_SUCCESS);
            // The even size comes first and the strides are taken from it: 75 x 51 becomes 76 x
            // 52, then 128 x 64, which makes 12288 bytes.
            const uint32_t ew = (w + 1) & ~1u, eh = (h + 1) & ~1u, ws = align(ew, 64), hs = align(eh, 16);
            ASSERT_EQ(predicted, ws * hs * 3 / 2);
            // The output block is as large as the prediction, so this also shows that the
            // predicted size is enough for the decode.
            Block in(j.size()), out(predicted, kFill);
            std::copy(j.begin(), j.end(), in.h.begin());
            // The host bytes must be in place before the push, and the push must come before in.p
            // goes to the decoder. The snapshot serves the check at the end of the loop that the
            // decode left its input alone.
            in.push();
            in.snapshot();
            Pic pic(out.p, fmt, ew, eh, ws, hs, predicted);
            ASSERT_EQ(acldvppJpegDecodeAsync(chan_, in.p, uint32_t(j.size()), pic.d, stream_), ACL_SUCCESS);
            // The decode is asynchronous, so the output may be read only after this returns; a
            // decode error can also surface here.
            ASSERT_EQ(aclrtSynchronizeStream(stream_), ACL_SUCCESS);

            // IMREAD_COLOR gives three channels for the gray file too, so its chroma planes can be
            // compared like the others, as neutral values.
            cv::Mat bgr = cv::imdecode(j, cv::IMREAD_COLOR), ycc;
            ASSERT_EQ(bgr.cols, int(w));
            cv::cvtColor(bgr, ycc, cv::COLOR_BGR2YCrCb);  // the stream's own colour space
            cv::Mat ref[3];
            cv::split(ycc, ref);
            // OpenCV's order is Y, Cr, Cb. After the swap ref[c + 1] matches chroma[c] below, with
            // Cb first.
            std::swap(ref[1], ref[2]);  // Y, Cb, Cr
            // The matrix is a view of the pulled host bytes, not a copy. The chroma view below
            // reads out.h and relies on this pull having happened.
            cv::Mat y(int(hs), int(ws), CV_8UC1, out.pull().data());
            cv::Mat d;
            cv::absdiff(y(cv::Rect(0, 0, int(w), int(h))), ref[0], d);
            double mx = 0;
            cv::minMaxLoc(d, nullptr, &mx);
            // A small difference is allowed because the reference went through BGR and back, with
            // rounding each way. The mean limit catches a slight shift over the whole plane that
            // the maximum would let through.
            EXPECT_LE(mx, 2);
            EXPECT_LE(cv::mean(d)[0], 0.5);
            // Odd sizes: the last column and row are repeated.
            for (uint32_t r = 0; r < eh; ++r)
                for (uint32_t x = w; x < ew; ++x)
                    ASSERT_EQ(y.at<uint8_t>(int(r), int(x)), y.at<uint8_t>(int(r), int(w - 1)));
            // Compares ew bytes, not w, so the corner pixel added by both the column and the row
            // padding is covered too.
            for (uint32_t r = h; r < eh; ++r) ASSERT_EQ(std::memcmp(y.ptr(int(r)), y.ptr(int(h - 1)), ew), 0);

            // The chroma plane starts straight after the full luma plane, padding rows included.
            // Each element is one byte pair, so ws / 2 elements make a row of ws bytes.
            cv::Mat uv(int(hs / 2), int(ws / 2), CV_8UC2, out.h.data() + size_t(ws) * hs), chroma[2];
            cv::split(uv(cv::Rect(0, 0, int(ew / 2), int(eh / 2))), chroma);
            // This format stores Cr before Cb; the swap puts both formats in the order of ref.
            if (fmt == PIXEL_FORMAT_YVU_SEMIPLANAR_420) std::swap(chroma[0], chroma[1]);
            for (int c = 0; c < 2; ++c) {
                cv::Mat padded, half;
                // Padding to the even size first makes the reduction exactly two to one, so
                // INTER_AREA averages whole 2 x 2 blocks. Going straight from 75 to 38 columns
                // would blend pixels with uneven weights.
                cv::copyMakeBorder(ref[c + 1], padded, 0, int(eh - h), 0, int(ew - w), cv::BORDER_REPLICATE);
                cv::resize(padded, half, chroma[c].size(), 0, 0, cv::INTER_AREA);
                cv::absdiff(chroma[c], half, d);
                cv::minMaxLoc(d, nullptr, &mx);
                EXPECT_LE(mx, 3) << "chroma " << c;
                EXPECT_LE(cv::mean(d)[0], 0.5) << "chroma " << c;
            }
            // Nothing outside the even-sized picture at its strides, and
            // nothing at or past the predicted size.
            for (size_t i = 0; i < out.extent; ++i) {
                size_t row = i / ws, col = i % ws;
                // The subtraction row - hs is reached only for bytes past the luma plane, so it
                // cannot wrap. For 75 x 51 the picture fills columns 0 to 75 of luma rows 0 to 51
                // and of chroma rows 64 to 89; byte 8268 is row 64, column 76, so it must still
                // hold the fill value.
                bool written =
                    i < size_t(ws) * hs ? row < eh && col < ew : i < predicted && row - hs < eh / 2 && col < ew;
                if (!written) {
                    ASSERT_EQ(out.h[i], kFill) << i;
                }
            }
            EXPECT_TRUE(in.unchanged());
        }
    }
}

// The decoder refuses what the device refuses, and writes nothing then.
TEST_F(DvppTest, DecodeRules) {
    std::vector<uint8_t> base = readFile("baseline.jpg");  // 96 x 64: strides 128, 64
    std::vector<uint8_t> cut(base.begin(), base.begin() + long(base.size() / 2));
    std::vector<uint8_t> ended = base;  // an end-of-image marker early in the scan data
    ended[base.size() - 200] = 0xFF;
    ended[base.size() - 199] = 0xD9;
    // The defaults describe a valid output for the 96 x 64 base file. The size is what the picture
    // description claims, while block is what is really allocated; keeping them apart lets a case
    // make the two disagree.
    struct Out {
        uint32_t ws = 128, hs = 64, size = 128 * 64 * 3 / 2;
        acldvppPixelFormat fmt = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
        size_t block = 128 * 64 * 3 / 2;
        int mem = 0;  // 0 DVPP, 1 device memory
    };
    struct Case {
        const char *name;
        bool ok;
        std::vector<uint8_t> bytes;
        Out out;
        int inMem;  // 0 DVPP, 2 host memory
    };
    // Starts from the valid defaults and applies one change, so a case spells out just what
    // differs from the accepted base.
    auto with = [](auto f) {
        Out o;
        f(o);
        return o;
    };
    // Size and block are adjusted together with the strides where needed, so that a refusal comes
    // from the rule named in the case and not from a buffer that is too small.
    std::vector<Case> cases = {
        {"base", true, base, Out(), 0},
        {"larger strides", true, base, with([](Out &o) {
             // 192 is 3 x 64 and 80 is 5 x 16: strides beyond the needed 128 x 64 are accepted if
             // they are aligned and the size covers them.
             o.ws = 192;
             o.hs = 80;
             o.size = o.block = 192 * 80 * 3 / 2;
         }),
         0},
        {"NV21", true, base, with([](Out &o) { o.fmt = PIXEL_FORMAT_YVU_SEMIPLANAR_420; }), 0},
        {"progressive", false, readFile("progressive.jpg"), Out(), 0},
        {"arithmetic", false, readFile("arithmetic.jpg"), Out(), 0},
        {"16 x 16", false, readFile("tiny.jpg"), Out(), 0},
        {"too large", false, withSize(base, 8200, 64), Out(), 0},
        {"cut in half", false, cut, Out(), 0},
        {"ends early", false, ended, Out(), 0},
        {"input in host memory", false, base, Out(), 2},
        {"stride not a multiple of 64", false, base, with([](Out &o) {
             // 112 covers the width of 96 and is a multiple of 16, so the alignment to 64 is the
             // rule that fails.
             o.ws = 112;
             o.size = o.block = 112 * 64 * 3 / 2;
         }),
         0},
        {"stride below the width", false, base, with([](Out &o) { o.ws = 64; }), 0},
        {"height stride not a multiple of 16", false, base, with([](Out &o) {
             // 72 covers the height of 64 but is 4.5 times 16.
             o.hs = 72;
             o.size = o.block = 128 * 72 * 3 / 2;
         }),
         0},
        {"height stride below the height", false, base, with([](Out &o) { o.hs = 48; }), 0},
        {"size below the strides", false, base, with([](Out &o) { o.size -= 1; }), 0},
        {"size beyond the block", false, base, with([](Out &o) { o.block -= 1; }), 0},
        {"output format RGB", false, base, with([](Out &o) { o.fmt = PIXEL_FORMAT_RGB_888; }), 0},
        {"output in device memory", false, base, with([](Out &o) { o.mem = 1; }), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Block in(c.bytes.size()), out(c.out.block, kFill);
        std::copy(c.bytes.begin(), c.bytes.end(), in.h.begin());
        in.push();
        std::vector<uint8_t> host(c.bytes);
        void *dev = nullptr;
        // Allocated and filled in each case, even where the output goes to the DVPP block, so that
        // both possible targets can be checked after a refusal.
        ASSERT_EQ(aclrtMalloc(&dev, c.out.block, ACL_MEM_MALLOC_HUGE_FIRST), ACL_SUCCESS);
        tq_test::FillDevice(dev, kFill, c.out.block);
        uint8_t *outData = c.out.mem == 0 ? out.p : static_cast<uint8_t *>(dev);
        Pic pic(outData, c.out.fmt, 96, 64, c.out.ws, c.out.hs, c.out.size);
        const void *data = c.inMem == 0 ? static_cast<const void *>(in.p) : host.data();
        aclError r = acldvppJpegDecodeAsync(chan_, data, uint32_t(c.bytes.size()), pic.d, stream_);
        aclError s = aclrtSynchronizeStream(stream_);
        // A refusal may come from the call itself or appear when the stream is synchronised, so
        // success needs both. The stream is synchronised even after a refused call, which keeps a
        // pending error from reaching the next case.
        EXPECT_EQ(s == ACL_SUCCESS && r == ACL_SUCCESS, c.ok) << r << " " << s;
        if (!c.ok) {
            EXPECT_TRUE(out.unchanged());
            EXPECT_EQ(tq_test::DeviceBytes(dev, c.out.block), std::vector<uint8_t>(c.out.block, kFill));
        } else {
            // Guards against a decode that reports success without writing anything.
            EXPECT_FALSE(out.unchanged());
        }
        EXPECT_EQ(aclrtFree(dev), ACL_SUCCESS);
    }
}

TEST_F(DvppTest, DecodeRefusesDeadHandles) {
    std::vector<uint8_t> j = readFile("baseline.jpg");
    Block in(j.size()), out(128 * 64 * 3 / 2, kFill);
    std::copy(j.begin(), j.end(), in.h.begin());
    in.push();
    Pic pic(out.p, PIXEL_FORMAT_YUV_SEMIPLANAR_420, 96, 64, 128, 64, 128 * 64 * 3 / 2);
    // The description is created but no channel is opened on it, so it is a live object that still
    // cannot decode.
    acldvppChannelDesc *closed = acldvppCreateChannelDesc();
    acldvppPicDesc *deadPic = acldvppCreatePicDesc();
    ASSERT_EQ(acldvppDestroyPicDesc(deadPic), ACL_SUCCESS);
    aclrtStream deadStream = nullptr;
    ASSERT_EQ(aclrtCreateStream(&deadStream), ACL_SUCCESS);
    ASSERT_EQ(aclrtDestroyStream(deadStream), ACL_SUCCESS);
    const uint32_t n = uint32_t(j.size());
    // Each call below has one bad argument and is otherwise valid, so the refusal can be traced to
    // that argument.
    EXPECT_NE(acldvppJpegDecodeAsync(closed, in.p, n, pic.d, stream_), ACL_SUCCESS);
    EXPECT_NE(acldvppJpegDecodeAsync(nullptr, in.p, n, pic.d, stream_), ACL_SUCCESS);
    EXPECT_NE(acldvppJpegDecodeAsync(chan_, in.p, n, deadPic, stream_), ACL_SUCCESS);
    EXPECT_NE(acldvppJpegDecodeAsync(chan_, in.p, n, pic.d, deadStream), ACL_SUCCESS);
    EXPECT_NE(acldvppJpegDecodeAsync(chan_, in.p, n + 64, pic.d, stream_), ACL_SUCCESS);  // past the input block
    // The calls were refused at once, so nothing may be left on the live stream, neither queued
    // work that would write the output nor an error.
    EXPECT_EQ(aclrtSynchronizeStream(stream_), ACL_SUCCESS);
    EXPECT_TRUE(out.unchanged());
    EXPECT_EQ(acldvppDestroyChannelDesc(closed), ACL_SUCCESS);
}

}  // namespace
