#include "vdec_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <pthread.h>

#include <chrono>
#include <deque>
#include <set>
#include <utility>

#include "acl/acl.h"
#include "acl/ops/acl_dvpp.h"
#include "frame_convert.h"
#include "log.h"
#include "thread_name.h"

namespace {

constexpr uint32_t kMinSide = 128, kMaxSide = 4096;
// In fast output mode, the longest a send waits for its picture: half a frame at 25 fps.
constexpr std::chrono::milliseconds kFastWait{20};

// The layout the detector takes a DVPP picture in (the library's NV12 rule).
using frame_convert::rowsOf;
using frame_convert::strideOf;

// Channel ids are the process's: each open channel holds one.
std::mutex gIdsMu;
std::set<uint32_t> gIds;

bool claimId(uint32_t &id) {
    std::lock_guard<std::mutex> lk(gIdsMu);
    for (uint32_t i = 0; i < 256; ++i) {
        if (gIds.insert(i).second) {
            id = i;
            return true;
        }
    }
    return false;
}

void releaseId(uint32_t id) {
    std::lock_guard<std::mutex> lk(gIdsMu);
    gIds.erase(id);
}

// Gives back what it holds when it goes, unless released: every early
// return of a send leaves the pool as it found it.
template <typename GiveBack>
class Lease {
public:
    explicit Lease(GiveBack giveBack) : giveBack_(std::move(giveBack)) {}
    ~Lease() {
        if (held_) giveBack_();
    }
    Lease(const Lease &) = delete;
    Lease &operator=(const Lease &) = delete;
    void release() { held_ = false; }

private:
    GiveBack giveBack_;
    bool held_ = true;
};

bool sideInRange(int v) { return v >= static_cast<int>(kMinSide) && v <= static_cast<int>(kMaxSide); }

acldvppStreamFormat streamFormat(int codecId, int profile) {
    if (codecId == AV_CODEC_ID_HEVC) return H265_MAIN_LEVEL;
    switch (profile) {
        case FF_PROFILE_H264_BASELINE:
        case FF_PROFILE_H264_CONSTRAINED_BASELINE:
            return H264_BASELINE_LEVEL;
        case FF_PROFILE_H264_MAIN:
            return H264_MAIN_LEVEL;
        default:
            return H264_HIGH_LEVEL;
    }
}

std::string code(aclError e) { return "error " + std::to_string(e); }

// No picture of the stream waits for a later one: its parameter sets allow no
// reordering (H.264's num_reorder_frames, H.265's max_num_reorder_pics, which
// libavformat's probe reads into video_delay; without them the probe's decoder
// raises it on the first B frames it meets), or it is H.264 baseline, which
// has no B slices.
bool inDecodingOrder(const AVCodecParameters *par) {
    if (par->codec_id == AV_CODEC_ID_H264 &&
        (par->profile == FF_PROFILE_H264_BASELINE || par->profile == FF_PROFILE_H264_CONSTRAINED_BASELINE)) {
        return true;
    }
    return par->video_delay == 0;
}

}  // namespace

std::string vdecUnsuitable(const AVCodecParameters *par) {
    if (par->codec_id != AV_CODEC_ID_H264 && par->codec_id != AV_CODEC_ID_HEVC) {
        return "not H.264 or H.265";
    }
    if (par->format != AV_PIX_FMT_YUV420P || par->color_range == AVCOL_RANGE_JPEG) {
        return "not 8-bit 4:2:0 in limited range";
    }
    if (!sideInRange(par->width) || !sideInRange(par->height)) {
        return "size " + std::to_string(par->width) + "x" + std::to_string(par->height) + " outside 128..4096";
    }
    if (par->width % 2 != 0 || par->height % 2 != 0) {
        return "odd size " + std::to_string(par->width) + "x" + std::to_string(par->height);
    }
    return std::string();
}

struct VdecDecoder::Pool {
    struct Input {
        void *data = nullptr;
        size_t cap = 0;
    };
    std::mutex mu;
    std::condition_variable cv;
    std::vector<uint8_t *> pictures, freePictures;
    std::vector<Input> freeInputs;
    size_t inputs = 0, maxInputs = 0;
    size_t maxPictures = 0, pictureBytes = 0;

