// Multi-object tracking on a stream's detections, ByteTrack-style: a
// constant-velocity Kalman filter per track, boxes above a high score
// matched first (by IoU with the predicted tracks, optimal assignment), then
// the low-score boxes with the tracks still unmatched; a lost track is last
// offered the high-score boxes left, near its prediction, before they start
// tracks of their own (a vehicle that was hidden comes back off its
// prediction: its box shrank, and its centre sped up, as it went behind).
// Classes are not walls: a box of another class may continue a track at a
// cost (a detector that wavers between car and truck on one vehicle), and a
// track's class is the one most of its boxes had. A moving track takes no box
// that would mean a jump back against its motion, and pays for one off its
// heading. A track is confirmed, and gets its id, once matched in a few of
// its first frames (a weak box opens one for the next frame's strong box);
// a box mostly inside a tracked one (a second box on part of a vehicle)
// starts none. A track outlives its last match by a number of
// frame indices, so frames skipped or dropped are predicted over; frames in
// which a lost track's predicted box lies mostly under a tracked one (a
// nearer vehicle hides it) do not count, unless its last box lay mostly
// inside another track's or it was matched once only.
#ifndef TQ_TRACK_TRACK_H
#define TQ_TRACK_TRACK_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace track {

// Corners are inclusive frame pixels, as the detector writes them.
struct Detection {
    float x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    float score = 0;
    int classId = 0;
};

struct Settings {
    float highScore = 0.5f;       // boxes of the first stage
    float lowScore = 0.1f;        // boxes below are ignored
    float newTrackScore = 0.6f;   // unmatched boxes from here on start a track
    float firstIou = 0.2f;        // least IoU of a first-stage match
    float secondIou = 0.5f;       // least IoU of a second-stage match
    float sameObjectIou = 0.8f;   // an unmatched box this close to a matched one starts no track
    int64_t keepFrames = 25;      // frame indices a lost track outlives its last match
    float hiddenCover = 0.5f;     // share of a lost track's box under a tracked box that hides it
    size_t trailLength = 20;      // anchors kept per track for drawing
    int confirmHits = 2;          // matched frames that confirm a track ...
    int confirmWindow = 3;        // ... within its first this many updates
    float otherClassCost = 0.3f;  // added to the cost of a box of another class than the track's
    float insideShare = 0.7f;     // an unmatched box with this share of its area in a tracked box starts no track
};

struct Point {
    float x = 0, y = 0;
};

// One coordinate's position and velocity with their covariance.
struct Axis {
    double p = 0, v = 0;
    double pp = 0, pv = 0, vv = 0;
    void predict(double dt, double qp, double qv);
    void correct(double z, double r);
};

class Tracker {
public:
    explicit Tracker(const Settings &s = Settings()) : s_(s) {}

    // One frame's detections; frame indices increase, with gaps where frames
    // were skipped (any int64 gap: the ages saturate); an index not after the
    // last is taken as the next one (pictures all have index 0). ids gets,
    // per detection, its track's id, or 0 for a box that belongs to no
    // confirmed track. Ids are given at confirmation, 1, 2, 3, ... in that
    // order, never reused.
    void update(int64_t frame, const std::vector<Detection> &dets, std::vector<int64_t> &ids);

    // Ids of the confirmed tracks the last update ended.
    const std::vector<int64_t> &ended() const { return ended_; }
    // Bottom centres of a live track's matched boxes, oldest first.
    std::vector<Point> trail(int64_t id) const;
    // Tracks alive, confirmed or not yet.
    size_t liveTracks() const { return tracks_.size(); }
    // The predicted box of a live confirmed track, its class the track's, for the tests.
    bool predicted(int64_t id, Detection &box) const;

private:
    struct Obs {
        int64_t frame = 0;
        double x = 0, y = 0;
    };
    struct Track {
        int64_t id = 0;  // 0 until confirmed
        int classId = 0;
        std::vector<std::pair<int, int64_t>> votes;  // boxes matched per class
        int hits = 0;                                // matched frames (0: opened by a weak box)
        int updates = 0;                             // updates since it started
        int64_t lastFrame = 0;                       // last matched
        double lastX = 0, lastY = 0;                 // centre of the last matched box
        std::deque<Obs> obs;                         // the last matched centres, for its heading
        double bigW = 0, bigH = 0;                   // recent largest size (a box shrinks as it is hidden)
        int64_t missed = 0;                          // frame indices since, not counting those it was hidden
        bool lost = false;
        bool onAnother = false;  // its last box lay mostly inside another track's
        Axis cx, cy, w, h;
        std::deque<Point> trail;
    };
    struct Heading {
        bool moving = false;
        double ux = 0, uy = 0;  // unit direction
        double speed = 0;       // pixels a frame
    };
    void start(const Detection &d, int64_t frame);
    void correct(Track &t, const Detection &d, int64_t frame, bool keepSpeed);
    Heading headingOf(const Track &t) const;
    bool jumpsBack(const Track &t, const Heading &hd, const Detection &d) const;
    void recover(const std::vector<size_t> &trackIdx, const std::vector<size_t> &detIdx,
                 const std::vector<Detection> &dets, std::vector<char> &trackUsed, std::vector<int> &owner);
    void associate(const std::vector<size_t> &trackIdx, const std::vector<size_t> &detIdx,
                   const std::vector<Detection> &dets, float minIou, bool otherClasses, std::vector<char> &trackUsed,
                   std::vector<int> &owner);

    Settings s_;
    std::vector<Track> tracks_;
    std::vector<Detection> predictions_;  // per track, this update
    std::vector<int64_t> ended_;
    int64_t nextId_ = 1;
    int64_t lastFrame_ = 0;
    bool started_ = false;
};

float iou(const Detection &a, const Detection &b);

// Frame indices from one frame to a later one, at least 1; exact for any
// pair of int64 indices, where their difference as int64 would overflow.
uint64_t framesBetween(int64_t from, int64_t to);

// A second of frames at frameRate (25 when it is unknown: 0, negative or not
// finite), at least 1: how long a lost track is kept.
int64_t keepFramesFor(double frameRate);

}  // namespace track

#endif
