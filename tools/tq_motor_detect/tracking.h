// A stream's tracker and line counter (the tracking library), fed each
// detected frame in order.
#ifndef TQ_TOOLS_TQ_MOTOR_DETECT_TRACKING_H
#define TQ_TOOLS_TQ_MOTOR_DETECT_TRACKING_H

#include <cstdint>
#include <string>
#include <vector>

#include "frame.h"
#include "lines.h"
#include "tq_det_motor.h"
#include "tq_track.h"

// What tracking adds to a frame's output.
struct FrameTracks {
    std::vector<int64_t> ids;  // per box; 0 for a box of no track
    std::vector<Crossing> crossings;
    bool lines = false;                               // "crossings" is written
    std::vector<std::vector<tq_track_point>> trails;  // per box, when drawing
    const std::vector<LineDef> *drawLines = nullptr;
};

class StreamTracking {
public:
    // frameRate: the stream's frames per second (0 when unknown); a track
    // outlives its last match by a second of frame indices. Throws
    // std::bad_alloc when the tracker cannot be made.
    StreamTracking(const std::string &stream, double frameRate, const std::vector<LineDef> &lines, CountTotals &totals);
    ~StreamTracking();
    StreamTracking(const StreamTracking &) = delete;
    StreamTracking &operator=(const StreamTracking &) = delete;
    void process(const Frame &f, const tq_motor_result &r, bool trails, FrameTracks &out);

private:
    std::string stream_;
    const std::vector<LineDef> &definitions_;
    tq_tracker *tracker_ = nullptr;
    tq_lines *lines_ = nullptr;
    CountTotals &totals_;
    int checkedW_ = 0, checkedH_ = 0;
    std::vector<tq_crossing> found_;
};

#endif
