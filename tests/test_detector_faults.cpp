// Platform faults at the detector's surface: output fetch failures, models
// init must refuse, data buffers on failing calls, and a sweep that fails
// every platform call of init and of a 3-frame batch in turn, in both run
// modes, for frames copied by the library and frames already in DVPP memory.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "acl/acl.h"
#include "acl_env.h"
#include "detector_support.h"
#include "hostacl/testing.h"
#include "model_process.h"

namespace {

using namespace tq_test;

// Calls of fn made by one good batch of one frame.
int CallsPerFrame(void *h, const zr_img &img, const char *fn) {
    // Clearing also restarts the call counters, so the count read after the batch covers that
    // batch alone. It has to be read before the second clear.
    hostaclTestClearFaults();
    auto res = Poisoned(1);
    EXPECT_EQ(tq_motor_process_batch(h, &img, 1, res.data()), 0);
    const int n = hostaclTestCallCount(fn);
    hostaclTestClearFaults();
    return n;
}

// Frame 0 uses up the first perFrame calls of each fetch function, so a fault on call perFrame + 1
// lands in frame 1. If a frame makes 3 such calls, the 4th fails. The batch must then return -252
// with frame 0's block complete and frame 1's block still poisoned.
TEST(DetectorFaults, FailingOutputFetchIsMinus252) {
    const std::string model = ConstDetectorModel("fetch.om", FourRows());
    void *h = InitDetector(model);
    ASSERT_NE(h, nullptr);
    HostFrame f0(320, 240), f1(320, 240);
    const zr_img imgs[2] = {f0.img, f1.img};
    for (const char *fn :
         {"aclmdlGetDatasetNumBuffers", "aclGetDataBufferSize", "aclmdlGetDatasetBuffer", "aclGetDataBufferAddr"}) {
        SCOPED_TRACE(fn);
        const int perFrame = CallsPerFrame(h, f0.img, fn);
        // With a count of zero the fault would be armed on call 1 of a function the batch does not
        // use, and it would not fire.
        ASSERT_GE(perFrame, 1);
        hostaclTestInjectFault(fn, perFrame + 1, ACL_ERROR_INTERNAL_ERROR);  // frame 1's first call
        auto res = Poisoned(2);
        EXPECT_EQ(tq_motor_process_batch(h, imgs, 2, res.data()), -252);
        // Ties the -252 to the injected fault rather than to some other failure in the batch.
        EXPECT_STREQ(hostaclTestLastFault(), fn);
        hostaclTestClearFaults();
        EXPECT_EQ(res[0].num_boxes, 4);
        EXPECT_TRUE(Untouched(res[1]));
    }
    tq_motor_release(h);
    // The same handle has been through four failed batches by now, so anything a failed batch
    // leaked and release did not pick up shows here.
    EXPECT_EQ(hostaclTestLiveTotal(), 0u);
}

// Init is refused in two ways: by a model built with an empty output list, and by a good model
// whose output count query fails. The caller's handle variable must stay as it was both times.
TEST(DetectorFaults, InitRefusesAModelWithoutOutputs) {
    const std::string none = ConstDetectorModel("no_outputs.om", {}, false);
    const std::string good = ConstDetectorModel("outputs.om", FourRows());
    tq_motor_param p{};
    // A marker value that is compared and not dereferenced. It shows whether a failing init wrote
    // to the handle.
    void *h = reinterpret_cast<void *>(0x55);
    p.model_path = none.c_str();
    EXPECT_EQ(tq_motor_init(&h, &p), -1);
    p.model_path = good.c_str();
    hostaclTestClearFaults();
    hostaclTestInjectFault("aclmdlGetNumOutputs", 1, ACL_ERROR_INTERNAL_ERROR);
    EXPECT_EQ(tq_motor_init(&h, &p), -1);
    EXPECT_STREQ(hostaclTestLastFault(), "aclmdlGetNumOutputs");
    hostaclTestClearFaults();
    EXPECT_EQ(h, reinterpret_cast<void *>(0x55));
    EXPECT_EQ(hostaclTestLiveTotal(), 0u);
}

// The runner releases what it created, whatever the dataset calls say.
TEST(DetectorFaults, ModelRunnerReleasesItsBuffersWhenDatasetCallsFail) {
    const std::string model = ConstDetectorModel("runner.om", FourRows());
    void *input = nullptr;
    ASSERT_EQ(aclrtMalloc(&input, 224 * 224 * 3 / 2, ACL_MEM_MALLOC_NORMAL_ONLY), ACL_SUCCESS);
    // Buffer counts below are compared with this baseline rather than with zero.
    const size_t buffers = hostaclTestLiveCount(HOSTACL_DATA_BUFFERS);
    struct Case {
        const char *fn;
        bool onInput;  // armed before CreateInput (else before DestroyOutput)
    } cases[] = {
        {"aclmdlAddDatasetBuffer", true},  {"aclmdlGetDatasetBuffer", true},      {"aclmdlGetDatasetNumBuffers", true},
        {"aclmdlGetDatasetBuffer", false}, {"aclmdlGetDatasetNumBuffers", false}, {"aclGetDataBufferAddr", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.fn) + (c.onInput ? " on the input" : " on the outputs"));
        {
            // The inner scope ends the runner's lifetime before the final counts are taken, so
            // each case starts with a fresh runner.
            ModelProcess mp;
            ASSERT_EQ(mp.LoadModelFromFileWithMem(model.c_str()), 0);
            ASSERT_EQ(mp.CreateDesc(), 0);
            std::vector<std::vector<int32_t>> dims;
            ASSERT_EQ(mp.CreateOutput(dims), 0);
            // Drops the calls made by loading and CreateOutput, so that call 1 of the armed
            // function is counted from here.
            hostaclTestClearFaults();
            if (c.onInput) {
                // The fault stays armed through DestroyInput, so a function that CreateInput does
                // not reach can still fail during the cleanup. The result of CreateInput is
                // ignored because the test is about buffer ownership, not about which step reports
                // the error.
                hostaclTestInjectFault(c.fn, 1, ACL_ERROR_INTERNAL_ERROR);
                (void)mp.CreateInput(input, 224 * 224 * 3 / 2);
                mp.DestroyInput();
                EXPECT_EQ(hostaclTestLiveCount(HOSTACL_DATA_BUFFERS), buffers + 1);  // the output's
            } else {
                hostaclTestInjectFault(c.fn, 1, ACL_ERROR_INTERNAL_ERROR);
                mp.DestroyOutput();
                EXPECT_EQ(hostaclTestLiveCount(HOSTACL_DATA_BUFFERS), buffers);
            }
            hostaclTestClearFaults();
            mp.Unload();
            mp.DestroyDesc();
            // In the output cases this is the second DestroyOutput on the same runner. It must not
            // disturb the counts, which are checked after the scope.
            mp.DestroyOutput();
        }
        EXPECT_EQ(hostaclTestLiveCount(HOSTACL_DATA_BUFFERS), buffers);
        // The input block belongs to the test, not to the runner, so it must outlive every case
        // and is freed at the end.
        EXPECT_EQ(hostaclTestLiveTotal(), 1u);  // the input block
    }
    aclrtFree(input);
}

