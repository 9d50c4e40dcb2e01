/*
 * Encodes NV12 pictures in DVPP memory on the hardware encoder (VENC) and writes the resulting
 * frames to a video file. The caller takes a buffer from picture(), fills it and passes it to
 * send(); the encoded frame arrives in onFrame() on a callback thread, which writes it. The two
 * threads meet in the pool, whose lock guards the free pictures, the count in flight and the
 * finished records that reclaim() lets go of. close() drains the channel before it ends the
 * callback thread and closes the file, so failures that came up in callbacks are reported there.
 */
#include "venc_encoder.h"

#include <pthread.h>

#include <chrono>
#include <cstring>
#include <utility>

#include "acl/acl.h"
#include "acl/ops/acl_dvpp.h"
#include "dvpp_picture.h"
#include "frame_layout.h"
#include "log.h"
#include "thread_name.h"

namespace {

using frame_convert::strideOf;

constexpr int kMinSide = 128, kMaxSide = 4096;
// An area, not a pair of sides: 4096 x 2304 and 3072 x 3072 both come to 9437184 pixels and pass,
// 4096 x 2306 does not.
constexpr int64_t kMaxH264Area = 4096ll * 2304;
// Pictures of the pool: those in flight, one being filled and one waiting.
constexpr size_t kPoolPictures = VencEncoder::kInFlight + 2;
constexpr uint32_t kKeyFrameInterval = 50;

std::string code(aclError e) { return "error " + std::to_string(e); }

}  // namespace

// Shared by the encoder and the deleter of each picture it handed out, so a picture the caller
// still holds after close() keeps its memory valid. The buffers are freed when the last of these
// owners goes.
struct VencEncoder::Pool {
    std::mutex mu;
    std::condition_variable cv;
    // pictures lists every buffer allocated, for the destructor; freePictures is the part of them
    // nobody holds now.
    std::vector<uint8_t *> pictures, freePictures;
    size_t pictureBytes = 0;
    int inFlight = 0;          // frames sent whose callback has not run
    std::vector<Sent *> done;  // their callbacks ran: to let go of on the sending thread
    std::string path;

    ~Pool() {
        int failed = 0;
        aclError last = ACL_SUCCESS;
        for (uint8_t *p : pictures) {
            if (aclError e = acldvppFree(p)) {
                ++failed;
                last = e;
            }
        }
        if (failed > 0) {
            detect_log::error(path + ": " + std::to_string(failed) + " of " + std::to_string(pictures.size()) +
                              " VENC pictures could not be freed: " + code(last));
        }
    }
};

// What one frame needs until its callback ran. It travels through VENC as the user data pointer,
// then through Pool::done back to the sending thread, which deletes it.
struct VencEncoder::Sent {
    VencEncoder *owner;
    std::shared_ptr<uint8_t> picture;  // held until the callback ran
    acldvppPicDesc *desc;
    int64_t index;
};

// Gives the reason a size cannot be encoded, or an empty string when it can; open() fails with
// that reason before it touches the file or the device.
std::string VencEncoder::unsuitable(int width, int height, bool h265) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    if (width < kMinSide || height < kMinSide || width > kMaxSide || height > kMaxSide) {
        return "size " + size + " outside 128..4096";
    }
    if (width % 2 != 0 || height % 2 != 0) {
        return "odd size " + size;
    }
    if (!h265 && static_cast<int64_t>(width) * height > kMaxH264Area) {
        return "size " + size + " over 4096 x 2304 pixels for H.264";
    }
    return std::string();
}

size_t VencEncoder::pictureBytes(int width, int height) {
    // A full-height luma plane and a half-height interleaved chroma plane of the same stride: with
    // a stride of 1920 and a height of 1080 that is 3110400 bytes.
    return static_cast<size_t>(strideOf(width)) * static_cast<size_t>(height) * 3 / 2;
}

VencEncoder::~VencEncoder() {
    std::string err;
    close(err);
}

