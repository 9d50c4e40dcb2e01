// Host memory running out while a job hands its output buffer to a record:
// the exception reaches the caller, the records stay as they were and the
// facade's job leaves nothing behind.
#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "dvpp_processx.h"
#include "test_dvpp_support.h"

namespace {

// Set by the test just before the job. The first stream wait that succeeds clears it and passes
// the failure on to g_failNextNew.
std::atomic<bool> g_armOnSync{false};
std::atomic<bool> g_failNextNew{false};

}  // namespace

// The replacements pair malloc with free; the compiler cannot see that.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void *operator new(size_t n) {
    // The exchange clears the flag in the same step that reads it, so one allocation throws and
    // the ones made during unwinding and by the checks succeed.
    if (g_failNextNew.exchange(false)) {
        throw std::bad_alloc();
    }
    // malloc(0) may return null, but operator new has to return a usable pointer for a size of
    // zero, so one byte is requested.
    void *p = std::malloc(n != 0 ? n : 1);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

// The first host allocation after a finished stream wait is the one that
// gives the output buffer its owner.
extern "C" aclError aclrtSynchronizeStream(aclrtStream stream) {
    using Fn = aclError (*)(aclrtStream);
    // RTLD_NEXT skips this definition and finds the library's function of the same name; a plain
    // call would recurse. The static keeps the lookup to one.
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "aclrtSynchronizeStream"));
    aclError ret = real(stream);
    // A failed wait leaves the arming in place, because the exchange is not evaluated then.
    if (ret == ACL_SUCCESS && g_armOnSync.exchange(false)) {
        g_failNextNew = true;
    }
    return ret;
}

namespace {

enum class Call { Letterbox, Stretch, Patch, Halves, Jpeg };

class OomTest : public ::testing::TestWithParam<Call> {
protected:
    void SetUp() override {
        hostaclTestClearFaults();
        hostaclTestSetSocName("Ascend310P3");
        ASSERT_EQ(dvpp_.InitResource(dvpptest::Stream()), 0);
    }
    void TearDown() override {
        // A case that ends before its wait would otherwise leave a flag set and fail an allocation
        // in a later test.
        g_armOnSync = false;
        g_failNextNew = false;
    }
    DvppProcessx dvpp_;
};

TEST_P(OomTest, ThrowsAndLeavesNothing) {
    ImageData src = dvpptest::MakeNv12(320, 240);
    ImageData jpeg;
    {
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(cv::imencode(".jpg", cv::Mat(64, 64, CV_8UC3, cv::Scalar(40, 120, 200)), bytes));
        jpeg.width = 64;
        jpeg.height = 64;
        jpeg.size = static_cast<uint32_t>(bytes.size());
        uint8_t *b = new uint8_t[bytes.size()];
        std::copy(bytes.begin(), bytes.end(), b);
        jpeg.data = std::shared_ptr<uint8_t>(b, [](uint8_t *q) { delete[] q; });
    }
    ImageData a = dvpptest::MakeSentinel(), b = dvpptest::MakeSentinel(), c = dvpptest::MakeSentinel();
    const ImageData a0 = a, b0 = b, c0 = c;
    // Counted after the source pictures exist, so an equal count at the end means that the job's
    // own objects were released.
    const size_t live = hostaclTestLiveTotal();
    // Armed last, so a stream wait during the set-up cannot use up the failure.
    g_armOnSync = true;
    auto run = [&] {
        switch (GetParam()) {
            case Call::Letterbox:
                return dvpp_.CropAndPadding(a, src, 224, 224);
            case Call::Stretch:
                return dvpp_.CropAndPaste(a, src, 224, 224);
            case Call::Patch:
                return dvpp_.PatchCropAndPaste(a, src, 0, 0, 200, 200, 224, 224);
            case Call::Halves:
                return dvpp_.Crop2Paste(a, b, c, src, 224, 224);
            case Call::Jpeg:
                return dvpp_.CvtJpegToYuv420sp(a, jpeg);
        }
        return 0;
    };
    EXPECT_THROW(run(), std::bad_alloc);
    // Both flags being down shows that the wait was reached and that the planned allocation threw.
    EXPECT_FALSE(g_armOnSync);
    EXPECT_FALSE(g_failNextNew);
    dvpptest::ExpectSameRecord(a, a0);
    dvpptest::ExpectSameRecord(b, b0);
    dvpptest::ExpectSameRecord(c, c0);
    EXPECT_EQ(hostaclTestLiveTotal(), live);
}

INSTANTIATE_TEST_SUITE_P(Facades, OomTest,
                         ::testing::Values(Call::Letterbox, Call::Stretch, Call::Patch, Call::Halves, Call::Jpeg));

}  // namespace
