// A stream's tracker and line counter, fed each detected frame in order.
#ifndef TQ_TOOLS_DETECT_TRACKING_H
#define TQ_TOOLS_DETECT_TRACKING_H

#include <cstdint>
#include <string>
#include <vector>

#include "frame.h"
#include "line_count.h"
#include "tq_det_motor.h"
#include "track.h"

// What tracking adds to a frame's output.
struct FrameTracks {
    std::vector<int64_t> ids;  // per box; 0 for a box of no track
    std::vector<Crossing> crossings;
    bool lines = false;                             // "crossings" is written
    std::vector<std::vector<track::Point>> trails;  // per box, when drawing
    const std::vector<LineSpec> *drawLines = nullptr;
};

class StreamTracking {
public:
    // frameRate: the stream's frames per second (0 when unknown); a track
    // outlives its last match by a second of frame indices.
    StreamTracking(const std::string &stream, double frameRate, const std::vector<LineSpec> &lines,
                   CountTotals &totals);
    void process(const Frame &f, const tq_motor_result &r, bool trails, FrameTracks &out);

private:
    std::string stream_;
    track::Tracker tracker_;
    LineCounter lines_;
    CountTotals &totals_;
    int checkedW_ = 0, checkedH_ = 0;
    std::vector<track::Detection> dets_;
};

#endif
