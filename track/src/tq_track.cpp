// The C interface over the tracker and the line counter: the one place where
// detector boxes become tracker detections and anchors.
#include "tq_track.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "line_count.h"
#include "track.h"

// The handle behind the tracking calls. dets and ids are buffers kept between updates, so that a
// frame need not allocate them afresh.
struct tq_tracker {
    track::Tracker tracker;
    std::vector<track::Detection> dets;
    std::vector<int64_t> ids;
    explicit tq_tracker(const track::Settings &s) : tracker(s) {}
};

// A line counter with its running totals. tq_lines_create sizes both totals to the number of
// lines, and tq_lines_observe then indexes them unchecked. found is emptied at each observe call.
struct tq_lines {
    LineCounter counter;
    // line -> direction (0 in, 1 out) -> class -> count
    std::vector<std::map<int, int64_t>> totals[2];
    int classes = 0;
    std::vector<Crossing> found;
    explicit tq_lines(std::vector<LineDef> l) : counter(std::move(l)) {}
};

namespace {

// Taken when the caller's frame rate is zero, negative or not finite.
constexpr double kDefaultRate = 25;
constexpr uint32_t kMaxTrail = 100000;
constexpr int32_t kMaxLines = 256;
constexpr uint32_t kMaxWindow = 1000;

bool unitRange(float v) { return std::isfinite(v) && v >= 0 && v <= 1; }

// The fields of a caller's settings that its struct_size covers, over the defaults.
bool readSettings(const tq_track_settings *in, tq_track_settings *out) {
    // Starting from the defaults lets a caller with a shorter struct leave out the later fields.
    // struct_size is set first because tq_track_default_settings reads it to know how much to
    // write.
    tq_track_settings d;
    d.struct_size = sizeof d;
    tq_track_default_settings(&d);
    if (in != nullptr) {
        // A size smaller than its own field would make the subtraction in the copy below wrap to a
        // huge length.
        if (in->struct_size < sizeof(uint32_t)) return false;
        const size_t n = std::min<size_t>(in->struct_size, sizeof d);
        // The copy skips struct_size: a caller's size of 12 takes the 8 bytes after that field. A
        // longer struct is cut to sizeof d.
        std::memcpy(reinterpret_cast<char *>(&d) + sizeof(uint32_t),
                    reinterpret_cast<const char *>(in) + sizeof(uint32_t), n - sizeof(uint32_t));
    }
    d.struct_size = sizeof d;
    for (float v : {d.high_score, d.low_score, d.new_track_score, d.first_iou, d.second_iou, d.same_object_iou,
                    d.hidden_cover, d.other_class_cost, d.inside_share}) {
        if (!unitRange(v)) return false;
    }
    if (!std::isfinite(d.keep_seconds) || d.keep_seconds < 0 || d.trail_length > kMaxTrail) return false;
    // Refuses 3 hits with a window of 2, for one; the upper bound also keeps both values within
    // int for the casts in tq_track_create.
    if (d.confirm_hits < 1 || d.confirm_window < d.confirm_hits || d.confirm_window > kMaxWindow) return false;
    *out = d;
    return true;
}

// A float holds whole numbers exactly up to 2^24, so the pixel coordinates of frames up to 8192
// wide lose nothing.
track::Detection detectionOf(const tq_motor_box &b) {
    return track::Detection{static_cast<float>(b.x1), static_cast<float>(b.y1),    static_cast<float>(b.x2),
                            static_cast<float>(b.y2), static_cast<float>(b.score), b.class_id};
}

// Cuts the text to fit and ends it with a NUL: size 8 turns "1 to 256 lines" into "1 to 25". With
// a null buffer or size 0 nothing is written.
void writeError(char *error, size_t size, const std::string &text) {
    if (error == nullptr || size == 0) return;
    const size_t n = std::min(size - 1, text.size());
    std::memcpy(error, text.data(), n);
    error[n] = '\0';
}

}  // namespace

