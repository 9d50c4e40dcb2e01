// NV12 pictures to baseline JPEG on the media engine's JPEG encoder (JPEGE).
// The one JPEGE wrapper of the project: the tool's snapshots and drawn
// pictures go through it.
//
// Ownership: the encoder owns a DVPP channel, a stream, a JPEGE
// configuration, a picture description, the DVPP output buffer (grown to
// the largest prediction so far, kept from call to call) and, for
// encodeHost, a DVPP input buffer it copies host pictures into. All are
// released by close() or the destructor, which must run on a thread with
// the device open (aclrtSetDevice), as must open() and every encode. The
// caller keeps its own pictures; the JPEG bytes are copied out into the
// caller's vector. One thread at a time: an encoder is not thread-safe.
#ifndef TQ_MEDIA_JPEG_ENCODER_H
#define TQ_MEDIA_JPEG_ENCODER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct acldvppChannelDesc;
struct acldvppJpegeConfig;
struct acldvppPicDesc;

class JpegEncoder {
public:
    static constexpr uint32_t kDefaultLevel = 90;

    JpegEncoder() = default;
    ~JpegEncoder();
    JpegEncoder(const JpegEncoder &) = delete;
    JpegEncoder &operator=(const JpegEncoder &) = delete;

    // level: 1..100 (JPEGE's quality; a smaller value gives a poorer picture).
    bool open(uint32_t level, std::string &err);
    bool open(std::string &err) { return open(kDefaultLevel, err); }
    void close();
    bool isOpen() const { return channel_ != nullptr; }

    // An NV12 picture already in DVPP memory (acldvppMalloc): luma of
    // widthStride x heightStride bytes, then the interleaved chroma. JPEGE's
    // rules: width and height even and in 32..8192, the width stride a
    // multiple of 16 not below the width, the height stride the height or
    // the height rounded up to 16. On success jpeg holds the whole file.
    bool encode(const void *nv12Dvpp, int width, int height, int widthStride, int heightStride,
                std::vector<uint8_t> &jpeg, std::string &err);
    // The same from host memory: copied into a DVPP buffer the encoder keeps.
    bool encodeHost(const uint8_t *nv12, int width, int height, int widthStride, int heightStride,
                    std::vector<uint8_t> &jpeg, std::string &err);

    // The channel and stream, for other DVPP work of the same thread (the
    // VPC's): borrowed, valid until close.
    acldvppChannelDesc *channel() const { return channel_; }
    void *stream() const { return stream_; }
    // CPU seconds the calling threads spent waiting for JPEGE's jobs: on the
    // stand-in, the encoding itself, which on the device is not the host's.
    double waitCpu() const { return waitCpu_; }

private:
    // Why JPEGE cannot take the picture; empty when it can.
    static std::string refused(int width, int height, int widthStride, int heightStride);
    // Open, and the picture one JPEGE takes; else err says why.
    bool takes(int width, int height, int widthStride, int heightStride, std::string &err) const;

    acldvppChannelDesc *channel_ = nullptr;
    void *stream_ = nullptr;  // aclrtStream
    acldvppJpegeConfig *config_ = nullptr;
    acldvppPicDesc *pic_ = nullptr;
    void *out_ = nullptr;  // DVPP memory of outBytes_
    size_t outBytes_ = 0;
    uint32_t written_ = 0;  // in: the output's room; out: the JPEG's size
    void *in_ = nullptr;    // DVPP memory of inBytes_, for encodeHost
    size_t inBytes_ = 0;
    bool hostMode_ = true;
    double waitCpu_ = 0;
};

#endif
