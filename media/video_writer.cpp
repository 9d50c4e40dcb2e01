/*
 * Muxes frames that are already encoded into an MP4 or AVI with libavformat. Opening makes the
 * container, its one stream and the output file; the first write derives the header from its
 * frame, and each write then sends one packet timed by its frame index. Closing writes the trailer
 * and frees the context; the destructor and a repeated open go through it too, so one writer can
 * serve several files in turn. The Annex-B scanner finds both the parameter sets for the MP4
 * header and the key pictures to flag.
 */
#include "video_writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cstring>
#include <vector>

namespace {

std::string avError(int e) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(e, buf, sizeof buf);
    return buf;
}

// Each NAL unit of an Annex-B frame: f(type, its start code's offset, its end).
template <typename F>
void eachNal(const uint8_t *d, size_t n, bool h265, F f) {
    // start is the byte after a start code, the NAL header; bytes before the first start code
    // belong to no unit and are skipped.
    size_t i = 0, start = 0, codeAt = 0;
    bool in = false;
    auto emit = [&](size_t end) {
        // The type sits in bits 1 to 6 of an H.265 header byte (0x40 gives 32) and in the low five
        // of an H.264 one (0x67 gives 7). The start < end test also keeps d[start] inside the data
        // when a start code ends it.
        if (in && start < end) f(h265 ? (d[start] >> 1) & 0x3f : d[start] & 0x1f, codeAt, end);
    };
    while (i + 3 <= n) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            // A zero ahead of 00 00 01 belongs to a four-byte start code, not to the unit before:
            // with 00 00 00 01 at offset 10 the match is at 11 and the previous unit ends at 10.
            const size_t at = i > 0 && d[i - 1] == 0 ? i - 1 : i;
            emit(at);
            codeAt = at;
            start = i + 3;
            in = true;
            i += 3;
        } else {
            ++i;
        }
    }
    emit(n);
}

// VPS, SPS and PPS in H.265; SPS and PPS in H.264.
bool parameterSet(int type, bool h265) { return h265 ? type >= 32 && type <= 34 : type == 7 || type == 8; }
// H.265's BLA, IDR and CRA pictures; H.264's IDR slice.
bool keyPicture(int type, bool h265) { return h265 ? type >= 16 && type <= 21 : type == 5; }

}  // namespace

VideoWriter::~VideoWriter() {
    std::string ignored;
    close(ignored);
}

const char *VideoWriter::extension(Codec codec) { return codec == Codec::Mjpeg ? ".avi" : ".mp4"; }

