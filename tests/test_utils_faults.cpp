// Host allocation failures and failing file access. The program replaces the
// global allocation functions, fopen64 and read(2) so that the library's own
// allocations and the stream's open and reads can be made to fail on demand.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "alloc_hook.h"
#include "test_utils_common.h"

namespace {

std::atomic<bool> g_failLibraryNothrow{false};  // nothrow allocations by the library return null

// kReadError makes each read fail with EIO; kReadShort lets one read deliver up to 5 bytes and
// then reports end of file.
enum ReadMode { kReadNormal, kReadError, kReadShort };
std::atomic<int> g_readMode{kReadNormal};
std::atomic<bool> g_shortDone{false};
std::atomic<bool> g_failOpen{false};

// The caller's address decides, so that nothrow allocations made outside the library still succeed
// while the switch is on. malloc(0) may return null, which a caller would take for a failure,
// hence the minimum of one byte.
void *AllocateNothrow(size_t n, void *caller) noexcept {
    if (g_failLibraryNothrow.load() && alloc_hook::fromLibrary(caller)) {
        return nullptr;
    }
    return std::malloc(n ? n : 1);
}

}  // namespace

// The return address is taken here because inside AllocateNothrow it could name this operator
// instead of the code that asked for memory.
void *operator new(size_t n, const std::nothrow_t &) noexcept {
    return AllocateNothrow(n, __builtin_return_address(0));
}
void *operator new[](size_t n, const std::nothrow_t &) noexcept {
    return AllocateNothrow(n, __builtin_return_address(0));
}

// The stream's reads end up here; a failing or shrinking file is simulated
// only while a mode is armed.
extern "C" ssize_t read(int fd, void *buf, size_t count) {
    int mode = g_readMode.load();
    if (mode == kReadError) {
        errno = EIO;
        return -1;
    }
    if (mode == kReadShort) {
        // exchange returns the old value, so the first read goes on and each later one gets 0, the
        // end-of-file result. A first request for 4096 bytes is cut to 5.
        if (g_shortDone.exchange(true)) {
            return 0;
        }
        count = count < 5 ? count : 5;
    }
    // Goes straight to the kernel, since a call to read would land in this function again.
    return syscall(SYS_read, fd, buf, count);
}

// The file stream opens through here; refused while armed.
extern "C" FILE *fopen64(const char *path, const char *mode) {
    if (g_failOpen.load()) {
        errno = EACCES;
        return nullptr;
    }
    typedef FILE *(*OpenFn)(const char *, const char *);
    // RTLD_NEXT finds the next fopen64 after this one in the search order; the result is kept, so
    // the lookup runs once.
    static OpenFn next = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "fopen64"));
    return next(path, mode);
}

