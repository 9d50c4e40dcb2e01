#include "drawing_sink.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <opencv2/imgcodecs.hpp>

#include "acl/acl.h"
#include "draw.h"
#include "frame_convert.h"
#include "log.h"
#include "stream_worker.h"
#include "thread_name.h"

namespace {

using Clock = std::chrono::steady_clock;
double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A VDEC picture's pixels, copied out of DVPP memory: the only host copy of
// them, into a buffer kept from frame to frame.
bool hostPixels(const Frame &f, Frame &host) {
    host.width = f.width;
    host.height = f.height;
    host.nv12.resize(frame_convert::nv12Bytes(f.width, f.height));
    aclrtRunMode mode = ACL_HOST;
    aclrtGetRunMode(&mode);
    return aclrtMemcpy(host.nv12.data(), host.nv12.size(), f.dvpp.get(), host.nv12.size(),
                       mode == ACL_HOST ? ACL_MEMCPY_DEVICE_TO_HOST : ACL_MEMCPY_DEVICE_TO_DEVICE) == ACL_SUCCESS;
}

}  // namespace

DrawingSink::DrawingSink(std::string name, bool video, const FrameSource &source, const Options &o, Output &out,
                         DrawnFrames &stream, StreamTimes &times)
    : name_(std::move(name)),
      video_(video),
      o_(o),
      out_(out),
      stream_(stream),
      source_(source),
      times_(times),
      drawQueue_(static_cast<size_t>(o.queue)),
      // Two drawings ready keep the encoder busy while the next is drawn.
      encodeQueue_(static_cast<size_t>(std::min(o.queue, 2))),
      spares_(4) {}

DrawingSink::~DrawingSink() { join(); }

void DrawingSink::start() {
    drawer_ = std::thread(&DrawingSink::guarded, this, "drawing", &DrawingSink::drawLoop);
    if (video_) {
        encoder_ = std::thread(&DrawingSink::guarded, this, "encoding", &DrawingSink::encodeLoop);
    }
}

bool DrawingSink::push(std::unique_ptr<Detected> d) { return drawQueue_.push(std::move(d)); }

void DrawingSink::close() { drawQueue_.close(); }

void DrawingSink::abort() {
    drawQueue_.close();
    encodeQueue_.close();
}

void DrawingSink::join() {
    if (drawer_.joinable()) {
        drawer_.join();
    }
    if (encoder_.joinable()) {
        encoder_.join();
    }
}

void DrawingSink::guarded(const char *thread, void (DrawingSink::*loop)()) {
    nameThisThread(std::string("tq-") + thread);
    try {
        (this->*loop)();
    } catch (const std::exception &e) {
        stream_.fail(thread, e.what());
    } catch (...) {
        stream_.fail(thread, "an exception of unknown type");
    }
}

void DrawingSink::drawLoop() {
    // VDEC's pictures are copied out of DVPP memory to be drawn.
    const bool device = aclrtSetDevice(0) == ACL_SUCCESS;
    std::unique_ptr<Detected> d;
    while (drawQueue_.pop(d)) {
        stream_.testThrow("drawing");
        stream_.track(d->frame, d->result, d->tracks);
        if (!video_) {
            drawPicture(*d);
        } else {
            drawVideoFrame(*d);
            // In order, and waiting for room: no drawing is lost.
            encodeQueue_.push(std::move(d));
        }
        d.reset();
    }
    encodeQueue_.close();
    if (device) {
        aclrtResetDevice(0);
    }
    if (!video_) {
        stream_.ended();  // the stream ends with its last drawing
    }
}

void DrawingSink::encodeLoop() {
    std::unique_ptr<Detected> d;
    while (encodeQueue_.pop(d)) {
        stream_.testThrow("encoding");
        encode(*d);
        d.reset();
    }
    if (writer_) {
        const auto t0 = Clock::now();
        writer_->close();
        times_.encode += secondsSince(t0);
    }
    stream_.ended();  // the stream ends with its last frame encoded
}

const Frame &DrawingSink::drawable(const Frame &f) {
    if (!f.dvpp) {
        return f;
    }
    if (!hostPixels(f, host_)) {
        std::fill(host_.nv12.begin(), host_.nv12.end(), uint8_t{0});  // not the frame before's
        detect_log::error(f.source + ": frame " + std::to_string(f.index) + ": cannot copy it to be drawn");
    }
    return host_;
}

void DrawingSink::drawPicture(Detected &d) {
    const auto t0 = Clock::now();
    const Frame &f = d.frame;
    const FrameTracks *tracked = o_.track ? &d.tracks : nullptr;
    const cv::Mat img = annotate(drawable(f), d.result, out_.names(), tracked);
    std::string drawingPath = out_.claimDrawing(std::filesystem::path(f.source).stem().string(), ".jpg");
    if (!cv::imwrite(drawingPath, img)) {
        detect_log::error("cannot write " + drawingPath);
        drawingPath.clear();
    }
    times_.draw += secondsSince(t0);
    stream_.finish(f, d.result, drawingPath, d.tracks);
}

void DrawingSink::drawVideoFrame(Detected &d) {
    const auto t0 = Clock::now();
    Frame &f = d.frame;
    if (videoWidth_ == 0) {
        videoWidth_ = f.width;
        videoHeight_ = f.height;
    }
    if (!videoFailed_) {
        annotateInto(bgr_, drawable(f), d.result, out_.names(), o_.track ? &d.tracks : nullptr);
        std::string err;
        spares_.tryPop(d.picture);
        if (!VideoWriter::convert(bgr_, videoWidth_, videoHeight_, d.picture, err)) {
            detect_log::error(name_ + ": frame " + std::to_string(f.index) + ": cannot draw it: " + err);
            videoFailed_ = true;
        }
    }
    // The pixels go back now (VDEC's to their pool); the picture goes on.
    f.nv12 = std::vector<uint8_t>();
    f.dvpp.reset();
    times_.draw += secondsSince(t0);
}

void DrawingSink::encode(Detected &d) {
    const auto t0 = Clock::now();
    const Frame &f = d.frame;
    std::string drawingPath;
    if (d.picture.empty()) {
        writer_.reset();  // given up on the drawing thread (the message is out)
        videoEnded_ = true;
    }
    if (!videoEnded_ && !writer_) {
        writer_ = std::make_unique<VideoWriter>();
        const std::string path = out_.claimDrawing(name_, VideoWriter::extension());
        std::string err;
        if (!writer_->open(path, f.width, f.height, source_.frameRate() / o_.every, err)) {
            detect_log::error(path + ": " + err);
            writer_.reset();
            videoEnded_ = true;
            videoFailed_ = true;
        }
    }
    if (writer_) {
        drawingPath = writer_->path();
        std::string err;
        if (!writer_->write(d.picture, err)) {
            detect_log::error(drawingPath + ": " + err);
            writer_.reset();
            videoEnded_ = true;
            videoFailed_ = true;
        }
    }
    spares_.pushDropOldest(std::move(d.picture));
    times_.encode += secondsSince(t0);
    stream_.finish(f, d.result, drawingPath, d.tracks);
}