    // Under mu. Pictures are made as they are needed, up to the bound.
    bool pictureFree() const { return !freePictures.empty() || pictures.size() < maxPictures; }
    bool inputFree() const { return !freeInputs.empty() || inputs < maxInputs; }
    size_t inFlight = 0;  // frames sent whose callback has not run
    std::deque<Picture> ready;
    std::vector<Sent *> done;  // their callbacks ran: descriptions to destroy on the sending thread
    std::string name;          // the stream's, for messages
    bool toldLayout = false;

    // On the thread that lets the last picture go; every such thread has the device open.
    ~Pool() {
        int failed = 0;
        aclError last = ACL_SUCCESS;
        auto release = [&](void *d) {
            if (aclError e = acldvppFree(d)) {
                ++failed;
                last = e;
            }
        };
        for (uint8_t *p : pictures) release(p);
        for (const Input &in : freeInputs) release(in.data);
        if (failed > 0) {
            detect_log::error(name + ": " + std::to_string(failed) + " of " +
                              std::to_string(pictures.size() + freeInputs.size()) +
                              " VDEC pictures and packet buffers could not be freed: " + code(last));
        }
    }
};

struct VdecDecoder::Sent {
    VdecDecoder *owner;
    std::shared_ptr<Pool> pool;
    Pool::Input input;
    uint8_t *picture;
    acldvppStreamDesc *stream;
    acldvppPicDesc *output;
    int64_t pts;
};

VdecDecoder::~VdecDecoder() { close(); }

bool VdecDecoder::open(const AVCodecParameters *par, int pictures, const std::string &name, bool live,
                       std::string &err) {
    close();
    name_ = name;
    // Live, each picture goes out as soon as it is decoded (the default mode
    // holds a few frames first: 120 ms at 25 fps). Only for streams in
    // decoding order: fast output does not reorder.
    fast_ = live && inDecodingOrder(par);
    aclrtRunMode mode = ACL_HOST;
    if (aclrtGetRunMode(&mode) != ACL_SUCCESS) {
        err = "cannot read the run mode";
        return false;
    }
    hostMode_ = mode == ACL_HOST;
    codecId_ = par->codec_id;
    pictures_ = static_cast<size_t>(pictures);
    parser_ = av_parser_init(par->codec_id);
    parserCtx_ = avcodec_alloc_context3(nullptr);
    if (parser_ == nullptr || parserCtx_ == nullptr) {
        err = "cannot set up the bitstream parser";
        close();
        return false;
    }
    parser_->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    // Its complaints about a damaged stream stay quiet: VDEC fails those frames.
    parserCtx_->log_level_offset = AV_LOG_DEBUG;
    stopCallbacks_ = false;
    callbacks_ = std::thread(&VdecDecoder::callbackLoop, this);
    if (!claimId(channelId_)) {
        err = "cannot open a VDEC channel: all 256 VDEC channels in use";
        close();
        return false;
    }
    haveId_ = true;
    if (!openChannel(par->width, par->height, par->profile, err)) {
        close();
        return false;
    }
    return true;
}

bool VdecDecoder::openChannel(int width, int height, int profile, std::string &err) {
    // Pictures still to be taken go on, in their order, ahead of the new pool's;
    // each goes back to the pool it came from.
    auto pool = std::make_shared<Pool>();
    if (pool_) {
        reclaim();
        std::lock_guard<std::mutex> lk(pool_->mu);
        pool->ready.swap(pool_->ready);
    }
    pool_ = pool;
    pool_->name = name_;
    width_ = width;
    height_ = height;
    pool_->pictureBytes = static_cast<size_t>(strideOf(width_)) * static_cast<size_t>((height_ + 1) & ~1) * 3 / 2;
    pool_->maxPictures = pictures_ + kDecoderHolds;
    pool_->maxInputs = pool_->maxPictures + 1;

    channel_ = aclvdecCreateChannelDesc();
    aclError e = channel_ == nullptr ? ACL_ERROR_INVALID_PARAM : ACL_SUCCESS;
    if (e == ACL_SUCCESS) e = aclvdecSetChannelDescChannelId(channel_, channelId_);
    if (e == ACL_SUCCESS) {
        e = aclvdecSetChannelDescThreadId(channel_, static_cast<uint64_t>(callbacks_.native_handle()));
    }
    if (e == ACL_SUCCESS) e = aclvdecSetChannelDescCallback(channel_, &VdecDecoder::onPicture);
    if (e == ACL_SUCCESS) e = aclvdecSetChannelDescEnType(channel_, streamFormat(codecId_, profile));
    if (e == ACL_SUCCESS) e = aclvdecSetChannelDescOutPicFormat(channel_, PIXEL_FORMAT_YUV_SEMIPLANAR_420);
    if (e == ACL_SUCCESS) e = aclvdecSetChannelDescOutPicWidth(channel_, static_cast<uint32_t>(width_));
    if (e == ACL_SUCCESS) e = aclvdecSetChannelDescOutPicHeight(channel_, static_cast<uint32_t>(height_));
    if (e == ACL_SUCCESS) e = aclvdecSetChannelDescOutMode(channel_, outMode());
    if (e == ACL_SUCCESS) e = aclvdecCreateChannel(channel_);
    if (e != ACL_SUCCESS) {
        err = e == ACL_ERROR_RT_OVER_LIMIT ? "cannot open a VDEC channel: all 256 DVPP and VDEC channels in use"
                                           : "cannot open a VDEC channel: " + code(e);
        if (channel_ != nullptr) aclvdecDestroyChannelDesc(channel_);
        channel_ = nullptr;
        return false;
    }
    return true;
}

