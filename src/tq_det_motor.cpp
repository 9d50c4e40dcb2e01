// The detector's C interface, and the decoding and suppression of the model
// output.
#include "tq_det_motor.h"

namespace {
const char kVersion[] = "tq_motor_vdec_arm_v310p_0.0.2.20230810";
}  // namespace

extern "C" const char *tq_motor_getversion(void) { return kVersion; }

// ---- Decoding and non-maximum suppression -------------------------------
// The algorithm lives in nms_yolov8_impl.h so a checked-containers test build
// can compile it directly.
#include "nms_yolov8_impl.h"
#include "yolov8_nms.h"

void nms_yolov8(std::vector<std::vector<float>> &output, const std::vector<float> &input, int32_t numAnchors,
                int32_t rowSize, float confThreshold, float iouThreshold) {
    tq_nms::NmsYolov8(output, input, numAnchors, rowSize, confThreshold, iouThreshold);
}

float iou(const float *a, const float *b) { return tq_nms::Iou(a, b); }

bool cmp(const std::vector<float> &a, const std::vector<float> &b) { return a[4] > b[4]; }
