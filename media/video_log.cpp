#include "video_log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cstdarg>
#include <mutex>
#include <set>

#include "log.h"
#include "repeats.h"

namespace {

thread_local VideoLogTarget *tlsTarget = nullptr;
thread_local std::string tlsLine;
thread_local int tlsPrefix = 1;
thread_local Repeats tlsSeen(1000);

// The targets alive in this program, by address.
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
    VideoLogTarget *target = tlsTarget;
    // A decoder's own threads name the input through the context they decode with.
    if (target == nullptr && avcl != nullptr && *static_cast<const AVClass *const *>(avcl) == avcodec_get_class()) {
        void *opaque = static_cast<AVCodecContext *>(avcl)->opaque;
        if (!ourTarget(opaque)) {
            return;  // the platform's own decoder (the stand-in's VDEC): its failures come as ret codes
        }
        target = static_cast<VideoLogTarget *>(opaque);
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
    if (target != nullptr) {
        target->count();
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
        detect_log::error((target != nullptr ? target->input() : std::string("video")) +
                          (level <= AV_LOG_ERROR ? ": " : ": warning: ") + tlsLine + count);
    }
    tlsLine.clear();
}

}  // namespace

void installVideoLog() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_callback(logCallback);
        avformat_network_init();
    });
}

VideoLogTarget::VideoLogTarget(std::string input) : input_(std::move(input)) {
    std::lock_guard<std::mutex> lk(gTargetsMu);
    gTargets.insert(this);
}

VideoLogTarget::~VideoLogTarget() {
    std::lock_guard<std::mutex> lk(gTargetsMu);
    gTargets.erase(this);
}

VideoLogTarget::Scope::Scope(VideoLogTarget &t) { tlsTarget = &t; }

VideoLogTarget::Scope::~Scope() { tlsTarget = nullptr; }