// What an object left behind after release is allowed to be: only the one
// whose own destroy call was made to fail.
const std::map<std::string, hostaclResource> kDestroyCalls = {
    {"aclrtFree", HOSTACL_DEVICE_BLOCKS},
    {"acldvppFree", HOSTACL_DVPP_BLOCKS},
    {"aclrtDestroyStream", HOSTACL_STREAMS},
    {"aclmdlDestroyDesc", HOSTACL_MODEL_DESCS},
    {"aclmdlDestroyDataset", HOSTACL_DATASETS},
    {"aclDestroyDataBuffer", HOSTACL_DATA_BUFFERS},
    {"acldvppDestroyChannelDesc", HOSTACL_CHANNEL_DESCS},
    {"acldvppDestroyChannel", HOSTACL_CHANNELS},
    {"acldvppDestroyPicDesc", HOSTACL_PIC_DESCS},
    {"acldvppDestroyRoiConfig", HOSTACL_ROI_CONFIGS},
};

// A snapshot of the live objects of every resource kind, taken on construction. Where it is
// declared therefore matters: it must come before the init whose leftovers are to be measured.
struct LiveCounts {
    size_t n[HOSTACL_RESOURCE_COUNT];
    LiveCounts() {
        for (int k = 0; k < HOSTACL_RESOURCE_COUNT; ++k) n[k] = hostaclTestLiveCount(static_cast<hostaclResource>(k));
    }
};

// baseline: live counts before the run's init (the frames' own device blocks,
// objects an earlier run's failing destroy call left).
void ExpectNothingLeft(const std::string &fault, const LiveCounts &baseline) {
    const auto allowed = kDestroyCalls.find(fault);
    for (int k = 0; k < HOSTACL_RESOURCE_COUNT; ++k) {
        const auto kind = static_cast<hostaclResource>(k);
        size_t want = baseline.n[k];
        const size_t have = hostaclTestLiveCount(kind);
        // One surplus object is accepted, and only in the kind matching the failed destroy call.
        // With 3 streams in the baseline and a fault in aclrtDestroyStream, 3 or 4 streams pass
        // and 5 fail; any other kind must match its baseline exactly.
        if (allowed != kDestroyCalls.end() && allowed->second == kind && have == want + 1) {
            want = have;  // the object whose destroy call failed
        }
        EXPECT_EQ(have, want) << "kind " << k;
    }
}

