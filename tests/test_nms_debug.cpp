// The suppression algorithm built with libstdc++'s checked containers and
// algorithms (_GLIBCXX_DEBUG): NaN scores and equal scores must keep the sort
// a strict weak ordering and give the plain rendering's rows.
// No GoogleTest here: its library is built without the checked containers.
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "nms_yolov8_impl.h"
#include "test_nms_reference.h"

#ifndef _GLIBCXX_DEBUG
#error "build this test with -D_GLIBCXX_DEBUG"
#endif

namespace {

int failures = 0;

void Check(const nms_ref::Case &c, const char *what, int index) {
    std::vector<std::vector<float>> want, got;
    nms_ref::Nms(want, c.data, c.n, c.r, c.conf, c.iouThr);
    tq_nms::NmsYolov8(got, c.data, c.n, c.r, c.conf, c.iouThr);
    if (!nms_ref::SameRows(got, want)) {
        std::printf("FAIL %s %d: n=%d r=%d rows %zu vs %zu\n", what, index, c.n, c.r, got.size(), want.size());
        ++failures;
    }
}

}  // namespace

int main() {
    std::mt19937 rng(99);
    for (int t = 0; t < 400; ++t) Check(nms_ref::RandomCase(rng, true), "random with NaN", t);

    // Every best score NaN, or NaN mixed into a large equal-score group, so
    // the sort works on NaN rows well past its small-range insertion sort.
    for (int mode = 0; mode < 3; ++mode) {
        nms_ref::Case c;
        c.r = 6;
        c.n = 300;
        c.conf = 0.1f;
        c.iouThr = 0.5f;
        c.data.resize(static_cast<size_t>(c.n) * 6);
        for (int32_t i = 0; i < c.n; ++i) {
            float *a = &c.data[static_cast<size_t>(i) * 6];
            a[0] = static_cast<float>(i % 17) * 3.0f;
            a[1] = static_cast<float>(i % 5) * 3.0f;
            a[2] = a[3] = 4.0f;
            const bool nan = mode == 0 || (mode == 1 && i % 2 == 0) || (mode == 2 && i % 7 == 3);
            a[4] = nan ? std::nanf("") : (mode == 2 ? 0.5f : static_cast<float>(i % 4) / 4.0f);
            a[5] = 0.0f;
        }
        Check(c, "NaN group", mode);
    }
    if (failures == 0) std::printf("all checks passed\n");
    return failures == 0 ? 0 : 1;
}
