// An annotated video: H.264 in MP4 where the encoder is there, else MJPEG in AVI.
#ifndef TQ_MEDIA_VIDEO_WRITER_H
#define TQ_MEDIA_VIDEO_WRITER_H

#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

struct AVFormatContext;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

// A picture in the encoder's pixel format, converted ahead of its encoding.
class VideoPicture {
public:
    VideoPicture() = default;
    ~VideoPicture();
    VideoPicture(VideoPicture &&o) noexcept;
    VideoPicture &operator=(VideoPicture &&o) noexcept;
    VideoPicture(const VideoPicture &) = delete;
    VideoPicture &operator=(const VideoPicture &) = delete;
    bool empty() const { return frame_ == nullptr; }

private:
    friend class VideoWriter;
    AVFrame *frame_ = nullptr;
};

class VideoWriter {
public:
    VideoWriter() = default;
    ~VideoWriter();
    VideoWriter(const VideoWriter &) = delete;
    VideoWriter &operator=(const VideoWriter &) = delete;

    // Encoding threads of the videos opened from now on, for a stream that
    // has this share of the cores (default 1 thread, at most 4).
    static void setThreads(int shareOfCores);
    // The file name extension of what open() writes.
    static std::string extension();
    // fps <= 0: 25.
    bool open(const std::string &path, int width, int height, double fps, std::string &err);
    // A BGR picture for a video whose first picture was width x height, in
    // the encoder's pixel format, into out (whose buffer is reused when it
    // fits); pictures of another size are scaled to that one's. Needs no
    // writer, so it runs beside the encoding.
    static bool convert(const cv::Mat &bgr, int width, int height, VideoPicture &out, std::string &err);
    // Encodes a picture convert() made for this video's size.
    bool write(VideoPicture &picture, std::string &err);
    // Flushes the encoder and finishes the file.
    void close();
    const std::string &path() const { return path_; }

private:
    bool encode(AVFrame *frame, std::string &err);

    std::string path_;
    AVFormatContext *fmt_ = nullptr;
    AVCodecContext *enc_ = nullptr;
    AVPacket *pkt_ = nullptr;
    int width_ = 0, height_ = 0;
    int64_t nextPts_ = 0;
    int streamIndex_ = 0;
};

#endif
