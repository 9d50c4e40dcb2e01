/*
 * Runs the library on each frame together with its tiles and merges what the tiles found into that
 * frame's result. The detect method walks the frames and hands each to detectOne, which asks
 * layout for the tiles, copies their pixels into host buffers or one DVPP block, runs the batch
 * and merges. The model size, the layout and the scratch vectors are members reused from call to
 * call, so calls on one detector must not overlap.
 */
#include "tile_detect.h"

#include "acl/acl.h"
#include "acl/ops/acl_dvpp.h"

namespace tiles {

const std::vector<TileRect> &TileDetector::layout(void *handle, int frameW, int frameH) {
    if (handle != handle_) {
        tq_motor_model_info info{};
        info.struct_size = sizeof info;
        if (tq_motor_get_model_info(handle, &info) != 0) {
            info.input_width = info.input_height = 0;  // no tiles: the frame alone
        }
        handle_ = handle;
        modelW_ = info.input_width;
        modelH_ = info.input_height;
        // No frame that reaches this has size -1, so the check below recomputes the tiles for the
        // new model even when the frame size stays the same.
        frameW_ = frameH_ = -1;
    }
    if (frameW != frameW_ || frameH != frameH_) {
        tiles_ = tileLayout(frameW, frameH, modelW_, modelH_);
        frameW_ = frameW;
        frameH_ = frameH;
    }
    return tiles_;
}

int32_t TileDetector::detect(void *handle, const zr_img *frames, int32_t n, bool dvpp, tq_motor_result *results) {
    if (handle == nullptr || (n > 0 && (frames == nullptr || results == nullptr))) {
        return -1;
    }
    for (int32_t k = 0; k < n; ++k) {
        const int32_t status = detectOne(handle, frames[k], dvpp, results[k]);
        if (status != 0) return status;
    }
    return 0;
}

int32_t TileDetector::detectOne(void *handle, const zr_img &frame, bool dvpp, tq_motor_result &result) {
    // A frame the library would refuse goes to it alone, to be refused as it is.
    static const std::vector<TileRect> none;
    const std::vector<TileRect> &tiles =
        frame.data != nullptr && frame.width > 0 && frame.height > 0 ? layout(handle, frame.width, frame.height) : none;
    const size_t n = 1 + tiles.size();
    // Entry 0 stays the frame itself and tile k goes to entry 1 + k; blocks_ receives the results
    // in the same order.
    imgs_.assign(n, frame);
    if (blocks_.size() < n) blocks_.resize(n);
    uint8_t *block = nullptr;
    if (dvpp) {
        size_t bytes = 0;
        // Each tile takes its size rounded up to a multiple of 128, and the copy loop advances by
        // the same rounding: 75300 bytes take 75392.
        for (const TileRect &t : tiles) bytes += (frame_convert::nv12Bytes(t.width, t.height) + 127) & ~size_t{127};
        void *p = nullptr;
        if (bytes > 0 && acldvppMalloc(&p, bytes) != ACL_SUCCESS) return -1;
        block = static_cast<uint8_t *>(p);
        size_t at = 0;
        for (size_t k = 0; k < tiles.size(); ++k) {
            const size_t size = frame_convert::nv12Bytes(tiles[k].width, tiles[k].height);
            uint8_t *to = block + at;
            const bool ok =
                forEachTileRow(frame.width, frame.height, tiles[k], [&](size_t dst, size_t src, size_t len) {
                    // The second argument is the room left in the block from this row's
                    // destination on.
                    return aclrtMemcpy(to + dst, bytes - at - dst, frame.data + src, len,
                                       ACL_MEMCPY_DEVICE_TO_DEVICE) == ACL_SUCCESS;
                });
            if (!ok) {
                acldvppFree(block);
                return -1;
            }
            imgs_[1 + k] = zr_img{to, tiles[k].width, tiles[k].height, 0};
            at += (size + 127) & ~size_t{127};
        }
    } else {
        if (hostTiles_.size() < tiles.size()) hostTiles_.resize(tiles.size());
        for (size_t k = 0; k < tiles.size(); ++k) {
            std::vector<uint8_t> &buf = hostTiles_[k];
            buf.resize(frame_convert::nv12Bytes(tiles[k].width, tiles[k].height));
            copyTile(frame, tiles[k], buf.data());
            imgs_[1 + k] = zr_img{buf.data(), tiles[k].width, tiles[k].height, 0};
        }
    }
    const int32_t status =
        dvpp ? tq_motor_process_batch_dvpp(handle, imgs_.data(), static_cast<int32_t>(n), blocks_.data())
             : tq_motor_process_batch(handle, imgs_.data(), static_cast<int32_t>(n), blocks_.data());
    // Released before the status is looked at, so a failed batch frees the block too.
    if (block != nullptr) acldvppFree(block);
    if (status != 0) return status;
    runs_ += static_cast<int64_t>(n);
    ++frames_;
    // The caller's result is first written here, after every step has succeeded.
    mergeTiles(blocks_[0], tiles, blocks_.data() + 1, frame.width, frame.height, result);
    return 0;
}

}  // namespace tiles
