#include "draw.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include <libyuv/convert_argb.h>
#include <opencv2/imgproc.hpp>

#include "frame_convert.h"

namespace {

void drawOnto(cv::Mat &img, const tq_motor_result &r, const ClassNames &names, const FrameTracks *tracks) {
    static const cv::Scalar colours[] = {{60, 200, 60},  {40, 120, 255}, {255, 160, 40}, {200, 60, 220},
                                         {60, 220, 220}, {220, 220, 60}, {160, 60, 60},  {60, 60, 200}};
    const double fontScale = std::max(0.4, std::min(img.cols, img.rows) / 900.0);
    const int thick = std::max(1, static_cast<int>(std::lround(fontScale * 2)));
    if (tracks != nullptr && tracks->drawLines != nullptr) {
        for (const LineDef &l : *tracks->drawLines) {
            const cv::Point a(static_cast<int>(std::lround(l.x1)), static_cast<int>(std::lround(l.y1)));
            const cv::Point e(static_cast<int>(std::lround(l.x2)), static_cast<int>(std::lround(l.y2)));
            cv::line(img, a, e, cv::Scalar(0, 230, 255), thick + 1, cv::LINE_AA);
            cv::putText(img, l.name, a + cv::Point(4, -6), cv::FONT_HERSHEY_SIMPLEX, fontScale, cv::Scalar(0, 230, 255),
                        thick);
        }
    }
    for (int i = 0; i < r.num_boxes; ++i) {
        const tq_motor_box &b = r.boxes[i];
        const cv::Scalar c = colours[static_cast<unsigned>(b.class_id) % 8];
        cv::rectangle(img, cv::Point(b.x1, b.y1), cv::Point(b.x2, b.y2), c, thick);
        const size_t k = static_cast<size_t>(i);
        const int64_t id = tracks != nullptr && k < tracks->ids.size() ? tracks->ids[k] : 0;
        if (tracks != nullptr && k < tracks->trails.size() && tracks->trails[k].size() > 1) {
            std::vector<cv::Point> pts;
            for (const tq_track_point &p : tracks->trails[k]) {
                pts.emplace_back(static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y)));
            }
            cv::polylines(img, pts, false, c, thick, cv::LINE_AA);
        }
        char label[160];
        if (id > 0) {
            std::snprintf(label, sizeof label, "#%lld %s %.2f", static_cast<long long>(id),
                          names.name(b.class_id).c_str(), b.score);
        } else {
            std::snprintf(label, sizeof label, "%s %.2f", names.name(b.class_id).c_str(), b.score);
        }
        int base = 0;
        const cv::Size ts = cv::getTextSize(label, cv::FONT_HERSHEY_SIMPLEX, fontScale, thick, &base);
        const int ty = std::max(ts.height + 2, b.y1);
        cv::rectangle(img, cv::Point(b.x1, ty - ts.height - 2), cv::Point(b.x1 + ts.width, ty + base - 2), c,
                      cv::FILLED);
        cv::putText(img, label, cv::Point(b.x1, ty - 2), cv::FONT_HERSHEY_SIMPLEX, fontScale, cv::Scalar(0, 0, 0),
                    thick);
    }
}

}  // namespace

cv::Mat annotate(const Frame &f, const tq_motor_result &r, const ClassNames &names, const FrameTracks *tracks) {
    cv::Mat img = frame_convert::nv12ToBgr(f.nv12.data(), f.width, f.height);
    drawOnto(img, r, names, tracks);
    return img;
}

void annotateInto(cv::Mat &bgr, const Frame &f, const tq_motor_result &r, const ClassNames &names,
                  const FrameTracks *tracks) {
    bgr.create(f.height, f.width, CV_8UC3);
    const int stride = static_cast<int>(frame_convert::strideOf(f.width));
    const uint8_t *y = f.nv12.data();
    const uint8_t *uv = y + static_cast<size_t>(stride) * frame_convert::rowsOf(f.height);
    // libyuv's RGB24 is OpenCV's BGR byte order; its NV12 matrix is limited-range BT.601.
    libyuv::NV12ToRGB24(y, stride, uv, stride, bgr.data, static_cast<int>(bgr.step), f.width, f.height);
    drawOnto(bgr, r, names, tracks);
}
