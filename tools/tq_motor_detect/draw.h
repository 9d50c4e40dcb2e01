// Boxes and labels drawn onto a frame.
#ifndef TQ_TOOLS_TQ_MOTOR_DETECT_DRAW_H
#define TQ_TOOLS_TQ_MOTOR_DETECT_DRAW_H

#include <cstdint>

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

// An NV12 picture in memory the caller may write: width x height luma bytes,
// then (height + 1) / 2 rows of interleaved U and V, one pair per 2 x 2
// pixels. stride: bytes per row of both planes.
struct Nv12Image {
    uint8_t *y;
    uint8_t *uv;
    int width;
    int height;
    int stride;
};

// annotate()'s drawing made on the NV12 planes themselves, with no BGR copy
// of the frame: the same colours (BT.601 limited range, as frame_convert),
// lines, trails, ids and labels. Pixels outside every drawn element keep
// their bytes. Boxes, trails and lines partly or wholly outside the picture
// are clipped. A picture with no pixels, or a stride shorter than a row of
// chroma pairs, is left as it is.
void drawNv12(const Nv12Image &img, const tq_motor_result &r, const ClassNames &names,
              const FrameTracks *tracks = nullptr);

// The same drawing without drawNv12's shortcuts (empty runs of the masks
// skipped, whole blocks set at once, labels' words kept from frame to
// frame): every block blended the one general way and every text drawn by
// putText. The same bytes, slower; tests hold drawNv12 to it.
void drawNv12Plain(const Nv12Image &img, const tq_motor_result &r, const ClassNames &names,
                   const FrameTracks *tracks = nullptr);

#endif