// Ends any stream still open first and drops its result, so a caller who wants that result calls
// close() before. On failure after the thread has started, close() undoes what was set up.
bool VencEncoder::open(const std::string &path, int width, int height, double fps, bool h265, std::string &err) {
    std::string ignored;
    close(ignored);
    width_ = width;
    height_ = height;
    h265_ = h265;
    sent_ = written_ = failed_ = 0;
    fileError_.clear();
    if (const std::string why = unsuitable(width, height, h265); !why.empty()) {
        err = "VENC cannot encode it: " + why;
        return false;
    }
    aclrtRunMode mode = ACL_HOST;
    if (aclError e = aclrtGetRunMode(&mode)) {
        err = "cannot read the run mode: " + code(e);
        return false;
    }
    hostMode_ = mode == ACL_HOST;

    {
        std::lock_guard<std::mutex> lk(fileMu_);
        if (!file_.open(path, h265 ? VideoWriter::Codec::H265 : VideoWriter::Codec::H264, width, height, fps, err)) {
            return false;
        }
    }
    pool_ = std::make_shared<Pool>();
    pool_->pictureBytes = pictureBytes(width, height);
    pool_->path = path;
    stopCallbacks_ = false;
    // Started before the channel exists, because the channel's description needs the id of the
    // thread that will run its callbacks.
    callbacks_ = std::thread(&VencEncoder::callbackLoop, this);
    config_ = aclvencCreateFrameConfig();
    channel_ = aclvencCreateChannelDesc();
    aclError e = channel_ == nullptr || config_ == nullptr ? ACL_ERROR_INVALID_PARAM : ACL_SUCCESS;
    if (e == ACL_SUCCESS) {
        e = aclvencSetChannelDescThreadId(channel_, static_cast<uint64_t>(callbacks_.native_handle()));
    }
    if (e == ACL_SUCCESS) e = aclvencSetChannelDescCallback(channel_, &VencEncoder::onFrame);
    if (e == ACL_SUCCESS) e = aclvencSetChannelDescEnType(channel_, h265 ? H265_MAIN_LEVEL : H264_MAIN_LEVEL);
    if (e == ACL_SUCCESS) e = aclvencSetChannelDescPicFormat(channel_, PIXEL_FORMAT_YUV_SEMIPLANAR_420);
    if (e == ACL_SUCCESS) e = aclvencSetChannelDescPicWidth(channel_, static_cast<uint32_t>(width));
    if (e == ACL_SUCCESS) e = aclvencSetChannelDescPicHeight(channel_, static_cast<uint32_t>(height));
    if (e == ACL_SUCCESS) e = aclvencSetChannelDescKeyFrameInterval(channel_, kKeyFrameInterval);
    if (e == ACL_SUCCESS) {
        // Rounded to a whole rate and kept within 1..240: 29.97 gives 30, 0.2 gives 1, and 0 or
        // less, meaning unknown, gives 25.
        const uint32_t srcRate = static_cast<uint32_t>(std::min(240.0, std::max(1.0, fps > 0 ? fps + 0.5 : 25.0)));
        e = aclvencSetChannelDescSrcRate(channel_, srcRate);
    }
    if (e == ACL_SUCCESS) e = aclvencSetFrameConfigForceIFrame(config_, 0);
    // This configuration goes with every ordinary picture; the end of the stream is sent with one
    // of its own in close().
    if (e == ACL_SUCCESS) e = aclvencSetFrameConfigEos(config_, 0);
    if (e != ACL_SUCCESS) {
        err = "cannot describe a VENC channel: " + code(e);
        if (channel_ != nullptr) aclvencDestroyChannelDesc(channel_);
        // Cleared before close(), which would otherwise send an end of stream to a channel that
        // was never created.
        channel_ = nullptr;
        close(ignored);
        return false;
    }
    if ((e = aclvencCreateChannel(channel_)) != ACL_SUCCESS) {
        err = e == ACL_ERROR_RT_OVER_LIMIT ? "cannot open a VENC channel: all 256 media channels in use"
                                           : "cannot open a VENC channel: " + code(e);
        aclvencDestroyChannelDesc(channel_);
        channel_ = nullptr;
        close(ignored);
        return false;
    }
    return true;
}

void VencEncoder::callbackLoop() {
    nameThisThread("tq-venc-cb");
    // The frames are copied out here: the thread has the device open.
    const bool device = aclrtSetDevice(0) == ACL_SUCCESS;
    while (!stopCallbacks_) {
        const auto t0 = std::chrono::steady_clock::now();
        // Callbacks run inside this call. It waits up to 100 ms, which bounds how long a stop goes
        // unnoticed. A failure after a full wait just loops; one that returns within 1 ms would
        // spin, hence the short sleep.
        if (aclrtProcessReport(100) != ACL_SUCCESS &&
            std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(1)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // not subscribed yet, or gone
        }
    }
    if (device) aclrtResetDevice(0);
}

