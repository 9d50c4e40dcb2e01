#include "tiles.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tiles {

namespace {

// A tile's box this close to one of its edges inside the frame was cut
// there: the library clamps a box that runs past the tile onto its last
// pixel, and a model's edges wander by a pixel or so.
constexpr int kCutMargin = 2;
constexpr double kSameIoU = 0.5;      // whole boxes of one object
constexpr double kContained = 0.8;    // a whole box lying in another
constexpr double kPieceInside = 0.5;  // a piece lying in a box that holds it
constexpr double kPartIoU = 1.0 / 3;  // a box this little of a larger one is a part of it

struct Span {
    int at;
    int size;
};

// Tile origins along one axis of `frame` pixels (already even).
std::vector<Span> axis(int frame, int model, int overlap) {
    const int tile = std::min(model & ~1, frame);
    if (frame <= tile) {
        return {{0, frame}};
    }
    if (overlap < 0) {
        overlap = tile * kOverlapEighths / 8;
    }
    const int maxStep = std::max(2, tile - std::min(overlap, tile));
    const int span = frame - tile;
    for (int n = 2;; ++n) {
        std::vector<Span> s;
        int gap = 0;
        for (int i = 0; i < n; ++i) {
            const int at = static_cast<int>(static_cast<int64_t>(span) * i / (n - 1)) & ~1;
            if (i > 0) gap = std::max(gap, at - s.back().at);
            s.push_back({at, tile});
        }
        if (gap <= maxStep) {
            return s;
        }
    }
}

struct Candidate {
    tq_motor_box box;
    bool cut;
    const TileRect *tile;  // the tile that found it; null: the whole frame
};

bool inside(const tq_motor_box &b, const TileRect &t) {
    return b.x1 >= t.x && b.y1 >= t.y && b.x2 < t.x + t.width && b.y2 < t.y + t.height;
}

int64_t area(const tq_motor_box &b) {
    return static_cast<int64_t>(std::max(0, b.x2 - b.x1)) * std::max(0, b.y2 - b.y1);
}

int64_t intersection(const tq_motor_box &a, const tq_motor_box &b) {
    const int w = std::min(a.x2, b.x2) - std::max(a.x1, b.x1);
    const int h = std::min(a.y2, b.y2) - std::max(a.y1, b.y1);
    return w > 0 && h > 0 ? static_cast<int64_t>(w) * h : 0;
}

double span1d(int a1, int a2, int b1, int b2) {
    const int inter = std::min(a2, b2) - std::max(a1, b1);
    const int uni = std::max(a2, b2) - std::min(a1, b1);
    return inter > 0 && uni > 0 ? static_cast<double>(inter) / uni : 0.0;
}

// A tile's box in frame pixels; cut when it reaches an edge of the tile
// that lies inside the frame.
Candidate mapped(const tq_motor_box &b, const TileRect &t, int evenW, int evenH) {
    Candidate c{b, false, &t};
    const bool toRight = b.x2 >= t.width - 1, toBottom = b.y2 >= t.height - 1;
    c.box.x1 = b.x1 + t.x;
    c.box.y1 = b.y1 + t.y;
    // An edge clamped onto the tile's last pixel ran at least to its end.
    c.box.x2 = (toRight ? t.width : b.x2) + t.x;
    c.box.y2 = (toBottom ? t.height : b.y2) + t.y;
    c.cut = (t.x > 0 && b.x1 <= kCutMargin) || (t.y > 0 && b.y1 <= kCutMargin) ||
            (t.x + t.width < evenW && b.x2 >= t.width - 1 - kCutMargin) ||
            (t.y + t.height < evenH && b.y2 >= t.height - 1 - kCutMargin);
    return c;
}

}  // namespace

std::vector<TileRect> tileLayout(int frameW, int frameH, int modelW, int modelH, int overlap) {
    const int w = frameW & ~1, h = frameH & ~1;
    if (w <= 0 || h <= 0 || modelW < 2 || modelH < 2 || (w <= (modelW & ~1) && h <= (modelH & ~1))) {
        return {};
    }
    const std::vector<Span> xs = axis(w, modelW, overlap), ys = axis(h, modelH, overlap);
    std::vector<TileRect> out;
    out.reserve(xs.size() * ys.size());
    for (const Span &y : ys) {
        for (const Span &x : xs) {
            out.push_back({x.at, y.at, x.size, y.size});
        }
    }
    return out;
}

