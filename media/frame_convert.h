// Pictures to NV12 frames as a video decoder hands them over: rows padded to
// a multiple of 16 bytes, the luma plane to an even number of rows.
// Shared by the detector tool and the tests, so both feed identical bytes.
#ifndef TQ_MEDIA_FRAME_CONVERT_H
#define TQ_MEDIA_FRAME_CONVERT_H

#include <cstdint>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "frame_layout.h"

namespace frame_convert {

// BGR (OpenCV) -> BT.601 I420 -> NV12 in the aligned layout. Odd sizes repeat
// the last column / row, since I420 needs even sizes; padding bytes are 0.
inline std::vector<uint8_t> bgrToNv12(const cv::Mat &bgr) {
    const int w = bgr.cols, h = bgr.rows;
    cv::Mat even = bgr;
    if ((w | h) & 1) {
        cv::copyMakeBorder(bgr, even, 0, h & 1, 0, w & 1, cv::BORDER_REPLICATE);
    }
    cv::Mat i420;
    cv::cvtColor(even, i420, cv::COLOR_BGR2YUV_I420);
    const int ew = even.cols, eh = even.rows;
    const size_t stride = strideOf(w), rows = rowsOf(h);
    std::vector<uint8_t> out(stride * rows * 3 / 2, 0);
    const uint8_t *y = i420.data;
    const uint8_t *u = y + static_cast<size_t>(ew) * eh;
    const uint8_t *v = u + static_cast<size_t>(ew / 2) * (eh / 2);
    for (int r = 0; r < eh; ++r) {
        std::memcpy(&out[r * stride], y + static_cast<size_t>(r) * ew, static_cast<size_t>(ew));
    }
    uint8_t *uv = out.data() + stride * rows;
    for (int r = 0; r < eh / 2; ++r) {
        for (int c = 0; c < ew / 2; ++c) {
            uv[r * stride + 2 * c] = u[static_cast<size_t>(r) * (ew / 2) + c];
            uv[r * stride + 2 * c + 1] = v[static_cast<size_t>(r) * (ew / 2) + c];
        }
    }
    return out;
}

// Aligned NV12 frame -> BGR picture of width x height.
inline cv::Mat nv12ToBgr(const uint8_t *nv12, int width, int height) {
    const int stride = static_cast<int>(strideOf(width)), rows = static_cast<int>(rowsOf(height));
    cv::Mat m(rows * 3 / 2, stride, CV_8UC1, const_cast<uint8_t *>(nv12));
    cv::Mat bgr;
    cv::cvtColor(m, bgr, cv::COLOR_YUV2BGR_NV12);
    if (bgr.cols == width && bgr.rows == height) {
        return bgr;  // no padding to cut off
    }
    return bgr(cv::Rect(0, 0, width, height)).clone();
}

}  // namespace frame_convert

#endif
