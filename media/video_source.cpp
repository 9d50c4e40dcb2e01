#include "video_source.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cmath>
#include <thread>

#include "cpu_decoder.h"
#include "log.h"
#include "vdec_decoder.h"

VideoSource::VideoSource(std::string input, const VideoSettings &s)
    : o_(s), log_(input), demux_(std::move(input), s.reconnect, s.timeout, stop_) {}

VideoSource::~VideoSource() { close(); }

void VideoSource::close() {
    if (dec_) {
        dec_->close();
        const VideoDecoder::Counts &c = dec_->counts();
        failedDecodes_ += c.failed;
        filterDrops_ += c.filterDrops;
        lost_ += c.lost;
        dec_.reset();
    }
    demux_.close();
}

bool VideoSource::openDecoder(std::string &err) {
    const AVCodecParameters *par = demux_.codecParameters();
    std::unique_ptr<VideoDecoder> dec;
    bool vdec = false;
    if (o_.decoder != "cpu") {
        const std::string why = vdecUnsuitable(par);
        if (why.empty()) {
            // Enough pictures for the queue, a batch and the drawing; the pool adds the decoder's.
            const int pictures = std::max(16, 2 * o_.queue + o_.batch + 8) + o_.held;
            dec = std::make_unique<VdecVideoDecoder>(log_, stop_, pictures, demux_.network());
            vdec = true;
        } else if (o_.decoder == "vdec") {
            err = "cannot decode on VDEC: " + why;
            return false;
        }
    }
    if (!dec) {
        dec = std::make_unique<CpuDecoder>(log_);
    }
    if (!dec->open(par, demux_.timeBase(), err)) {
        return false;
    }
    dec_ = std::move(dec);
    if (vdec) {
        onVdec_ = true;
    }
    frameRate_ = demux_.frameRate();
    if (demux_.totalFrames() > 0) {
        total_ = demux_.totalFrames();
    }
    return true;
}

VideoSource::Got VideoSource::receive() {
    while (true) {
        switch (dec_->receive()) {
            case VideoDecoder::Got::Picture:
                return Got::Frame;
            case VideoDecoder::Got::End:
                return Got::End;
            case VideoDecoder::Got::Error:
                return Got::Error;
            case VideoDecoder::Got::NeedPacket:
                break;
        }
        AVPacket *pkt = demux_.read();
        if (pkt == nullptr) {
            dec_->flush();
            continue;
        }
        dec_->send(pkt, demux_.packets() - 1);
    }
}

void VideoSource::pace(double pts) {
    if (!o_.realtime || demux_.network() || std::isnan(pts)) {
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

// An input that opened and ended without a single frame fails the run, unless
// the run was asked to stop.
FrameSource::Next VideoSource::end() {
    close();  // the channel goes while the reading thread still has the device open
    if (demux_.everOpened() && index_ == 0 && !stop_ && !noFrames_) {
        noFrames_ = true;
        detect_log::error(log_.input() + ": no frame in it");
    }
    return Next::End;
}

FrameSource::Next VideoSource::next(Frame &f) {
    VideoLogTarget::Scope scope(log_);
    // A stop reads nothing more; what the decoder holds still comes out.
    while (true) {
        if (!demux_.isOpen() && !demux_.reopen([this](std::string &err) { return openDecoder(err); })) {
            return end();
        }
        if (receive() != Got::Frame) {
            close();
            continue;
        }
        const int64_t idx = index_++;
        if (total_ > 0) {
            remaining_ = std::max<int64_t>(0, (total_ - index_ + o_.every - 1) / o_.every);
        }
        if (idx % o_.every != 0) {
            ++skipped_;
            dec_->drop();
            continue;
        }
        f = Frame{};
        f.source = log_.input();
        f.index = idx;
        f.pts = demux_.seconds(dec_->picturePts());
        if (!dec_->picture(f)) {
            return Next::Failed;
        }
        pace(f.pts);
        return Next::Frame;
    }
}

void VideoSource::finish() {
    VideoLogTarget::Scope scope(log_);
    close();
}
