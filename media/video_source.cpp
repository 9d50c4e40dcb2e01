#include "video_source.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "acl/acl.h"
#include "frame_convert.h"
#include "log.h"
#include "repeats.h"
#include "vdec_decoder.h"

namespace {

thread_local const std::string *tlsInput = nullptr;
thread_local std::atomic<int64_t> *tlsWarnings = nullptr;
thread_local std::string tlsLine;
thread_local int tlsPrefix = 1;
thread_local Repeats tlsSeen(1000);

std::atomic<int> gDecoderThreads{1};

// The log targets of the decoders this program opened, by address.
std::mutex gTargetsMu;
std::set<const void *> gTargets;

bool ourTarget(const void *t) {
    std::lock_guard<std::mutex> lk(gTargetsMu);
    return gTargets.count(t) != 0;
}

void logCallback(void *avcl, int level, const char *fmt, va_list vl) {
    if (level > AV_LOG_WARNING) {
        return;
    }
    const std::string *input = tlsInput;
    std::atomic<int64_t> *warnings = tlsWarnings;
    // A decoder's own threads name the input through the context they decode with.
    if (input == nullptr && avcl != nullptr && *static_cast<const AVClass *const *>(avcl) == avcodec_get_class()) {
        const void *opaque = static_cast<AVCodecContext *>(avcl)->opaque;
        if (!ourTarget(opaque)) {
            return;  // the platform's own decoder (the stand-in's VDEC): its failures come as ret codes
        }
        const auto *t = static_cast<const VideoSource::LogTarget *>(opaque);
        input = t->input;
        warnings = t->warnings;
    }
    char buf[1024];
    av_log_format_line2(avcl, level, fmt, vl, buf, sizeof buf, &tlsPrefix);
    tlsLine += buf;
    if (tlsLine.empty() || tlsLine.back() != '\n') {
        return;  // the rest of the line comes in the next call
    }
    tlsLine.pop_back();
    // "[h264 @ 0x55d0c2a8] msg": the address means nothing to a reader.
    const auto at = tlsLine.find(" @ 0x");
    const auto close = at == std::string::npos ? at : tlsLine.find(']', at);
    if (close != std::string::npos) {
        tlsLine.erase(at, close - at);
    }
    if (warnings != nullptr) {
        ++*warnings;
    }
    // A stream joined between key frames repeats the same complaint until the
    // next one: show a message twice, then every hundredth time (past 1000
    // texts, the others share one count).
    const Repeats::Seen seen = tlsSeen.see(tlsLine);
    if (seen.times <= 2 || seen.times % 100 == 0) {
        const std::string times = std::to_string(seen.times);
        std::string count;
        if (seen.beyond) {
            count = " (" + times + " messages of texts beyond the first 1000)";
        } else if (seen.times > 2) {
            count = " (" + times + " times)";
        }
        detect_log::error((input != nullptr ? *input : std::string("video")) +
                          (level <= AV_LOG_ERROR ? ": " : ": warning: ") + tlsLine + count);
    }
    tlsLine.clear();
}

std::string avError(int e) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(e, buf, sizeof buf);
    return buf;
}

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Seconds as a person writes them: 100 s, 2.5 s, 0.25 s (to the millisecond).
std::string seconds(double t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", t);
    std::string s = buf;
    if (s.find('.') != std::string::npos) {
        s.erase(s.find_last_not_of('0') + 1);
        if (s.back() == '.') s.pop_back();
    }
    return s;
}

// Names the input in FFmpeg's messages for as long as the calling thread works on it.
struct LogScope {
    LogScope(const std::string *input, std::atomic<int64_t> *warnings) {
        tlsInput = input;
        tlsWarnings = warnings;
    }
    ~LogScope() {
        tlsInput = nullptr;
        tlsWarnings = nullptr;
    }
};

}  // namespace

bool isStreamUrl(const std::string &input) {
    const auto p = input.find("://");
    if (p == std::string::npos || p == 0) {
        return false;
    }
    for (size_t i = 0; i < p; ++i) {
        const unsigned char c = static_cast<unsigned char>(input[i]);
        if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.')) {
            return false;
        }
    }
    return true;
}

void setDecoderThreads(int threads) { gDecoderThreads = std::max(1, std::min(threads, 16)); }

int usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return CPU_COUNT(&set);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

void installVideoLog() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_callback(logCallback);
        avformat_network_init();
    });
}