// Run mode, and whether the frames lie in DVPP memory (the in-place call).
using SweepParam = std::tuple<aclrtRunMode, bool>;

// SetUp records what a good batch returns and how many platform calls one frame makes. The sweeps
// then fail call 1, 2, 3 and so on, each with a new detector, until a run finishes without
// reaching the armed call.
class FaultSweep : public ::testing::TestWithParam<SweepParam> {
protected:
    static constexpr int kFrames = 3;

    int32_t Batch(void *h, const zr_img *imgs, int32_t n, tq_motor_result *res) const {
        return std::get<1>(GetParam()) ? tq_motor_process_batch_dvpp(h, imgs, n, res)
                                       : tq_motor_process_batch(h, imgs, n, res);
    }

    void SetUp() override {
        hostaclTestSetRunMode(std::get<0>(GetParam()));
        model_ = ConstDetectorModel("sweep.om", FourRows());
        const int sizes[kFrames][2] = {{320, 240}, {250, 180}, {224, 224}};
        for (int k = 0; k < kFrames; ++k) {
            host_.emplace_back(sizes[k][0], sizes[k][1], static_cast<uint8_t>(40 + 50 * k));
            imgs_[k] = host_.back().img;
        }
        if (std::get<1>(GetParam())) {
            for (int k = 0; k < kFrames; ++k) {
                dvpp_.push_back(std::make_unique<DvppFrame>(host_[k]));
                imgs_[k] = dvpp_.back()->img;
            }
        } else if (std::get<0>(GetParam()) == ACL_DEVICE) {
            // Frames in device memory, as a device-side caller hands them over.
            for (int k = 0; k < kFrames; ++k) {
                void *dev = nullptr;
                const size_t n = host_[k].bytes.size();
                ASSERT_EQ(aclrtMalloc(&dev, n, ACL_MEM_MALLOC_NORMAL_ONLY), ACL_SUCCESS);
                ASSERT_EQ(aclrtMemcpy(dev, n, host_[k].bytes.data(), n, ACL_MEMCPY_HOST_TO_DEVICE), ACL_SUCCESS);
                // Kept so that TearDown can free the block; the image record just points at it.
                dev_.push_back(dev);
                imgs_[k].data = static_cast<uint8_t *>(dev);
            }
        }
        void *h = InitDetector(model_);
        ASSERT_NE(h, nullptr);
        want_ = Poisoned(kFrames);
        ASSERT_EQ(Batch(h, imgs_, kFrames, want_.data()), 0);
        hostaclTestClearFaults();
        auto one = Poisoned(1);
        ASSERT_EQ(Batch(h, imgs_, 1, one.data()), 0);
        perFrame_ = hostaclTestCallCount(nullptr);
        hostaclTestClearFaults();
        auto again = Poisoned(kFrames);
        ASSERT_EQ(Batch(h, imgs_, kFrames, again.data()), 0);
        // The batch sweep finds the failing frame by dividing the call number by perFrame_, which
        // works only if every frame makes the same number of calls.
        ASSERT_EQ(hostaclTestCallCount(nullptr), kFrames * perFrame_) << "frames make unequal calls";
        hostaclTestClearFaults();
        tq_motor_release(h);
        // Guards the reference itself: comparing against empty results would prove little.
        for (const auto &r : want_) ASSERT_EQ(r.num_boxes, 4);
    }
    void TearDown() override {
        // Disarms any fault a test left behind when an assertion ended it early, so that the frees
        // below are not hit.
        hostaclTestClearFaults();
        for (void *d : dev_) aclrtFree(d);
        dvpp_.clear();
        hostaclTestSetRunMode(ACL_HOST);
    }

    // Blocks before the failing frame as in the good run, the others untouched.
    void ExpectStoppedAt(const std::vector<tq_motor_result> &res, int failed) {
        for (int k = 0; k < kFrames; ++k) {
            if (k < failed) {
                EXPECT_TRUE(SameBlock(res[k], want_[k])) << "block " << k;
            } else {
                EXPECT_TRUE(Untouched(res[k])) << "block " << k;
            }
        }
    }

    std::string model_;
    std::vector<HostFrame> host_;
    std::vector<void *> dev_;
    std::vector<std::unique_ptr<DvppFrame>> dvpp_;
    zr_img imgs_[kFrames] = {};
    std::vector<tq_motor_result> want_;
    int perFrame_ = 0;
};

