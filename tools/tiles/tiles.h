// Far objects for a small model: the frame cut into overlapping tiles of the
// model's input size (seen at full resolution), detected beside the whole
// frame (which sees the large objects whole), and the boxes of both merged.
// This part is pure: the layout and the merge, no platform call.
#ifndef TQ_TOOLS_TILES_TILES_H
#define TQ_TOOLS_TILES_TILES_H

#include <vector>

#include "tq_det_motor.h"

namespace tiles {

struct TileRect {
    int x = 0;  // even, so the chroma plane's rows and columns start where the luma's do
    int y = 0;
    int width = 0;
    int height = 0;
};

// Neighbouring tiles overlap by at least this much of a tile: an object up to
// that size lies whole in one of them. 3/8 of a 224 tile is 84 px, so every
// vehicle of 40-80 px fits whole in some tile; larger ones are the whole
// frame's (at 1080p on 224 it shrinks 8.6 times: a vehicle of 170 px is
// still 20 px there) or are joined from their pieces (mergeTiles).
constexpr int kOverlapEighths = 3;

// The tiles of a frame for a model of modelW x modelH: tiles of the model's
// size (trimmed to even, and to the frame where it is smaller), on even
// origins, spread evenly from edge to edge of the frame's even part (the
// scaler drops an odd last column or row) with neighbours overlapping by at
// least `overlap` pixels (kOverlapEighths of a tile when negative), row by
// row. None when the frame fits the model input: the whole frame suffices.
std::vector<TileRect> tileLayout(int frameW, int frameH, int modelW, int modelH, int overlap = -1);

// Boxes mapped back to the frame and merged, per class: the whole frame's
// boxes and those of tiles[k] (tileResults[k], in tile pixels). A tile's box
// that reaches one of its edges inside the frame is a piece of an object cut
// there: it is dropped when it lies mostly in a whole box, and joined with
// the pieces of that object from the neighbouring tiles otherwise. Whole
// boxes of one object (IoU above 0.5, or one lying 80 % in the other) keep
// the best scored, or the larger where one lies in the other. Writes out in
// the library's order (ascending class, descending score, at most
// TQ_MOTOR_MAX_BOXES), clamped into the frame as the library clamps.
void mergeTiles(const tq_motor_result &whole, const std::vector<TileRect> &tiles, const tq_motor_result *tileResults,
                int frameW, int frameH, tq_motor_result &out);

}  // namespace tiles

#endif
