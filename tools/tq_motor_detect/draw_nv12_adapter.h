// Stand-in for drawNv12 until the drawing on the NV12 planes lands: draws
// through BGR and back. Goes when draw.h has drawNv12.
#ifndef TQ_TOOLS_TQ_MOTOR_DETECT_DRAW_NV12_ADAPTER_H
#define TQ_TOOLS_TQ_MOTOR_DETECT_DRAW_NV12_ADAPTER_H

#include <cstring>
#include <vector>

#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>

#include "draw.h"
#include "frame_convert.h"

// Draws on the caller's NV12 planes by a round trip: they are copied into a Frame, annotateInto()
// renders that as BGR, and libyuv converts the whole picture back over them, so pixels outside the
// drawing are rewritten too.
struct Nv12Image {
    uint8_t *y;
    uint8_t *uv;
    int width;
    int height;
    int stride;
};

inline void drawNv12(const Nv12Image &img, const tq_motor_result &r, const ClassNames &names,
                     const FrameTracks *tracks) {
    Frame f;
    f.width = img.width;
    f.height = img.height;
    const size_t stride = frame_convert::strideOf(img.width), rows = frame_convert::rowsOf(img.height);
    f.nv12.assign(stride * rows * 3 / 2, 0);
    for (int row = 0; row < img.height; ++row) std::memcpy(&f.nv12[row * stride], img.y + row * img.stride, img.width);
    // Chroma starts after the layout's rows, not after height; odd sides round up, so 5x5 has 3
    // rows of 6 bytes.
    for (int row = 0; row < (img.height + 1) / 2; ++row)
        std::memcpy(&f.nv12[(rows + row) * stride], img.uv + row * img.stride, (img.width + 1) & ~1);
    cv::Mat bgr;
    annotateInto(bgr, f, r, names, tracks);
    const int w = img.width, h = img.height;
    // I420 keeps U and V apart, so they need scratch planes before being interleaved into uv.
    std::vector<uint8_t> u(static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2)), v(u.size());
    // libyuv's RGB24 is B, G, R in memory, which matches the BGR Mat.
    libyuv::RGB24ToI420(bgr.data, static_cast<int>(bgr.step), img.y, img.stride, u.data(), (w + 1) / 2, v.data(),
                        (w + 1) / 2, w, h);
    libyuv::MergeUVPlane(u.data(), (w + 1) / 2, v.data(), (w + 1) / 2, img.uv, img.stride, (w + 1) / 2, (h + 1) / 2);
}

#endif