VideoSource::VideoSource(std::string input, const VideoSettings &s)
    : input_(std::move(input)), o_(s), network_(isStreamUrl(input_)) {
    std::lock_guard<std::mutex> lk(gTargetsMu);
    gTargets.insert(&logTarget_);
}

VideoSource::~VideoSource() {
    close();
    std::lock_guard<std::mutex> lk(gTargetsMu);
    gTargets.erase(&logTarget_);
}

int VideoSource::interrupted(void *self) {
    auto *s = static_cast<VideoSource *>(self);
    if (s->stop_) {
        return 1;
    }
    // Silence is time without bytes: reading the stream, probing included,
    // keeps it alive however long the probing takes.
    if (s->fmt_ != nullptr && s->fmt_->pb != nullptr && s->fmt_->pb->bytes_read != s->seenBytes_) {
        s->seenBytes_ = s->fmt_->pb->bytes_read;
        s->armDeadline();
    }
    const int64_t d = s->deadlineNs_;
    return d != 0 && nowNs() > d ? 1 : 0;
}

void VideoSource::armDeadline() {
    // A network stream that stays silent this long is taken as dropped.
    if (network_) {
        deadlineNs_ = nowNs() + static_cast<int64_t>(o_.timeout * 1e9);
    }
}

void VideoSource::close() {
    int64_t failed = 0;
    if (vdec_) {
        vdec_->close();
        failed = vdec_->failed();
        failedDecodes_ += failed;
        vdec_.reset();
    }
    // Packets the decoder took that gave neither a picture nor a failure:
    // damaged when it was flushed to its end (it gave all it could), else
    // still inside it when reading was given up.
    const int64_t missing = std::max<int64_t>(0, taken_ - given_ - failed);
    if (drained_) {
        failedDecodes_ += missing;
    } else {
        lost_ += missing;
    }
    taken_ = given_ = 0;
    drained_ = false;
    ending_ = false;
    picture_.reset();
    // Packets read and filtered that never reached the decoder (reading was
    // stopped with no room to send them): lost, not uncounted.
    if (annexBWaiting_) {
        ++lost_;
        av_packet_unref(annexB_);
        while (bsf_ != nullptr && av_bsf_receive_packet(bsf_, annexB_) == 0) {
            ++lost_;
            av_packet_unref(annexB_);
        }
    }
    av_bsf_free(&bsf_);
    av_packet_free(&annexB_);
    annexBWaiting_ = false;
    vdecEos_ = false;
    sws_freeContext(sws_);
    sws_ = nullptr;
    swsKey_[0] = swsKey_[1] = 0;
    swsKey_[2] = swsKey_[3] = -1;
    av_frame_free(&frame_);
    av_packet_free(&pkt_);
    avcodec_free_context(&dec_);
    avformat_close_input(&fmt_);
    stream_ = -1;
}

