// Several detectors driven from several threads at once, and detectors
// created, used and released on some threads while others keep processing.
// Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "acl_env.h"
#include "detector_support.h"
#include "file_bytes.h"
#include "hostacl/testing.h"

namespace {

using namespace tq_test;

constexpr int kFrames = 2;

struct Frames {
    HostFrame a{224, 224, 60}, b{160, 120, 130};
    zr_img imgs[kFrames] = {a.img, b.img};
};

std::vector<tq_motor_result> Reference(void *h, const Frames &f) {
    auto res = Poisoned(kFrames);
    EXPECT_EQ(tq_motor_process_batch(h, f.imgs, kFrames, res.data()), 0);
    return res;
}

// What the host application does for every thread that calls the library.
bool PrepareThread() { return aclrtSetDevice(0) == ACL_SUCCESS; }

bool Matches(const std::vector<tq_motor_result> &got, const std::vector<tq_motor_result> &want) {
    for (size_t k = 0; k < want.size(); ++k) {
        if (!SameBlock(got[k], want[k])) return false;
    }
    return true;
}

// Each of `threads` threads makes a detector of its own and runs `rounds`
// batches of the frames; the number of batches (or detectors) that failed
// or gave other blocks than `want`.
int BatchesAwry(const std::string &model, int threads, int rounds, const zr_img *imgs,
                const std::vector<tq_motor_result> &want) {
    const int32_t n = static_cast<int32_t>(want.size());
    std::atomic<int> bad{0};
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&] {
            void *h = PrepareThread() ? InitDetector(model) : nullptr;
            if (h == nullptr) {
                ++bad;
                return;
            }
            for (int r = 0; r < rounds; ++r) {
                auto res = Poisoned(want.size());
                if (tq_motor_process_batch(h, imgs, n, res.data()) != 0 || !Matches(res, want)) ++bad;
            }
            tq_motor_release(h);
        });
    }
    for (auto &t : running) t.join();
    return bad.load();
}

TEST(DetectorThreads, SeveralHandlesOnSeveralThreads) {
    const std::string model = ConstDetectorModel("threads.om", FourRows());
    const Frames frames;
    void *ref = InitDetector(model);
    ASSERT_NE(ref, nullptr);
    const auto want = Reference(ref, frames);
    tq_motor_release(ref);

    EXPECT_EQ(BatchesAwry(model, 4, 15, frames.imgs, want), 0);
    EXPECT_EQ(hostaclTestLiveTotal(), 0u);
}

TEST(DetectorThreads, InitReleaseStormBesideWorkingDetectors) {
    const std::string model = ConstDetectorModel("storm.om", FourRows());
    const Frames frames;
    void *ref = InitDetector(model);
    ASSERT_NE(ref, nullptr);
    const auto want = Reference(ref, frames);
    tq_motor_release(ref);

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, batches{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 2; ++t) {
        workers.emplace_back([&] {
            void *h = PrepareThread() ? InitDetector(model) : nullptr;
            if (h == nullptr) {
                ++bad;
                return;
            }
            do {  // at least once, however fast the storm is over
                auto res = Poisoned(kFrames);
                if (tq_motor_process_batch(h, frames.imgs, kFrames, res.data()) != 0 || !Matches(res, want)) ++bad;
                ++batches;
            } while (!stop.load());
            tq_motor_release(h);
        });
    }
    constexpr int kStormThreads = 3, kRounds = 25;
    std::vector<std::thread> storm;
    for (int t = 0; t < kStormThreads; ++t) {
        storm.emplace_back([&] {
            void *stale = nullptr;
            if (!PrepareThread()) {
                ++bad;
                return;
            }
            for (int r = 0; r < kRounds; ++r) {
                void *h = InitDetector(model);
                if (h == nullptr) {
                    ++bad;
                    continue;
                }
                auto res = Poisoned(kFrames);
                if (tq_motor_process_batch(h, frames.imgs, kFrames, res.data()) != 0 || !Matches(res, want)) ++bad;
                if (stale != nullptr) {
                    // The previous round's handle stays dead while new ones come and go.
                    auto dead = Poisoned(1);
                    if (tq_motor_process_batch(stale, frames.imgs, 1, dead.data()) != -1 || !Untouched(dead[0])) ++bad;
                    tq_motor_release(stale);
                }
                tq_motor_release(h);
                stale = h;
            }
        });
    }
    for (auto &t : storm) t.join();
    stop = true;
    for (auto &t : workers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GE(batches.load(), 2);
    EXPECT_EQ(hostaclTestLiveTotal(), 0u);
}

// Networks on several threads at once: each execution runs its loops on a
// share of the cores of its own (the stand-in's loop entry is the one in
// effect in this program), and what comes out does not depend on how many
// run together.
TEST(DetectorThreads, NetworksInFlightRunOnSharesOfTheCores) {
    std::vector<uint8_t> nv12 = tq_test::readBytes(std::string(TQ_SOURCE_DIR) + "/model/samples/sample_640x360.nv12");
    ASSERT_EQ(nv12.size(), 640u * 360 * 3 / 2);
    const zr_img img{nv12.data(), 640, 360, 0};
    const std::string model = std::string(TQ_BINARY_DIR) + "/model/demo.om";
    void *ref = InitDetector(model);
    ASSERT_NE(ref, nullptr);
    auto want = Poisoned(1);
    const uint64_t loops = hostaclTestModelLoopsOnShare();
    ASSERT_EQ(tq_motor_process_batch(ref, &img, 1, want.data()), 0);
    tq_motor_release(ref);
    EXPECT_GT(want[0].num_boxes, 0);
    EXPECT_GT(hostaclTestModelLoopsOnShare(), loops);

    EXPECT_EQ(BatchesAwry(model, 3, 2, &img, want), 0);
    EXPECT_EQ(hostaclTestLiveTotal(), 0u);
}

}  // namespace