void copyTile(const zr_img &frame, const TileRect &t, uint8_t *to) {
    forEachTileRow(frame.width, frame.height, t, [&](size_t dst, size_t src, size_t bytes) {
        std::memcpy(to + dst, frame.data + src, bytes);
        return true;
    });
}

void mergeTiles(const tq_motor_result &whole, const std::vector<TileRect> &tiles, const tq_motor_result *tileResults,
                int frameW, int frameH, tq_motor_result &out) {
    const int evenW = frameW & ~1, evenH = frameH & ~1;
    std::vector<Candidate> cands;
    for (int i = 0; i < whole.num_boxes; ++i) {
        cands.push_back({whole.boxes[i], false, nullptr});
    }
    for (size_t k = 0; k < tiles.size(); ++k) {
        for (int i = 0; i < tileResults[k].num_boxes; ++i) {
            cands.push_back(mapped(tileResults[k].boxes[i], tiles[k], evenW, evenH));
        }
    }
    // Whole boxes first, best first: pieces meet the boxes they belong to.
    std::stable_sort(cands.begin(), cands.end(), [](const Candidate &a, const Candidate &b) {
        if (a.cut != b.cut) return !a.cut;
        return a.box.score > b.box.score;
    });
    std::vector<Candidate> kept;
    for (const Candidate &c : cands) {
        bool taken = false;
        for (Candidate &k : kept) {
            if (k.box.class_id != c.box.class_id) continue;
            const int64_t inter = intersection(c.box, k.box);
            if (inter == 0) continue;
            const int64_t ac = area(c.box), ak = area(k.box);
            if (!c.cut) {
                const double iou = static_cast<double>(inter) / static_cast<double>(ac + ak - inter);
                const double inSmaller =
                    static_cast<double>(inter) / static_cast<double>(std::max<int64_t>(1, std::min(ac, ak)));
                if (iou <= kSameIoU && inSmaller <= kContained) continue;
                // A part of the object was seen first: the larger box holds
                // it; but a tile that holds the larger box saw the object
                // whole, and its box of a good share of it is the tighter.
                const bool part = iou < kPartIoU || k.tile == nullptr || !inside(c.box, *k.tile);
                if (iou <= kSameIoU && ac > ak && part) {
                    const double score = k.box.score;
                    k.box = c.box;
                    k.box.score = std::max(score, c.box.score);
                }
                taken = true;
                break;
            }
            const double inKept = static_cast<double>(inter) / static_cast<double>(std::max<int64_t>(1, ac));
            if (!k.cut) {
                if (inKept <= kPieceInside) continue;
                taken = true;  // a piece of an object seen whole
                break;
            }
            const bool alongCut = std::max(span1d(c.box.x1, c.box.x2, k.box.x1, k.box.x2),
                                           span1d(c.box.y1, c.box.y2, k.box.y1, k.box.y2)) > kSameIoU;
            if (inKept <= kPieceInside && !alongCut) continue;
            // Pieces of one object across a tile edge: their union.
            k.box.x1 = std::min(k.box.x1, c.box.x1);
            k.box.y1 = std::min(k.box.y1, c.box.y1);
            k.box.x2 = std::max(k.box.x2, c.box.x2);
            k.box.y2 = std::max(k.box.y2, c.box.y2);
            k.box.score = std::max(k.box.score, c.box.score);
            taken = true;
            break;
        }
        if (!taken) kept.push_back(c);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Candidate &a, const Candidate &b) {
        if (a.box.class_id != b.box.class_id) return a.box.class_id < b.box.class_id;
        return a.box.score > b.box.score;
    });
    const size_t n = std::min(kept.size(), static_cast<size_t>(TQ_MOTOR_MAX_BOXES));
    for (size_t i = 0; i < n; ++i) {
        tq_motor_box b = kept[i].box;
        b.x1 = std::clamp(b.x1, 0, frameW - 1);
        b.x2 = std::clamp(b.x2, 0, frameW - 1);
        b.y1 = std::clamp(b.y1, 0, frameH - 1);
        b.y2 = std::clamp(b.y2, 0, frameH - 1);
        out.boxes[i] = b;
    }
    out.num_boxes = static_cast<int32_t>(n);
}

}  // namespace tiles
