// Video files and network streams decoded with FFmpeg's libraries into NV12
// frames in the library's layout.
#ifndef TQ_MEDIA_VIDEO_SOURCE_H
#define TQ_MEDIA_VIDEO_SOURCE_H

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "frame_source.h"

struct AVFormatContext;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;
struct AVBSFContext;
struct AVCodecParameters;
struct AVCodec;
struct AVStream;
class VdecDecoder;

// "scheme://..." names a network stream.
bool isStreamUrl(const std::string &input);

// FFmpeg's warnings and errors go to standard error naming the input they
// are about.
void installVideoLog();

// Decoding threads per stream (default 1). With fewer streams than cores each
// decoder gets a share of the rest: frame threads, cores / streams of them.
void setDecoderThreads(int threads);
// CPUs this process may run on.
int usableCores();

// How a video is read: the tool's options that bear on it.
struct VideoSettings {
    std::string decoder = "auto";  // "auto", "cpu" or "vdec"
    int batch = 8;                 // the detector's batch: pictures a VDEC decoder keeps ahead
    int queue = 8;                 // frames queued for the detector
    int every = 1;                 // every n-th frame goes to the detector, the others are skipped
    bool realtime = false;         // a file paced at its frame rate, as a live stream comes
    int reconnect = 5;             // attempts to reopen a network stream
    double timeout = 5.0;          // seconds of silence before a network stream counts as lost
    int held = 0;                  // pictures the caller holds beyond the queue, the batch and the drawing
};

// On VDEC (--decoder) the reading thread needs the device open (aclrtSetDevice).
class VideoSource : public FrameSource {
public:
    VideoSource(std::string input, const VideoSettings &s);
    ~VideoSource() override;
    Next next(Frame &f) override;
    int64_t remaining() const override { return remaining_; }
    bool live() const override { return network_; }
    double frameRate() const override { return frameRate_; }  // read by the detection thread
    bool isVideo() const override { return true; }
    int reconnects() const override { return reconnects_; }
    int64_t damaged() const override { return warnings_; }
    int64_t failedDecodes() const override;
    int64_t framesRead() const override { return packets_; }
    int64_t filterDrops() const override { return filterDrops_; }
    int64_t lostAtEnd() const override { return lost_; }
    int64_t skipped() const override { return skipped_; }
    bool ending() const override { return ending_; }
    bool onVdec() const override { return onVdec_; }
    bool failed() const override { return failed_; }
    bool gaveUp() const override { return gaveUp_; }
    bool noFrames() const override { return noFrames_; }
    void stop() override { stop_ = true; }
    void finish() override;

    // Whom FFmpeg's messages about this input name and count against.
    struct LogTarget {
        const std::string *input;
        std::atomic<int64_t> *warnings;
    };

private:
    enum class Got { Frame, End, Error };
    bool open(std::string &err);
    bool openVdec(const AVCodecParameters *par, std::string &err);
    bool openCpu(const AVCodec *codec, AVStream *st, std::string &err);
    Got receiveVdec();
    bool openWithRetry();
    void close();
    Got receive();
    // The next packet into pkt_; false at the end, a read error, a silence or
    // a stop, having said which where there is something to say.
    bool readPacket();
    Next end();
    bool toNv12(Frame &f);
    void pace(double pts);
    static int interrupted(void *self);
    void armDeadline();

    std::string input_;
    LogTarget logTarget_{&input_, &warnings_};
    const VideoSettings o_;
    bool network_;
    AVFormatContext *fmt_ = nullptr;
    AVCodecContext *dec_ = nullptr;
    AVFrame *frame_ = nullptr;
    AVPacket *pkt_ = nullptr;
    // The VDEC path: packets through the Annex-B filter to the media engine.
    std::unique_ptr<VdecDecoder> vdec_;
    AVBSFContext *bsf_ = nullptr;
    AVPacket *annexB_ = nullptr;
    bool annexBWaiting_ = false;
    bool vdecEos_ = false;
    std::atomic<int64_t> failedDecodes_{0};
    // Frames on input and where those that gave no picture went. Per decoder
    // (between open and close): packets it took, pictures it gave, whether
    // it was flushed to its end.
    std::atomic<int64_t> packets_{0}, filterDrops_{0}, lost_{0}, skipped_{0};
    int64_t taken_ = 0, given_ = 0;
    bool drained_ = false;
    bool ending_ = false;  // the input ended: what comes now is the decoder's flush
    std::atomic<bool> onVdec_{false};
    std::shared_ptr<uint8_t> picture_;
    int pictureW_ = 0, pictureH_ = 0;
    int64_t picturePts_ = 0;
    SwsContext *sws_ = nullptr;
    int swsKey_[4] = {0, 0, -1, -1};
    int stream_ = -1;
    bool everOpened_ = false;
    int64_t index_ = 0;
    int64_t total_ = -1;
    std::atomic<int64_t> remaining_{-1};
    std::atomic<int64_t> warnings_{0};
    std::atomic<double> frameRate_{0};
    std::atomic<int> reconnects_{0};
    std::atomic<bool> failed_{false}, gaveUp_{false}, noFrames_{false};
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> deadlineNs_{0};
    int64_t seenBytes_ = -1;  // of the stream, when the silence was last measured
    bool paced_ = false;
    double firstPts_ = 0;
    std::chrono::steady_clock::time_point wallStart_;
};

#endif
