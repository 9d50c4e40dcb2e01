// Boxes and labels drawn onto a frame.
#ifndef TQ_TOOLS_DETECT_DRAW_H
#define TQ_TOOLS_DETECT_DRAW_H

#include <opencv2/core.hpp>

#include "frame.h"
#include "frame_json.h"
#include "tq_det_motor.h"
#include "tracking.h"

// With tracks: each box's id and trail, and the counting lines.
cv::Mat annotate(const Frame &f, const tq_motor_result &r, const ClassNames &names,
                 const FrameTracks *tracks = nullptr);

#endif
