// Host memory exhaustion inside the detector: every allocation the library
// makes during init and during a batch is failed in turn. The interface must
// answer -1, keep the caller's handle variable and result block, and leave
// nothing behind.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "acl/acl.h"
#include "acl_env.h"
#include "alloc_hook.h"
#include "hostacl/model_file.h"
#include "hostacl/testing.h"
#include "temp_dir.h"
#include "tq_det_motor.h"

namespace {

using alloc_hook::arm;
using alloc_hook::disarm;

// A failed nothrow allocation counts like a thrown one.
void *allocateNothrow(size_t n, const void *caller) noexcept {
    // The function is noexcept, so an exception leaving it would end the process in
    // std::terminate. It becomes null instead, the failure answer of a nothrow new.
    try {
        return alloc_hook::allocate(n, caller);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

// The return address is taken here and handed on, because inside allocateNothrow it would point
// into this operator and not at the code that asked for memory.
void *operator new(size_t n, const std::nothrow_t &) noexcept {
    return allocateNothrow(n, __builtin_return_address(0));
}
void *operator new[](size_t n, const std::nothrow_t &) noexcept {
    return allocateNothrow(n, __builtin_return_address(0));
}

namespace {

// Writes the model on the first call and returns the same path afterwards. Both tests call it
// before arming, so its own allocations are not among those failed.
std::string model() {
    static const std::string path = [] {
        hostacl::ConstModel m;
        hostacl::ModelTensor in;
        in.name = "images";
        in.dims = {1, 224, 224, 3};
        // Set on its own at 1.5 bytes per pixel, 75264, and not as the product of the dims, which
        // is 150528.
        in.byteSize = 224 * 224 * 3 / 2;
        m.inputs.push_back(in);
        // two overlapping class-0 boxes and one of class 2, so the suppression runs
        // (then empty records, so the dims [1, 9, 8] read as 9 anchors of 8 floats)
        const float rows[9][8] = {{50, 50, 40, 40, 0.9f, 0.1f, 0.1f, 0.1f},
                                  {52, 50, 40, 40, 0.8f, 0.1f, 0.1f, 0.1f},
                                  {150, 120, 30, 60, 0.1f, 0.1f, 0.7f, 0.1f}};
        hostacl::ModelTensor out;
        out.name = "output0";
        out.dims = {1, 9, 8};
        out.byteSize = sizeof rows;
        m.outputs.push_back(out);
        m.outputData.emplace_back(reinterpret_cast<const uint8_t *>(rows),
                                  reinterpret_cast<const uint8_t *>(rows) + sizeof rows);
        // Static, so the directory outlasts this lambda and later inits can still open the file.
        static const tq_test::TempDir dir("tq_alloc_");
        const std::string p = (dir.path() / "model.om").string();
        std::string err;
        EXPECT_TRUE(hostacl::writeConstModel(p, m, &err)) << err;
        return p;
    }();
    return path;
}

// Fails allocation 1, then 2 and so on, one per init. Once disarm reports that nothing was failed,
// n has passed the last allocation, the init must have succeeded and the sweep ends.
TEST(DetectorAllocation, InitSurvivesEveryFailedAllocation) {
    tq_motor_param p{};
    const std::string path = model();
    p.model_path = path.c_str();
    const size_t live = hostaclTestLiveTotal();
    long n = 1;
    for (;; ++n) {
        void *h = reinterpret_cast<void *>(0x42);
        arm(n);
        const int32_t st = tq_motor_init(&h, &p);
        // Disarmed before the checks, since the trace string and a failing assertion allocate too.
        if (!disarm()) {
            ASSERT_EQ(st, 0);
            tq_motor_release(h);
            break;
        }
        SCOPED_TRACE("allocation " + std::to_string(n));
        EXPECT_EQ(st, -1);
        EXPECT_EQ(h, reinterpret_cast<void *>(0x42));
        EXPECT_EQ(hostaclTestLiveTotal(), live);
    }
    EXPECT_GT(n, 3) << "the sweep reached too few allocations to mean anything";
    EXPECT_EQ(hostaclTestLiveTotal(), live);
}

TEST(DetectorAllocation, BatchSurvivesEveryFailedAllocation) {
    tq_motor_param p{};
    const std::string path = model();
    p.model_path = path.c_str();
    void *h = nullptr;
    ASSERT_EQ(tq_motor_init(&h, &p), 0);
    std::vector<uint8_t> frame(640 * 480 * 3 / 2, 100);
    const zr_img img{frame.data(), 640, 480, 0};
    // Taken after init, so the handle's own resources belong to the baseline.
    const size_t live = hostaclTestLiveTotal();
    auto *res = new tq_motor_result;
    long n = 1;
    for (;; ++n) {
        std::memset(static_cast<void *>(res), 0xEE, sizeof *res);
        arm(n);
        const int32_t st = tq_motor_process_batch(h, &img, 1, res);
        if (!disarm()) {
            ASSERT_EQ(st, 0);
            // The two class 0 boxes share 38 x 40 = 1520 of a 1680 union, about 0.90, so one is
            // suppressed; the class 2 row gives the second box.
            EXPECT_EQ(res->num_boxes, 2);
            break;
        }
        SCOPED_TRACE("allocation " + std::to_string(n));
        EXPECT_EQ(st, -1);
        const auto *b = reinterpret_cast<const uint8_t *>(res);
        // Changed bytes are counted first, so a written block gives one failure and not thousands.
        size_t touched = 0;
        for (size_t i = 0; i < sizeof *res; ++i) {
            touched += b[i] != 0xEE;
        }
        EXPECT_EQ(touched, 0u);
        EXPECT_EQ(hostaclTestLiveTotal(), live);
    }
    EXPECT_GT(n, 3);
    delete res;
    tq_motor_release(h);
}

}  // namespace