// Runs on the callback thread, once per frame sent. Whatever the outcome, the frame is counted as
// written or failed and its record is queued, since the sending thread may be waiting for either
// its place or its picture.
void VencEncoder::onFrame(acldvppPicDesc *, acldvppStreamDesc *output, void *userData) {
    Sent *s = static_cast<Sent *>(userData);
    VencEncoder &self = *s->owner;
    const void *data = output != nullptr ? acldvppGetStreamDescData(output) : nullptr;
    const uint32_t size = output != nullptr ? acldvppGetStreamDescSize(output) : 0;
    const bool good = output != nullptr && acldvppGetStreamDescRetCode(output) == 0 && data != nullptr && size > 0;
    bool copied = false;
    if (good) {
        // The platform's memory is valid only during the callback.
        self.copy_.resize(size);
        copied = aclrtMemcpy(self.copy_.data(), size, data, size,
                             self.hostMode_ ? ACL_MEMCPY_DEVICE_TO_HOST : ACL_MEMCPY_DEVICE_TO_DEVICE) == ACL_SUCCESS;
    }
    bool written = false;
    if (copied) {
        std::lock_guard<std::mutex> lk(self.fileMu_);
        std::string err;
        // After the first write error nothing more goes to the file: later frames count as failed,
        // and the first message is kept for close().
        written = self.fileError_.empty() && self.file_.write(self.copy_.data(), size, s->index, err);
        if (!written && self.fileError_.empty()) self.fileError_ = err;
    }
    if (written) {
        ++self.written_;
    } else {
        ++self.failed_;
    }
    Pool &p = *self.pool_;
    {
        std::lock_guard<std::mutex> lk(p.mu);
        --p.inFlight;
        p.done.push_back(s);
    }
    p.cv.notify_all();
}

void VencEncoder::reclaim() {
    std::vector<Sent *> done;
    {
        std::lock_guard<std::mutex> lk(pool_->mu);
        // Swapped out so that the records are deleted without the lock: deleting one can run the
        // picture's deleter, which takes the same mutex and would deadlock.
        done.swap(pool_->done);
    }
    for (Sent *s : done) {
        acldvppDestroyPicDesc(s->desc);
        delete s;  // its picture goes back (the pool's to the pool, the caller's to the caller)
    }
}

// Reuses a free picture, allocates one while the pool is below its limit, or else waits. A caller
// that keeps all the pictures without sending them or letting go waits here for good.
std::shared_ptr<uint8_t> VencEncoder::picture(std::string &err) {
    if (pool_ == nullptr) {
        err = "not open";
        return nullptr;
    }
    reclaim();
    uint8_t *p = nullptr;
    {
        std::unique_lock<std::mutex> lk(pool_->mu);
        // A picture comes back with the callback of the frame it carried.
        while (pool_->freePictures.empty() && pool_->pictures.size() >= kPoolPictures) {
            // A finished record still holds its picture, so waiting alone would never free one; it
            // has to be reclaimed here, with the lock released because reclaim() takes it.
            if (!pool_->done.empty()) {
                lk.unlock();
                reclaim();
                lk.lock();
                continue;
            }
            pool_->cv.wait(lk);
        }
        if (!pool_->freePictures.empty()) {
            p = pool_->freePictures.back();
            pool_->freePictures.pop_back();
        }
    }
    if (p == nullptr) {
        void *d = nullptr;
        if (aclError e = acldvppMalloc(&d, pool_->pictureBytes)) {
            err = "cannot allocate DVPP memory for a picture: " + code(e);
            return nullptr;
        }
        p = static_cast<uint8_t *>(d);
        std::lock_guard<std::mutex> lk(pool_->mu);
        pool_->pictures.push_back(p);
    }
    std::shared_ptr<Pool> pool = pool_;
    return std::shared_ptr<uint8_t>(p, [pool](uint8_t *d) {
        {
            std::lock_guard<std::mutex> lk(pool->mu);
            pool->freePictures.push_back(d);
        }
        pool->cv.notify_all();
    });
}