extern "C" {

int32_t tq_track_default_settings(tq_track_settings *settings) {
    // The caller sets struct_size before the call; no more than that many bytes are written, so a
    // shorter struct is not overrun.
    if (settings == nullptr || settings->struct_size < sizeof(uint32_t)) return TQ_TRACK_ERROR_ARGUMENT;
    const track::Settings t;
    tq_track_settings d;
    d.struct_size = settings->struct_size;
    d.high_score = t.highScore;
    d.low_score = t.lowScore;
    d.new_track_score = t.newTrackScore;
    d.first_iou = t.firstIou;
    d.second_iou = t.secondIou;
    d.same_object_iou = t.sameObjectIou;
    d.hidden_cover = t.hiddenCover;
    // Given in seconds, as only tq_track_create has the frame rate that turns it into frames.
    d.keep_seconds = 1.0;
    d.trail_length = static_cast<uint32_t>(t.trailLength);
    d.confirm_hits = static_cast<uint32_t>(t.confirmHits);
    d.confirm_window = static_cast<uint32_t>(t.confirmWindow);
    d.other_class_cost = t.otherClassCost;
    d.inside_share = t.insideShare;
    std::memcpy(settings, &d, std::min<size_t>(settings->struct_size, sizeof d));
    return TQ_TRACK_OK;
}

int32_t tq_track_create(tq_tracker **tracker, double frame_rate, const tq_track_settings *settings) {
    tq_track_settings s;
    if (tracker == nullptr || !readSettings(settings, &s)) return TQ_TRACK_ERROR_ARGUMENT;
    const double rate = frame_rate > 0 && std::isfinite(frame_rate) ? frame_rate : kDefaultRate;
    track::Settings t;
    t.highScore = s.high_score;
    t.lowScore = s.low_score;
    t.newTrackScore = s.new_track_score;
    t.firstIou = s.first_iou;
    t.secondIou = s.second_iou;
    t.sameObjectIou = s.same_object_iou;
    t.hiddenCover = s.hidden_cover;
    // A lost track outlives its last match by this many frame indices, at least one.
    const double keep = std::min(std::min(rate, 1e9) * s.keep_seconds, 1e15);
    // The caps above keep the product within what llround can return. A rate of 30 with 1.5
    // seconds gives 45 frames, and keep_seconds 0 gives 1.
    t.keepFrames = std::max<int64_t>(1, std::llround(keep));
    t.trailLength = s.trail_length;
    t.confirmHits = static_cast<int>(s.confirm_hits);
    t.confirmWindow = static_cast<int>(s.confirm_window);
    t.otherClassCost = s.other_class_cost;
    t.insideShare = s.inside_share;
    tq_tracker *made = new (std::nothrow) tq_tracker(t);
    if (made == nullptr) return TQ_TRACK_ERROR_MEMORY;
    *tracker = made;
    return TQ_TRACK_OK;
}

int32_t tq_track_update(tq_tracker *tracker, int64_t frame, const tq_motor_box *boxes, int32_t count, int64_t *ids) {
    // A count of 0 is valid, even with null arrays, and still passes the frame to the tracker.
    if (tracker == nullptr || count < 0 || count > TQ_MOTOR_MAX_BOXES ||
        (count > 0 && (boxes == nullptr || ids == nullptr))) {
        return TQ_TRACK_ERROR_ARGUMENT;
    }
    try {
        tracker->dets.resize(static_cast<size_t>(count));
        for (int32_t i = 0; i < count; ++i) tracker->dets[static_cast<size_t>(i)] = detectionOf(boxes[i]);
        tracker->tracker.update(frame, tracker->dets, tracker->ids);
    } catch (const std::bad_alloc &) {
        // Exceptions must not reach C callers, so a failed allocation becomes a code; ids is then
        // left unwritten.
        return TQ_TRACK_ERROR_MEMORY;
    }
    // ids may be null when count is 0, and memcpy must not be given a null pointer.
    if (count > 0) std::memcpy(ids, tracker->ids.data(), sizeof(int64_t) * static_cast<size_t>(count));
    return TQ_TRACK_OK;
}

// Hands out a pointer to the tracker's list without copying it for the caller, who must not free
// it and should read it before the next update.
int32_t tq_track_ended(const tq_tracker *tracker, const int64_t **ids) {
    if (tracker == nullptr || ids == nullptr) return TQ_TRACK_ERROR_ARGUMENT;
    const std::vector<int64_t> &e = tracker->tracker.ended();
    *ids = e.data();
    return static_cast<int32_t>(e.size());
}

int32_t tq_track_live(const tq_tracker *tracker) {
    if (tracker == nullptr) return TQ_TRACK_ERROR_ARGUMENT;
    return static_cast<int32_t>(tracker->tracker.liveTracks());
}

int32_t tq_track_trail(const tq_tracker *tracker, int64_t id, tq_track_point *points, int32_t capacity) {
    if (tracker == nullptr || capacity < 0 || (capacity > 0 && points == nullptr)) return TQ_TRACK_ERROR_ARGUMENT;
    try {
        const std::vector<track::Point> trail = tracker->tracker.trail(id);
        // Writes what fits but returns the full length, so a caller can ask with capacity 0 and
        // then again with enough room.
        const size_t n = std::min(trail.size(), static_cast<size_t>(capacity));
        for (size_t i = 0; i < n; ++i) points[i] = tq_track_point{trail[i].x, trail[i].y};
        return static_cast<int32_t>(trail.size());
    } catch (const std::bad_alloc &) {
        return TQ_TRACK_ERROR_MEMORY;
    }
}

void tq_track_destroy(tq_tracker *tracker) { delete tracker; }

int32_t tq_lines_create(tq_lines **lines, const char *const *definitions, int32_t count, char *error,
                        size_t error_size) {
    if (lines == nullptr || definitions == nullptr || count < 1 || count > kMaxLines) {
        writeError(error, error_size, "1 to 256 lines");
        return TQ_TRACK_ERROR_ARGUMENT;
    }
    try {
        std::vector<LineDef> parsed;
        for (int32_t i = 0; i < count; ++i) {
            if (definitions[i] == nullptr) {
                writeError(error, error_size, "line " + std::to_string(i) + " is NULL");
                return TQ_TRACK_ERROR_ARGUMENT;
            }
            LineDef l;
            std::string err;
            if (!parseLine(definitions[i], l, err)) {
                writeError(error, error_size, err);
                return TQ_TRACK_ERROR_ARGUMENT;
            }
            parsed.push_back(l);
        }
        std::string err;
        // Checked before the counter is made: its constructor throws std::invalid_argument for a
        // repeated name, which the handler below does not catch.
        if (!distinctLineNames(parsed, err)) {
            writeError(error, error_size, err);
            return TQ_TRACK_ERROR_ARGUMENT;
        }
        tq_lines *made = new tq_lines(std::move(parsed));
        made->totals[0].resize(static_cast<size_t>(count));
        made->totals[1].resize(static_cast<size_t>(count));
        *lines = made;
        return TQ_TRACK_OK;
    } catch (const std::bad_alloc &) {
        writeError(error, error_size, "out of memory");
        return TQ_TRACK_ERROR_MEMORY;
    }
}

int32_t tq_lines_count(const tq_lines *lines) {
    if (lines == nullptr) return TQ_TRACK_ERROR_ARGUMENT;
    return static_cast<int32_t>(lines->counter.lines().size());
}

// The pointer is into the handle and holds until tq_lines_destroy, as the lines never change after
// creation.
const char *tq_lines_name(const tq_lines *lines, int32_t line) {
    if (lines == nullptr || line < 0 || static_cast<size_t>(line) >= lines->counter.lines().size()) return nullptr;
    return lines->counter.lines()[static_cast<size_t>(line)].name.c_str();
}

int32_t tq_lines_segment(const tq_lines *lines, int32_t line, double xy[4]) {
    if (lines == nullptr || xy == nullptr || line < 0 || static_cast<size_t>(line) >= lines->counter.lines().size()) {
        return TQ_TRACK_ERROR_ARGUMENT;
    }
    const LineDef &l = lines->counter.lines()[static_cast<size_t>(line)];
    xy[0] = l.x1;
    xy[1] = l.y1;
    xy[2] = l.x2;
    xy[3] = l.y2;
    return TQ_TRACK_OK;
}

int32_t tq_lines_observe(tq_lines *lines, const tq_motor_box *boxes, const int64_t *ids, int32_t count,
                         const int64_t *ended, int32_t n_ended, tq_crossing *crossings, int32_t capacity) {
    if (lines == nullptr || count < 0 || count > TQ_MOTOR_MAX_BOXES || n_ended < 0 || capacity < 0 ||
        (count > 0 && (boxes == nullptr || ids == nullptr)) || (n_ended > 0 && ended == nullptr) ||
        (capacity > 0 && crossings == nullptr)) {
        return TQ_TRACK_ERROR_ARGUMENT;
    }
    try {
        // Ended tracks are forgotten first, so their sides and votes do not pile up over a long
        // run.
        for (int32_t i = 0; i < n_ended; ++i) lines->counter.forget(ended[i]);
        lines->found.clear();
        for (int32_t i = 0; i < count; ++i) {
            // Id 0 marks a box of no track; observing such boxes would join them all into one
            // track.
            if (ids[i] == 0) continue;
            const tq_motor_box &b = boxes[i];
            // The anchor is the bottom centre. Corners are inclusive pixels, hence the + 1: y1 =
            // 200 and y2 = 279 make a height of 80.
            lines->counter.observe(ids[i], b.class_id, (b.x1 + b.x2) / 2.0, b.y2, b.y2 - b.y1 + 1.0, lines->found);
        }
        int32_t written = 0;
        for (const Crossing &c : lines->found) {
            // Totals take every crossing, also those beyond capacity: with room for 2, a third is
            // still counted and the call returns 3.
            ++lines->totals[c.in ? 0 : 1][c.lineIndex][c.classId];
            lines->classes = std::max(lines->classes, c.classId + 1);
            if (written < capacity) {
                crossings[written++] = tq_crossing{static_cast<int32_t>(c.lineIndex), c.classId, c.trackId,
                                                   c.in ? TQ_CROSSING_IN : TQ_CROSSING_OUT, 0};
            }
        }
        return static_cast<int32_t>(lines->found.size());
    } catch (const std::bad_alloc &) {
        return TQ_TRACK_ERROR_MEMORY;
    }
}

int64_t tq_lines_total(const tq_lines *lines, int32_t line, int32_t direction, int32_t class_id) {
    if (lines == nullptr || line < 0 || static_cast<size_t>(line) >= lines->counter.lines().size() || class_id < 0 ||
        (direction != TQ_CROSSING_IN && direction != TQ_CROSSING_OUT)) {
        return TQ_TRACK_ERROR_ARGUMENT;
    }
    const std::map<int, int64_t> &m = lines->totals[direction == TQ_CROSSING_IN ? 0 : 1][static_cast<size_t>(line)];
    // find adds nothing to the map; a class that never crossed this line in this direction has no
    // entry and reads as 0.
    const auto it = m.find(class_id);
    return it == m.end() ? 0 : it->second;
}

// Bounds the class ids worth asking tq_lines_total about: crossings of classes 0 and 3 give 4, and
// no crossing yet gives 0.
int32_t tq_lines_classes(const tq_lines *lines) {
    if (lines == nullptr) return TQ_TRACK_ERROR_ARGUMENT;
    return lines->classes;
}

// Deleting null does nothing, which StreamTracking relies on when it has no lines.
void tq_lines_destroy(tq_lines *lines) { delete lines; }

}  // extern "C"
