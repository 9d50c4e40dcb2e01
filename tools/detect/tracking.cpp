/*
 * Gives a frame's boxes to the stream's tracker, then passes those that got an id to the line
 * counter and adds the crossings to the caller's totals. Frames must come in order, because tracks
 * and line sides carry over from call to call. The ids, and the trails when asked for, are indexed
 * like the result's boxes.
 */
#include "tracking.h"

#include <algorithm>
#include <cmath>

#include "log.h"

namespace {

track::Settings settingsFor(double frameRate) {
    track::Settings s;
    s.keepFrames = track::keepFramesFor(frameRate);
    return s;
}

}  // namespace

StreamTracking::StreamTracking(const std::string &stream, double frameRate, const std::vector<LineSpec> &lines,
                               CountTotals &totals)
    : stream_(stream), tracker_(settingsFor(frameRate)), lines_(lines), totals_(totals) {}

void StreamTracking::process(const Frame &f, const tq_motor_result &r, bool trails, FrameTracks &out) {
    // Checked again only when the size changes, so a line that reaches outside is reported once,
    // not for every frame. At width 1920 the last column is 1919.
    if (f.width != checkedW_ || f.height != checkedH_) {
        checkedW_ = f.width;
        checkedH_ = f.height;
        for (const LineSpec &l : lines_.lines()) {
            const bool inside =
                l.x1 <= f.width - 1 && l.x2 <= f.width - 1 && l.y1 <= f.height - 1 && l.y2 <= f.height - 1;
            if (!inside) {
                detect_log::error(stream_ + ": line " + l.name + " reaches outside its " + std::to_string(f.width) +
                                  "x" + std::to_string(f.height) + " frames");
            }
        }
    }
    const int n = r.num_boxes > 0 ? r.num_boxes : 0;
    dets_.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const tq_motor_box &b = r.boxes[i];
        dets_[static_cast<size_t>(i)] =
            track::Detection{static_cast<float>(b.x1), static_cast<float>(b.y1),    static_cast<float>(b.x2),
                             static_cast<float>(b.y2), static_cast<float>(b.score), b.class_id};
    }
    tracker_.update(f.index, dets_, out.ids);
    for (int64_t id : tracker_.ended()) lines_.forget(id);
    out.crossings.clear();
    out.lines = !lines_.lines().empty();
    // Points into this object, so out must not be used for drawing after it is gone.
    out.drawLines = &lines_.lines();
    if (out.lines) {
        for (int i = 0; i < n; ++i) {
            if (out.ids[static_cast<size_t>(i)] == 0) continue;
            const tq_motor_box &b = r.boxes[i];
            // Corners are inclusive pixels, hence the + 1: y1 = 10 and y2 = 19 make a height of
            // 10.
            lines_.observe(out.ids[static_cast<size_t>(i)], b.class_id, (b.x1 + b.x2) / 2.0, b.y2, b.y2 - b.y1 + 1.0,
                           out.crossings);
        }
        totals_.add(out.crossings);
    }
    out.trails.clear();
    if (trails) {
        for (int i = 0; i < n; ++i) out.trails.push_back(tracker_.trail(out.ids[static_cast<size_t>(i)]));
    }
}
