// A video stream decoded on the CPU with FFmpeg's decoders, each picture
// converted into NV12 in the library's layout in host memory.
#ifndef TQ_MEDIA_CPU_DECODER_H
#define TQ_MEDIA_CPU_DECODER_H

#include "video_decoder.h"

struct AVCodecContext;
struct AVFrame;
struct SwsContext;
class VideoLogTarget;

class CpuDecoder : public VideoDecoder {
public:
    // log: the input its messages name and count against.
    explicit CpuDecoder(VideoLogTarget &log) : log_(log) {}
    ~CpuDecoder() override;
    CpuDecoder(const CpuDecoder &) = delete;
    CpuDecoder &operator=(const CpuDecoder &) = delete;

    bool open(const AVCodecParameters *par, const AVRational &timeBase, std::string &err) override;
    Got receive() override;
    void send(AVPacket *pkt, int64_t index) override;
    void flush() override;
    int64_t picturePts() const override;
    bool picture(Frame &f) override;
    void drop() override;
    void close() override;

private:
    VideoLogTarget &log_;
    AVCodecContext *dec_ = nullptr;
    AVFrame *frame_ = nullptr;
    SwsContext *sws_ = nullptr;
    int swsKey_[4] = {0, 0, -1, -1};
    int errors_ = 0;  // in a row
    bool drained_ = false;
};

#endif