bool VideoSource::open(std::string &err) {
    fmt_ = avformat_alloc_context();
    if (fmt_ == nullptr) {
        err = "out of memory";
        return false;
    }
    fmt_->interrupt_callback.callback = &VideoSource::interrupted;
    fmt_->interrupt_callback.opaque = this;
    armDeadline();
    AVDictionary *opts = nullptr;
    if (network_) {
        // A second of a live stream tells its format; waiting for more only delays the first frame.
        av_dict_set(&opts, "analyzeduration", "1000000", 0);
    }
    int r = avformat_open_input(&fmt_, input_.c_str(), nullptr, &opts);
    av_dict_free(&opts);
    if (r < 0) {
        // A file in which FFmpeg finds no format it reads: no video, whatever its name says.
        const bool unreadable = !network_ && (r == AVERROR_INVALIDDATA || r == AVERROR_DEMUXER_NOT_FOUND);
        err = r == AVERROR_EXIT && !stop_ ? "no data for " + seconds(o_.timeout) + " s"
              : unreadable                ? "not a readable video (" + avError(r) + ")"
                                          : "cannot open: " + avError(r);
        fmt_ = nullptr;
        return false;
    }
    armDeadline();
    if ((r = avformat_find_stream_info(fmt_, nullptr)) < 0) {
        err = "cannot read stream information: " + avError(r);
        close();
        return false;
    }
    const AVCodec *codec = nullptr;
    stream_ = av_find_best_stream(fmt_, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (stream_ < 0 || codec == nullptr) {
        err = stream_ == AVERROR_DECODER_NOT_FOUND ? "no decoder for its video" : "no video in it";
        close();
        return false;
    }
    AVStream *st = fmt_->streams[stream_];
    if (o_.decoder != "cpu") {
        const std::string why = vdecUnsuitable(st->codecpar);
        if (why.empty()) {
            if (!openVdec(st->codecpar, err)) {
                close();
                return false;
            }
        } else if (o_.decoder == "vdec") {
            err = "cannot decode on VDEC: " + why;
            close();
            return false;
        }
    }
    if (vdec_) {
        pkt_ = av_packet_alloc();
        if (pkt_ == nullptr) {
            err = "out of memory";
            close();
            return false;
        }
    } else {
        if (!openCpu(codec, st, err)) {
            return false;
        }
    }
    const AVRational rate = av_guess_frame_rate(fmt_, st, nullptr);
    frameRate_ = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0;
    if (!network_) {
        if (st->nb_frames > 0) {
            total_ = st->nb_frames;
        } else if (fmt_->duration > 0 && frameRate_ > 0) {
            total_ = static_cast<int64_t>(std::llround(fmt_->duration / double(AV_TIME_BASE) * frameRate_));
        }
    }
    return true;
}

bool VideoSource::openVdec(const AVCodecParameters *par, std::string &err) {
    const AVBitStreamFilter *filter =
        av_bsf_get_by_name(par->codec_id == AV_CODEC_ID_HEVC ? "hevc_mp4toannexb" : "h264_mp4toannexb");
    int r = filter == nullptr ? AVERROR_BSF_NOT_FOUND : av_bsf_alloc(filter, &bsf_);
    if (r >= 0) r = avcodec_parameters_copy(bsf_->par_in, par);
    if (r >= 0) {
        bsf_->time_base_in = fmt_->streams[stream_]->time_base;
        r = av_bsf_init(bsf_);
    }
    annexB_ = av_packet_alloc();
    if (r < 0 || annexB_ == nullptr) {
        err = "cannot set up the Annex-B filter: " + avError(r < 0 ? r : AVERROR(ENOMEM));
        return false;
    }
    // Enough pictures for the queue, a batch, the drawing and what else the
    // caller holds; the pool adds the decoder's.
    const int pictures = std::max(16, 2 * o_.queue + o_.batch + 8) + o_.held;
    vdec_ = std::make_unique<VdecDecoder>();
    if (!vdec_->open(par, pictures, input_, network_, err)) {
        vdec_.reset();
        return false;
    }
    onVdec_ = true;
    return true;
}

bool VideoSource::openCpu(const AVCodec *codec, AVStream *st, std::string &err) {
    int r = 0;
    dec_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    pkt_ = av_packet_alloc();
    if (dec_ == nullptr || frame_ == nullptr || pkt_ == nullptr ||
        avcodec_parameters_to_context(dec_, st->codecpar) < 0) {
        err = "out of memory";
        close();
        return false;
    }
    // Streams run side by side; with cores to spare a stream decodes on slice
    // threads. Not frame threads: they hold a picture back per thread (a live
    // stream's last ones would wait for more packets), and on them FFmpeg
    // neither conceals damage nor flags the frames it hit, which is what
    // fails a frame here as on VDEC.
    dec_->opaque = &logTarget_;
    dec_->thread_count = gDecoderThreads;
    dec_->thread_type = FF_THREAD_SLICE;
    if ((r = avcodec_open2(dec_, codec, nullptr)) < 0) {
        err = "cannot open the " + std::string(codec->name) + " decoder: " + avError(r);
        close();
        return false;
    }
    return true;
}

bool VideoSource::openWithRetry() {
    int attempts = 0;
    double backoff = 0.25;
    while (!stop_) {
        std::string err;
        if (open(err)) {
            everOpened_ = true;
            return true;
        }
        if (!network_) {
            detect_log::error(input_ + ": " + err);
            failed_ = true;
            return false;
        }
        if (attempts >= o_.reconnect) {
            detect_log::error(input_ + ": " + err + "; gave up after " + std::to_string(attempts) +
                              (attempts == 1 ? " attempt" : " attempts"));
            if (!everOpened_) {
                failed_ = true;
            } else {
                gaveUp_ = true;
            }
            return false;
        }
        detect_log::error(input_ + ": " + err + "; trying again in " + seconds(backoff) + " s");
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(backoff);
        while (!stop_ && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        backoff = std::min(backoff * 2, 8.0);
        ++attempts;
    }
    return false;
}

bool VideoSource::readPacket() {
    armDeadline();
    const int r = av_read_frame(fmt_, pkt_);
    if (r >= 0) {
        return true;
    }
    if (stop_) {
        // asked to stop: nothing to report
    } else if (r == AVERROR_EXIT) {
        detect_log::error(input_ + ": no data for " + seconds(o_.timeout) + " s");
    } else if (r != AVERROR_EOF) {
        detect_log::error(input_ + ": read error: " + avError(r));
    }
    return false;
}

VideoSource::Got VideoSource::receiveVdec() {
    while (true) {
        VdecDecoder::Picture pic;
        if (vdec_->take(pic)) {
            ++given_;
            picture_ = std::move(pic.data);
            pictureW_ = pic.width;
            pictureH_ = pic.height;
            picturePts_ = pic.pts;
            return Got::Frame;
        }
        if (vdecEos_) {
            return Got::End;
        }
        if (stop_) {
            // Asked to stop: a packet read and not yet sent goes too, where
            // there is room, and what was sent still comes out and is detected.
            if (annexBWaiting_ && vdec_->roomToSend()) {
                std::string err;
                if (vdec_->send(annexB_, annexB_->pts, err)) {
                    ++taken_;
                } else {
                    ++warnings_;
                    ++failedDecodes_;
                    detect_log::error(input_ + ": decode error: " + err);
                }
                av_packet_unref(annexB_);
                annexBWaiting_ = av_bsf_receive_packet(bsf_, annexB_) == 0;
                continue;
            }
            std::string err;
            if (vdec_->flush(err)) {
                drained_ = true;
            } else {
                detect_log::error(input_ + ": " + err);
            }
            vdecEos_ = true;
            ending_ = true;
            continue;
        }
        // Pictures the detector still holds free the pool: wait for one, or for a picture to hand over.
        if (!vdec_->waitForRoom(stop_)) {
            continue;  // stopped meanwhile
        }
        if (!vdec_->roomToSend()) {
            continue;
        }
        if (annexBWaiting_) {
            std::string err;
            if (vdec_->send(annexB_, annexB_->pts, err)) {
                ++taken_;
            } else {
                ++warnings_;
                ++failedDecodes_;  // not decoded: no picture comes for it
                detect_log::error(input_ + ": decode error: " + err);
            }
            av_packet_unref(annexB_);
            annexBWaiting_ = av_bsf_receive_packet(bsf_, annexB_) == 0;
            continue;
        }
        if (!readPacket()) {
            // What the decoder still holds comes out, then the end.
            std::string err;
            if (vdec_->flush(err)) {
                drained_ = true;
            } else {
                detect_log::error(input_ + ": " + err);
            }
            vdecEos_ = true;
            ending_ = true;
            continue;
        }
        if (pkt_->stream_index == stream_) {
            const int64_t n = packets_++;
            int r = av_bsf_send_packet(bsf_, pkt_);
            if (r >= 0) {
                r = av_bsf_receive_packet(bsf_, annexB_);
            }
            annexBWaiting_ = r == 0;
            if (r < 0 && r != AVERROR(EAGAIN)) {
                ++filterDrops_;
                detect_log::error(input_ + ": packet " + std::to_string(n) +
                                  " dropped by the Annex-B filter: " + avError(r));
            }
        }
        av_packet_unref(pkt_);
    }
}

VideoSource::Got VideoSource::receive() {
    if (vdec_) {
        return receiveVdec();
    }
    int errors = 0;  // in a row
    while (true) {
        int r = avcodec_receive_frame(dec_, frame_);
        if (r == 0) {
            ++given_;
            errors = 0;
            // Damaged, or mended by concealment: failed, as VDEC fails it.
            if (frame_->decode_error_flags != 0 || (frame_->flags & AV_FRAME_FLAG_CORRUPT) != 0) {
                ++failedDecodes_;
                av_frame_unref(frame_);
                continue;
            }
            return Got::Frame;
        }
        if (r == AVERROR_EOF) {
            drained_ = true;
            return Got::End;
        }
        if (r != AVERROR(EAGAIN)) {
            // A packet that gave no picture (counted when the decoder is
            // closed); the decoder goes on with the next.
            ++warnings_;
            detect_log::error(input_ + ": decode error: " + avError(r));
            if (++errors > 100) {
                return Got::Error;
            }
            continue;
        }
        if (!readPacket()) {
            // Hand over what the decoder still holds, then end.
            avcodec_send_packet(dec_, nullptr);
            ending_ = true;
            continue;
        }
        if (pkt_->stream_index == stream_) {
            ++packets_;
            r = avcodec_send_packet(dec_, pkt_);
            if (r == 0) {
                ++taken_;
            } else {
                ++warnings_;
                ++failedDecodes_;  // refused: no picture comes for it
                detect_log::error(input_ + ": decode error: " + avError(r));
            }
        }
        av_packet_unref(pkt_);
    }
}

bool VideoSource::toNv12(Frame &f) {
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
            detect_log::error(input_ + ": cannot convert " + std::string(av_get_pix_fmt_name(src)) + " to NV12");
            return false;
        }
        swsKey_[0] = w;
        swsKey_[1] = h;
        swsKey_[2] = src;
        swsKey_[3] = fullRange;
    }
    sws_scale(sws_, frame_->data, frame_->linesize, 0, h, dst, dstStride);
    return true;
}