namespace {

using namespace utils_test;

enum class Op { V1, V2, ToDvpp, ToDevice, ReadJpeg };

class UtilsFaults : public StandInTest {
protected:
    static void SetUpTestSuite() {
        // A writable array because mkdtemp replaces the XXXXXX in place.
        char tmpl[] = "/tmp/tq_utils_faults_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // cv::Mat takes rows before columns, so this picture is 56 wide and 40 high and the PNG
        // below 13 wide and 9 high.
        cv::Mat img(40, 56, CV_8UC3, cv::Scalar(30, 90, 150));
        ASSERT_TRUE(cv::imwrite(dir_ + "/pic.jpg", img));
        cv::Mat png(9, 13, CV_8UC1, cv::Scalar(77));
        ASSERT_TRUE(cv::imwrite(dir_ + "/pic.png", png));
    }
    // rmdir removes only an empty directory, so both files have to go first.
    static void TearDownTestSuite() {
        std::remove((dir_ + "/pic.jpg").c_str());
        std::remove((dir_ + "/pic.png").c_str());
        rmdir(dir_.c_str());
    }
    // Disarms the switches even when a failed ASSERT left a test early; the base check of live
    // blocks comes last.
    void TearDown() override {
        alloc_hook::countdown = 0;
        g_failLibraryNothrow = false;
        g_readMode = kReadNormal;
        g_failOpen = false;
        StandInTest::TearDown();
    }
    static std::string dir_;
};

std::string UtilsFaults::dir_;

const char *OpName(Op op) {
    switch (op) {
        case Op::V1:
            return "V1";
        case Op::V2:
            return "V2";
        case Op::ToDvpp:
            return "ToDvpp";
        case Op::ToDevice:
            return "ToDevice";
        case Op::ReadJpeg:
            return "ReadJpeg";
    }
    return "?";
}

TEST_F(UtilsFaults, BlockIsReleasedWhenItsOwnerCannotBeMade) {
    std::vector<uint8_t> src = Pattern(1536);
    for (Op op : {Op::V1, Op::V2, Op::ToDvpp, Op::ToDevice, Op::ReadJpeg}) {
        SCOPED_TRACE(OpName(op));
        hostaclTestClearFaults();
        ImageData source = HostImage(src, 64, 16);
        zr_img frame{src.data(), 64, 16, 0};
        ImageData dst = Sentinel();
        const ImageData before = dst;
        // Armed after the source, frame and records exist, so that the failure hits the call under
        // test. For the copies it strikes when the block is already allocated but not yet owned,
        // as the single free expected below shows.
        alloc_hook::countdown = 1;
        switch (op) {
            case Op::V1:
                EXPECT_THROW(Utils::CopyzrImageDataToDvpp(dst, frame), std::bad_alloc);
                break;
            case Op::V2:
                EXPECT_THROW(Utils::CopyzrImageDataToDvppV2(dst, frame), std::bad_alloc);
                break;
            case Op::ToDvpp:
                EXPECT_THROW(Utils::CopyImageDataToDvpp(dst, source), std::bad_alloc);
                break;
            case Op::ToDevice:
                EXPECT_THROW(Utils::CopyImageDataToDevice(dst, source, ACL_HOST), std::bad_alloc);
                break;
            case Op::ReadJpeg:
                EXPECT_THROW(Utils::ReadImageFile(dst, dir_ + "/pic.jpg"), std::bad_alloc);
                break;
        }
        // Zero shows that the armed failure was used up, so the exception came from it.
        EXPECT_EQ(alloc_hook::countdown.load(), 0);
        alloc_hook::countdown = 0;
        EXPECT_EQ(LiveDvpp(), 0u);
        EXPECT_EQ(LiveDevice(), 0u);
        // ReadJpeg holds no block from either allocator at this point, so it expects no free in
        // both counts.
        EXPECT_EQ(hostaclTestCallCount("acldvppFree"), op == Op::V1 || op == Op::V2 || op == Op::ToDvpp ? 1 : 0);
        EXPECT_EQ(hostaclTestCallCount("aclrtFree"), op == Op::ToDevice ? 1 : 0);
        if (op == Op::ReadJpeg) {
            // The information call has already written the dimensions.
            EXPECT_EQ(dst.width, 56u);
            EXPECT_EQ(dst.height, 40u);
            // Put back so that ExpectSame can still check the other fields and the data pointer.
            dst.width = before.width;
            dst.height = before.height;
        }
        ExpectSame(dst, before);
        EXPECT_EQ(dst.data.use_count(), 2);
    }
}

// Unlike a failed memcpy, which yields null, running out of host memory throws. No memcpy has run
// by then because the buffer is allocated first.
TEST_F(UtilsFaults, CopyBackToHostPropagatesExhaustion) {
    std::vector<uint8_t> src = Pattern(64);
    alloc_hook::countdown = 1;
    EXPECT_THROW(Utils::CopyDataDeviceToLocal(src.data(), 64), std::bad_alloc);
    EXPECT_EQ(alloc_hook::countdown.load(), 0);
    EXPECT_EQ(hostaclTestCallCount("aclrtMemcpy"), 0);
}

typedef int32_t (*ReadFn)(ImageData &, std::string);

TEST_F(UtilsFaults, BufferAllocationFailureIsReported) {
    const struct {
        ReadFn fn;
        const char *name;
    } cases[] = {{Utils::ReadImageFile, "/pic.jpg"}, {Utils::ReadPngFile, "/pic.png"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ImageData rec = Sentinel();
        const ImageData before = rec;
        g_failLibraryNothrow = true;
        testing::internal::CaptureStdout();
        int32_t ret = c.fn(rec, dir_ + c.name);
        g_failLibraryNothrow = false;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "[ERROR]  malloc binFileBufferData failed\n");
        EXPECT_EQ(ret, -1);
        ExpectSame(rec, before);
    }
}

TEST_F(UtilsFaults, UnopenableFileIsReported) {
    for (ReadFn fn : {Utils::ReadImageFile, Utils::ReadPngFile}) {
        const std::string path = dir_ + (fn == Utils::ReadPngFile ? "/pic.png" : "/pic.jpg");
        SCOPED_TRACE(path);
        ImageData rec = Sentinel();
        const ImageData before = rec;
        testing::internal::CaptureStdout();
        // Armed only around the reader call, because the capture of stdout uses files of its own.
        g_failOpen = true;
        int32_t ret = fn(rec, path);
        g_failOpen = false;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "[ERROR]  open file " + path + " failed\n");
        EXPECT_EQ(ret, -1);
        ExpectSame(rec, before);
    }
}

TEST_F(UtilsFaults, IncompleteReadIsAFailure) {
    for (int mode : {kReadError, kReadShort}) {
        for (ReadFn fn : {Utils::ReadImageFile, Utils::ReadPngFile}) {
            SCOPED_TRACE(mode);
            const std::string path = dir_ + (fn == Utils::ReadPngFile ? "/pic.png" : "/pic.jpg");
            ImageData rec = Sentinel();
            const ImageData before = rec;
            testing::internal::CaptureStdout();
            // Without this the second reader in short mode would get end of file on its first
            // read, not after 5 bytes.
            g_shortDone = false;
            g_readMode = mode;
            int32_t ret = fn(rec, path);
            g_readMode = kReadNormal;
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "[ERROR]  read file " + path + " failed\n");
            EXPECT_EQ(ret, -1);
            ExpectSame(rec, before);
            // Zero calls to either information function show that a partial file is dropped before
            // its header is parsed.
            EXPECT_EQ(hostaclTestCallCount("acldvppJpegGetImageInfo") + hostaclTestCallCount("acldvppPngGetImageInfo"),
                      0);
        }
    }
    // Unarmed, the same files read fine.
    ImageData rec;
    ASSERT_EQ(Utils::ReadPngFile(rec, dir_ + "/pic.png"), 0);
    EXPECT_EQ(rec.width, 13u);
    EXPECT_EQ(rec.height, 9u);
}

}  // namespace
