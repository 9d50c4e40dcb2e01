// Counting lines: a track's anchor (its box's bottom centre) crossing a
// segment between two of its frames. With z = (X2 - X1)(py - Y1) -
// (Y2 - Y1)(px - X1), z < 0 to z > 0 is "in", z > 0 to z < 0 is "out".
#ifndef TQ_TOOLS_DETECT_LINE_COUNT_H
#define TQ_TOOLS_DETECT_LINE_COUNT_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

struct LineSpec {
    std::string name;
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

// The largest coordinate of any frame: the detector takes frames of at most
// 8192 x 8192 pixels, so a point beyond 0..kLineMaxCoord is in no frame.
constexpr double kLineMaxCoord = 8191;

// NAME:X1,Y1,X2,Y2. False with the reason for a malformed value, a
// zero-length segment or a point outside every frame.
bool parseLine(const std::string &text, LineSpec &line, std::string &err);

struct Crossing {
    std::string line;
    int64_t trackId = 0;
    int classId = 0;
    bool in = true;
};

// One stream's tracks against the lines.
class LineCounter {
public:
    explicit LineCounter(std::vector<LineSpec> lines) : lines_(std::move(lines)) {}

    // A track's anchor in a frame where it was matched, and its box height:
    // its side of a line changes only once the anchor is more than a tenth of
    // that height away from the line, so a box that wobbles on it never
    // counts twice. Each track counts once per direction per line.
    void observe(int64_t trackId, int classId, double px, double py, double boxHeight, std::vector<Crossing> &out);
    void forget(int64_t trackId) { state_.erase(trackId); }
    const std::vector<LineSpec> &lines() const { return lines_; }

private:
    struct Side {
        int side = 0;           // -1, +1, 0 not yet known
        double px = 0, py = 0;  // last anchor on that side
        bool countedIn = false, countedOut = false;
    };
    std::vector<LineSpec> lines_;
    std::unordered_map<int64_t, std::vector<Side>> state_;
};

// Crossings summed over the streams, by line, direction and class.
class CountTotals {
public:
    void add(const std::vector<Crossing> &c);
    // line -> (in, out) -> class id -> count; every line given is present.
    using Table = std::map<std::string, std::pair<std::map<int, int64_t>, std::map<int, int64_t>>>;
    Table table(const std::vector<LineSpec> &lines) const;

private:
    mutable std::mutex mu_;
    Table counts_;
};

#endif
