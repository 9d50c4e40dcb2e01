// The size a picture's header claims, checked before anything is allocated
// for its pixels: a 100 KB JPEG may claim 65500 x 65500. Shared by the
// detector tool and the Python module, so both refuse the same pictures.
#ifndef TQ_MEDIA_PICTURE_SIZE_H
#define TQ_MEDIA_PICTURE_SIZE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace picture_size {

// The detector's scaler takes frames of at most 8192 either way.
constexpr long kMaxSide = 8192;

// Empty when w x h is within 1..8192 x 1..8192, else why not.
inline std::string refusal(long w, long h) {
    if (w >= 1 && h >= 1 && w <= kMaxSide && h <= kMaxSide) {
        return std::string();
    }
    return "picture size " + std::to_string(w) + " x " + std::to_string(h) + " outside 1..8192 x 1..8192";
}

// Width and height from a PNG's IHDR chunk (which must come first); false
// when the bytes do not start with one.
inline bool pngHeaderSize(const unsigned char *p, size_t n, long &w, long &h) {
    static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (n < 24) {
        return false;
    }
    for (size_t i = 0; i < 8; ++i) {
        if (p[i] != kSignature[i]) {
            return false;
        }
    }
    if (p[12] != 'I' || p[13] != 'H' || p[14] != 'D' || p[15] != 'R') {
        return false;
    }
    auto be32 = [p](size_t at) {
        return static_cast<long>((static_cast<uint32_t>(p[at]) << 24) | (static_cast<uint32_t>(p[at + 1]) << 16) |
                                 (static_cast<uint32_t>(p[at + 2]) << 8) | static_cast<uint32_t>(p[at + 3]));
    };
    w = be32(16);
    h = be32(20);
    return true;
}

}  // namespace picture_size

#endif