bool VideoWriter::open(const std::string &path, Codec codec, int width, int height, double fps, std::string &err) {
    std::string ignored;
    close(ignored);
    path_ = path;
    codec_ = codec;
    headerWritten_ = false;
    int r = avformat_alloc_output_context2(&fmt_, nullptr, codec == Codec::Mjpeg ? "avi" : "mp4", path.c_str());
    AVStream *st = r >= 0 && fmt_ != nullptr ? avformat_new_stream(fmt_, nullptr) : nullptr;
    if (st == nullptr) {
        err = "cannot make the container: " + avError(r);
        close(ignored);
        return false;
    }
    // Numerator and denominator stay within 1000; 12.5 fps becomes 25/2, a time base of 2/25.
    const AVRational rate = av_d2q(fps > 0 ? fps : 25.0, 1000);
    st->time_base = av_inv_q(rate);
    st->avg_frame_rate = rate;
    st->r_frame_rate = rate;
    AVCodecParameters *par = st->codecpar;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = codec == Codec::H264   ? AV_CODEC_ID_H264
                    : codec == Codec::H265 ? AV_CODEC_ID_HEVC
                                           : AV_CODEC_ID_MJPEG;
    par->width = width;
    par->height = height;
    par->format = AV_PIX_FMT_YUV420P;
    if ((r = avio_open(&fmt_->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0) {
        err = "cannot write: " + avError(r);
        close(ignored);
        return false;
    }
    return true;
}

// A frame without parameter sets leaves the stream unchanged, so the next write tries again with
// its own frame.
bool VideoWriter::writeHeader(const uint8_t *data, size_t size, std::string &err) {
    AVDictionary *mux = nullptr;
    if (codec_ != Codec::Mjpeg) {
        // The MP4's parameter sets (avcC, hvcC) are the first frame's, in Annex B.
        const bool h265 = codec_ == Codec::H265;
        std::vector<uint8_t> sets;
        eachNal(data, size, h265, [&](int type, size_t from, size_t to) {
            if (parameterSet(type, h265)) sets.insert(sets.end(), data + from, data + to);
        });
        if (sets.empty()) {
            err = "the first frame has no parameter sets";
            return false;
        }
        AVCodecParameters *par = fmt_->streams[0]->codecpar;
        // Allocated with FFmpeg's allocator because the context frees it; FFmpeg requires the
        // zeroed padding past the data.
        par->extradata = static_cast<uint8_t *>(av_mallocz(sets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (par->extradata == nullptr) {
            err = "out of memory";
            return false;
        }
        std::memcpy(par->extradata, sets.data(), sets.size());
        par->extradata_size = static_cast<int>(sets.size());
        // A fragmented MP4 (an empty moov, then a fragment per frame) plays
        // from any prefix: a run killed at once still leaves a playable file.
        av_dict_set(&mux, "movflags", "frag_every_frame+empty_moov+default_base_moof", 0);
    }
    // Flushes after each packet; otherwise finished fragments could sit in the I/O buffer and be
    // lost with a killed process.
    fmt_->flush_packets = 1;
    const int r = avformat_write_header(fmt_, &mux);
    av_dict_free(&mux);
    if (r < 0) {
        err = "cannot write the header: " + avError(r);
        return false;
    }
    headerWritten_ = true;
    return true;
}

bool VideoWriter::write(const uint8_t *data, size_t size, int64_t index, std::string &err) {
    if (fmt_ == nullptr || fmt_->pb == nullptr) {
        err = "not open";
        return false;
    }
    if (!headerWritten_ && !writeHeader(data, size, err)) {
        return false;
    }
    bool key = codec_ == Codec::Mjpeg;
    if (!key) {
        const bool h265 = codec_ == Codec::H265;
        eachNal(data, size, h265, [&](int type, size_t, size_t) { key = key || keyPicture(type, h265); });
    }
    AVPacket *pkt = av_packet_alloc();
    int r = pkt == nullptr ? AVERROR(ENOMEM) : av_new_packet(pkt, static_cast<int>(size));
    if (r >= 0) {
        std::memcpy(pkt->data, data, size);
        AVStream *st = fmt_->streams[0];
        // No B frames: each frame is shown as it is decoded, one frame long.
        pkt->pts = pkt->dts = index;
        pkt->duration = 1;
        pkt->flags = key ? AV_PKT_FLAG_KEY : 0;
        pkt->stream_index = 0;
        // The muxer may have replaced the time base when the header was written: at 25 fps with
        // 1/12800, index 3 becomes 1536.
        av_packet_rescale_ts(pkt, av_inv_q(st->avg_frame_rate), st->time_base);
        // The index must rise from call to call, as libavformat refuses decoding times that do not
        // increase. The packet stays ours to free.
        r = av_write_frame(fmt_, pkt);
    }
    av_packet_free(&pkt);
    if (r < 0) {
        err = "cannot write: " + avError(r);
        return false;
    }
    return true;
}

bool VideoWriter::close(std::string &err) {
    bool ok = true;
    if (fmt_ != nullptr) {
        if (fmt_->pb != nullptr) {
            // A trailer is valid only after a header, so a file that got no frame is just closed.
            if (headerWritten_ && av_write_trailer(fmt_) < 0) {
                err = "cannot finish the file";
                ok = false;
            }
            if (avio_closep(&fmt_->pb) < 0 && ok) {
                err = "cannot write the file";
                ok = false;
            }
        }
        // Does not close pb, hence the avio_closep before it.
        avformat_free_context(fmt_);
        fmt_ = nullptr;
    }
    headerWritten_ = false;
    return ok;
}
