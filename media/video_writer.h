// An annotated video's file: frames encoded elsewhere (VENC's H.264 or H.265
// in Annex B, JPEGE's JPEG pictures) muxed by libavformat as they are, one
// frame per frame shown, at the source's frame rate. H.264 and H.265 go into
// a fragmented MP4, MJPEG into AVI.
#ifndef TQ_MEDIA_VIDEO_WRITER_H
#define TQ_MEDIA_VIDEO_WRITER_H

#include <cstddef>
#include <cstdint>
#include <string>

struct AVFormatContext;

class VideoWriter {
public:
    enum class Codec { H264, H265, Mjpeg };

    VideoWriter() = default;
    ~VideoWriter();
    VideoWriter(const VideoWriter &) = delete;
    VideoWriter &operator=(const VideoWriter &) = delete;

    // The file name extension of a codec's container.
    static const char *extension(Codec codec);
    // fps <= 0: 25. The header waits for the first frame: an MP4's carries
    // the parameter sets of the first frame.
    bool open(const std::string &path, Codec codec, int width, int height, double fps, std::string &err);
    bool isOpen() const { return fmt_ != nullptr; }
    // Frame number index (in sending order; a frame not written leaves a gap).
    bool write(const uint8_t *data, size_t size, int64_t index, std::string &err);
    // Finishes the file; false when it could not be.
    bool close(std::string &err);
    const std::string &path() const { return path_; }

private:
    bool writeHeader(const uint8_t *data, size_t size, std::string &err);

    std::string path_;
    Codec codec_ = Codec::H264;
    AVFormatContext *fmt_ = nullptr;
    bool headerWritten_ = false;
};

#endif
