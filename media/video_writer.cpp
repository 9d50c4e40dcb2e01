#include "video_writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <atomic>
#include <utility>

#include <libyuv/convert.h>

#include <opencv2/imgproc.hpp>

namespace {

std::atomic<int> gThreads{1};

const AVCodec *h264Encoder() {
    static const AVCodec *const codec = avcodec_find_encoder_by_name("libx264");
    return codec;
}

// 4:2:0 wants even sizes.
int evenUp(int v) { return (v + 1) & ~1; }

std::string avError(int e) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(e, buf, sizeof buf);
    return buf;
}

}  // namespace

VideoPicture::~VideoPicture() { av_frame_free(&frame_); }

VideoPicture::VideoPicture(VideoPicture &&o) noexcept : frame_(std::exchange(o.frame_, nullptr)) {}

VideoPicture &VideoPicture::operator=(VideoPicture &&o) noexcept {
    if (this != &o) {
        av_frame_free(&frame_);
        frame_ = std::exchange(o.frame_, nullptr);
    }
    return *this;
}

// H.264 is encoded on slice threads, which cost CPU the cores owe detection
// (x264 spends 30 % more on a 1080p frame cut into four slices than on one).
// A thread keeps up with about 90 1080p frames a second, and three cores give
// one stream about 75: a thread per three cores of the share, at most four
// (past four a frame comes out hardly sooner).
void VideoWriter::setThreads(int shareOfCores) { gThreads = std::max(1, std::min((shareOfCores + 2) / 3, 4)); }

VideoWriter::~VideoWriter() { close(); }

std::string VideoWriter::extension() { return h264Encoder() != nullptr ? ".mp4" : ".avi"; }

