/*
 * Drives FFmpeg's demuxing through one open, read, close cycle that can repeat for network input.
 * reopen() decides whether another open is allowed, openWithRetry() paces the attempts, and open()
 * builds the format context, picks the video stream and allocates the packet that read() refills.
 * Blocking FFmpeg calls poll interrupted(), which ends them on the stop flag or a passed deadline.
 * The accessors that look into the stream need a successful open and no close() since.
 */
#include "demuxer.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <thread>

#include "av_text.h"
#include "log.h"

namespace {

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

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

// network_ is computed from input_, not from the moved-from parameter, so input_ must stay
// declared before network_ in the class.
Demuxer::Demuxer(std::string input, int reconnect, double timeout, const std::atomic<bool> &stop)
    : input_(std::move(input)), reconnect_(reconnect), timeout_(timeout), stop_(stop), network_(isStreamUrl(input_)) {}

Demuxer::~Demuxer() { close(); }

// FFmpeg calls this repeatedly while it blocks; 1 makes the blocked call fail with AVERROR_EXIT. A
// deadline of 0 means none was armed, so for a file only the stop flag interrupts.
int Demuxer::interrupted(void *self) {
    auto *s = static_cast<Demuxer *>(self);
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

void Demuxer::armDeadline() {
    // A network stream that stays silent this long is taken as dropped.
    if (network_) {
        deadlineNs_ = nowNs() + static_cast<int64_t>(timeout_ * 1e9);
    }
}

// May be called repeatedly, since both FFmpeg calls null their pointers. Counters, frame rate and
// total length survive it.
void Demuxer::close() {
    av_packet_free(&pkt_);
    avformat_close_input(&fmt_);
    stream_ = -1;
}

// Overwrites fmt_ and pkt_ without releasing them, so an earlier stream must be closed first.
// Failures leave nothing open.
bool Demuxer::open(std::string &err) {
    fmt_ = avformat_alloc_context();
    if (fmt_ == nullptr) {
        err = "out of memory";
        return false;
    }
    fmt_->interrupt_callback.callback = &Demuxer::interrupted;
    fmt_->interrupt_callback.opaque = this;
    armDeadline();
    AVDictionary *opts = nullptr;
    if (network_) {
        // A second of a live stream tells its format; waiting for more only delays the first frame.
        av_dict_set(&opts, "analyzeduration", "1000000", 0);
    }
    int r = avformat_open_input(&fmt_, input_.c_str(), nullptr, &opts);
    // FFmpeg leaves the options it did not use in the dictionary, so it is freed on success too.
    av_dict_free(&opts);
    if (r < 0) {
        // A file in which FFmpeg finds no format it reads: no video, whatever its name says.
        const bool unreadable = !network_ && (r == AVERROR_INVALIDDATA || r == AVERROR_DEMUXER_NOT_FOUND);
        // AVERROR_EXIT comes from interrupted(); without a stop it can only mean that the deadline
        // passed.
        err = r == AVERROR_EXIT && !stop_ ? "no data for " + av_text::seconds(timeout_) + " s"
              : unreadable                ? "not a readable video (" + av_text::error(r) + ")"
                                          : "cannot open: " + av_text::error(r);
        // A failed avformat_open_input has already freed the context.
        fmt_ = nullptr;
        return false;
    }
    armDeadline();
    if ((r = avformat_find_stream_info(fmt_, nullptr)) < 0) {
        err = "cannot read stream information: " + av_text::error(r);
        close();
        return false;
    }
    const AVCodec *codec = nullptr;
    stream_ = av_find_best_stream(fmt_, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (stream_ < 0 || codec == nullptr) {
        // stream_ holds the error code here, so it has to be read before close() resets it to -1.
        err = stream_ == AVERROR_DECODER_NOT_FOUND ? "no decoder for its video" : "no video in it";
        close();
        return false;
    }
    pkt_ = av_packet_alloc();
    if (pkt_ == nullptr) {
        err = "out of memory";
        close();
        return false;
    }
    AVStream *st = fmt_->streams[stream_];
    const AVRational rate = av_guess_frame_rate(fmt_, st, nullptr);
    frameRate_ = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0;
    if (!network_) {
        if (st->nb_frames > 0) {
            total_ = st->nb_frames;
        } else if (fmt_->duration > 0 && frameRate_ > 0) {
            // Duration is in microseconds: 10,000,000 at 25 frames per second gives 250 frames.
            // This is an estimate, used when the container states no count.
            total_ = static_cast<int64_t>(std::llround(fmt_->duration / double(AV_TIME_BASE) * frameRate_));
        }
    }
    return true;
}

// With reconnect_ at 3, failed opens are followed by pauses of 0.25, 0.5 and 1 s, and the fourth
// failure gives up. Pauses double up to 8 s. A file gets a single try.
bool Demuxer::openWithRetry(const std::function<bool(std::string &err)> &ready) {
    int attempts = 0;
    double backoff = 0.25;
    while (!stop_) {
        std::string err;
        if (open(err)) {
            if (ready(err)) {
                everOpened_ = true;
                return true;
            }
            close();
        }
        if (!network_) {
            detect_log::error(input_ + ": " + err);
            failed_ = true;
            return false;
        }
        if (attempts >= reconnect_) {
            detect_log::error(input_ + ": " + err + "; gave up after " + std::to_string(attempts) +
                              (attempts == 1 ? " attempt" : " attempts"));
            if (!everOpened_) {
                failed_ = true;
            } else {
                gaveUp_ = true;
            }
            return false;
        }
        detect_log::error(input_ + ": " + err + "; trying again in " + av_text::seconds(backoff) + " s");
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(backoff);
        // Sleeps in short slices so that a stop is noticed within about 20 ms, not after the whole
        // pause.
        while (!stop_ && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        backoff = std::min(backoff * 2, 8.0);
        ++attempts;
    }
    return false;
}

bool Demuxer::reopen(const std::function<bool(std::string &err)> &ready) {
    if (stop_ || (everOpened_ && !network_)) {
        return false;
    }
    // Checked here because openWithRetry() tries once before it compares attempts with the limit.
    if (everOpened_ && reconnect_ == 0) {
        detect_log::error(input_ + ": stream ended");
        return false;
    }
    if (everOpened_) {
        detect_log::error(input_ + ": stream ended; reconnecting");
    }
    // Saved beforehand, as openWithRetry() sets everOpened_ and the first open must not count as a
    // reconnection.
    const bool reopened = everOpened_;
    if (!openWithRetry(ready)) {
        return false;
    }
    if (reopened) {
        ++reconnects_;
    }
    return true;
}

AVPacket *Demuxer::read() {
    while (true) {
        av_packet_unref(pkt_);
        // Rearmed for each read, so time the caller spends between reads does not count as
        // silence.
        armDeadline();
        const int r = av_read_frame(fmt_, pkt_);
        if (r < 0) {
            if (stop_) {
                // asked to stop: nothing to report
            } else if (r == AVERROR_EXIT) {
                detect_log::error(input_ + ": no data for " + av_text::seconds(timeout_) + " s");
            } else if (r != AVERROR_EOF) {
                detect_log::error(input_ + ": read error: " + av_text::error(r));
            }
            return nullptr;
        }
        // Packets of other streams are dropped by the unref at the top of the loop.
        if (pkt_->stream_index == stream_) {
            ++packets_;
            return pkt_;
        }
    }
}

const AVCodecParameters *Demuxer::codecParameters() const { return fmt_->streams[stream_]->codecpar; }

AVRational Demuxer::timeBase() const { return fmt_->streams[stream_]->time_base; }

// With a time base of 1/90000 and a start of 3600, timestamp 66600 gives 63000 / 90000 = 0.7 s.
double Demuxer::seconds(int64_t ts) const {
    if (ts == AV_NOPTS_VALUE) {
        return NAN;
    }
    const AVStream *st = fmt_->streams[stream_];
    const int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    // Microseconds are plenty, and keep 0.7 from printing as 0.7000000000000001.
    return std::round(static_cast<double>(ts - start) * av_q2d(st->time_base) * 1e6) / 1e6;
}
