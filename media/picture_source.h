// JPEG and PNG pictures and raw NV12 frames, each a frame of its own.
#ifndef TQ_TOOLS_DETECT_PICTURE_SOURCE_H
#define TQ_TOOLS_DETECT_PICTURE_SOURCE_H

#include <atomic>
#include <string>
#include <vector>

#include "frame_source.h"

bool isPictureFile(const std::string &path);
bool isRawFile(const std::string &path);
// "WxH" (or "WXH"), each side 1..16384.
bool parseSize(const std::string &s, int &w, int &h);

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
    bool loadJpeg(const std::string &file, const std::vector<unsigned char> &bytes, Frame &f, std::string &err);

    std::vector<std::string> files_;
    std::atomic<size_t> pos_{0};  // read by the progress line
    int rawW_, rawH_;
    std::atomic<int64_t> damaged_{0};
    std::atomic<bool> stop_{false};
};

#endif
