// The NV12 layout of the library's frames (zr_img) and of VDEC's pictures:
// rows padded to a multiple of 16 bytes, the luma plane to an even number of
// rows, the chroma plane right after it. The standard library only, so that
// the pure parts (tools/tiles/) and the GStreamer plugin take it too.
#ifndef TQ_MEDIA_FRAME_LAYOUT_H
#define TQ_MEDIA_FRAME_LAYOUT_H

#include <cstddef>
#include <cstdint>

namespace frame_convert {

inline uint32_t strideOf(int width) { return (static_cast<uint32_t>(width) + 15u) & ~15u; }
inline uint32_t rowsOf(int height) { return (static_cast<uint32_t>(height) + 1u) & ~1u; }
inline size_t nv12Bytes(int width, int height) { return static_cast<size_t>(strideOf(width)) * rowsOf(height) * 3 / 2; }

}  // namespace frame_convert

#endif
