// Where the letterbox resize pastes a picture: the one computation that the
// resize job hands to the scaler and that the detector inverts to map boxes
// back to frame pixels.
#ifndef TQ_LETTERBOX_GEOMETRY_H
#define TQ_LETTERBOX_GEOMETRY_H

#include <cstdint>

namespace tq_letterbox {

// Inclusive edges in output pixels, as acldvppCreateRoiConfig takes them.
struct PasteRect {
    uint32_t left;
    uint32_t right;
    uint32_t top;
    uint32_t bottom;
};

// Paste region of a srcW x srcH picture letterboxed into outW x outH: scale
// factors in single precision, the bar size fused and halved, the left edge
// rounded to a multiple of 16 when the bars stand left and right, even
// left/top and odd right/bottom edges. For very thin sources the rounded
// region can be empty (right < left or bottom < top) or wrap below zero.
PasteRect LetterboxPasteRect(uint32_t srcW, uint32_t srcH, uint32_t outW, uint32_t outH);

}  // namespace tq_letterbox

#endif