// Blocks while kInFlight frames are with VENC. On failure the picture is let go of too, as the
// function owns the reference passed in.
bool VencEncoder::send(std::shared_ptr<uint8_t> picture, std::string &err) {
    if (channel_ == nullptr) {
        err = "not open";
        return false;
    }
    reclaim();
    {
        std::unique_lock<std::mutex> lk(pool_->mu);
        pool_->cv.wait(lk, [this] { return pool_->inFlight < kInFlight; });
    }
    acldvppPicDesc *desc = acldvppCreatePicDesc();
    const uint32_t stride = strideOf(width_);
    aclError e = desc == nullptr ? ACL_ERROR_INVALID_PARAM : ACL_SUCCESS;
    if (e == ACL_SUCCESS) {
        e = describeNv12(desc, picture.get(), width_, height_, static_cast<int>(stride), height_,
                         static_cast<uint32_t>(pool_->pictureBytes));
    }
    if (e != ACL_SUCCESS) {
        if (desc != nullptr) acldvppDestroyPicDesc(desc);
        err = "cannot describe a picture for VENC: " + code(e);
        return false;
    }
    // The index is the number of pictures accepted so far, so a refused picture leaves no gap in
    // the numbering.
    Sent *s = new Sent{this, std::move(picture), desc, sent_};
    {
        std::lock_guard<std::mutex> lk(pool_->mu);
        // Counted before the send, because the callback may run and count it down before
        // aclvencSendFrame returns.
        ++pool_->inFlight;
    }
    if ((e = aclvencSendFrame(channel_, desc, nullptr, config_, s)) != ACL_SUCCESS) {
        {
            std::lock_guard<std::mutex> lk(pool_->mu);
            --pool_->inFlight;
        }
        acldvppDestroyPicDesc(desc);
        delete s;
        err = "VENC refused a picture: " + code(e);
        return false;
    }
    ++sent_;  // the callback owns s now
    return true;
}

void VencEncoder::destroyChannel() {
    // The platform's order: the channel (after every callback), its
    // description, then the callback thread.
    if (channel_ != nullptr) {
        aclvencDestroyChannel(channel_);
        aclvencDestroyChannelDesc(channel_);
        channel_ = nullptr;
    }
    // Stopped only once the channel is gone: the last callbacks need this thread to run on. Each
    // step skips what is already released, so close() can call this after destroying the channel
    // itself.
    if (callbacks_.joinable()) {
        stopCallbacks_ = true;
        callbacks_.join();
    }
    if (config_ != nullptr) {
        aclvencDestroyFrameConfig(config_);
        config_ = nullptr;
    }
}

// Keeps the first error met, in the order end of stream, channel, closing the file, writing,
// missing frames, yet carries out every step regardless. The counters and the write error stay
// until the next open().
bool VencEncoder::close(std::string &err) {
    bool ok = true;
    if (channel_ != nullptr) {
        // The end of the stream: returns once every frame sent had its callback.
        aclvencFrameConfig *eos = aclvencCreateFrameConfig();
        aclError e = eos == nullptr ? ACL_ERROR_INVALID_PARAM : aclvencSetFrameConfigEos(eos, 1);
        if (e == ACL_SUCCESS) e = aclvencSendFrame(channel_, nullptr, nullptr, eos, nullptr);
        if (eos != nullptr) aclvencDestroyFrameConfig(eos);
        if (e != ACL_SUCCESS) {
            err = "VENC could not finish the stream: " + code(e);
            ok = false;
        }
        aclError d = aclvencDestroyChannel(channel_);
        if (d != ACL_SUCCESS) {
            aclvencDestroyChannel(channel_);  // once more: a channel left open holds one of the 256
        }
        if (d != ACL_SUCCESS && ok) {
            err = "cannot destroy the VENC channel: " + code(d);
            ok = false;
        }
        aclvencDestroyChannelDesc(channel_);
        channel_ = nullptr;
    }
    destroyChannel();
    if (pool_) {
        // The callback thread has been joined, so no further record can be added to the list while
        // it is emptied.
        reclaim();
        // A destroy that failed may leave frames without a callback: their
        // records (and pictures) are the platform's now.
        pool_.reset();
    }
    {
        // Closed after the drain, so that the frames the end of the stream pushed out are in the
        // file.
        std::lock_guard<std::mutex> lk(fileMu_);
        std::string fileErr;
        if (!file_.close(fileErr) && ok) {
            err = fileErr;
            ok = false;
        }
        if (ok && !fileError_.empty()) {
            err = fileError_;
            ok = false;
        }
    }
    if (ok && failed_ > 0) {
        err = "VENC gave no frame for " + std::to_string(failed_) + " of " + std::to_string(sent_) + " pictures";
        ok = false;
    }
    return ok;
}
