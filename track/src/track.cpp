#include "track.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "assignment.h"

namespace track {

namespace {

// Noise in proportion to the box size, per frame: positions to a twentieth,
// velocities to a 160th of the size.
constexpr double kPos = 1.0 / 20, kVel = 1.0 / 160;
const double kHalfTurn = std::acos(-1.0);
// A track started by a box scoring this is confirmed at once.
constexpr float kSureScore = 0.7f;

double sq(double x) { return x * x; }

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

double areaOf(const Detection &d) {
    return (static_cast<double>(d.x2) - d.x1 + 1) * (static_cast<double>(d.y2) - d.y1 + 1);
}

double overlapOf(const Detection &a, const Detection &b) {
    const double iw = std::min(a.x2, b.x2) - std::max(a.x1, b.x1) + 1.0;
    const double ih = std::min(a.y2, b.y2) - std::max(a.y1, b.y1) + 1.0;
    return iw > 0 && ih > 0 ? iw * ih : 0;
}

bool sameSize(const Detection &a, const Detection &b) {
    const double wa = a.x2 - a.x1 + 1.0, ha = a.y2 - a.y1 + 1.0, wb = b.x2 - b.x1 + 1.0, hb = b.y2 - b.y1 + 1.0;
    return wb >= 0.8 * wa && wb <= 1.25 * wa && hb >= 0.8 * ha && hb <= 1.25 * ha;
}

bool usable(const Detection &d) { return d.x2 >= d.x1 && d.y2 >= d.y1; }

// Whether box d, were it to start a track, would be a vehicle already taken
// as box k: mostly inside it, or the same vehicle as another class. A box
// along k's top whose bottom lies above k's by more than its own height is a
// farther vehicle seen over a nearer one's box, no part of it. One of k's
// class standing on its ground line (the bottoms within a twentieth of its
// height) and a third on it is more of that vehicle (a long truck boxed in
// overlapping parts): vehicles in one lane stand one behind the other.
bool seenTwice(const Detection &d, const Detection &k, const Settings &s) {
    const float h = d.y2 - d.y1 + 1;
    const bool farther = k.y2 - d.y2 > h && d.y1 <= k.y1 + 0.1f * h;
    const double share = overlapOf(d, k) / areaOf(d);
    const bool ground = std::abs(k.y2 - d.y2) <= 0.05f * h && k.classId == d.classId;
    // A weak box opens a track only clear of every taken box.
    const bool weak = d.score < s.newTrackScore && share > 0;
    return (!farther && share >= s.insideShare) || (ground && share >= 0.3) || iou(d, k) >= s.sameObjectIou || weak;
}

// Boxes by their left edge, so that the boxes a box may overlap are found
// without trying every one (a thousand boxes a frame).
class ByLeft {
public:
    ByLeft(const std::vector<Detection> &boxes, const std::vector<size_t> &idx) : boxes_(boxes) {
        order_.reserve(idx.size());
        for (size_t k : idx) {
            order_.emplace_back(boxes[k].x1, k);
            widest_ = std::max(widest_, boxes[k].x2 - boxes[k].x1 + 1);
        }
        std::sort(order_.begin(), order_.end());
    }
    // f(k) for every box k that overlaps q.
    template <class F>
    void overlapping(const Detection &q, F f) const {
        auto it = std::lower_bound(order_.begin(), order_.end(), std::make_pair(q.x1 - widest_, size_t{0}));
        for (; it != order_.end() && it->first <= q.x2; ++it) {
            if (overlapOf(q, boxes_[it->second]) > 0) f(it->second);
        }
    }

private:
    const std::vector<Detection> &boxes_;
    std::vector<std::pair<float, size_t>> order_;
    float widest_ = 0;
};

}  // namespace

void Axis::predict(double dt, double qp, double qv) {
    p += v * dt;
    pp += 2 * dt * pv + dt * dt * vv + qp * dt;
    pv += dt * vv;
    vv += qv * dt;
}

void Axis::correct(double z, double r) {
    const double s = pp + r, kp = pp / s, kv = pv / s, y = z - p;
    p += kp * y;
    v += kv * y;
    vv -= kv * pv;
    pv *= 1 - kp;
    pp *= 1 - kp;
}

float iou(const Detection &a, const Detection &b) {
    const float iw = std::min(a.x2, b.x2) - std::max(a.x1, b.x1) + 1;
    const float ih = std::min(a.y2, b.y2) - std::max(a.y1, b.y1) + 1;
    if (!(iw > 0 && ih > 0)) return 0;
    const float inter = iw * ih;
    const float ua = (a.x2 - a.x1 + 1) * (a.y2 - a.y1 + 1) + (b.x2 - b.x1 + 1) * (b.y2 - b.y1 + 1) - inter;
    return ua > 0 ? inter / ua : 0;
}

uint64_t framesBetween(int64_t from, int64_t to) {
    return to > from ? static_cast<uint64_t>(to) - static_cast<uint64_t>(from) : 1;
}

int64_t keepFramesFor(double frameRate) {
    const double rate = frameRate > 0 && std::isfinite(frameRate) ? std::min(frameRate, 1e9) : 25.0;
    return std::max<int64_t>(1, std::llround(rate));
}

void Tracker::start(const Detection &d, int64_t frame) {
    Track t;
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
    // A weak box only opens a track for the strong box of the next frame,
    // which then confirms it: a vehicle coming in at the frame's edge or out
    // from behind another scores low in its first frame.
    const bool weak = d.score < s_.newTrackScore;
    t.hits = weak ? 0 : 1;
    t.updates = 1;
    t.votes.emplace_back(d.classId, 1);
    t.obs.push_back(Obs{frame, t.lastX, t.lastY});
    t.trail.push_back(anchorOf(d));
    // A box the detector is sure of needs no second frame: clutter and
    // stray classes score lower, and a vehicle's first frame is not lost.
    if (!weak && (t.hits >= s_.confirmHits || d.score >= kSureScore)) t.id = nextId_++;
    tracks_.push_back(std::move(t));
}

void Tracker::correct(Track &t, const Detection &d, int64_t frame, bool keepSpeed) {
    const double w = d.x2 - d.x1 + 1, h = d.y2 - d.y1 + 1;
    const double sw = std::max(1.0, t.w.p), sh = std::max(1.0, t.h.p);
    const double vx = t.cx.v, vy = t.cy.v;
    t.cx.correct((d.x1 + d.x2) / 2.0, sq(kPos * sw));
    t.cy.correct((d.y1 + d.y2) / 2.0, sq(kPos * sh));
    t.w.correct(w, sq(kPos * sw));
    t.h.correct(h, sq(kPos * sh));
    if (keepSpeed) {
        // The box also lies on another track: where one of them is, not how fast.
        t.cx.v = vx;
        t.cy.v = vy;
    }
    t.lastFrame = frame;
    t.lastX = (d.x1 + d.x2) / 2.0;
    t.lastY = (d.y1 + d.y2) / 2.0;
    t.bigW = std::max(w, t.bigW * 0.98);
    t.bigH = std::max(h, t.bigH * 0.98);
    t.missed = 0;
    t.lost = false;
    t.hits = std::min(t.hits + 1, 1 << 30);
    // The class most of its boxes had; a tie keeps the one it has.
    auto v = std::find_if(t.votes.begin(), t.votes.end(), [&](const auto &x) { return x.first == d.classId; });
    if (v == t.votes.end()) {
        t.votes.emplace_back(d.classId, 0);
        v = t.votes.end() - 1;
    }
    ++v->second;
    int64_t best = 0;
    for (const auto &x : t.votes) {
        if (x.first == t.classId) best = x.second;
    }
    for (const auto &x : t.votes) {
        if (x.second > best) {
            best = x.second;
            t.classId = x.first;
        }
    }
    t.obs.push_back(Obs{frame, t.lastX, t.lastY});
    while (t.obs.size() > 4) t.obs.pop_front();
    t.trail.push_back(anchorOf(d));
    while (t.trail.size() > s_.trailLength) t.trail.pop_front();
}

// Which way a track goes, from its matched centres (up to three matches
// back) rather than the filter, which a wrong box may have pulled.
Tracker::Heading Tracker::headingOf(const Track &t) const {
    Heading h;
    if (t.obs.size() < 2) return h;
    const Obs &a = t.obs.front(), &b = t.obs.back();
    const double frames = static_cast<double>(framesBetween(a.frame, b.frame));
    const double vx = (b.x - a.x) / frames, vy = (b.y - a.y) / frames;
    h.speed = std::hypot(vx, vy);
    if (!(h.speed > 0) || !std::isfinite(h.speed)) return h;
    h.ux = vx / h.speed;
    h.uy = vy / h.speed;
    h.moving = h.speed >= std::max(0.5, 0.02 * std::max(t.bigW, t.bigH));
    return h;
}

// A box whose centre lies behind the track's last one, against its motion,
// by more than a third of its length that way: another vehicle behind it.
bool Tracker::jumpsBack(const Track &t, const Heading &hd, const Detection &d) const {
    if (!hd.moving) return false;
    const double along = ((d.x1 + d.x2) / 2.0 - t.lastX) * hd.ux + ((d.y1 + d.y2) / 2.0 - t.lastY) * hd.uy;
    const double extent = std::abs(hd.ux) * t.bigW + std::abs(hd.uy) * t.bigH;
    return along < -extent / 3;
}

void Tracker::recover(const std::vector<size_t> &trackIdx, const std::vector<size_t> &detIdx,
                      const std::vector<Detection> &dets, std::vector<char> &trackUsed, std::vector<int> &owner) {
    if (trackIdx.empty() || detIdx.empty()) return;
    // Unseen, the vehicle may have slowed or stopped: it is looked for along
    // the way from where it was last seen to where the filter has it now,
    // within half its length beyond either end (the part of it in sight
    // lies within the vehicle) and a quarter of its width across the way
    // (for a track at rest: half its width left or right, a quarter of its
    // height up or down), only a box of about its height, and never behind
    // it.
    const double forbidden = 10;
    std::vector<AssignEdge> edges;
    for (size_t i = 0; i < trackIdx.size(); ++i) {
        const Track &t = tracks_[trackIdx[i]];
        const Heading hd = headingOf(t);
        const double ax = t.lastX, ay = t.lastY, bx = t.cx.p, by = t.cy.p;
        const double len2 = sq(bx - ax) + sq(by - ay);
        for (size_t j = 0; j < detIdx.size(); ++j) {
            const Detection &d = dets[detIdx[j]];
            const double w = d.x2 - d.x1 + 1, h = d.y2 - d.y1 + 1;
            // Another class only on a box no larger than the vehicle and of
            // about its height: the part of it in sight, named another way.
            const bool other = d.classId != t.classId;
            if ((other && (h < 0.6 * t.bigH || h > 1.1 * t.bigH || w > 1.1 * t.bigW)) || jumpsBack(t, hd, d)) continue;
            const double px = (d.x1 + d.x2) / 2.0, py = (d.y1 + d.y2) / 2.0;
            const double s =
                len2 > 0 ? std::clamp(((px - ax) * (bx - ax) + (py - ay) * (by - ay)) / len2, 0.0, 1.0) : 0;
            double ox = px - (ax + s * (bx - ax)), oy = py - (ay + s * (by - ay));
            double W = std::max(t.bigW, w), H = std::max(t.bigH, h);
            if (hd.moving) {
                // Along the heading and across it, the heading's sizes.
                const double along = ox * hd.ux + oy * hd.uy, across = -ox * hd.uy + oy * hd.ux;
                const double sa = std::abs(hd.ux) * W + std::abs(hd.uy) * H,
                             sc = std::abs(hd.uy) * W + std::abs(hd.ux) * H;
                ox = along;
                oy = across;
                W = sa;
                H = sc;
            }
            const double dx = std::abs(ox), dy = std::abs(oy);
            if (dx <= 0.5 * W && dy <= 0.25 * H && h >= 0.6 * t.bigH && h <= 1.6 * t.bigH) {
                const double cost = dx / W + dy / H + (other ? s_.otherClassCost : 0);
                edges.push_back(AssignEdge{static_cast<int>(i), static_cast<int>(j), cost});
            }
        }
    }
    const std::vector<int> a =
        assignSparse(edges, static_cast<int>(trackIdx.size()), static_cast<int>(detIdx.size()), forbidden);
    for (size_t i = 0; i < trackIdx.size(); ++i) {
        if (a[i] < 0) continue;
        const size_t d = detIdx[static_cast<size_t>(a[i])];
        Track &t = tracks_[trackIdx[i]];
        // The speed over the time unseen replaces the one the filter carried.
        const double gap = static_cast<double>(framesBetween(t.lastFrame, lastFrame_));
        const double x0 = t.lastX, y0 = t.lastY;
        correct(t, dets[d], lastFrame_, false);
        t.cx.v = (t.lastX - x0) / gap;
        t.cy.v = (t.lastY - y0) / gap;
        trackUsed[trackIdx[i]] = 1;
        owner[d] = static_cast<int>(trackIdx[i]);
    }
}

void Tracker::associate(const std::vector<size_t> &trackIdx, const std::vector<size_t> &detIdx,
                        const std::vector<Detection> &dets, float minIou, bool otherClasses,
                        std::vector<char> &trackUsed, std::vector<int> &owner) {
    if (trackIdx.empty() || detIdx.empty()) return;
    // Cost: 1 - IoU with the prediction, more for a box of another class
    // and for one off the track's heading (its angle from it, as a share of
    // a half turn, a fifth of that); never a box behind a moving track.
    const ByLeft near(dets, detIdx);
    std::vector<size_t> col(dets.size(), 0);
    for (size_t j = 0; j < detIdx.size(); ++j) col[detIdx[j]] = j;
    std::vector<AssignEdge> edges;
    std::vector<int> onTracks(detIdx.size(), 0);  // predictions a box lies well on
    for (size_t i = 0; i < trackIdx.size(); ++i) {
        const Track &t = tracks_[trackIdx[i]];
        const Detection &p = predictions_[trackIdx[i]];
        const Heading hd = headingOf(t);
        const double extent = std::abs(hd.ux) * t.bigW + std::abs(hd.uy) * t.bigH;
        near.overlapping(p, [&](size_t k) {
            const Detection &d = dets[k];
            const double overlap = iou(p, d);
            if (overlap >= 0.5) ++onTracks[col[k]];
            if (overlap < minIou || jumpsBack(t, hd, d)) return;
            const bool other = d.classId != t.classId;
            if (other && !otherClasses) return;
            // Another class only on a box of the track's own size: one
            // vehicle named two ways, not two vehicles seen as one.
            if (other && !sameSize(p, d)) return;
            double cost = 1.0 - overlap + (other ? s_.otherClassCost : 0);
            if (hd.moving) {
                const double mx = (d.x1 + d.x2) / 2.0 - t.lastX, my = (d.y1 + d.y2) / 2.0 - t.lastY;
                const double m = std::hypot(mx, my);
                if (m >= 0.1 * extent && m > 0) {
                    const double c = std::clamp((mx * hd.ux + my * hd.uy) / m, -1.0, 1.0);
                    cost += 0.2 * std::acos(c) / kHalfTurn;
                }
            }
            edges.push_back(AssignEdge{static_cast<int>(i), static_cast<int>(col[k]), cost});
        });
    }
    const std::vector<int> a =
        assignSparse(edges, static_cast<int>(trackIdx.size()), static_cast<int>(detIdx.size()), 1.0 - minIou + 1e-9);
    for (size_t i = 0; i < trackIdx.size(); ++i) {
        if (a[i] < 0) continue;
        const size_t d = detIdx[static_cast<size_t>(a[i])];
        Track &t = tracks_[trackIdx[i]];
        correct(t, dets[d], lastFrame_, onTracks[static_cast<size_t>(a[i])] >= 2);
        trackUsed[trackIdx[i]] = 1;
        owner[d] = static_cast<int>(trackIdx[i]);
    }
}

void Tracker::update(int64_t frame, const std::vector<Detection> &dets, std::vector<int64_t> &ids) {
    ids.assign(dets.size(), 0);
    ended_.clear();
    const uint64_t gap = started_ ? framesBetween(lastFrame_, frame) : 1;
    const double dt = static_cast<double>(gap);
    started_ = true;
    lastFrame_ = frame;
    predictions_.resize(tracks_.size());
    for (size_t i = 0; i < tracks_.size(); ++i) {
        Track &t = tracks_[i];
        const double sw = std::max(1.0, t.w.p), sh = std::max(1.0, t.h.p);
        t.cx.predict(dt, sq(kPos * sw), sq(kVel * sw));
        t.cy.predict(dt, sq(kPos * sh), sq(kVel * sh));
        t.w.predict(dt, sq(kPos * sw), sq(kVel * sw));
        t.h.predict(dt, sq(kPos * sh), sq(kVel * sh));
        predictions_[i] = boxOf(t.cx, t.cy, t.w, t.h);
    }
    // Confirmed tracks first, tracked or lost, then the low boxes for the
    // tracked ones left (and those missed just once), then the lost ones
    // along their way; the tracks not yet confirmed only take strong boxes
    // of their class left after all that, so a vehicle coming out from
    // behind another gets its own track back rather than one a stray box
    // started.
    std::vector<size_t> confirmed, tentative, high, low;
    for (size_t i = 0; i < tracks_.size(); ++i) {
        const Track &t = tracks_[i];
        (t.id != 0 ? confirmed : tentative).push_back(i);
    }
    for (size_t j = 0; j < dets.size(); ++j) {
        const Detection &d = dets[j];
        if (!(d.score >= s_.lowScore) || !usable(d)) continue;
        (d.score >= s_.highScore ? high : low).push_back(j);
    }
    if (!low.empty() && !high.empty()) {
        // A weak box on a strong one of another class is that vehicle named
        // the other way (the detector's per-class suppression keeps both):
        // it is as strong, so a track of its class takes it first.
        const ByLeft strong(dets, high);
        std::vector<size_t> weak;
        const size_t nHigh = high.size();
        for (size_t j : low) {
            bool named = false;
            strong.overlapping(dets[j], [&](size_t k) {
                named = named || (dets[k].classId != dets[j].classId && iou(dets[j], dets[k]) >= s_.sameObjectIou);
            });
            (named ? high : weak).push_back(j);
        }
        if (high.size() > nHigh) std::sort(high.begin(), high.end());
        low.swap(weak);
    }
    std::vector<char> used(tracks_.size(), 0);
    std::vector<int> owner(dets.size(), -1);
    const auto unused = [&](const std::vector<size_t> &idx, bool lostOnly) {
        std::vector<size_t> out;
        for (size_t i : idx) {
            if (!used[i] && (!lostOnly || tracks_[i].lost)) out.push_back(i);
        }
        return out;
    };
    const auto left = [&](const std::vector<size_t> &idx) {
        std::vector<size_t> out;
        for (size_t j : idx) {
            if (owner[j] < 0) out.push_back(j);
        }
        return out;
    };
    associate(confirmed, high, dets, s_.firstIou, true, used, owner);
    // A track missed in the last update alone may take a weak box too, as
    // BYTE's lost tracks do: a vehicle half out of the frame, or half hidden,
    // scores under the first stage for a frame, then lower. One lost longer
    // has drifted on its prediction; a weak box there is as likely another.
    std::vector<size_t> second;
    for (size_t i : confirmed) {
        const Track &t = tracks_[i];
        if (!used[i] && (!t.lost || framesBetween(t.lastFrame, frame) <= 2 * gap)) second.push_back(i);
    }
    associate(second, low, dets, s_.secondIou, true, used, owner);
    recover(unused(confirmed, true), left(high), dets, used, owner);
    std::vector<size_t> opened;  // tracks a weak box opened
    tentative.erase(std::remove_if(tentative.begin(), tentative.end(),
                                   [&](size_t i) { return tracks_[i].hits == 0 && (opened.push_back(i), true); }),
                    tentative.end());
    associate(tentative, left(high), dets, s_.firstIou, false, used, owner);
    if (!opened.empty()) {
        // A track a weak box opened takes a box left that could start a track
        // (IoU at least second_iou), which confirms it.
        std::vector<size_t> takenIdx, could;
        for (size_t j = 0; j < dets.size(); ++j) {
            if (owner[j] >= 0) takenIdx.push_back(j);
        }
        const ByLeft taken(dets, takenIdx);
        for (size_t j : left(high)) {
            if (dets[j].score < s_.newTrackScore) continue;
            bool twice = false;
            taken.overlapping(dets[j], [&](size_t k) { twice = twice || seenTwice(dets[j], dets[k], s_); });
            if (!twice) could.push_back(j);
        }
        associate(opened, could, dets, s_.secondIou, false, used, owner);
        // The weak box counts as a match now that a strong one follows it,
        // and a sure one confirms the track at once, as it would a new one.
        for (size_t j : could) {
            if (owner[j] < 0) continue;
            Track &t = tracks_[static_cast<size_t>(owner[j])];
            ++t.hits;
            if (t.id == 0 && dets[j].score >= kSureScore) t.id = nextId_++;
        }
    }
    // Unmatched tracks are lost; their sizes stop changing while unseen,
    // and they age only while nothing tracked covers them.
    std::vector<Detection> seen;
    std::vector<size_t> seenIdx;
    for (size_t i = 0; i < tracks_.size(); ++i) {
        if (!used[i]) continue;
        seenIdx.push_back(seen.size());
        seen.push_back(boxOf(tracks_[i].cx, tracks_[i].cy, tracks_[i].w, tracks_[i].h));
    }
    const ByLeft seenNear(seen, seenIdx);
    // A track matched on a box mostly inside another's is a part of that
    // vehicle seen twice, or one in front of it: lost, it is not hidden there.
    for (size_t i = 0, k = 0; i < tracks_.size(); ++i) {
        if (!used[i]) continue;
        const Detection &q = seen[k];
        const double area = areaOf(q);
        bool inside = false;
        seenNear.overlapping(
            q, [&](size_t m) { inside = inside || (m != k && overlapOf(q, seen[m]) >= s_.insideShare * area); });
        tracks_[i].onAnother = inside;
        ++k;
    }
    for (size_t i = 0; i < tracks_.size(); ++i) {
        Track &t = tracks_[i];
        if (t.id == 0) t.updates = std::min(t.updates + 1, 1 << 30);
        if (used[i]) {
            if (t.id == 0 && t.hits >= s_.confirmHits) t.id = nextId_++;
            continue;
        }
        if (!t.lost) {
            t.lost = true;
            t.w.v = 0;
            t.h.v = 0;
        }
        const Detection p = boxOf(t.cx, t.cy, t.w, t.h);
        const double area = areaOf(p);
        bool hidden = false;
        // A track matched once has no motion to predict it by while hidden.
        if (!t.onAnother && t.hits >= 2) {
            seenNear.overlapping(p,
                                 [&](size_t k) { hidden = hidden || overlapOf(p, seen[k]) >= s_.hiddenCover * area; });
        }
        if (!hidden) {
            const uint64_t room = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - t.missed);
            t.missed = gap >= room ? std::numeric_limits<int64_t>::max() : t.missed + static_cast<int64_t>(gap);
        }
    }
    for (size_t j = 0; j < dets.size(); ++j) {
        if (owner[j] >= 0) ids[j] = tracks_[static_cast<size_t>(owner[j])].id;
    }
    // A track not confirmed within its window, or lost too long, ends; only
    // confirmed ones are told.
    tracks_.erase(std::remove_if(tracks_.begin(), tracks_.end(),
                                 [&](const Track &t) {
                                     if (t.id == 0 && t.hits == 0) return t.updates > 1;  // opened for a frame
                                     if (t.id == 0) return t.hits + (s_.confirmWindow - t.updates) < s_.confirmHits;
                                     if (t.missed <= s_.keepFrames) return false;
                                     ended_.push_back(t.id);
                                     return true;
                                 }),
                  tracks_.end());
    // New tracks from the strong boxes left, the largest first; not from a
    // box mostly inside one taken (by a track, or started just now): part
    // of a vehicle seen twice, or the same vehicle as another class.
    std::vector<size_t> fresh, takenIdx;
    for (size_t j = 0; j < dets.size(); ++j) {
        const Detection &d = dets[j];
        if (owner[j] >= 0) {
            takenIdx.push_back(j);
        } else if (d.score >= s_.lowScore && usable(d)) {
            fresh.push_back(j);
        }
    }
    std::stable_sort(fresh.begin(), fresh.end(), [&](size_t a, size_t b) {
        const bool sa = dets[a].score >= s_.newTrackScore, sb = dets[b].score >= s_.newTrackScore;
        return sa != sb ? sa : areaOf(dets[a]) > areaOf(dets[b]);
    });
    const ByLeft taken(dets, takenIdx);
    std::vector<size_t> started;
    for (size_t j : fresh) {
        const Detection &d = dets[j];
        bool twice = false;
        const auto check = [&](size_t k) { twice = twice || seenTwice(d, dets[k], s_); };
        taken.overlapping(d, check);
        for (size_t k : started) check(k);
        if (twice) continue;
        start(d, frame);
        started.push_back(j);
        ids[j] = tracks_.back().id;
    }
}

std::vector<Point> Tracker::trail(int64_t id) const {
    for (const Track &t : tracks_) {
        if (t.id == id && id != 0) return std::vector<Point>(t.trail.begin(), t.trail.end());
    }
    return {};
}

bool Tracker::predicted(int64_t id, Detection &box) const {
    for (const Track &t : tracks_) {
        if (t.id == id && id != 0) {
            box = boxOf(t.cx, t.cy, t.w, t.h);
            box.classId = t.classId;
            return true;
        }
    }
    return false;
}

}  // namespace track
