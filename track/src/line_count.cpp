/*
 * Reads line definitions and counts the tracks that cross them. LineCounter keeps the class votes
 * of each track and, per line, the side and place of its last clear anchor; observe() compares
 * each new anchor with that and reports a crossing once per direction. This state stays until
 * forget(), which must be called when a track ends or the map keeps growing.
 */
#include "line_count.h"

#include <cmath>
#include <cstdlib>
#include <set>
#include <stdexcept>

namespace {

bool number(const std::string &s, double &v) {
    // strtod skips leading blanks, so they are refused here; the end check refuses trailing text,
    // and isfinite the inf and nan that strtod accepts.
    if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return false;
    char *end = nullptr;
    v = std::strtod(s.c_str(), &end);
    return *end == '\0' && std::isfinite(v);
}

}  // namespace

bool parseLine(const std::string &text, LineDef &line, std::string &err) {
    // The last colon splits, so a name may itself hold colons: gate:a:0,5,9,5 is named gate:a.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        err = "bad line '" + text + "' (NAME:X1,Y1,X2,Y2)";
        return false;
    }
    const std::string coords = text.substr(colon + 1);
    double v[4];
    size_t pos = 0;
    for (int k = 0; k < 4; ++k) {
        // The fourth piece runs to the end, so a fifth number leaves a comma in it and fails.
        const size_t comma = k < 3 ? coords.find(',', pos) : coords.size();
        if (comma == std::string::npos || !number(coords.substr(pos, comma - pos), v[k])) {
            err = "bad line '" + text + "' (NAME:X1,Y1,X2,Y2)";
            return false;
        }
        pos = comma + 1;
    }
    for (double c : v) {
        if (c < 0 || c > kLineMaxCoord) {
            err = "line '" + text + "' has a point outside every frame (coordinates 0..8191)";
            return false;
        }
    }
    if (v[0] == v[2] && v[1] == v[3]) {
        err = "line '" + text + "' has no length";
        return false;
    }
    line = LineDef{text.substr(0, colon), v[0], v[1], v[2], v[3]};
    return true;
}

bool distinctLineNames(const std::vector<LineDef> &lines, std::string &err) {
    std::set<std::string> seen;
    for (const LineDef &l : lines) {
        if (!seen.insert(l.name).second) {
            err = "two lines named '" + l.name + "'";
            return false;
        }
    }
    return true;
}

LineCounter::LineCounter(std::vector<LineDef> lines) : lines_(std::move(lines)) {
    std::string err;
    if (!distinctLineNames(lines_, err)) throw std::invalid_argument(err);
}

void LineCounter::observe(int64_t trackId, int classId, double px, double py, double boxHeight,
                          std::vector<Crossing> &out) {
    TrackState &st = state_[trackId];
    std::vector<Side> &sides = st.sides;
    sides.resize(lines_.size());
    auto v = st.votes.begin();
    while (v != st.votes.end() && v->first != classId) ++v;
    if (v == st.votes.end()) {
        st.votes.emplace_back(classId, 0);
        v = st.votes.end() - 1;
    }
    ++v->second;
    int64_t best = 0;
    // votes keeps the order in which classes first appeared and only a higher count wins: classes
    // 2, 3 give 2, and 2, 3, 3 give 3.
    for (const auto &x : st.votes) {
        if (x.second > best) {
            best = x.second;
            st.classId = x.first;
        }
    }
    for (size_t k = 0; k < lines_.size(); ++k) {
        const LineDef &l = lines_[k];
        Side &s = sides[k];
        const double dx = l.x2 - l.x1, dy = l.y2 - l.y1, len = std::hypot(dx, dy);
        const double z = dx * (py - l.y1) - dy * (px - l.x1);
        // z / len is the signed distance in pixels; a box 80 high must be more than 8 away. Within
        // that band the stored side and anchor stay as they were.
        if (std::abs(z) / len <= std::max(1.0, boxHeight / 10)) continue;  // on the line
        const int side = z > 0 ? 1 : -1;
        if (s.side != 0 && side != s.side) {
            // Where the path from the last anchor on the other side meets the
            // line, and whether that is on the segment.
            const double z0 = dx * (s.py - l.y1) - dy * (s.px - l.x1);
            // z0 and z have opposite signs, so the divisor is never zero: -100 and 300 give t =
            // 0.25, a quarter of the way.
            const double t = z0 / (z0 - z);
            const double ix = s.px + t * (px - s.px), iy = s.py + t * (py - s.py);
            const double along = ((ix - l.x1) * dx + (iy - l.y1) * dy) / (len * len);
            if (along >= 0 && along <= 1) {
                const bool in = side > 0;
                bool &counted = in ? s.countedIn : s.countedOut;
                if (!counted) {
                    counted = true;
                    out.push_back(Crossing{l.name, k, trackId, st.classId, in});
                }
            }
        }
        // Updated even when the path passed beyond the segment's ends, so a track that went round
        // the line is not counted for it later.
        s.side = side;
        s.px = px;
        s.py = py;
    }
}
