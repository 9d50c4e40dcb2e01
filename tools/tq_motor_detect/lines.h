// The tool's counting lines as the options give them, the crossings a frame's
// line carries, and the counts summed over the streams. The rules (the
// syntax, a crossing, its direction) are the tracking library's
// (tq_track.h); this is what the tool keeps of them.
#ifndef TQ_TOOLS_TQ_MOTOR_DETECT_LINES_H
#define TQ_TOOLS_TQ_MOTOR_DETECT_LINES_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct LineDef {
    std::string definition;  // as given: NAME:X1,Y1,X2,Y2
    std::string name;
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

// The --line values, read by the tracking library: false with its reason for
// a malformed one, a zero-length segment, a point outside every frame or a
// name given twice.
bool parseLines(const std::vector<std::string> &definitions, std::vector<LineDef> &lines, std::string &err);

struct Crossing {
    std::string line;
    int64_t trackId = 0;
    int classId = 0;
    bool in = true;
    std::string snapshot;  // the file its picture goes to (--snapshots), when one was queued
};

// Crossings summed over the streams, by line, direction and class.
class CountTotals {
public:
    void add(const std::vector<Crossing> &c);
    // line -> (in, out) -> class id -> count; every line given is present.
    using Table = std::map<std::string, std::pair<std::map<int, int64_t>, std::map<int, int64_t>>>;
    Table table(const std::vector<LineDef> &lines) const;

private:
    mutable std::mutex mu_;
    Table counts_;
};

#endif
