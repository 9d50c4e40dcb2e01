#include "cpu_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "av_text.h"
#include "frame_convert.h"
#include "log.h"
#include "video_log.h"

namespace {

std::atomic<int> gDecoderThreads{1};

}  // namespace

void setDecoderThreads(int threads) { gDecoderThreads = std::max(1, std::min(threads, 16)); }

int usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return CPU_COUNT(&set);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

CpuDecoder::~CpuDecoder() { close(); }

bool CpuDecoder::open(const AVCodecParameters *par, const AVRational &, std::string &err) {
    close();
    counts_ = Counts{};
    const AVCodec *codec = avcodec_find_decoder(par->codec_id);
    if (codec == nullptr) {
        err = "no decoder for its video";
        return false;
    }
    dec_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    if (dec_ == nullptr || frame_ == nullptr || avcodec_parameters_to_context(dec_, par) < 0) {
        err = "out of memory";
        close();
        return false;
    }
    // Streams run side by side; with cores to spare a stream decodes on slice
    // threads. Not frame threads: they hold a picture back per thread (a live
    // stream's last ones would wait for more packets), and on them FFmpeg
    // neither conceals damage nor flags the frames it hit, which is what
    // fails a frame here as on VDEC.
    dec_->opaque = log_.opaque();
    dec_->thread_count = gDecoderThreads;
    dec_->thread_type = FF_THREAD_SLICE;
    if (const int r = avcodec_open2(dec_, codec, nullptr); r < 0) {
        err = "cannot open the " + std::string(codec->name) + " decoder: " + av_text::error(r);
        close();
        return false;
    }
    return true;
}

void CpuDecoder::close() {
    if (dec_ != nullptr) {
        // Packets taken that gave no picture: damaged when it was flushed to
        // its end (it gave all it could), else still inside it.
        const int64_t missing = std::max<int64_t>(0, counts_.taken - counts_.given);
        (drained_ ? counts_.failed : counts_.lost) += missing;
    }
    drained_ = false;
    ending_ = false;
    errors_ = 0;
    sws_freeContext(sws_);
    sws_ = nullptr;
    swsKey_[0] = swsKey_[1] = 0;
    swsKey_[2] = swsKey_[3] = -1;
    av_frame_free(&frame_);
    avcodec_free_context(&dec_);
}

VideoDecoder::Got CpuDecoder::receive() {
    while (true) {
        const int r = avcodec_receive_frame(dec_, frame_);
        if (r == 0) {
            ++counts_.given;
            errors_ = 0;
            // Damaged, or mended by concealment: failed, as VDEC fails it.
            if (frame_->decode_error_flags != 0 || (frame_->flags & AV_FRAME_FLAG_CORRUPT) != 0) {
                ++counts_.failed;
                av_frame_unref(frame_);
                continue;
            }
            return Got::Picture;
        }
        if (r == AVERROR_EOF) {
            drained_ = true;
            return Got::End;
        }
        if (r == AVERROR(EAGAIN)) {
            return Got::NeedPacket;
        }
        // A packet that gave no picture (counted when the decoder is
        // closed); the decoder goes on with the next.
        log_.count();
        detect_log::error(log_.input() + ": decode error: " + av_text::error(r));
        if (++errors_ > 100) {
            return Got::Error;
        }
    }
}

void CpuDecoder::send(AVPacket *pkt, int64_t) {
    const int r = avcodec_send_packet(dec_, pkt);
    if (r == 0) {
        ++counts_.taken;
    } else {
        log_.count();
        ++counts_.failed;  // refused: no picture comes for it
        detect_log::error(log_.input() + ": decode error: " + av_text::error(r));
    }
}

void CpuDecoder::flush() {
    // Hand over what the decoder still holds, then end.
    avcodec_send_packet(dec_, nullptr);
    ending_ = true;
}

int64_t CpuDecoder::picturePts() const { return frame_->best_effort_timestamp; }

void CpuDecoder::drop() { av_frame_unref(frame_); }

bool CpuDecoder::picture(Frame &f) {
    const int w = frame_->width, h = frame_->height;
    f.width = w;
    f.height = h;
    f.nv12.assign(frame_convert::nv12Bytes(w, h), 0);
    const int stride = static_cast<int>(frame_convert::strideOf(w));
    uint8_t *dst[4] = {f.nv12.data(), f.nv12.data() + static_cast<size_t>(stride) * frame_convert::rowsOf(h), nullptr,
                       nullptr};
    int dstStride[4] = {stride, stride, 0, 0};
    if (frame_->format == AV_PIX_FMT_NV12) {
        av_image_copy_plane(dst[0], stride, frame_->data[0], frame_->linesize[0], w, h);
        av_image_copy_plane(dst[1], stride, frame_->data[1], frame_->linesize[1], (w + 1) / 2 * 2, (h + 1) / 2);
        av_frame_unref(frame_);
        return true;
    }
    AVPixelFormat src = static_cast<AVPixelFormat>(frame_->format);
    int fullRange = frame_->color_range == AVCOL_RANGE_JPEG;
    // The "J" formats are the plain ones in full range.
    switch (src) {
        case AV_PIX_FMT_YUVJ420P:
            src = AV_PIX_FMT_YUV420P;
            fullRange = 1;
            break;
        case AV_PIX_FMT_YUVJ422P:
            src = AV_PIX_FMT_YUV422P;
            fullRange = 1;
            break;
        case AV_PIX_FMT_YUVJ444P:
            src = AV_PIX_FMT_YUV444P;
            fullRange = 1;
            break;
        case AV_PIX_FMT_YUVJ440P:
            src = AV_PIX_FMT_YUV440P;
            fullRange = 1;
            break;
        default:
            break;
    }
    if (sws_ == nullptr || swsKey_[0] != w || swsKey_[1] != h || swsKey_[2] != src || swsKey_[3] != fullRange) {
        sws_freeContext(sws_);
        sws_ = sws_alloc_context();
        if (sws_ == nullptr) {
            av_frame_unref(frame_);
            return false;
        }
        av_opt_set_int(sws_, "srcw", w, 0);
        av_opt_set_int(sws_, "srch", h, 0);
        av_opt_set_int(sws_, "src_format", src, 0);
        av_opt_set_int(sws_, "dstw", w, 0);
        av_opt_set_int(sws_, "dsth", h, 0);
        av_opt_set_int(sws_, "dst_format", AV_PIX_FMT_NV12, 0);
        av_opt_set_int(sws_, "sws_flags", SWS_BICUBIC | SWS_ACCURATE_RND, 0);
        // The detector takes BT.601 limited range, as a broadcast decoder gives.
        av_opt_set_int(sws_, "src_range", fullRange, 0);
        av_opt_set_int(sws_, "dst_range", 0, 0);
        if (sws_init_context(sws_, nullptr, nullptr) < 0) {
            sws_freeContext(sws_);
            sws_ = nullptr;
            detect_log::error(log_.input() + ": cannot convert " + std::string(av_get_pix_fmt_name(src)) + " to NV12");
            av_frame_unref(frame_);
            return false;
        }
        swsKey_[0] = w;
        swsKey_[1] = h;
        swsKey_[2] = src;
        swsKey_[3] = fullRange;
    }
    sws_scale(sws_, frame_->data, frame_->linesize, 0, h, dst, dstStride);
    av_frame_unref(frame_);
    return true;
}
