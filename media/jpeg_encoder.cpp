/*
 * Compresses NV12 pictures to JPEG on a DVPP channel, blocking the caller until the bytes are in
 * its vector. open builds the channel, stream, configuration and picture description that both
 * encode paths then reuse. encodeHost copies host memory into in_ and goes on through encode,
 * which predicts the output size, submits the job, waits on the stream and copies the result out.
 * The two DVPP buffers grow on demand and stay until close, and failures come back as false with
 * the reason in err.
 */
#include "jpeg_encoder.h"

#include <time.h>

#include <cstring>

#include "acl/acl.h"
#include "acl/ops/acl_dvpp.h"
#include "dvpp_picture.h"
#include "log.h"

namespace {

constexpr int kMinSide = 32, kMaxSide = 8192;

std::string code(aclError e) { return "error " + std::to_string(e); }

// This is CPU time of the calling thread, not wall time, so a wait that sleeps adds almost nothing
// to waitCpu_.
double threadCpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

JpegEncoder::~JpegEncoder() { close(); }

bool JpegEncoder::open(uint32_t level, std::string &err) {
    // Reopening releases the earlier channel first, so a refused level also leaves the encoder
    // closed.
    close();
    if (level < 1 || level > 100) {
        err = "JPEG level " + std::to_string(level) + " outside 1..100";
        return false;
    }
    aclrtRunMode mode = ACL_HOST;
    if (aclError e = aclrtGetRunMode(&mode)) {
        err = "cannot read the run mode: " + code(e);
        return false;
    }
    // The run mode settles the copy direction in both encode paths: with host mode off, the
    // caller's memory counts as device memory too.
    hostMode_ = mode == ACL_HOST;
    channel_ = acldvppCreateChannelDesc();
    if (channel_ == nullptr) {
        err = "cannot make a DVPP channel description";
        return false;
    }
    if (aclError e = acldvppCreateChannel(channel_)) {
        err = e == ACL_ERROR_RT_OVER_LIMIT ? "cannot open a JPEGE channel: all 256 DVPP channels in use"
                                           : "cannot open a JPEGE channel: " + code(e);
        // The description is destroyed here rather than through close(), which would also try to
        // destroy a channel that was not created. Clearing channel_ keeps isOpen() false.
        if (aclError d = acldvppDestroyChannelDesc(channel_)) {
            err += " (nor destroy its description: " + code(d) + ")";
        }
        channel_ = nullptr;
        return false;
    }
    aclError e = aclrtCreateStream(&stream_);
    if (e != ACL_SUCCESS) {
        // From this step on the channel exists, so close() can undo a partial open; a null stream_
        // makes it skip the stream.
        stream_ = nullptr;
        err = "cannot make a stream for JPEGE: " + code(e);
        close();
        return false;
    }
    config_ = acldvppCreateJpegeConfig();
    // A null configuration or description is turned into an error code, so one branch below
    // handles every setup failure.
    e = config_ == nullptr ? ACL_ERROR_INVALID_PARAM : acldvppSetJpegeConfigLevel(config_, level);
    if (e == ACL_SUCCESS) {
        pic_ = acldvppCreatePicDesc();
        if (pic_ == nullptr) e = ACL_ERROR_INVALID_PARAM;
    }
    if (e != ACL_SUCCESS) {
        err = "cannot set up JPEGE: " + code(e);
        close();
        return false;
    }
    return true;
}

void JpegEncoder::close() {
    // Each release in the reverse order of open; what an early close finds unset is skipped.
    int failed = 0;
    aclError last = ACL_SUCCESS;
    // A failed release is counted and the remaining ones still run; the log line carries the last
    // error code. Pointers are nulled as they go, so a second close, such as the destructor's,
    // finds nothing to do.
    auto check = [&](aclError e) {
        if (e != ACL_SUCCESS) {
            ++failed;
            last = e;
        }
    };
    if (in_ != nullptr) {
        check(acldvppFree(in_));
        in_ = nullptr;
        // The capacity goes to zero with its pointer, since the encode paths compare against the
        // capacity alone to decide whether to allocate.
        inBytes_ = 0;
    }
    if (out_ != nullptr) {
        check(acldvppFree(out_));
        out_ = nullptr;
        outBytes_ = 0;
    }
    if (pic_ != nullptr) {
        check(acldvppDestroyPicDesc(pic_));
        pic_ = nullptr;
    }
    if (config_ != nullptr) {
        check(acldvppDestroyJpegeConfig(config_));
        config_ = nullptr;
    }
    if (stream_ != nullptr) {
        check(aclrtDestroyStream(stream_));
        stream_ = nullptr;
    }
    if (channel_ != nullptr) {
        check(acldvppDestroyChannel(channel_));
        check(acldvppDestroyChannelDesc(channel_));
        channel_ = nullptr;
    }
    if (failed > 0) {
        detect_log::error(std::to_string(failed) + " JPEGE resources could not be released: " + code(last));
    }
}

std::string JpegEncoder::refused(int width, int height, int widthStride, int heightStride) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    if (width < kMinSide || width > kMaxSide || height < kMinSide || height > kMaxSide) {
        return "size " + size + " outside 32..8192";
    }
    if (width % 2 != 0 || height % 2 != 0) {
        return "odd size " + size;
    }
    // A width of 1000 needs a stride of at least 1008, the next multiple of 16.
    if (widthStride % 16 != 0 || widthStride < width) {
        return "width stride " + std::to_string(widthStride) + " not a multiple of 16 at least the width " +
               std::to_string(width);
    }
    // For height 1080 the accepted strides are 1080 and (1080 + 15) / 16 * 16 = 1088; 1084 is
    // refused.
    if (heightStride != height && heightStride != (height + 15) / 16 * 16) {
        return "height stride " + std::to_string(heightStride) + " neither the height " + std::to_string(height) +
               " nor the height rounded up to 16";
    }
    return std::string();
}

