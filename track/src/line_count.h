// Counting lines: a track's anchor (its box's bottom centre) crossing a
// segment between two of its frames. With z = (X2 - X1)(py - Y1) -
// (Y2 - Y1)(px - X1), z < 0 to z > 0 is "in", z > 0 to z < 0 is "out".
#ifndef TQ_TRACK_LINE_COUNT_H
#define TQ_TRACK_LINE_COUNT_H

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

struct LineDef {
    std::string name;
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

// The largest coordinate of any frame: the detector takes frames of at most
// 8192 x 8192 pixels, so a point beyond 0..kLineMaxCoord is in no frame.
constexpr double kLineMaxCoord = 8191;

// NAME:X1,Y1,X2,Y2. False with the reason for a malformed value, a
// zero-length segment or a point outside every frame.
bool parseLine(const std::string &text, LineDef &line, std::string &err);

// False with the reason when two lines share a name: their counts would be
// one.
bool distinctLineNames(const std::vector<LineDef> &lines, std::string &err);

struct Crossing {
    std::string line;
    size_t lineIndex = 0;
    int64_t trackId = 0;
    int classId = 0;
    bool in = true;
};

// One stream's tracks against the lines.
class LineCounter {
public:
    // Throws std::invalid_argument for two lines of one name.
    explicit LineCounter(std::vector<LineDef> lines);

    // A track's anchor in a frame where it was matched, and its box height:
    // its side of a line changes only once the anchor is more than a tenth of
    // that height away from the line, so a box that wobbles on it never
    // counts twice. Each track counts once per direction per line, as the
    // class most of its boxes so far had (a tie: the earlier of them), so a
    // detector that wavers between two classes on one vehicle counts it as
    // one.
    void observe(int64_t trackId, int classId, double px, double py, double boxHeight, std::vector<Crossing> &out);
    void forget(int64_t trackId) { state_.erase(trackId); }
    const std::vector<LineDef> &lines() const { return lines_; }

private:
    struct Side {
        int side = 0;           // -1, +1, 0 not yet known
        double px = 0, py = 0;  // last anchor on that side
        bool countedIn = false, countedOut = false;
    };
    std::vector<LineDef> lines_;
    struct TrackState {
        std::vector<Side> sides;
        std::vector<std::pair<int, int64_t>> votes;  // boxes per class
        int classId = 0;
    };
    std::unordered_map<int64_t, TrackState> state_;
};

#endif
