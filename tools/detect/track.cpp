/*
 * Follows boxes from frame to frame. Tracker::update drives it: it moves every track's four Axis
 * filters on to the new frame, matches boxes to tracks through associate and recover, ages or
 * drops what stayed unmatched, then starts tracks from boxes left over. The passes share a used
 * flag per track and an id per box, 0 while unmatched, so nothing is matched twice. Those flags
 * and the index lists follow positions in tracks_, so tracks are erased or added only after the
 * last pass.
 */
#include "track.h"

#include <algorithm>
#include <map>

#include "assignment.h"

namespace track {

namespace {

// Noise in proportion to the box size, per frame: positions to a twentieth,
// velocities to a 160th of the size.
constexpr double kPos = 1.0 / 20, kVel = 1.0 / 160;

double sq(double x) { return x * x; }

// Inverse of w = x2 - x1 + 1: a width of 11 centred on 50 gives corners 45 and 55. A filtered size
// below 1 is held at a single pixel, so the corners never cross.
Detection boxOf(const Axis &cx, const Axis &cy, const Axis &w, const Axis &h) {
    Detection d;
    const double hw = std::max(0.0, w.p - 1) / 2, hh = std::max(0.0, h.p - 1) / 2;
    d.x1 = static_cast<float>(cx.p - hw);
    d.x2 = static_cast<float>(cx.p + hw);
    d.y1 = static_cast<float>(cy.p - hh);
    d.y2 = static_cast<float>(cy.p + hh);
    return d;
}

Point anchorOf(const Detection &d) { return Point{(d.x1 + d.x2) / 2, d.y2}; }

}  // namespace

// Constant velocity over dt frames, with qp and qv the variances added per frame. The order
// matters: pp needs the old pv and vv, and pv the old vv.
void Axis::predict(double dt, double qp, double qv) {
    p += v * dt;
    pp += 2 * dt * pv + dt * dt * vv + qp * dt;
    pv += dt * vv;
    vv += qv * dt;
}

// Pulls the position towards the measured z, of variance r, by the gain pp / (pp + r): with pp 3
// and r 1 it moves three quarters of the way. The velocity learns from the same error through pv.
// vv comes before pv because it needs the covariance from before the correction.
void Axis::correct(double z, double r) {
    const double s = pp + r, kp = pp / s, kv = pv / s, y = z - p;
    p += kp * y;
    v += kv * y;
    vv -= kv * pv;
    pv *= 1 - kp;
    pp *= 1 - kp;
}

// The + 1 counts inclusive corners: boxes spanning x 0 to 9 and 5 to 14 on the same ten rows share
// 50 pixels of 150, an IoU of one third.
float iou(const Detection &a, const Detection &b) {
    const float iw = std::min(a.x2, b.x2) - std::max(a.x1, b.x1) + 1;
    const float ih = std::min(a.y2, b.y2) - std::max(a.y1, b.y1) + 1;
    if (!(iw > 0 && ih > 0)) return 0;
    const float inter = iw * ih;
    const float ua = (a.x2 - a.x1 + 1) * (a.y2 - a.y1 + 1) + (b.x2 - b.x1 + 1) * (b.y2 - b.y1 + 1) - inter;
    return ua > 0 ? inter / ua : 0;
}

// A new track knows its place but not its speed, so velocity begins at 0 with a wide variance and
// the next matches set it. A box 100 wide gets deviations of 10 pixels and 6.25 pixels per frame.
void Tracker::start(const Detection &d, int64_t frame) {
    Track t;
    t.id = nextId_++;
    t.classId = d.classId;
    t.lastFrame = frame;
    const double w = d.x2 - d.x1 + 1, h = d.y2 - d.y1 + 1;
    auto init = [](Axis &a, double z, double size) {
        a.p = z;
        a.v = 0;
        a.pp = sq(2 * kPos * size);
        a.pv = 0;
        a.vv = sq(10 * kVel * size);
    };
    init(t.cx, (d.x1 + d.x2) / 2.0, w);
    init(t.cy, (d.y1 + d.y2) / 2.0, h);
    init(t.w, w, w);
    init(t.h, h, h);
    t.lastX = t.cx.p;
    t.lastY = t.cy.p;
    t.bigW = w;
    t.bigH = h;
    t.trail.push_back(anchorOf(d));
    tracks_.push_back(std::move(t));
}

// Expects the track already predicted to this frame. The noise scales with the filtered size, held
// to at least 1 so r never reaches zero. bigW and bigH take a larger box at once but shrink by at
// most 2% a match: after 100, a box of 60 leaves 98.
void Tracker::correct(Track &t, const Detection &d, int64_t frame) {
    const double w = d.x2 - d.x1 + 1, h = d.y2 - d.y1 + 1;
    const double sw = std::max(1.0, t.w.p), sh = std::max(1.0, t.h.p);
    t.cx.correct((d.x1 + d.x2) / 2.0, sq(kPos * sw));
    t.cy.correct((d.y1 + d.y2) / 2.0, sq(kPos * sh));
    t.w.correct(w, sq(kPos * sw));
    t.h.correct(h, sq(kPos * sh));
    t.lastFrame = frame;
    t.lastX = (d.x1 + d.x2) / 2.0;
    t.lastY = (d.y1 + d.y2) / 2.0;
    t.bigW = std::max(w, t.bigW * 0.98);
    t.bigH = std::max(h, t.bigH * 0.98);
    t.missed = 0;
    t.lost = false;
    t.trail.push_back(anchorOf(d));
    while (t.trail.size() > s_.trailLength) t.trail.pop_front();
}

void Tracker::recover(const std::vector<size_t> &trackIdx, const std::vector<size_t> &detIdx,
                      const std::vector<Detection> &dets, std::vector<char> &trackUsed, std::vector<int64_t> &ids) {
    if (trackIdx.empty() || detIdx.empty()) return;
    // Unseen, the vehicle may have slowed or stopped: it is looked for along
    // the way from where it was last seen to where the filter has it now,
    // within a size across and a quarter of its height up or down, and only
    // a box of about its height.
    const double forbidden = 10;
    std::vector<double> cost(trackIdx.size() * detIdx.size(), forbidden);
    for (size_t i = 0; i < trackIdx.size(); ++i) {
        const Track &t = tracks_[trackIdx[i]];
        const double ax = t.lastX, ay = t.lastY, bx = t.cx.p, by = t.cy.p;
        const double len2 = sq(bx - ax) + sq(by - ay);
        for (size_t j = 0; j < detIdx.size(); ++j) {
            const Detection &d = dets[detIdx[j]];
            const double w = d.x2 - d.x1 + 1, h = d.y2 - d.y1 + 1;
            const double px = (d.x1 + d.x2) / 2.0, py = (d.y1 + d.y2) / 2.0;
            // s is where along the way the box lies nearest, 0 at the last sight and 1 at the
            // prediction: seen at x 100, predicted at 200, a box at 150 on the same row gives 0.5
            // and dx 0.
            const double s =
                len2 > 0 ? std::clamp(((px - ax) * (bx - ax) + (py - ay) * (by - ay)) / len2, 0.0, 1.0) : 0;
            const double dx = std::abs(px - (ax + s * (bx - ax))), dy = std::abs(py - (ay + s * (by - ay)));
            const double W = std::max(t.bigW, w), H = std::max(t.bigH, h);
            if (dx <= W && dy <= 0.25 * H && h >= 0.6 * t.bigH && h <= 1.6 * t.bigH) {
                cost[i * detIdx.size() + j] = dx / W + dy / H;
            }
        }
    }
    const std::vector<int> a =
        assignWithLimit(cost, static_cast<int>(trackIdx.size()), static_cast<int>(detIdx.size()), forbidden);
    for (size_t i = 0; i < trackIdx.size(); ++i) {
        if (a[i] < 0) continue;
        const size_t d = detIdx[static_cast<size_t>(a[i])];
        Track &t = tracks_[trackIdx[i]];
        // The speed over the time unseen replaces the one the filter carried.
        const double gap = static_cast<double>(std::max<int64_t>(1, lastFrame_ - t.lastFrame));
        // Read before correct overwrites them; the gap comes first too, as correct also resets
        // lastFrame. Moving 60 pixels over 12 frames unseen sets a speed of 5.
        const double x0 = t.lastX, y0 = t.lastY;
        correct(t, dets[d], lastFrame_);
        t.cx.v = (t.lastX - x0) / gap;
        t.cy.v = (t.lastY - y0) / gap;
        trackUsed[trackIdx[i]] = 1;
        ids[d] = t.id;
    }
}

// Each cost is 1 - IoU with the predicted box, one row per track; a[i] is the column given to row
// i, or negative for none. The limit turns minIou into a cost, 0.2 becoming 0.8, with a sliver
// added so rounding does not shut out a pair right at the threshold.
void Tracker::associate(const std::vector<size_t> &trackIdx, const std::vector<size_t> &detIdx,
                        const std::vector<Detection> &dets, float minIou, std::vector<char> &trackUsed,
                        std::vector<int64_t> &ids) {
    if (trackIdx.empty() || detIdx.empty()) return;
    std::vector<double> cost(trackIdx.size() * detIdx.size());
    for (size_t i = 0; i < trackIdx.size(); ++i) {
        const Track &t = tracks_[trackIdx[i]];
        const Detection p = boxOf(t.cx, t.cy, t.w, t.h);
        for (size_t j = 0; j < detIdx.size(); ++j) cost[i * detIdx.size() + j] = 1.0 - iou(p, dets[detIdx[j]]);
    }
    const std::vector<int> a =
        assignWithLimit(cost, static_cast<int>(trackIdx.size()), static_cast<int>(detIdx.size()), 1.0 - minIou + 1e-9);
    for (size_t i = 0; i < trackIdx.size(); ++i) {
        if (a[i] < 0) continue;
        const size_t d = detIdx[static_cast<size_t>(a[i])];
        Track &t = tracks_[trackIdx[i]];
        correct(t, dets[d], lastFrame_);
        trackUsed[trackIdx[i]] = 1;
        ids[d] = t.id;
    }
}

void Tracker::update(int64_t frame, const std::vector<Detection> &dets, std::vector<int64_t> &ids) {
    ids.assign(dets.size(), 0);
    ended_.clear();
    // Skipped frames are predicted over in one step: from frame 10 to 14, dt is 4.
    const double dt = started_ ? static_cast<double>(std::max<int64_t>(1, frame - lastFrame_)) : 1.0;
    started_ = true;
    lastFrame_ = frame;
    for (Track &t : tracks_) {
        const double sw = std::max(1.0, t.w.p), sh = std::max(1.0, t.h.p);
        t.cx.predict(dt, sq(kPos * sw), sq(kVel * sw));
        t.cy.predict(dt, sq(kPos * sh), sq(kVel * sh));
        t.w.predict(dt, sq(kPos * sw), sq(kVel * sw));
        t.h.predict(dt, sq(kPos * sh), sq(kVel * sh));
    }
    // Tracks and boxes by class: a track only ever takes boxes of its class.
    struct Part {
        std::vector<size_t> tracks, tracked, high, low;
    };
    std::map<int, Part> parts;
    for (size_t i = 0; i < tracks_.size(); ++i) {
        Part &p = parts[tracks_[i].classId];
        p.tracks.push_back(i);
        if (!tracks_[i].lost) p.tracked.push_back(i);
    }
    for (size_t j = 0; j < dets.size(); ++j) {
        const Detection &d = dets[j];
        // The negated comparisons also drop a NaN score or corner.
        if (!(d.score >= s_.lowScore) || !(d.x2 >= d.x1) || !(d.y2 >= d.y1)) continue;
        Part &p = parts[d.classId];
        (d.score >= s_.highScore ? p.high : p.low).push_back(j);
    }
    std::vector<char> used(tracks_.size(), 0);
    const size_t before = tracks_.size();
    for (auto &kv : parts) {
        Part &p = kv.second;
        // Lost tracks compete here alongside tracked ones. The weaker boxes below go only to
        // tracks not yet lost, so a faint box cannot bring a lost one back.
        associate(p.tracks, p.high, dets, s_.firstIou, used, ids);
        std::vector<size_t> rest;
        for (size_t i : p.tracked) {
            if (!used[i]) rest.push_back(i);
        }
        associate(rest, p.low, dets, s_.secondIou, used, ids);
        std::vector<size_t> lost, left;
        for (size_t i : p.tracks) {
            if (!used[i] && tracks_[i].lost) lost.push_back(i);
        }
        for (size_t j : p.high) {
            if (ids[j] == 0) left.push_back(j);
        }
        recover(lost, left, dets, used, ids);
    }
    // Unmatched tracks are lost; their sizes stop changing while unseen,
    // and they age only while nothing tracked covers them.
    std::vector<Detection> seen;
    for (size_t i = 0; i < before; ++i) {
        if (used[i]) seen.push_back(boxOf(tracks_[i].cx, tracks_[i].cy, tracks_[i].w, tracks_[i].h));
    }
    for (size_t i = 0; i < before; ++i) {
        if (used[i]) continue;
        Track &t = tracks_[i];
        if (!t.lost) {
            t.lost = true;
            t.w.v = 0;
            t.h.v = 0;
        }
        const Detection p = boxOf(t.cx, t.cy, t.w, t.h);
        const float area = (p.x2 - p.x1 + 1) * (p.y2 - p.y1 + 1);
        bool hidden = false;
        for (const Detection &q : seen) {
            const float iw = std::min(p.x2, q.x2) - std::max(p.x1, q.x1) + 1;
            const float ih = std::min(p.y2, q.y2) - std::max(p.y1, q.y1) + 1;
            hidden = hidden || (iw > 0 && ih > 0 && iw * ih >= s_.hiddenCover * area);
        }
        if (!hidden) t.missed += static_cast<int64_t>(dt);
    }
    // Erasing shifts the positions that used and parts refer to, so it waits until both are done
    // with. With keepFrames 25 a track survives a missed count of 25 and ends at 26.
    tracks_.erase(std::remove_if(tracks_.begin(), tracks_.end(),
                                 [&](const Track &t) {
                                     if (t.missed <= s_.keepFrames) return false;
                                     ended_.push_back(t.id);
                                     return true;
                                 }),
                  tracks_.end());
    // New tracks, in the boxes' order (by class, then score from the
    // detector); not from a box of another class on much the same place as
    // a tracked one, which is the same vehicle seen twice.
    std::vector<size_t> taken;
    for (size_t j = 0; j < dets.size(); ++j) {
        if (ids[j] != 0) taken.push_back(j);
    }
    for (size_t j = 0; j < dets.size(); ++j) {
        const Detection &d = dets[j];
        bool twice = false;
        for (size_t k : taken) twice = twice || iou(d, dets[k]) >= s_.sameObjectIou;
        // ids is also 0 for boxes passed over above, so score and corners are tested again. By
        // default a box scoring 0.55 can continue a track but not start one.
        if (ids[j] == 0 && !twice && d.score >= s_.newTrackScore && d.x2 >= d.x1 && d.y2 >= d.y1) {
            start(d, frame);
            ids[j] = tracks_.back().id;
        }
    }
}

// Id 0 matches no track, as ids count from 1, and yields an empty trail.
std::vector<Point> Tracker::trail(int64_t id) const {
    for (const Track &t : tracks_) {
        if (t.id == id) return std::vector<Point>(t.trail.begin(), t.trail.end());
    }
    return {};
}

bool Tracker::predicted(int64_t id, Detection &box) const {
    for (const Track &t : tracks_) {
        if (t.id == id) {
            box = boxOf(t.cx, t.cy, t.w, t.h);
            box.classId = t.classId;
            return true;
        }
    }
    return false;
}

}  // namespace track