void VdecDecoder::closeChannel() {
    if (channel_ != nullptr) {
        aclvdecDestroyChannel(channel_);  // after every callback
        aclvdecDestroyChannelDesc(channel_);
        channel_ = nullptr;
    }
}

void VdecDecoder::close() {
    closeChannel();
    if (haveId_) {
        releaseId(channelId_);
        haveId_ = false;
    }
    if (callbacks_.joinable()) {
        stopCallbacks_ = true;
        callbacks_.join();
    }
    av_parser_close(parser_);
    parser_ = nullptr;
    avcodec_free_context(&parserCtx_);
    if (pool_) {
        reclaim();
        std::deque<Picture> untaken;
        {
            std::lock_guard<std::mutex> lk(pool_->mu);
            untaken.swap(pool_->ready);
        }
        untaken.clear();  // pictures not taken go back; each takes the pool's lock itself
    }
    pool_.reset();  // freed once the detector lets its last picture go
}

void VdecDecoder::callbackLoop() {
    nameThisThread("tq-vdec-cb");
    // Callbacks run only here, inside aclrtProcessReport.
    while (!stopCallbacks_) {
        const auto t0 = std::chrono::steady_clock::now();
        if (aclrtProcessReport(100) != ACL_SUCCESS &&
            std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(1)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // not subscribed yet, or gone
        }
    }
}

void VdecDecoder::onPicture(acldvppStreamDesc *, acldvppPicDesc *output, void *userData) {
    Sent *s = static_cast<Sent *>(userData);
    Pool &p = *s->pool;
    bool good = output != nullptr && acldvppGetPicDescRetCode(output) == 0;
    // The picture as the decoder describes it: the detector takes it only in
    // its own layout, within the pool's picture.
    const int w = good ? static_cast<int>(acldvppGetPicDescWidth(output)) : 0;
    const int h = good ? static_cast<int>(acldvppGetPicDescHeight(output)) : 0;
    const uint32_t ws = good ? acldvppGetPicDescWidthStride(output) : 0;
    const uint32_t hs = good ? acldvppGetPicDescHeightStride(output) : 0;
    const bool laidOut = w > 0 && h > 0 && ws == strideOf(w) && hs == rowsOf(h) &&
                         static_cast<size_t>(ws) * hs * 3 / 2 <= p.pictureBytes;
    std::string told;
    {
        std::lock_guard<std::mutex> lk(p.mu);
        p.freeInputs.push_back(s->input);
        --p.inFlight;
        if (good && !laidOut) {
            good = false;
            if (!p.toldLayout) {
                p.toldLayout = true;
                told = p.name + ": VDEC gave a picture of " + std::to_string(w) + "x" + std::to_string(h) +
                       " with strides " + std::to_string(ws) + "x" + std::to_string(hs) + ", not the layout " +
                       std::to_string(strideOf(w)) + "x" + std::to_string(rowsOf(h)) +
                       " the detector takes: such frames fail";
            }
        }
        if (good) {
            Picture pic;
            std::shared_ptr<Pool> pool = s->pool;
            pic.data = std::shared_ptr<uint8_t>(s->picture, [pool](uint8_t *d) {
                std::lock_guard<std::mutex> g(pool->mu);
                pool->freePictures.push_back(d);
                pool->cv.notify_all();
            });
            pic.width = w;
            pic.height = h;
            pic.pts = s->pts;
            p.ready.push_back(std::move(pic));
        } else {
            p.freePictures.push_back(s->picture);
            ++s->owner->failed_;
        }
        p.done.push_back(s);
    }
    p.cv.notify_all();
    if (!told.empty()) detect_log::error(told);
}

