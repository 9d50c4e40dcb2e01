// Reading whole JPEG and PNG files into host records.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "file_bytes.h"
#include "test_utils_common.h"

using namespace utils_test;

namespace {

// Pictures written once per program into a private directory.
class UtilsFile : public ::testing::Test {
protected:
    // Runs once before the first test; a failed assertion here leaves later steps undone. mkdtemp
    // writes the real name over the X's, so tmpl must be a writable array and dir_ is set only
    // after the call succeeds.
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/tq_utils_file_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // cv::Mat takes rows before columns: 48, 64 is a picture 64 wide and 48 high, the size the
        // read cases expect.
        cv::Mat img(48, 64, CV_8UC3);
        cv::randu(img, cv::Scalar::all(0), cv::Scalar::all(255));
        ASSERT_TRUE(cv::imwrite(dir_ + "/pic.jpg", img));
        cv::Mat small(21, 37, CV_8UC3, cv::Scalar(10, 200, 30));
        ASSERT_TRUE(cv::imwrite(dir_ + "/pic.png", small));
        std::ofstream(dir_ + "/empty.bin").close();
        ASSERT_EQ(symlink((dir_ + "/pic.jpg").c_str(), (dir_ + "/link.jpg").c_str()), 0);
        ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0700), 0);
    }
    // rmdir removes only empty directories, so the files go first, then sub, then the directory
    // itself.
    static void TearDownTestSuite() {
        for (const char *n : {"/pic.jpg", "/pic.png", "/empty.bin", "/link.jpg"}) {
            std::remove((dir_ + n).c_str());
        }
        rmdir((dir_ + "/sub").c_str());
        rmdir(dir_.c_str());
    }
    static std::string dir_;
};

std::string UtilsFile::dir_;

typedef int32_t (*ReadFn)(ImageData &, std::string);

struct ReadFailCase {
    ReadFn fn;
    std::string path;  // relative to the directory, or absolute
    std::string expected;
};

// Each case must return -1, print exactly one message and leave the record as it was. The paths
// are joined with dir_ here because the loop passes them on as they stand.
TEST_F(UtilsFile, FailuresReportAndLeaveRecordUnchanged) {
    const std::string missing = dir_ + "/missing.jpg";
    const std::string sub = dir_ + "/sub";
    const std::string empty = dir_ + "/empty.bin";
    const ReadFailCase cases[] = {
        {Utils::ReadImageFile, missing, "[ERROR]  failed to get file\n"},
        {Utils::ReadPngFile, missing, "[ERROR]  failed to get file\n"},
        {Utils::ReadImageFile, sub, "[ERROR]  " + sub + " is not a file, please enter a file\n"},
        {Utils::ReadPngFile, "/dev/null", "[ERROR]  /dev/null is not a file, please enter a file\n"},
        {Utils::ReadImageFile, empty, "[ERROR]  binfile is empty, filename is " + empty + "\n"},
        {Utils::ReadPngFile, empty, "[ERROR]  binfile is empty, filename is " + empty + "\n"},
    };
    for (const ReadFailCase &c : cases) {
        SCOPED_TRACE(c.path);
        ImageData rec = Sentinel();
        const ImageData before = rec;
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.fn(rec, c.path), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected);
        ExpectSame(rec, before);
    }
}

// With knownSize false the width and height are placeholders and are not compared.
struct ReadCase {
    ReadFn fn;
    const char *name;
    bool knownSize;  // the information call matches the file kind
    uint32_t width, height;
};

// Both readers must take in the bytes of either file kind whole. Only where reader and kind agree
// is the size checked, and the symbolic link must read like the file it points to.
TEST_F(UtilsFile, WholeFileIsReadAndDescribed) {
    const ReadCase cases[] = {
        {Utils::ReadImageFile, "pic.jpg", true, 64, 48}, {Utils::ReadImageFile, "link.jpg", true, 64, 48},
        {Utils::ReadPngFile, "pic.png", true, 37, 21},   {Utils::ReadImageFile, "pic.png", false, 0, 0},
        {Utils::ReadPngFile, "pic.jpg", false, 0, 0},
    };
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_ + "/" + c.name;
        const std::vector<uint8_t> bytes = tq_test::readBytes(path);
        ASSERT_FALSE(bytes.empty());
        ImageData rec = Sentinel();
        // A weak_ptr watches the old buffer without owning it, so it expires as soon as the record
        // lets go of the last reference.
        std::weak_ptr<uint8_t> old = rec.data;
        testing::internal::CaptureStdout();
        ASSERT_EQ(c.fn(rec, path), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        if (c.knownSize) {
            EXPECT_EQ(rec.width, c.width);
            EXPECT_EQ(rec.height, c.height);
        }
        // These two stay 13 and 14 for each picture: the reader derives no aligned size from, say,
        // 64 x 48.
        EXPECT_EQ(rec.alignWidth, 13u);
        EXPECT_EQ(rec.alignHeight, 14u);
        ASSERT_EQ(rec.size, bytes.size());
        EXPECT_EQ(std::memcmp(rec.data.get(), bytes.data(), bytes.size()), 0);
        EXPECT_EQ(rec.data.use_count(), 1);
        EXPECT_TRUE(old.expired());
    }
}

TEST_F(UtilsFile, SharedOldBufferLivesOnWithItsOtherOwner) {
    ImageData rec;
    ASSERT_EQ(Utils::ReadPngFile(rec, dir_ + "/pic.png"), 0);
    // The copy shares the PNG buffer with rec. The second read must therefore give rec a new
    // buffer and not write into the old one, which leaves keep as the only owner of intact PNG
    // bytes.
    ImageData keep = rec;
    const std::vector<uint8_t> png = tq_test::readBytes(dir_ + "/pic.png");
    ASSERT_EQ(Utils::ReadImageFile(rec, dir_ + "/pic.jpg"), 0);
    EXPECT_NE(rec.data.get(), keep.data.get());
    EXPECT_EQ(keep.data.use_count(), 1);
    ASSERT_EQ(keep.size, png.size());
    EXPECT_EQ(std::memcmp(keep.data.get(), png.data(), png.size()), 0);
    EXPECT_EQ(rec.width, 64u);
    EXPECT_EQ(rec.height, 48u);
}

}  // namespace