TEST_P(FaultSweep, EveryCallOfABatch) {
    int failures = 0;
    for (int n = 1;; ++n) {
        // Taken anew each round, because a failed destroy call in an earlier round may have left
        // an object that stays for good.
        const LiveCounts before;
        void *h = InitDetector(model_);
        ASSERT_NE(h, nullptr);
        // Init's own calls are dropped from the count, so n numbers the calls of the batch alone.
        hostaclTestClearFaults();
        hostaclTestInjectFaultAny(n, ACL_ERROR_INTERNAL_ERROR);
        auto res = Poisoned(kFrames);
        testing::internal::CaptureStdout();
        const int32_t st = Batch(h, imgs_, kFrames, res.data());
        testing::internal::GetCapturedStdout();
        const std::string fault = hostaclTestLastFault();
        hostaclTestClearFaults();
        // No fault fired, so n is past the last call. With 20 calls per frame the three frames
        // make 60, and the loop must end at exactly n = 61.
        if (fault.empty()) {
            ASSERT_EQ(n, kFrames * perFrame_ + 1) << "the sweep ended early";
            ASSERT_EQ(st, 0);
            tq_motor_release(h);
            break;
        }
        SCOPED_TRACE("call " + std::to_string(n) + ": " + fault);
        if (st == 0) {
            ExpectStoppedAt(res, kFrames);  // a failure the chain tolerates: the same boxes
        } else {
            ++failures;
            EXPECT_TRUE(st == -1 || st == -250 || st == -252) << st;
            // Calls are numbered from 1, hence n - 1. With 20 calls per frame, call 20 belongs to
            // frame 0 and call 21 to frame 1.
            ExpectStoppedAt(res, (n - 1) / perFrame_);
        }
        // Faults are already cleared, so release itself runs undisturbed and whatever remains
        // stems from the one failed call.
        tq_motor_release(h);
        ExpectNothingLeft(fault, before);
    }
    // Requires an average of at least six fatal calls per frame, so the sweep cannot pass with
    // nearly every fault tolerated.
    EXPECT_GE(failures, kFrames * 6);
}

// The number of init calls is not known beforehand, so the loop simply ends at the first n that no
// call reaches. A refused init returns no handle to release and must have cleaned up after itself.
TEST_P(FaultSweep, EveryCallOfInit) {
    int failures = 0;
    for (int n = 1;; ++n) {
        const LiveCounts before;
        void *h = reinterpret_cast<void *>(0x1234);
        tq_motor_param p{};
        p.model_path = model_.c_str();
        p.conf_threshold = 0.25f;
        hostaclTestClearFaults();
        hostaclTestInjectFaultAny(n, ACL_ERROR_INTERNAL_ERROR);
        testing::internal::CaptureStdout();
        const int32_t st = tq_motor_init(&h, &p);
        testing::internal::GetCapturedStdout();
        const std::string fault = hostaclTestLastFault();
        hostaclTestClearFaults();
        if (fault.empty()) {
            ASSERT_EQ(st, 0);
            tq_motor_release(h);
            break;
        }
        SCOPED_TRACE("call " + std::to_string(n) + ": " + fault);
        if (st != 0) {
            ++failures;
            EXPECT_EQ(st, -1);
            EXPECT_EQ(h, reinterpret_cast<void *>(0x1234));
        } else {
            // Tolerated at init: the detector must then work or fail cleanly.
            auto res = Poisoned(kFrames);
            testing::internal::CaptureStdout();
            const int32_t b = Batch(h, imgs_, kFrames, res.data());
            testing::internal::GetCapturedStdout();
            EXPECT_TRUE(b == 0 || b == -1 || b == -250 || b == -252) << b;
            // A batch that reports success must deliver the full reference boxes, even though a
            // call failed during init.
            if (b == 0) ExpectStoppedAt(res, kFrames);
            tq_motor_release(h);
        }
        ExpectNothingLeft(fault, before);
    }
    EXPECT_GE(failures, 8);
}

// Both sweeps for both calls: after a fault init tolerates, the init sweep
// runs its batch through the same call.
INSTANTIATE_TEST_SUITE_P(RunModes, FaultSweep,
                         ::testing::Combine(::testing::Values(ACL_HOST, ACL_DEVICE), ::testing::Values(false, true)),
                         [](const testing::TestParamInfo<SweepParam> &i) {
                             // Yields names such as HostCopy and DeviceDvpp, with letters only,
                             // because gtest does not accept arbitrary characters in parameter
                             // names.
                             return std::string(std::get<0>(i.param) == ACL_HOST ? "Host" : "Device") +
                                    (std::get<1>(i.param) ? "Dvpp" : "Copy");
                         });

}  // namespace