void VideoSource::pace(double pts) {
    if (!o_.realtime || network_ || std::isnan(pts)) {
        return;
    }
    if (!paced_) {
        paced_ = true;
        firstPts_ = pts;
        wallStart_ = std::chrono::steady_clock::now();
        return;
    }
    const auto due = wallStart_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(pts - firstPts_));
    while (!stop_ && std::chrono::steady_clock::now() < due) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            due - std::chrono::steady_clock::now(), std::chrono::milliseconds(50)));
    }
}

int64_t VideoSource::failedDecodes() const { return failedDecodes_; }

// An input that opened and ended without a single frame fails the run, unless
// the run was asked to stop.
FrameSource::Next VideoSource::end() {
    close();  // the channel goes while the reading thread still has the device open
    if (everOpened_ && index_ == 0 && !stop_ && !noFrames_) {
        noFrames_ = true;
        detect_log::error(input_ + ": no frame in it");
    }
    return Next::End;
}

FrameSource::Next VideoSource::next(Frame &f) {
    LogScope scope(&input_, &warnings_);
    // A stop reads nothing more; what the decoder holds still comes out.
    while (true) {
        if (fmt_ == nullptr) {
            if (stop_ || (everOpened_ && !network_)) {
                return end();
            }
            if (everOpened_ && o_.reconnect == 0) {
                detect_log::error(input_ + ": stream ended");
                return end();
            }
            if (everOpened_) {
                detect_log::error(input_ + ": stream ended; reconnecting");
            }
            const bool reopened = everOpened_;
            if (!openWithRetry()) {
                return end();
            }
            if (reopened) {
                ++reconnects_;
            }
        }
        const Got got = receive();
        if (got != Got::Frame) {
            close();
            continue;
        }
        const int64_t idx = index_++;
        if (total_ > 0) {
            remaining_ = std::max<int64_t>(0, (total_ - index_ + o_.every - 1) / o_.every);
        }
        if (idx % o_.every != 0) {
            ++skipped_;
            if (vdec_) {
                picture_.reset();
            } else {
                av_frame_unref(frame_);
            }
            continue;
        }
        f = Frame{};
        f.source = input_;
        f.index = idx;
        const AVStream *st = fmt_->streams[stream_];
        const int64_t ts = vdec_ ? picturePts_ : frame_->best_effort_timestamp;
        if (ts != AV_NOPTS_VALUE) {
            const int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
            // Microseconds are plenty, and keep 0.7 from printing as 0.7000000000000001.
            f.pts = std::round(static_cast<double>(ts - start) * av_q2d(st->time_base) * 1e6) / 1e6;
        }
        if (vdec_) {
            f.width = pictureW_;
            f.height = pictureH_;
            f.dvpp = std::move(picture_);
            pace(f.pts);
            return Next::Frame;
        }
        const bool ok = toNv12(f);
        av_frame_unref(frame_);
        if (!ok) {
            return Next::Failed;
        }
        pace(f.pts);
        return Next::Frame;
    }
}

void VideoSource::finish() {
    LogScope scope(&input_, &warnings_);
    close();
}
