// A video stream's decoder, fed the demuxer's packets: the CPU's (FFmpeg's
// decoders, pictures in host memory) or the media engine's (VDEC, pictures
// in DVPP memory), both in the library's NV12 layout.
#ifndef TQ_MEDIA_VIDEO_DECODER_H
#define TQ_MEDIA_VIDEO_DECODER_H

#include <cstdint>
#include <string>

#include "frame.h"

struct AVCodecParameters;
struct AVPacket;
struct AVRational;

class VideoDecoder {
public:
    enum class Got {
        Picture,     // one is waiting: picture() or drop() it
        NeedPacket,  // send() the next packet, or flush() at the end of the input
        End,         // flushed, and everything it held is out
        Error,       // it cannot go on (the reason is said)
    };
    // Frames it took and where they went. The packets given to it are taken
    // unless refused (failed); of those taken, each gives a picture or a
    // failure, or is lost when the decoder closes before its flush is out.
    struct Counts {
        int64_t taken = 0;        // packets that went into the decoder
        int64_t given = 0;        // pictures that came out, those it failed included
        int64_t failed = 0;       // frames failed: refused, damaged, not fitting, never out of a flushed decoder
        int64_t filterDrops = 0;  // packets the Annex-B filter refused (VDEC)
        int64_t lost = 0;         // taken, still inside when it closed without its flush
    };

    virtual ~VideoDecoder() = default;
    // par: the stream's codec parameters; timeBase: its packets'.
    virtual bool open(const AVCodecParameters *par, const AVRational &timeBase, std::string &err) = 0;
    // What it asks for next; waits on VDEC while the caller holds every picture.
    virtual Got receive() = 0;
    // One packet of the stream; index: its position among the stream's
    // packets, for messages. The packet stays the caller's.
    virtual void send(AVPacket *pkt, int64_t index) = 0;
    // The input ended: what the decoder holds comes out, then End.
    virtual void flush() = 0;
    // The waiting picture's time in the stream's time base (AV_NOPTS_VALUE when unknown).
    virtual int64_t picturePts() const = 0;
    // The waiting picture into f (size, and nv12 or dvpp); false when it
    // cannot be converted (said). drop() lets it go unseen.
    virtual bool picture(Frame &f) = 0;
    virtual void drop() = 0;
    // Ends decoding; what it still holds is counted (failed when it was
    // flushed, else lost). Counts are whole after it.
    virtual void close() = 0;

    // True once it was flushed: what comes out now is all there is.
    bool ending() const { return ending_; }
    const Counts &counts() const { return counts_; }

protected:
    Counts counts_;
    bool ending_ = false;
};

// Decoding threads per stream for the CPU's decoder (default 1). With fewer
// streams than cores each decoder gets a share of the rest.
void setDecoderThreads(int threads);
// CPUs this process may run on.
int usableCores();

#endif
