/*
 * Gives a stream's boxes their track ids, counts those tracks over the lines and, on request,
 * collects their trails. Each process() call updates the tracker first, since the line counter and
 * the trails both look boxes up by the ids which that update hands out. Tracker and counter keep
 * state from call to call, so one object serves one stream. Crossings go both to the frame's
 * output and to totals that the caller owns.
 */
#include "tracking.h"

#include <new>

#include "log.h"

StreamTracking::StreamTracking(const std::string &stream, double frameRate, const std::vector<LineDef> &lines,
                               CountTotals &totals)
    : stream_(stream), definitions_(lines), totals_(totals) {
    if (tq_track_create(&tracker_, frameRate, nullptr) != TQ_TRACK_OK) throw std::bad_alloc();
    if (!lines.empty()) {
        std::vector<const char *> texts;
        for (const LineDef &l : lines) texts.push_back(l.definition.c_str());
        // The options read the same definitions: only memory can fail here.
        if (tq_lines_create(&lines_, texts.data(), static_cast<int32_t>(texts.size()), nullptr, 0) != TQ_TRACK_OK) {
            // A constructor that throws never reaches its destructor, so the tracker made above is
            // released here.
            tq_track_destroy(tracker_);
            throw std::bad_alloc();
        }
    }
}

StreamTracking::~StreamTracking() {
    tq_lines_destroy(lines_);
    tq_track_destroy(tracker_);
}

void StreamTracking::process(const Frame &f, const tq_motor_result &r, bool trails, FrameTracks &out) {
    // Checked only when the frame size changes, so a line that does not fit is logged once per
    // change and not on each frame; tracking goes on either way.
    if (f.width != checkedW_ || f.height != checkedH_) {
        checkedW_ = f.width;
        checkedH_ = f.height;
        for (const LineDef &l : definitions_) {
            const bool inside =
                l.x1 <= f.width - 1 && l.x2 <= f.width - 1 && l.y1 <= f.height - 1 && l.y2 <= f.height - 1;
            if (!inside) {
                detect_log::error(stream_ + ": line " + l.name + " reaches outside its " + std::to_string(f.width) +
                                  "x" + std::to_string(f.height) + " frames");
            }
        }
    }
    const int32_t n = r.num_boxes > 0 ? r.num_boxes : 0;
    out.ids.resize(static_cast<size_t>(n));
    if (tq_track_update(tracker_, f.index, r.boxes, n, out.ids.data()) != TQ_TRACK_OK) throw std::bad_alloc();
    out.crossings.clear();
    out.lines = lines_ != nullptr;
    out.drawLines = &definitions_;
    if (lines_ != nullptr) {
        const int64_t *ended = nullptr;
        const int32_t nEnded = tq_track_ended(tracker_, &ended);
        // A box can cross each line at most once in a call, so everything fits: 3 boxes and 2
        // lines give 7 places, and c stays within found_.
        found_.resize(static_cast<size_t>(n) * definitions_.size() + 1);
        const int32_t c = tq_lines_observe(lines_, r.boxes, out.ids.data(), n, ended, nEnded, found_.data(),
                                           static_cast<int32_t>(found_.size()));
        if (c < 0) throw std::bad_alloc();
        for (int32_t i = 0; i < c; ++i) {
            const tq_crossing &x = found_[static_cast<size_t>(i)];
            out.crossings.push_back(Crossing{definitions_[static_cast<size_t>(x.line)].name, x.track_id, x.class_id,
                                             x.direction == TQ_CROSSING_IN, std::string()});
        }
        totals_.add(out.crossings);
    }
    out.trails.clear();
    if (trails) {
        for (int32_t i = 0; i < n; ++i) {
            std::vector<tq_track_point> p(64);
            int32_t k =
                tq_track_trail(tracker_, out.ids[static_cast<size_t>(i)], p.data(), static_cast<int32_t>(p.size()));
            // The call returns the whole trail's length even when it wrote less: 100 points
            // against room for 64 makes more room and asks again.
            if (k > static_cast<int32_t>(p.size())) {
                p.resize(static_cast<size_t>(k));
                k = tq_track_trail(tracker_, out.ids[static_cast<size_t>(i)], p.data(), k);
            }
            p.resize(static_cast<size_t>(k > 0 ? k : 0));
            out.trails.push_back(std::move(p));
        }
    }
}
