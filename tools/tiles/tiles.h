// Far objects for a small model: the frame cut into overlapping tiles of the
// model's input size (seen at full resolution), detected beside the whole
// frame (which sees the large objects whole), and the boxes of both merged.
// This part is pure: the layout and the merge, no platform call.
#ifndef TQ_TOOLS_TILES_TILES_H
#define TQ_TOOLS_TILES_TILES_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "frame_layout.h"
#include "tq_det_motor.h"

namespace tiles {

struct TileRect {
    int x = 0;  // even, so the chroma plane's rows and columns start where the luma's do
    int y = 0;
    int width = 0;
    int height = 0;
};

// Neighbouring tiles overlap by at least this much of a tile: an object up to
// that size (56 px of a 224 tile) lies whole in one of them, a larger one is
// the whole frame's or is joined from its pieces (mergeTiles). On the dense
// 1080p clip with the 224 model 3/8 (84 px: every far vehicle whole in some
// tile) found no more vehicles than 1/4, with a third more tiles.
constexpr int kOverlapEighths = 2;

// The tiles of a frame for a model of modelW x modelH: tiles of the model's
// size (trimmed to even, and to the frame where it is smaller), on even
// origins, spread evenly from edge to edge of the frame's even part (the
// scaler drops an odd last column or row) with neighbours overlapping by at
// least `overlap` pixels (kOverlapEighths of a tile when negative), row by
// row. None when the frame fits the model input: the whole frame suffices.
std::vector<TileRect> tileLayout(int frameW, int frameH, int modelW, int modelH, int overlap = -1);

// A tile is a picture of its own in zr_img's layout, not a view into the
// frame: row(to, from, bytes) is called for each of its luma and chroma
// rows with the offsets of that row in the tile and in a frame of
// frameW x frameH; false from row stops it and gives false.
template <class Row>
bool forEachTileRow(int frameW, int frameH, const TileRect &t, Row row) {
    using frame_convert::rowsOf;
    using frame_convert::strideOf;
    const size_t fs = strideOf(frameW), fr = rowsOf(frameH), ts = strideOf(t.width), tr = rowsOf(t.height);
    const size_t x = static_cast<size_t>(t.x), y = static_cast<size_t>(t.y), w = static_cast<size_t>(t.width);
    for (size_t r = 0; r < static_cast<size_t>(t.height); ++r) {
        if (!row(r * ts, (y + r) * fs + x, w)) return false;
    }
    for (size_t r = 0; r < static_cast<size_t>(t.height) / 2; ++r) {
        if (!row(ts * tr + r * ts, fs * fr + (y / 2 + r) * fs + x, w)) return false;
    }
    return true;
}

// A tile of a frame in host memory copied into `to` (nv12Bytes of the tile).
void copyTile(const zr_img &frame, const TileRect &t, uint8_t *to);

// Boxes mapped back to the frame and merged, per class: the whole frame's
// boxes and those of tiles[k] (tileResults[k], in tile pixels). A tile's box
// that reaches one of its edges inside the frame is a piece of an object cut
// there: it is dropped when it lies mostly in a whole box, and joined with
// the pieces of that object from the neighbouring tiles otherwise. Whole
// boxes of one object (IoU above 0.5, or one lying 80 % in the other) keep
// the best scored, or the larger where one lies in the other, but not over a
// tile's box of more than a third of it when it lies within that tile (the
// tile saw the object whole, and boxed it tighter). Writes out in
// the library's order (ascending class, descending score, at most
// TQ_MOTOR_MAX_BOXES), clamped into the frame as the library clamps.
void mergeTiles(const tq_motor_result &whole, const std::vector<TileRect> &tiles, const tq_motor_result *tileResults,
                int frameW, int frameH, tq_motor_result &out);

}  // namespace tiles

#endif
