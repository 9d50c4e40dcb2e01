// Boxes and labels drawn onto a frame.
#ifndef TQ_TOOLS_TQ_MOTOR_DETECT_DRAW_H
#define TQ_TOOLS_TQ_MOTOR_DETECT_DRAW_H

#include <opencv2/core.hpp>

#include "frame.h"
#include "frame_json.h"
#include "tq_det_motor.h"
#include "tracking.h"

// With tracks: each box's id and trail, and the counting lines.
cv::Mat annotate(const Frame &f, const tq_motor_result &r, const ClassNames &names,
                 const FrameTracks *tracks = nullptr);

// The same for a video's frame, into a BGR picture kept from frame to frame.
// libyuv converts it on the calling thread, away from the process's parallel
// loops, which the models run on; a colour may differ from annotate()'s by a
// rounding step.
void annotateInto(cv::Mat &bgr, const Frame &f, const tq_motor_result &r, const ClassNames &names,
                  const FrameTracks *tracks = nullptr);

#endif
