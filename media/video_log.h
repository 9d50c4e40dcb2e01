// FFmpeg's warnings and errors on the message log, each naming the input it
// is about and counted against it.
#ifndef TQ_MEDIA_VIDEO_LOG_H
#define TQ_MEDIA_VIDEO_LOG_H

#include <atomic>
#include <cstdint>
#include <string>

// Routes FFmpeg's log to standard error (once per process).
void installVideoLog();

// One input's name and count of messages. Registered while it lives, so that
// a decoder's own threads, which carry it as their context's opaque, name the
// input too.
class VideoLogTarget {
public:
    explicit VideoLogTarget(std::string input);
    ~VideoLogTarget();
    VideoLogTarget(const VideoLogTarget &) = delete;
    VideoLogTarget &operator=(const VideoLogTarget &) = delete;

    const std::string &input() const { return input_; }
    // FFmpeg's messages about it and the decode errors said of it.
    int64_t warnings() const { return warnings_; }
    void count() { ++warnings_; }
    // For AVCodecContext::opaque.
    void *opaque() { return this; }

    // Names the input in what FFmpeg says on the calling thread while it lives.
    class Scope {
    public:
        explicit Scope(VideoLogTarget &t);
        ~Scope();
        Scope(const Scope &) = delete;
        Scope &operator=(const Scope &) = delete;
    };

private:
    std::string input_;
    std::atomic<int64_t> warnings_{0};
};

#endif