bool JpegEncoder::takes(int width, int height, int widthStride, int heightStride, std::string &err) const {
    if (!isOpen()) {
        err = "JPEGE not open";
        return false;
    }
    const std::string why = refused(width, height, widthStride, heightStride);
    if (!why.empty()) {
        err = "JPEGE cannot take the picture: " + why;
        return false;
    }
    return true;
}

bool JpegEncoder::encode(const void *nv12Dvpp, int width, int height, int widthStride, int heightStride,
                         std::vector<uint8_t> &jpeg, std::string &err) {
    if (!takes(width, height, widthStride, heightStride, err)) return false;
    // Luma plus half as much chroma, padding included: strides of 1920 x 1088 give 3133440 bytes.
    const uint32_t bytes = static_cast<uint32_t>(widthStride) * static_cast<uint32_t>(heightStride) * 3 / 2;
    aclError e = describeNv12(pic_, const_cast<void *>(nv12Dvpp), width, height, widthStride, heightStride, bytes);
    if (e != ACL_SUCCESS) {
        err = "cannot describe the picture for JPEGE: " + code(e);
        return false;
    }
    uint32_t predicted = 0;
    // A zero prediction counts as a failure as well: on a first call it would skip the allocation
    // below and hand the encoder a null buffer.
    if ((e = acldvppJpegPredictEncSize(pic_, config_, &predicted)) != ACL_SUCCESS || predicted == 0) {
        err = "JPEGE cannot predict the size of a " + std::to_string(width) + "x" + std::to_string(height) +
              " picture: " + code(e);
        return false;
    }
    // The old JPEG is not needed, so its buffer is freed before the larger one is allocated.
    // Pointer and capacity are cleared together, so that after a failed allocation the next call
    // starts from an empty state.
    if (predicted > outBytes_) {
        if (out_ != nullptr) {
            acldvppFree(out_);
            out_ = nullptr;
            outBytes_ = 0;
        }
        if ((e = acldvppMalloc(&out_, predicted)) != ACL_SUCCESS) {
            out_ = nullptr;
            err = "cannot allocate " + std::to_string(predicted) + " bytes of DVPP memory for a JPEG: " + code(e);
            return false;
        }
        outBytes_ = predicted;
    }
    // In: the room there is; out, after the synchronisation: the JPEG's size.
    // A member: the job writes it at the synchronisation.
    written_ = static_cast<uint32_t>(outBytes_);
    if ((e = acldvppJpegEncodeAsync(channel_, pic_, out_, &written_, config_, stream_)) != ACL_SUCCESS) {
        err = "JPEGE refused the picture: " + code(e);
        return false;
    }
    const double t0 = threadCpu();
    // The job is asynchronous: out_ and written_ hold its result only after this returns. The CPU
    // time is added even when the job failed.
    e = aclrtSynchronizeStream(stream_);
    waitCpu_ += threadCpu() - t0;
    if (e != ACL_SUCCESS) {
        err = "JPEGE failed: " + code(e);
        return false;
    }
    const uint32_t size = written_;
    // The size is checked before the copy, which would otherwise read past the end of out_.
    if (size == 0 || size > outBytes_) {
        err = "JPEGE wrote " + std::to_string(size) + " bytes into a buffer of " + std::to_string(outBytes_);
        return false;
    }
    // The caller's vector is untouched by the failures above; a failed copy empties it, so no
    // partial JPEG is left in it.
    jpeg.resize(size);
    if ((e = aclrtMemcpy(jpeg.data(), jpeg.size(), out_, size,
                         hostMode_ ? ACL_MEMCPY_DEVICE_TO_HOST : ACL_MEMCPY_DEVICE_TO_DEVICE)) != ACL_SUCCESS) {
        jpeg.clear();
        err = "cannot copy the JPEG out of DVPP memory: " + code(e);
        return false;
    }
    return true;
}

bool JpegEncoder::encodeHost(const uint8_t *nv12, int width, int height, int widthStride, int heightStride,
                             std::vector<uint8_t> &jpeg, std::string &err) {
    // Checked before the copy, because the strides decide how many bytes are read from nv12; the
    // caller must provide all widthStride * heightStride * 3 / 2 of them. encode repeats the
    // check.
    if (!takes(width, height, widthStride, heightStride, err)) return false;
    const size_t bytes = static_cast<size_t>(widthStride) * static_cast<size_t>(heightStride) * 3 / 2;
    if (bytes > inBytes_) {
        if (in_ != nullptr) {
            acldvppFree(in_);
            in_ = nullptr;
            inBytes_ = 0;
        }
        if (aclError e = acldvppMalloc(&in_, bytes)) {
            in_ = nullptr;
            err = "cannot allocate " + std::to_string(bytes) + " bytes of DVPP memory for a picture: " + code(e);
            return false;
        }
        inBytes_ = bytes;
    }
    // inBytes_ is the room in the buffer and may exceed bytes after a larger picture. Reusing in_
    // from call to call relies on encode waiting for its job before it returns.
    if (aclError e = aclrtMemcpy(in_, inBytes_, nv12, bytes,
                                 hostMode_ ? ACL_MEMCPY_HOST_TO_DEVICE : ACL_MEMCPY_DEVICE_TO_DEVICE)) {
        err = "cannot copy the picture into DVPP memory: " + code(e);
        return false;
    }
    return encode(in_, width, height, widthStride, heightStride, jpeg, err);
}
