// A video file or network stream opened with FFmpeg's demuxers: its video
// stream's packets one at a time, reopening a network stream that ends or
// falls silent, with the codec parameters, frame rate and length a decoder
// and a reader need.
#ifndef TQ_MEDIA_DEMUXER_H
#define TQ_MEDIA_DEMUXER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

struct AVFormatContext;
struct AVPacket;
struct AVCodecParameters;
struct AVRational;

// "scheme://..." names a network stream.
bool isStreamUrl(const std::string &input);

class Demuxer {
public:
    // stop: set from any thread, it ends a blocking open, read or wait.
    // reconnect: attempts to reopen a network stream; timeout: seconds of
    // silence after which a network stream counts as lost.
    Demuxer(std::string input, int reconnect, double timeout, const std::atomic<bool> &stop);
    ~Demuxer();
    Demuxer(const Demuxer &) = delete;
    Demuxer &operator=(const Demuxer &) = delete;

    // Opens the input once, and a network stream again after it ended, trying
    // again with a growing pause until the reconnections are used up. ready
    // sets up what reads it (the decoder) after each open; its failure fails
    // that attempt. False when there is nothing more to read (the reason is
    // said, and failed() or gaveUp() tell whether it fails the run).
    bool reopen(const std::function<bool(std::string &err)> &ready);
    void close();
    bool isOpen() const { return fmt_ != nullptr; }

    // The next packet of the video stream (the demuxer's, until the next
    // read or close); null at the end, on a read error, a silence or a stop,
    // having said which where there is something to say.
    AVPacket *read();

    // Of the open stream.
    const AVCodecParameters *codecParameters() const;
    AVRational timeBase() const;
    // A packet's or picture's time in seconds from the stream's start (to the
    // microsecond); NaN when it has none.
    double seconds(int64_t ts) const;
    double frameRate() const { return frameRate_; }  // 0 when unknown
    int64_t totalFrames() const { return total_; }   // of a file, -1 when unknown

    const std::string &input() const { return input_; }
    bool network() const { return network_; }
    // Packets of the video stream read, over every open.
    int64_t packets() const { return packets_; }
    int reconnects() const { return reconnects_; }
    // Never opened; a network stream given up after it had opened.
    bool failed() const { return failed_; }
    bool gaveUp() const { return gaveUp_; }
    bool everOpened() const { return everOpened_; }

private:
    bool open(std::string &err);
    bool openWithRetry(const std::function<bool(std::string &err)> &ready);
    static int interrupted(void *self);
    void armDeadline();

    const std::string input_;
    const int reconnect_;
    const double timeout_;
    const std::atomic<bool> &stop_;
    const bool network_;
    AVFormatContext *fmt_ = nullptr;
    AVPacket *pkt_ = nullptr;
    int stream_ = -1;
    double frameRate_ = 0;
    int64_t total_ = -1;
    bool everOpened_ = false;
    std::atomic<int64_t> packets_{0};
    std::atomic<int> reconnects_{0};
    std::atomic<bool> failed_{false}, gaveUp_{false};
    std::atomic<int64_t> deadlineNs_{0};
    int64_t seenBytes_ = -1;  // of the stream, when the silence was last measured
};

#endif