void VdecDecoder::reclaim() {
    std::vector<Sent *> done;
    {
        std::lock_guard<std::mutex> lk(pool_->mu);
        done.swap(pool_->done);
    }
    for (Sent *s : done) {
        acldvppDestroyStreamDesc(s->stream);
        acldvppDestroyPicDesc(s->output);
        delete s;
    }
}

bool VdecDecoder::roomToSend() {
    std::lock_guard<std::mutex> lk(pool_->mu);
    return pool_->pictureFree() && pool_->inputFree();
}

bool VdecDecoder::waitForRoom(const std::atomic<bool> &stop) {
    std::unique_lock<std::mutex> lk(pool_->mu);
    while (!stop) {
        if (!pool_->ready.empty() || (pool_->pictureFree() && pool_->inputFree())) {
            return true;
        }
        pool_->cv.wait_for(lk, std::chrono::milliseconds(50));
    }
    return false;
}

bool VdecDecoder::send(const AVPacket *pkt, int64_t pts, std::string &err) {
    // The size this packet decodes to, as its parameter sets say (the last one seen until a new one comes).
    uint8_t *parsed = nullptr;
    int parsedSize = 0;
    av_parser_parse2(parser_, parserCtx_, &parsed, &parsedSize, pkt->data, pkt->size, AV_NOPTS_VALUE, AV_NOPTS_VALUE,
                     0);
    const int w = parser_->width > 0 ? parser_->width : width_;
    const int h = parser_->height > 0 ? parser_->height : height_;
    const bool takes = sideInRange(w) && sideInRange(h);
    if (channel_ != nullptr && (w != width_ || h != height_ || !takes)) {
        // A new size (a new sequence, so this packet starts at a key frame):
        // every picture of the old one comes out now (the destroy waits for
        // them too, should the eos be refused).
        std::string refused;
        eos(refused);
        closeChannel();
    }
    if (!takes) {
        ++failed_;  // VDEC cannot take it: not sent
        return true;
    }
    if (channel_ == nullptr && !openChannel(w, h, parserCtx_->profile, err)) return false;
    reclaim();
    const size_t size = static_cast<size_t>(pkt->size);
    Pool::Input in;
    uint8_t *picture = nullptr;
    bool newPicture = false;
    {
        std::lock_guard<std::mutex> lk(pool_->mu);
        if (!pool_->pictureFree() || !pool_->inputFree()) {
            err = "no free picture";
            return false;
        }
        // The smallest free input buffer that holds the packet, else any to grow.
        size_t best = pool_->freeInputs.size();
        for (size_t i = 0; i < pool_->freeInputs.size(); ++i) {
            if (pool_->freeInputs[i].cap >= size &&
                (best == pool_->freeInputs.size() || pool_->freeInputs[i].cap < pool_->freeInputs[best].cap)) {
                best = i;
            }
        }
        if (best == pool_->freeInputs.size() && !pool_->freeInputs.empty()) best = 0;
        if (best < pool_->freeInputs.size()) {
            in = pool_->freeInputs[best];
            pool_->freeInputs.erase(pool_->freeInputs.begin() + static_cast<std::ptrdiff_t>(best));
        } else if (pool_->inputs < pool_->maxInputs) {
            ++pool_->inputs;
        } else {
            err = "no free input buffer";
            return false;
        }
        if (!pool_->freePictures.empty()) {
            picture = pool_->freePictures.back();
            pool_->freePictures.pop_back();
        } else {
            newPicture = true;
        }
    }
    // What this send took goes back unless its callback takes it over.
    Lease inputLease([&] {
        std::lock_guard<std::mutex> lk(pool_->mu);
        if (in.data != nullptr) {
            pool_->freeInputs.push_back(in);
        } else {
            --pool_->inputs;
        }
    });
    if (newPicture) {
        void *p = nullptr;
        if (aclError e = acldvppMalloc(&p, pool_->pictureBytes)) {
            err = "cannot allocate DVPP memory for a picture: " + code(e);
            return false;
        }
        picture = static_cast<uint8_t *>(p);
        std::lock_guard<std::mutex> lk(pool_->mu);
        pool_->pictures.push_back(picture);
    }
    Lease pictureLease([&] {
        std::lock_guard<std::mutex> lk(pool_->mu);
        pool_->freePictures.push_back(picture);
    });
    if (in.cap < size) {
        if (in.data != nullptr) {
            if (aclError e = acldvppFree(in.data)) {
                detect_log::error(name_ + ": a VDEC packet buffer could not be freed: " + code(e));
            }
        }
        in = Pool::Input{};
        const size_t cap = size + size / 2 + 4096;
        if (aclError e = acldvppMalloc(&in.data, cap)) {
            in.data = nullptr;
            err = "cannot allocate DVPP memory for a packet: " + code(e);
            return false;
        }
        in.cap = cap;
    }
    // The bitstream crosses to the device; the pictures stay there.
    if (aclError e = aclrtMemcpy(in.data, in.cap, pkt->data, size,
                                 hostMode_ ? ACL_MEMCPY_HOST_TO_DEVICE : ACL_MEMCPY_DEVICE_TO_DEVICE)) {
        err = "cannot copy a packet to the device: " + code(e);
        return false;
    }
    acldvppStreamDesc *stream = acldvppCreateStreamDesc();
    acldvppPicDesc *output = acldvppCreatePicDesc();
    Lease descriptionsLease([&] {
        if (stream != nullptr) acldvppDestroyStreamDesc(stream);
        if (output != nullptr) acldvppDestroyPicDesc(output);
    });
    aclError e = stream == nullptr || output == nullptr ? ACL_ERROR_INVALID_PARAM : ACL_SUCCESS;
    if (e == ACL_SUCCESS) e = acldvppSetStreamDescData(stream, in.data);
    if (e == ACL_SUCCESS) e = acldvppSetStreamDescSize(stream, static_cast<uint32_t>(size));
    if (e == ACL_SUCCESS) e = acldvppSetPicDescData(output, picture);
    if (e == ACL_SUCCESS) e = acldvppSetPicDescSize(output, static_cast<uint32_t>(pool_->pictureBytes));
    if (e == ACL_SUCCESS) e = acldvppSetPicDescFormat(output, PIXEL_FORMAT_YUV_SEMIPLANAR_420);
    if (e != ACL_SUCCESS) {
        err = "VDEC refused a packet: " + code(e);
        return false;
    }
    Sent *s = new Sent{this, pool_, in, picture, stream, output, pts};
    {
        std::lock_guard<std::mutex> lk(pool_->mu);
        ++pool_->inFlight;
    }
    Lease sentLease([&] {
        {
            std::lock_guard<std::mutex> lk(pool_->mu);
            --pool_->inFlight;
        }
        delete s;
    });
    if ((e = aclvdecSendFrame(channel_, stream, output, nullptr, s)) != ACL_SUCCESS) {
        err = "VDEC refused a packet: " + code(e);
        return false;
    }
    // The callback owns them now.
    sentLease.release();
    descriptionsLease.release();
    pictureLease.release();
    inputLease.release();
    if (fast_) {
        // Its picture is due in the decoding time: reading the next packet
        // first would hold it back a whole frame on a live stream. A frame
        // that gives no picture by then waits no longer.
        std::unique_lock<std::mutex> lk(pool_->mu);
        pool_->cv.wait_for(lk, kFastWait, [this] { return pool_->inFlight == 0 || !pool_->ready.empty(); });
    }
    return true;
}

bool VdecDecoder::flush(std::string &err) { return channel_ == nullptr || eos(err); }

bool VdecDecoder::eos(std::string &err) {
    acldvppStreamDesc *eos = acldvppCreateStreamDesc();
    aclError e = eos == nullptr ? ACL_ERROR_INVALID_PARAM : acldvppSetStreamDescEos(eos, 1);
    if (e == ACL_SUCCESS) e = aclvdecSendFrame(channel_, eos, nullptr, nullptr, nullptr);
    if (eos != nullptr) acldvppDestroyStreamDesc(eos);
    reclaim();
    if (e != ACL_SUCCESS) {
        err = "VDEC could not finish the stream: " + code(e);
        return false;
    }
    return true;
}

bool VdecDecoder::take(Picture &p) {
    reclaim();
    Picture next;
    {
        std::lock_guard<std::mutex> lk(pool_->mu);
        if (pool_->ready.empty()) return false;
        next = std::move(pool_->ready.front());
        pool_->ready.pop_front();
    }
    p = std::move(next);  // a picture p still held goes back outside the lock
    return true;
}
