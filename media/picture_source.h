// JPEG and PNG pictures and raw NV12 frames, each a frame of its own.
#ifndef TQ_MEDIA_PICTURE_SOURCE_H
#define TQ_MEDIA_PICTURE_SOURCE_H

#include <atomic>
#include <string>
#include <vector>

#include "frame_source.h"

bool isPictureFile(const std::string &path);
bool isRawFile(const std::string &path);
// "WxH" (or "WXH"), each side 1..16384.
bool parseSize(const std::string &s, int &w, int &h);
// The size in a raw frame's name, "name_WxH.nv12".
bool sizeFromName(const std::string &file, int &w, int &h);

// A picture's bytes decoded into f: JPEG with TurboJPEG, PNG with OpenCV, or,
// with raw set, a raw NV12 frame of rawW x rawH in the library's layout or
// packed. Each caller words the failure its own way.
struct PictureRead {
    enum Fault { None, NoDecoder, RawSizeRefused, RawFileSize, SizeRefused, Undecodable } fault = None;
    std::string detail;   // what went wrong, for a message
    std::string warning;  // a damaged JPEG that still decoded as far as it goes: the decoder's complaint
};
PictureRead decodePicture(const std::vector<unsigned char> &bytes, bool raw, int rawW, int rawH, Frame &f);

class PictureSource : public FrameSource {
public:
    // rawW/rawH: size of raw frames whose name carries none (0: none given).
    PictureSource(std::vector<std::string> files, int rawW, int rawH);
    Next next(Frame &f) override;
    int64_t remaining() const override { return static_cast<int64_t>(files_.size() - pos_); }
    int64_t damaged() const override { return damaged_; }
    void stop() override { stop_ = true; }

private:
    bool load(const std::string &file, Frame &f, std::string &err);

    std::vector<std::string> files_;
    std::atomic<size_t> pos_{0};  // read by the progress line
    int rawW_, rawH_;
    std::atomic<int64_t> damaged_{0};
    std::atomic<bool> stop_{false};
};

#endif
