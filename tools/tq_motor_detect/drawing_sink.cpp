#include "drawing_sink.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "acl/acl.h"
#include "draw.h"
#include "frame_convert.h"
#include "log.h"
#include "stream_worker.h"
#include "thread_name.h"

namespace {

using Clock = std::chrono::steady_clock;
double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The frame's layout (frame.h) over memory the host may touch.
Nv12Image nv12Over(uint8_t *data, int width, int height) {
    const int stride = static_cast<int>(frame_convert::strideOf(width));
    return Nv12Image{data, data + static_cast<size_t>(stride) * frame_convert::rowsOf(height), width, height, stride};
}

// A JPEG's YUV is full range, the frames' limited (BT.601, as VDEC and
// frame_convert give them): stretched in place before JPEGE takes them, or
// the pictures would show grey blacks and dull colours.
void toFullRange(uint8_t *nv12, int width, int height) {
    static const auto luts = [] {
        std::array<std::array<uint8_t, 256>, 2> t{};
        for (int v = 0; v < 256; ++v) {
            t[0][v] = static_cast<uint8_t>(std::clamp(std::lround((v - 16) * 255.0 / 219.0), 0L, 255L));
            t[1][v] = static_cast<uint8_t>(std::clamp(std::lround((v - 128) * 255.0 / 224.0 + 128), 0L, 255L));
        }
        return t;
    }();
    const size_t stride = frame_convert::strideOf(width), rows = frame_convert::rowsOf(height);
    const size_t w = static_cast<size_t>((width + 1) & ~1);
    for (size_t r = 0; r < rows * 3 / 2; ++r) {
        const std::array<uint8_t, 256> &lut = luts[r < rows ? 0 : 1];
        uint8_t *row = nv12 + r * stride;
        for (size_t c = 0; c < w; ++c) row[c] = lut[row[c]];
    }
}

bool writeFile(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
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

std::string DrawingSink::refusal() const {
    std::lock_guard<std::mutex> lk(refusalMu_);
    return refusal_;
}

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
    // VDEC's pictures are copied out of DVPP memory to be drawn, and JPEGE encodes the pictures.
    const bool device = aclrtSetDevice(0) == ACL_SUCCESS;
    aclrtRunMode mode = ACL_HOST;
    hostMode_ = aclrtGetRunMode(&mode) != ACL_SUCCESS || mode == ACL_HOST;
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
    jpeg_.close();
    if (device) {
        aclrtResetDevice(0);
    }
    if (!video_) {
        stream_.ended();  // the stream ends with its last drawing
    }
}

void DrawingSink::encodeLoop() {
    // The VENC channel is driven from this thread, and the pictures it held go back here.
    const bool device = aclrtSetDevice(0) == ACL_SUCCESS;
    // On a throw too: the channel goes while this thread has the device open.
    struct Reset {
        VencEncoder &venc;
        bool device;
        JpegEncoder &mjpeg;
        ~Reset() {
            std::string ignored;
            venc.close(ignored);
            mjpeg.close();
            if (device) aclrtResetDevice(0);
        }
    } reset{venc_, device, mjpeg_};
    std::unique_ptr<Detected> d;
    while (encodeQueue_.pop(d)) {
        stream_.testThrow("encoding");
        encode(*d);
        d.reset();
    }
    const auto t0 = Clock::now();
    std::string err;
    const std::string path = venc_.isOpen() ? venc_.path() : avi_.path();
    const bool closed = venc_.isOpen() ? venc_.close(err) : avi_.close(err);
    times_.encode += secondsSince(t0);
    if (!closed) {
        throw std::runtime_error(path + ": " + err);
    }
    stream_.ended();  // the stream ends with its last frame encoded
}

bool DrawingSink::drawFrame(Detected &d) {
    Frame &f = d.frame;
    const FrameTracks *tracked = o_.track ? &d.tracks : nullptr;
    if (!f.dvpp) {
        drawNv12(nv12Over(f.nv12.data(), f.width, f.height), d.result, out_.names(), tracked);
        return true;
    }
    if (!hostMode_ && f.dvpp.use_count() == 1) {
        drawNv12(nv12Over(f.dvpp.get(), f.width, f.height), d.result, out_.names(), tracked);
        return true;
    }
    // The one copy out of DVPP memory, into a buffer that comes back from the
    // encoder: in host run mode, or where another holds the picture (a
    // snapshot yet to be cropped from it), which must not see the drawing.
    spares_.tryPop(d.host);
    d.host.resize(frame_convert::nv12Bytes(f.width, f.height));
    const bool copied = aclrtMemcpy(d.host.data(), d.host.size(), f.dvpp.get(), d.host.size(),
                                    hostMode_ ? ACL_MEMCPY_DEVICE_TO_HOST : ACL_MEMCPY_DEVICE_TO_DEVICE) == ACL_SUCCESS;
    f.dvpp.reset();  // back to VDEC's pool
    if (!copied) {
        std::fill(d.host.begin(), d.host.end(), uint8_t{0});  // not the frame before's
        detect_log::error(f.source + ": frame " + std::to_string(f.index) + ": cannot copy it to be drawn");
        return false;
    }
    drawNv12(nv12Over(d.host.data(), f.width, f.height), d.result, out_.names(), tracked);
    return true;
}

void DrawingSink::drawPicture(Detected &d) {
    const auto t0 = Clock::now();
    const Frame &f = d.frame;
    drawFrame(d);
    std::string drawingPath = out_.claimDrawing(std::filesystem::path(f.source).stem().string(), ".jpg");
    std::string err;
    std::vector<uint8_t> jpeg;
    // JPEGE takes even sizes: an odd side takes in the padding the frame's layout repeats the last row or column into.
    const int w = (f.width + 1) & ~1, h = (f.height + 1) & ~1;
    const int stride = static_cast<int>(frame_convert::strideOf(f.width));
    const int rows = static_cast<int>(frame_convert::rowsOf(f.height));
    bool ok = jpeg_.isOpen() || jpeg_.open(err);
    if (ok) {
        toFullRange(f.dvpp && !hostMode_ ? f.dvpp.get()
                    : f.dvpp             ? d.host.data()
                                         : d.frame.nv12.data(),
                    f.width, f.height);
        ok = f.dvpp && !hostMode_
                 ? jpeg_.encode(f.dvpp.get(), w, h, stride, rows, jpeg, err)
                 : jpeg_.encodeHost(f.dvpp ? d.host.data() : f.nv12.data(), w, h, stride, rows, jpeg, err);
    }
    if (!ok) {
        detect_log::error("cannot encode " + drawingPath + " on JPEGE: " + err);
        drawingPath.clear();
    } else if (!writeFile(drawingPath, jpeg)) {
        detect_log::error("cannot write " + drawingPath);
        drawingPath.clear();
    }
    times_.draw += secondsSince(t0);
    stream_.finish(f, d.result, drawingPath, d.tracks);
}

void DrawingSink::drawVideoFrame(Detected &d) {
    const auto t0 = Clock::now();
    if (!videoFailed_) {
        drawFrame(d);
    } else {
        d.frame.nv12 = std::vector<uint8_t>();
        d.frame.dvpp.reset();
    }
    times_.draw += secondsSince(t0);
}

bool DrawingSink::openVideo(const Frame &f, std::string &err) {
    videoWidth_ = f.width;
    videoHeight_ = f.height;
    if (const std::string why = VencEncoder::unsuitable(f.width, f.height, false); !why.empty()) {
        // A size VENC refuses: JPEGE's pictures in an AVI (even sides, as for the drawn pictures).
        {
            std::lock_guard<std::mutex> lk(refusalMu_);
            refusal_ = "VENC cannot encode it: " + why;
        }
        detect_log::error(name_ + ": VENC cannot encode its annotated video (" + why + "): MJPEG in AVI on JPEGE");
        const std::string path = out_.claimDrawing(name_, VideoWriter::extension(VideoWriter::Codec::Mjpeg));
        if (!mjpeg_.open(err) || !avi_.open(path, VideoWriter::Codec::Mjpeg, (f.width + 1) & ~1, (f.height + 1) & ~1,
                                            source_.frameRate() / o_.every, err)) {
            err = path + ": " + err;
            return false;
        }
        onJpege_ = true;
        return true;
    }
    const std::string path = out_.claimDrawing(name_, VideoWriter::extension(VideoWriter::Codec::H264));
    if (!venc_.open(path, f.width, f.height, source_.frameRate() / o_.every, false, err)) {
        err = path + ": " + err;
        return false;
    }
    onVenc_ = true;
    return true;
}

bool DrawingSink::sendToVenc(Detected &d, std::string &err) {
    Frame &f = d.frame;
    std::shared_ptr<uint8_t> picture;
    if (f.dvpp) {
        picture = f.dvpp;  // drawn in place (device run mode): sent as it lies
    } else {
        // The one copy into DVPP memory, a picture of the encoder's pool.
        const std::vector<uint8_t> &drawn = f.nv12.empty() ? d.host : f.nv12;
        const size_t bytes = VencEncoder::pictureBytes(f.width, f.height);
        if (drawn.size() < bytes) {
            err = "a frame of another size than the video's first";
            return false;
        }
        picture = venc_.picture(err);
        if (picture == nullptr) {
            return false;
        }
        const aclError e = aclrtMemcpy(picture.get(), bytes, drawn.data(), bytes,
                                       hostMode_ ? ACL_MEMCPY_HOST_TO_DEVICE : ACL_MEMCPY_DEVICE_TO_DEVICE);
        if (e != ACL_SUCCESS) {
            err = "cannot copy a drawing to the device: error " + std::to_string(e);
            return false;
        }
    }
    return venc_.send(std::move(picture), err);
}

bool DrawingSink::writeMjpeg(Detected &d, std::string &err) {
    const Frame &f = d.frame;
    const int w = (f.width + 1) & ~1, h = (f.height + 1) & ~1;
    const int stride = static_cast<int>(frame_convert::strideOf(f.width));
    const int rows = static_cast<int>(frame_convert::rowsOf(f.height));
    std::vector<uint8_t> jpeg;
    toFullRange(f.dvpp ? f.dvpp.get() : f.nv12.empty() ? d.host.data() : d.frame.nv12.data(), f.width, f.height);
    const bool encoded =
        f.dvpp ? mjpeg_.encode(f.dvpp.get(), w, h, stride, rows, jpeg, err)
               : mjpeg_.encodeHost(f.nv12.empty() ? d.host.data() : f.nv12.data(), w, h, stride, rows, jpeg, err);
    return encoded && avi_.write(jpeg.data(), jpeg.size(), aviFrames_++, err);
}

void DrawingSink::encode(Detected &d) {
    const auto t0 = Clock::now();
    Frame &f = d.frame;
    std::string drawingPath, err;
    bool ok = true;
    if (!videoEnded_ && !venc_.isOpen() && !avi_.isOpen()) {
        ok = openVideo(f, err);
        videoEnded_ = !ok;
    }
    if (ok && (venc_.isOpen() || avi_.isOpen()) && (f.width != videoWidth_ || f.height != videoHeight_)) {
        // A stream that changed size: the video keeps its first size, and
        // frames of another go undrawn (their lines name no drawing).
        if (otherSize_++ == 0) {
            detect_log::error(name_ + ": frame " + std::to_string(f.index) + " is " + std::to_string(f.width) + "x" +
                              std::to_string(f.height) + ", the annotated video " + std::to_string(videoWidth_) + "x" +
                              std::to_string(videoHeight_) + ": frames of another size are not drawn");
        }
    } else if (ok && !videoFailed_ && (venc_.isOpen() || avi_.isOpen())) {
        const bool venc = venc_.isOpen();
        ok = venc ? sendToVenc(d, err) : writeMjpeg(d, err);
        if (ok) {
            drawingPath = venc ? venc_.path() : avi_.path();
        } else {
            err = (venc ? venc_.path() : avi_.path()) + ": " + err;
        }
    }
    f.nv12 = std::vector<uint8_t>();
    f.dvpp.reset();
    if (!d.host.empty()) {
        spares_.pushDropOldest(std::move(d.host));
    }
    times_.encode += secondsSince(t0);
    stream_.finish(f, d.result, drawingPath, d.tracks);
    if (!ok) {
        // A platform call failed: the stream ends (counted), the others go on.
        videoFailed_ = true;
        videoEnded_ = true;
        throw std::runtime_error(err);
    }
}
