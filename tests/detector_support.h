// Fixed-output models, frames and result blocks for the detector tests that
// drive the C interface through faults, stale handles and threads.
#ifndef TQ_TESTS_DETECTOR_SUPPORT_H
#define TQ_TESTS_DETECTOR_SUPPORT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "acl/acl.h"
#include "acl/ops/acl_dvpp.h"
#include "const_model.h"
#include "temp_dir.h"
#include "tq_det_motor.h"

namespace tq_test {

struct Anchor {
    float cx, cy, w, h;
    float s[4];
};

// Anchor from a left/top/width/height row, one class scored.
inline Anchor AnchorAt(float x, float y, float w, float h, int cls, float score) {
    Anchor a{x + w / 2, y + h / 2, w, h, {0.05f, 0.05f, 0.05f, 0.05f}};
    a.s[cls] = score;
    return a;
}

// Rows in four classes, so none suppresses another.
inline std::vector<Anchor> FourRows() {
    return {AnchorAt(10, 60, 20, 30, 0, 0.9f), AnchorAt(-5, 40, 20, 30, 1, 0.8f), AnchorAt(150, 150, 20, 30, 2, 0.7f),
            AnchorAt(100, 120, 10, 10, 3, 0.6f)};  // all inside every test frame
}

inline const std::filesystem::path &ModelDir() {
    static const TempDir dir("tq_detector_models_");
    return dir.path();
}

// A 224 x 224 model whose one output always holds the anchors (no outputs
// at all when withOutput is false).
inline std::string ConstDetectorModel(const std::string &name, const std::vector<Anchor> &anchors,
                                      bool withOutput = true) {
    const std::string path = (ModelDir() / name).string();
    writeConstOutputs(path, 224, 224,
                      withOutput ? std::vector<ConstOutput>{eightFloatRecords(anchors)} : std::vector<ConstOutput>{});
    return path;
}

// A packed NV12 frame in host memory (stride = width aligned to 16); the
// reserved field holds a pattern, since the library never reads it.
struct HostFrame {
    std::vector<uint8_t> bytes;
    zr_img img{};
    HostFrame(int w, int h, uint8_t fill = 90) {
        const size_t stride = (static_cast<size_t>(w) + 15) & ~size_t(15);
        const size_t rows = (static_cast<size_t>(h) + 1) & ~size_t(1);
        bytes.assign(stride * rows * 3 / 2, fill);
        img.data = bytes.data();
        img.width = w;
        img.height = h;
        img.reserved = 0x5a5a5a5a5a5a5a5a;
    }
};

// An NV12 frame copied into an acldvppMalloc block, as a video decoder
// leaves its output pictures there: `offset` bytes into a block that holds
// `slack` bytes more after the frame (a negative slack cuts the frame short).
struct DvppFrame {
    void *block = nullptr;
    size_t blockBytes = 0;
    zr_img img{};
    DvppFrame(const std::vector<uint8_t> &nv12, int w, int h, size_t offset = 0, long slack = 0) {
        blockBytes = static_cast<size_t>(static_cast<long>(offset + nv12.size()) + slack);
        EXPECT_EQ(acldvppMalloc(&block, blockBytes), ACL_SUCCESS);
        const size_t n = std::min(nv12.size(), blockBytes - offset);
        EXPECT_EQ(aclrtMemcpy(static_cast<uint8_t *>(block) + offset, blockBytes - offset, nv12.data(), n,
                              HostSide() ? ACL_MEMCPY_HOST_TO_DEVICE : ACL_MEMCPY_DEVICE_TO_DEVICE),
                  ACL_SUCCESS);
        img = zr_img{static_cast<uint8_t *>(block) + offset, w, h, 0x3c3c3c3c3c3c3c3c};
    }
    explicit DvppFrame(const HostFrame &f) : DvppFrame(f.bytes, f.img.width, f.img.height) {}
    ~DvppFrame() { acldvppFree(block); }
    DvppFrame(const DvppFrame &) = delete;
    DvppFrame &operator=(const DvppFrame &) = delete;
    // The block's bytes, read back through the platform.
    std::vector<uint8_t> Bytes() const {
        std::vector<uint8_t> out(blockBytes);
        EXPECT_EQ(aclrtMemcpy(out.data(), out.size(), block, blockBytes,
                              HostSide() ? ACL_MEMCPY_DEVICE_TO_HOST : ACL_MEMCPY_DEVICE_TO_DEVICE),
                  ACL_SUCCESS);
        return out;
    }
    // Whether this process's memory is host memory (run mode ACL_HOST).
    static bool HostSide() {
        aclrtRunMode mode = ACL_HOST;
        EXPECT_EQ(aclrtGetRunMode(&mode), ACL_SUCCESS);
        return mode == ACL_HOST;
    }
};

constexpr uint8_t kPoison = 0xCD;

inline std::vector<tq_motor_result> Poisoned(size_t n) {
    std::vector<tq_motor_result> r(n);
    std::memset(static_cast<void *>(r.data()), kPoison, n * sizeof(tq_motor_result));
    return r;
}

inline bool Untouched(const tq_motor_result &r) {
    const auto *b = reinterpret_cast<const uint8_t *>(&r);
    for (size_t i = 0; i < sizeof r; ++i) {
        if (b[i] != kPoison) return false;
    }
    return true;
}

inline bool SameBlock(const tq_motor_result &a, const tq_motor_result &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

inline void *InitDetector(const std::string &model, float threshold = 0.25f) {
    void *h = nullptr;
    tq_motor_param p{};
    p.model_path = model.c_str();
    p.conf_threshold = threshold;
    return tq_motor_init(&h, &p) == 0 ? h : nullptr;
}

// A detector for one scope; an init that fails fails the test and leaves h null.
struct DetectorHandle {
    void *h = nullptr;
    explicit DetectorHandle(const std::string &model, float threshold = 0.25f) : h(InitDetector(model, threshold)) {
        EXPECT_NE(h, nullptr) << model;
    }
    ~DetectorHandle() { tq_motor_release(h); }
    DetectorHandle(const DetectorHandle &) = delete;
    DetectorHandle &operator=(const DetectorHandle &) = delete;
};

struct ExpectedBox {
    int x1, y1, x2, y2, cls;
};

// The block holds exactly these boxes, in this order.
inline void ExpectBoxes(const tq_motor_result &r, const std::vector<ExpectedBox> &want) {
    ASSERT_EQ(r.num_boxes, static_cast<int32_t>(want.size()));
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("box " + std::to_string(i));
        EXPECT_EQ(r.boxes[i].x1, want[i].x1);
        EXPECT_EQ(r.boxes[i].y1, want[i].y1);
        EXPECT_EQ(r.boxes[i].x2, want[i].x2);
        EXPECT_EQ(r.boxes[i].y2, want[i].y2);
        EXPECT_EQ(r.boxes[i].class_id, want[i].cls);
    }
}

}  // namespace tq_test

#endif
