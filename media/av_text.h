// Texts the video layer's messages share: FFmpeg's error codes and seconds
// as a person writes them. Included by media/'s own sources only.
#ifndef TQ_MEDIA_AV_TEXT_H
#define TQ_MEDIA_AV_TEXT_H

extern "C" {
#include <libavutil/error.h>
}

#include <cstdio>
#include <string>

namespace av_text {

inline std::string error(int e) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(e, buf, sizeof buf);
    return buf;
}

// 100 s, 2.5 s, 0.25 s (to the millisecond).
inline std::string seconds(double t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", t);
    std::string s = buf;
    if (s.find('.') != std::string::npos) {
        s.erase(s.find_last_not_of('0') + 1);
        if (s.back() == '.') s.pop_back();
    }
    return s;
}

}  // namespace av_text

#endif