bool VideoWriter::open(const std::string &path, int width, int height, double fps, std::string &err) {
    path_ = path;
    width_ = evenUp(width);
    height_ = evenUp(height);
    const AVCodec *codec = h264Encoder();
    const bool h264 = codec != nullptr;
    if (!h264) {
        codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    }
    if (codec == nullptr) {
        err = "no H.264 or MJPEG encoder";
        return false;
    }
    int r = avformat_alloc_output_context2(&fmt_, nullptr, h264 ? "mp4" : "avi", path.c_str());
    if (r < 0 || fmt_ == nullptr) {
        err = "cannot make the container: " + avError(r);
        return false;
    }
    AVStream *st = avformat_new_stream(fmt_, nullptr);
    enc_ = avcodec_alloc_context3(codec);
    pkt_ = av_packet_alloc();
    if (st == nullptr || enc_ == nullptr || pkt_ == nullptr) {
        err = "out of memory";
        return false;
    }
    streamIndex_ = st->index;
    const AVRational rate = av_d2q(fps > 0 ? fps : 25.0, 1000);
    enc_->width = width_;
    enc_->height = height_;
    enc_->time_base = av_inv_q(rate);
    enc_->framerate = rate;
    enc_->thread_count = gThreads;
    if (h264) {
        enc_->pix_fmt = AV_PIX_FMT_YUV420P;
        av_opt_set(enc_->priv_data, "preset", "ultrafast", 0);  // a drawing to look at: speed before size
        // A constant quantiser: on 1080p street scenes qp 26 gives the size and
        // PSNR crf 23 gave, without the look at each frame's complexity crf
        // needs, a quarter of the encoder's time.
        av_opt_set(enc_->priv_data, "qp", "26", 0);
        // Each frame leaves the encoder as it comes (no look-ahead, no B-frames),
        // so what was written is in the file when the run ends abruptly.
        av_opt_set(enc_->priv_data, "tune", "zerolatency", 0);
    } else {
        enc_->pix_fmt = AV_PIX_FMT_YUVJ420P;
        enc_->color_range = AVCOL_RANGE_JPEG;
        enc_->flags |= AV_CODEC_FLAG_QSCALE;
        enc_->global_quality = FF_QP2LAMBDA * 3;
    }
    if (fmt_->oformat->flags & AVFMT_GLOBALHEADER) {
        enc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    if ((r = avcodec_open2(enc_, codec, nullptr)) < 0) {
        err = "cannot open the " + std::string(codec->name) + " encoder: " + avError(r);
        return false;
    }
    avcodec_parameters_from_context(st->codecpar, enc_);
    st->time_base = enc_->time_base;
    if ((r = avio_open(&fmt_->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0) {
        err = "cannot write: " + avError(r);
        return false;
    }
    // A fragmented MP4 (an empty moov, then a fragment per frame) plays from
    // any prefix: a run killed at once still leaves a playable file.
    AVDictionary *mux = nullptr;
    if (h264) {
        av_dict_set(&mux, "movflags", "frag_every_frame+empty_moov+default_base_moof", 0);
        fmt_->flush_packets = 1;
    }
    r = avformat_write_header(fmt_, &mux);
    av_dict_free(&mux);
    if (r < 0) {
        err = "cannot write the header: " + avError(r);
        avio_closep(&fmt_->pb);
        return false;
    }
    avio_flush(fmt_->pb);
    return true;
}

bool VideoWriter::encode(AVFrame *frame, std::string &err) {
    int r = avcodec_send_frame(enc_, frame);
    if (r < 0) {
        err = "cannot encode: " + avError(r);
        return false;
    }
    while ((r = avcodec_receive_packet(enc_, pkt_)) == 0) {
        if (pkt_->duration == 0) {
            pkt_->duration = 1;  // one frame, so the last one has a length too
        }
        av_packet_rescale_ts(pkt_, enc_->time_base, fmt_->streams[streamIndex_]->time_base);
        pkt_->stream_index = streamIndex_;
        r = av_interleaved_write_frame(fmt_, pkt_);
        if (r < 0) {
            err = "cannot write: " + avError(r);
            return false;
        }
        avio_flush(fmt_->pb);
    }
    return r == AVERROR(EAGAIN) || r == AVERROR_EOF;
}

bool VideoWriter::convert(const cv::Mat &bgr, int width, int height, VideoPicture &out, std::string &err) {
    const int w = evenUp(width), h = evenUp(height);
    cv::Mat img = bgr;
    if (img.cols != w || img.rows != h) {
        if (img.cols + 1 >= w && img.cols <= w && img.rows + 1 >= h && img.rows <= h) {
            cv::copyMakeBorder(bgr, img, 0, h - img.rows, 0, w - img.cols, cv::BORDER_REPLICATE);
        } else {
            cv::resize(bgr, img, cv::Size(w, h));
        }
    }
    const bool h264 = h264Encoder() != nullptr;
    const int format = h264 ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUVJ420P;
    AVFrame *f = out.frame_;
    // A picture given back after its encoding is filled again: no fresh pages to fault in.
    if (f == nullptr || f->width != w || f->height != h || f->format != format || av_frame_make_writable(f) < 0) {
        out = VideoPicture();
        f = av_frame_alloc();
        if (f != nullptr) {
            f->format = format;
            f->width = w;
            f->height = h;
        }
        if (f == nullptr || av_frame_get_buffer(f, 0) < 0) {
            av_frame_free(&f);
            err = "out of memory";
            return false;
        }
        out.frame_ = f;
    }
    // BT.601 either way: limited range for H.264, full range for MJPEG.
    const auto toYuv = h264 ? libyuv::RGB24ToI420 : libyuv::RGB24ToJ420;
    toYuv(img.data, static_cast<int>(img.step), f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2],
          f->linesize[2], w, h);
    return true;
}

bool VideoWriter::write(VideoPicture &picture, std::string &err) {
    if (enc_ == nullptr) {
        err = "not open";
        return false;
    }
    AVFrame *f = picture.frame_;
    if (f == nullptr || f->width != width_ || f->height != height_ || f->format != enc_->pix_fmt) {
        err = "a picture not made for this video";
        return false;
    }
    f->pts = nextPts_++;
    return encode(f, err);
}

void VideoWriter::close() {
    if (fmt_ != nullptr && fmt_->pb != nullptr && enc_ != nullptr) {
        std::string err;
        encode(nullptr, err);
        av_write_trailer(fmt_);
        avio_closep(&fmt_->pb);
    }
    av_packet_free(&pkt_);
    avcodec_free_context(&enc_);
    avformat_free_context(fmt_);
    fmt_ = nullptr;
}
