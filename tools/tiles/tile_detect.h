// Detection with tiles (tiles.h): each frame and its tiles in one batch of
// the library, the boxes merged into the frame's result.
#ifndef TQ_TOOLS_TILES_TILE_DETECT_H
#define TQ_TOOLS_TILES_TILE_DETECT_H

#include <cstdint>
#include <vector>

#include "tiles.h"
#include "tq_det_motor.h"

namespace tiles {

class TileDetector {
public:
    // tq_motor_process_batch (dvpp: _dvpp) with tiles, under its contract:
    // 0 when every frame was done; else the status of the first failing
    // frame k, results 0..k-1 written and k.. untouched. Each frame's tiles
    // are copied into buffers of the frame's kind: host memory beside a host
    // frame, one DVPP block (device-to-device copies, row by row) beside a
    // frame in DVPP memory, freed before the call returns. Called by one
    // thread at a time, with the handle's context current.
    int32_t detect(void *handle, const zr_img *frames, int32_t n, bool dvpp, tq_motor_result *results);

    // The tiles a frame of this size is cut into for the handle's model.
    const std::vector<TileRect> &layout(void *handle, int frameW, int frameH);

    // Frames and tiles sent to the library so far, and the frames merged.
    int64_t modelRuns() const { return runs_; }
    int64_t framesDone() const { return frames_; }

private:
    int32_t detectOne(void *handle, const zr_img &frame, bool dvpp, tq_motor_result &result);

    void *handle_ = nullptr;  // whose model the layout is for
    int modelW_ = 0, modelH_ = 0;
    int frameW_ = -1, frameH_ = -1;
    std::vector<TileRect> tiles_;
    std::vector<std::vector<uint8_t>> hostTiles_;
    std::vector<zr_img> imgs_;
    std::vector<tq_motor_result> blocks_;
    int64_t runs_ = 0, frames_ = 0;
};

}  // namespace tiles

#endif
