// Shared fixture pieces of the DVPP class tests: the runtime set-up, NV12
// pictures in DVPP memory, an independent reference scaler and recorders of
// the regions and fills the library hands to the media library.
#ifndef TQ_TEST_DVPP_SUPPORT_H
#define TQ_TEST_DVPP_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "acl/acl.h"
#include "acl/ops/acl_dvpp.h"
#include "capture_stdout.h"
#include "device_bytes.h"
#include "hostacl/testing.h"
#include "utils.h"

namespace dvpptest {

// Stream created by the test environment after aclInit / aclrtSetDevice.
aclrtStream &Stream();

struct Roi {
    uint32_t left, right, top, bottom;
    bool operator==(const Roi &o) const {
        return left == o.left && right == o.right && top == o.top && bottom == o.bottom;
    }
};
std::ostream &operator<<(std::ostream &os, const Roi &r);

// Regions passed to acldvppCreateRoiConfig since the last clear (successful
// or not), in call order.
std::vector<Roi> &Rois();
// Counts of aclrtMemset calls since the last clear, in call order.
std::vector<size_t> &MemsetCounts();
void ClearRecords();

// NV12 picture of w x h with strides (w+15)&~15 and (h+1)&~1 in a new DVPP
// block owned by the record; smooth luma and chroma patterns that differ per
// plane so misplaced regions show.
ImageData MakeNv12(uint32_t w, uint32_t h);
// Record that owns a fresh DVPP block of a few bytes (a "previous" picture).
ImageData MakeSentinel();

// Field-by-field equality, data compared by address.
void ExpectSameRecord(const ImageData &a, const ImageData &b);

// Compares an NV12 output picture with the expected letterbox / stretch:
// every byte of both planes outside the paste region is 128, inside it the
// crop region of the source scaled by an independent bilinear resize. Both
// pictures are in DVPP memory and read through aclrtMemcpy.
void ExpectPasted(const ImageData &src, const uint8_t *out, uint32_t outStrideW, uint32_t outStrideH, const Roi &crop,
                  const Roi &paste);

using tq_test::Captured;

constexpr aclError kFault = 507011;

}  // namespace dvpptest

#endif
