// Damaged model files are refused by tq_motor_init with -1; none of them
// reaches a parser of the network.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "acl_env.h"
#include "file_bytes.h"
#include "hostacl/testing.h"
#include "temp_dir.h"
#include "tq_det_motor.h"

namespace {

// Writes altered copies of the demo model to a temporary file and checks that tq_motor_init turns
// each one down. The fixture reads the intact bytes into good_ before each test; a case copies
// them, changes the copy, writes it to path_ and passes that path to expectRefused. The intact
// bytes go through the same path last, which shows that the refusals come from the damage and not
// from how the file is written.
const std::string kDemoModel = std::string(TQ_BINARY_DIR) + "/model/demo.om";

// -1, the handle variable as it was, nothing left behind.
void expectRefused(const std::string &path, const std::string &what) {
    // Neither null nor a real handle, so an init that stores anything on failure, even nullptr, is
    // noticed.
    void *h = reinterpret_cast<void *>(0x77);
    tq_motor_param p{};
    p.model_path = path.c_str();
    p.conf_threshold = 0.25f;
    const size_t live = hostaclTestLiveTotal();
    EXPECT_EQ(tq_motor_init(&h, &p), -1) << what;
    EXPECT_EQ(h, reinterpret_cast<void *>(0x77)) << what;
    EXPECT_EQ(hostaclTestLiveTotal(), live) << what;
}

class DamagedDemoModel : public ::testing::Test {
protected:
    void SetUp() override {
        good_ = tq_test::readBytes(kDemoModel);
        ASSERT_GT(good_.size(), 4096u) << "no demo model at " << kDemoModel;
        path_ = (dir_.path() / "damaged.om").string();
    }
    tq_test::TempDir dir_{"tq_model_damage_"};
    std::vector<uint8_t> good_;
    std::string path_;
};

TEST_F(DamagedDemoModel, TwoBytesThatOnceCrashedTheNetworkReader) {
    // These two changes made the ONNX importer dereference a null pointer.
    std::vector<uint8_t> b = good_;
    b[1036] = 0x20;
    b[1050] = 0x26;
    tq_test::writeBytes(path_, b);
    expectRefused(path_, "bytes 1036 and 1050");
}

TEST_F(DamagedDemoModel, AnyChangedByteOrLengthIsRefused) {
    // Bytes spread over prefix, header and network, each flipped alone.
    const size_t step = good_.size() / 37;
    for (size_t at : {size_t(0), size_t(8), size_t(12), size_t(20), size_t(28), size_t(32), size_t(35), size_t(40),
                      size_t(100), good_.size() - 1}) {
        std::vector<uint8_t> b = good_;
        b[at] ^= 0x01;
        tq_test::writeBytes(path_, b);
        expectRefused(path_, "bit 0 of byte " + std::to_string(at));
    }
    for (size_t at = 200; at < good_.size(); at += step) {
        std::vector<uint8_t> b = good_;
        b[at] ^= 0xA5;
        tq_test::writeBytes(path_, b);
        expectRefused(path_, "byte " + std::to_string(at));
    }
    for (size_t len : {size_t(0), size_t(31), size_t(36), good_.size() / 2, good_.size() - 1}) {
        tq_test::writeBytes(path_, std::vector<uint8_t>(good_.begin(), good_.begin() + static_cast<long>(len)));
        expectRefused(path_, "cut to " + std::to_string(len));
    }
    std::vector<uint8_t> longer = good_;
    longer.push_back(0);
    tq_test::writeBytes(path_, longer);
    expectRefused(path_, "one byte appended");

    // The untouched file still loads.
    tq_test::writeBytes(path_, good_);
    void *h = nullptr;
    tq_motor_param p{};
    p.model_path = path_.c_str();
    ASSERT_EQ(tq_motor_init(&h, &p), 0);
    tq_motor_release(h);
}

}  // namespace
