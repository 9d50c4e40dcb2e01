// An annotated video: H.264 in MP4 where the encoder is there, else MJPEG in AVI.
#ifndef TQ_TOOLS_DETECT_VIDEO_WRITER_H
#define TQ_TOOLS_DETECT_VIDEO_WRITER_H

#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

struct AVFormatContext;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

class VideoWriter {
public:
    VideoWriter() = default;
    ~VideoWriter();
    VideoWriter(const VideoWriter &) = delete;
    VideoWriter &operator=(const VideoWriter &) = delete;

    // Encoding threads of the videos opened from now on (default 1).
    static void setThreads(int threads);
    // The file name extension of what open() writes.
    static std::string extension();
    // fps <= 0: 25.
    bool open(const std::string &path, int width, int height, double fps, std::string &err);
    // A BGR picture; pictures of another size are scaled to the first one's.
    bool write(const cv::Mat &bgr, std::string &err);
    // Flushes the encoder and finishes the file.
    void close();
    const std::string &path() const { return path_; }

private:
    bool encode(AVFrame *frame, std::string &err);

    std::string path_;
    AVFormatContext *fmt_ = nullptr;
    AVCodecContext *enc_ = nullptr;
    AVFrame *frame_ = nullptr;
    AVPacket *pkt_ = nullptr;
    SwsContext *sws_ = nullptr;
    int width_ = 0, height_ = 0;
    int64_t nextPts_ = 0;
    int streamIndex_ = 0;
};

#endif
