// Decoding of the detection model's output and per-class non-maximum
// suppression. Pure host arithmetic in single precision; no state, no messages.
#ifndef TQ_YOLOV8_NMS_H
#define TQ_YOLOV8_NMS_H

#include <cstdint>
#include <vector>

#include "tq_export.h"

// Reads `input` as `numAnchors` records of `rowSize` floats each
// (cx, cy, w, h, then rowSize - 4 class scores), keeps the anchors whose best
// score (ties to the lower class) is strictly greater than `confThreshold`,
// and suppresses, inside each class, every box whose IoU with a higher-ranked
// kept box of that class is strictly greater than `iouThreshold`.
//
// Appends one row per kept box to `output`, behind whatever it already holds:
// {cx - w/2, cy - h/2, w, h, score, class index as float}. Rows come in
// ascending class order and, within a class, by descending score; equal
// scores keep anchor order, and scores that are not numbers follow every
// number of their class, in anchor order. Box values and scores are used as
// given (no activation, no clipping).
//
// Preconditions: `input` holds at least numAnchors * rowSize floats and that
// product fits in int32_t. numAnchors <= 0: nothing is read or appended.
// rowSize == 4 (no scores): nothing is appended. rowSize < 4 with
// numAnchors >= 1: throws std::length_error before reading anything.
// Allocation failure throws std::bad_alloc; rows appended until then stay.
TQ_EXPORT void nms_yolov8(std::vector<std::vector<float>> &output, const std::vector<float> &input, int32_t numAnchors,
                          int32_t rowSize, float confThreshold, float iouThreshold);

// Intersection over union of two axis-aligned boxes, each at least four
// floats cx, cy, w, h (only read). Boxes that do not overlap, or only touch,
// give 0; two empty boxes at one spot give NaN.
TQ_EXPORT float iou(const float *a, const float *b);

// True exactly when a[4] (the score) is greater than b[4]; both rows hold at
// least five floats.
TQ_EXPORT bool cmp(const std::vector<float> &a, const std::vector<float> &b);

#endif
