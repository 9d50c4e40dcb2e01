// Handles are never given out twice in a process: a released handle is
// refused with -1 and its release is ignored, however many detectors follow.
#include <gtest/gtest.h>

#include <set>

#include "acl_env.h"
#include "detector_support.h"
#include "hostacl/testing.h"

namespace {

using namespace tq_test;

TEST(DetectorHandles, ReleasedHandlesStayDeadAcrossManyNewDetectors) {
    const std::string model = ConstDetectorModel("handles.om", FourRows());
    HostFrame f(224, 224);
    void *stale = InitDetector(model);
    ASSERT_NE(stale, nullptr);
    tq_motor_release(stale);

    std::set<void *> seen = {stale};
    for (int i = 0; i < 300; ++i) {
        void *h = InitDetector(model);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(seen.insert(h).second) << "handle given out twice, round " << i;
        // Every few rounds keep a new detector alive while the stale handle is used.
        if (i % 50 == 0) {
            auto res = Poisoned(1);
            EXPECT_EQ(tq_motor_process_batch(stale, &f.img, 1, res.data()), -1);
            EXPECT_TRUE(Untouched(res[0]));
            tq_motor_release(stale);  // ignored: must not take the live detector along
            auto ok = Poisoned(1);
            ASSERT_EQ(tq_motor_process_batch(h, &f.img, 1, ok.data()), 0);
            EXPECT_EQ(ok[0].num_boxes, 4);
        }
        tq_motor_release(h);
    }
    for (void *h : seen) {
        auto res = Poisoned(1);
        EXPECT_EQ(tq_motor_process_batch(h, &f.img, 1, res.data()), -1);
        EXPECT_TRUE(Untouched(res[0]));
        tq_motor_release(h);
    }
    EXPECT_EQ(hostaclTestLiveTotal(), 0u);
}

TEST(DetectorHandles, ThingsThatAreNoHandleAreRefused) {
    const std::string model = ConstDetectorModel("nohandle.om", FourRows());
    void *live = InitDetector(model);
    ASSERT_NE(live, nullptr);
    HostFrame f(224, 224);
    int local = 0;
    for (void *bad : {static_cast<void *>(nullptr), static_cast<void *>(&local), static_cast<void *>(&f)}) {
        auto res = Poisoned(1);
        EXPECT_EQ(tq_motor_process_batch(bad, &f.img, 1, res.data()), -1);
        EXPECT_TRUE(Untouched(res[0]));
        tq_motor_release(bad);
    }
    auto ok = Poisoned(1);
    EXPECT_EQ(tq_motor_process_batch(live, &f.img, 1, ok.data()), 0);
    EXPECT_EQ(ok[0].num_boxes, 4);
    tq_motor_release(live);
    EXPECT_EQ(hostaclTestLiveTotal(), 0u);
}

}  // namespace
