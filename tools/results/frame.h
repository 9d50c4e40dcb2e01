// One frame on its way from an input to the detector, in the library's NV12
// layout (rows padded to 16 bytes, luma plane to an even number of rows).
#ifndef TQ_TOOLS_DETECT_FRAME_H
#define TQ_TOOLS_DETECT_FRAME_H

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct Frame {
    std::string source;  // the file or URL it came from
    int64_t index = 0;   // position in its stream, counting frames skipped by --every
    double pts = NAN;    // presentation time in seconds; NaN for pictures
    int width = 0;
    int height = 0;
    std::vector<uint8_t> nv12;
    // Or the same layout in DVPP memory (a VDEC picture, its pool's until the last copy goes).
    std::shared_ptr<uint8_t> dvpp;
};

#endif
