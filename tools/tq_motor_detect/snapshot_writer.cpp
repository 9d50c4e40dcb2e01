/*
 * Turns line crossings into JPEG files with two threads and a queue between them. take(), on the
 * tracking thread, picks the area, the file name and the pixels of a crossing and queues them as a
 * job; run(), on the writer's own thread, pops jobs and make() crops, scales, encodes and writes
 * them. mu_ guards the queue, the spare buffers and the ready, working and closed flags, and cv_
 * signals their changes. start() has to come before take(), and close() before join(), since the
 * thread ends only once the queue is closed and empty.
 */
#include "snapshot_writer.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <set>
#include <system_error>

#include "acl/acl.h"
#include "acl/ops/acl_dvpp.h"
#include "dvpp_picture.h"
#include "frame_convert.h"
#include "jpeg_encoder.h"
#include "log.h"
#include "thread_name.h"

namespace fs = std::filesystem;

namespace {

constexpr int kLeast = 32;  // JPEGE's smallest side

int even(int v) { return v & ~1; }
// Rounds up to a multiple of 16, the row stride used for crops and outputs: 100 gives 112, 112
// stays 112.
int align16(int v) { return (v + 15) & ~15; }

// CPU time of the calling thread, so two readings can be subtracted only when both come from the
// same thread; time spent asleep does not count.
double cpuNow() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::string code(aclError e) { return "error " + std::to_string(e); }

// [lo, hi) widened to at least least around its middle, then moved or cut to lie in [0, limit).
void fitSpan(int &lo, int &hi, int least, int limit) {
    // Example with least 32 and limit 640: [-5, 15) is 20 wide, grows by 12 to [-11, 21), then
    // moves to [0, 32).
    if (hi - lo < least) {
        const int grow = least - (hi - lo);
        lo -= grow / 2;
        hi += grow - grow / 2;
    }
    if (lo < 0) {
        hi -= lo;
        lo = 0;
    }
    // Moving left keeps the width; a span wider than the limit gets a negative lo here, which the
    // max below cuts to 0.
    if (hi > limit) {
        lo -= hi - limit;
        hi = limit;
    }
    // Rounds outwards, lo down and hi up, so the span never falls below least. The limit passed in
    // is even, so the cut keeps hi even too.
    lo = even(std::max(lo, 0));
    hi = std::min(hi + (hi & 1), limit);
}

// Stream folders taken in this run: two streams whose names come out the same once safe get two.
std::mutex gFoldersMu;
std::set<std::string> gFolders;

std::string claimFolder(const std::string &name) {
    std::lock_guard<std::mutex> lk(gFoldersMu);
    std::string n = name;
    // insert both tests and claims the name: streams "cam/1" and "cam 1" both become "cam_1", and
    // the second gets "cam_1-2". Names stay taken until the process ends.
    for (int k = 2; !gFolders.insert(n).second; ++k) n = name + "-" + std::to_string(k);
    return n;
}

}  // namespace

// Example: a box from (100, 200) to (900, 600) in a 1920x1080 frame gets margins of 80 and 40, so
// the crop is 20..980 by 160..640. Its 960x480 pixels scale by 1/3 to a 320x160 picture.
SnapshotArea snapshotArea(const tq_motor_box &b, int frameWidth, int frameHeight) {
    SnapshotArea a;
    const int w = even(frameWidth), h = even(frameHeight);
    if (w < kLeast || h < kLeast) return a;
    // An empty or inverted box counts as one pixel, which fitSpan then widens to the least size.
    const int bw = std::max(1, b.x2 - b.x1), bh = std::max(1, b.y2 - b.y1);
    const int mx = static_cast<int>(std::lround(bw * SnapshotWriter::kMargin));
    const int my = static_cast<int>(std::lround(bh * SnapshotWriter::kMargin));
    a.x0 = b.x1 - mx;
    a.x1 = b.x1 + bw + mx;
    a.y0 = b.y1 - my;
    a.y1 = b.y1 + bh + my;
    fitSpan(a.x0, a.x1, kLeast, w);
    fitSpan(a.y0, a.y1, kLeast, h);
    const int cw = a.x1 - a.x0, ch = a.y1 - a.y0;
    const double s = std::min(1.0, static_cast<double>(SnapshotWriter::kLongestSide) / std::max(cw, ch));
    // The floor of 32 wins over the proportions: a 1000x40 crop scales by 0.32 to 320x12, and the
    // height is raised to 32. The crop's own size caps both sides, so nothing is enlarged.
    a.width = std::min(cw, std::max(kLeast, even(static_cast<int>(std::lround(cw * s)))));
    a.height = std::min(ch, std::max(kLeast, even(static_cast<int>(std::lround(ch * s)))));
    a.ok = true;
    return a;
}

std::string safeFileName(const std::string &name) {
    std::string out;
    for (const char ch : name) {
        const unsigned char c = static_cast<unsigned char>(ch);
        // The cast to unsigned char keeps isalnum defined for bytes above 127, and the 0x80 test
        // keeps such bytes out whatever the locale says.
        const bool plain = c < 0x80 && (std::isalnum(c) || c == '-' || c == '_');
        if (plain) {
            out += ch;
        } else if (c == '.' && !out.empty() && out.back() != '.') {
            out += '.';
        } else {
            out += '_';
        }
        if (out.size() == 64) break;
    }
    return out.empty() ? "_" : out;
}

// One snapshot to make. Either dvpp or host carries the pixels, and make() chooses by whether dvpp
// is set; host may still bring a reused, empty buffer along with dvpp.
struct SnapshotWriter::Job {
    std::string path;
    SnapshotArea area;
    // The whole frame in DVPP memory (held until the crop is done) ...
    std::shared_ptr<uint8_t> dvpp;
    int frameWidth = 0, frameHeight = 0;
    // ... or the crop's rows from host memory: the area's width and height, rows of align16(width).
    std::vector<uint8_t> host;
};

// The thread's platform objects: JPEGE, and the VPC on its channel and stream.
struct SnapshotWriter::Device {
    JpegEncoder jpeg;
    acldvppPicDesc *in = nullptr, *out = nullptr;
    void *staging = nullptr;  // a host crop copied into DVPP memory
    size_t stagingBytes = 0;
    void *scaled = nullptr;  // the VPC's output, the largest picture a snapshot can be
    size_t scaledBytes = 0;
    bool hostMode = true;
    std::vector<uint8_t> encoded;

    // Makes everything a job needs except the staging buffer, which stage() allocates on demand.
    // On failure, whatever was already made is left to the destructor.
    bool open(std::string &err) {
        aclrtRunMode mode = ACL_HOST;
        if (aclError e = aclrtGetRunMode(&mode)) {
            err = "cannot read the run mode: " + code(e);
            return false;
        }
        hostMode = mode == ACL_HOST;
        if (!jpeg.open(err)) return false;
        in = acldvppCreatePicDesc();
        out = acldvppCreatePicDesc();
        if (in == nullptr || out == nullptr) {
            err = "cannot make the VPC's picture descriptions";
            return false;
        }
        // 320 x 320 x 3/2 = 153600 bytes of NV12. Neither side of a picture exceeds kLongestSide,
        // so one buffer serves every job.
        scaledBytes = static_cast<size_t>(align16(kLongestSide)) * kLongestSide * 3 / 2;
        if (aclError e = acldvppMalloc(&scaled, scaledBytes)) {
            scaled = nullptr;
            err = "cannot allocate DVPP memory for the VPC's output: " + code(e);
            return false;
        }
        return true;
    }

    // Releases go on after one fails; the log gives how many failed and the last error. The device
    // must still be set on this thread, so run() destroys this before it resets the device.
    ~Device() {
        int failed = 0;
        aclError last = ACL_SUCCESS;
        auto check = [&](aclError e) {
            if (e != ACL_SUCCESS) {
                ++failed;
                last = e;
            }
        };
        if (staging != nullptr) check(acldvppFree(staging));
        if (scaled != nullptr) check(acldvppFree(scaled));
        if (in != nullptr) check(acldvppDestroyPicDesc(in));
        if (out != nullptr) check(acldvppDestroyPicDesc(out));
        if (failed > 0) {
            detect_log::error(std::to_string(failed) + " snapshot resources could not be released: " + code(last));
        }
    }

    bool describe(acldvppPicDesc *d, void *data, int w, int h, int ws, int hs, std::string &err) {
        // NV12 takes a full luma plane and a half-size chroma plane: stride 112 and 60 rows give
        // 6720 + 3360 = 10080 bytes.
        const uint32_t bytes = static_cast<uint32_t>(ws) * static_cast<uint32_t>(hs) * 3 / 2;
        const aclError e = describeNv12(d, data, w, h, ws, hs, bytes);
        if (e != ACL_SUCCESS) err = "cannot describe a picture for the VPC: " + code(e);
        return e == ACL_SUCCESS;
    }

    // The host crop into the staging buffer, grown as needed.
    bool stage(const std::vector<uint8_t> &host, std::string &err) {
        if (host.size() > stagingBytes) {
            if (staging != nullptr) {
                if (aclError e = acldvppFree(staging)) {
                    err = "cannot free DVPP memory: " + code(e);
                    return false;
                }
                // Cleared before the new allocation, so that if it fails the destructor does not
                // free the old buffer again and the next job starts from nothing.
                staging = nullptr;
                stagingBytes = 0;
            }
            if (aclError e = acldvppMalloc(&staging, host.size())) {
                staging = nullptr;
                err = "cannot allocate " + std::to_string(host.size()) + " bytes of DVPP memory: " + code(e);
                return false;
            }
            stagingBytes = host.size();
        }
        if (aclError e = aclrtMemcpy(staging, stagingBytes, host.data(), host.size(),
                                     hostMode ? ACL_MEMCPY_HOST_TO_DEVICE : ACL_MEMCPY_DEVICE_TO_DEVICE)) {
            err = "cannot copy the crop into DVPP memory: " + code(e);
            return false;
        }
        return true;
    }

    // Crops crop (inclusive edges) out of the input and scales it into the whole output.
    bool cropAndScale(uint32_t l, uint32_t r, uint32_t t, uint32_t b, int w, int h, double &waitCpu, std::string &err) {
        acldvppRoiConfig *crop = acldvppCreateRoiConfig(l, r, t, b);
        acldvppRoiConfig *paste =
            acldvppCreateRoiConfig(0, static_cast<uint32_t>(w - 1), 0, static_cast<uint32_t>(h - 1));
        // A region that could not be created is reported as a refused crop, without calling the
        // VPC.
        aclError e = crop == nullptr || paste == nullptr
                         ? ACL_ERROR_INVALID_PARAM
                         : acldvppVpcCropAndPasteAsync(jpeg.channel(), in, out, crop, paste, jpeg.stream());
        if (e == ACL_SUCCESS) {
            const double t0 = cpuNow();
            // The call above only queues the work. Waiting here is what lets the regions be
            // destroyed, the input be released and the output be read by the encoder afterwards.
            e = aclrtSynchronizeStream(jpeg.stream());
            waitCpu += cpuNow() - t0;
            if (e != ACL_SUCCESS) err = "the VPC failed: " + code(e);
        } else {
            err = "the VPC refused the crop: " + code(e);
        }
        aclError d = ACL_SUCCESS;
        // The destroy call runs even after an earlier error, but only the first error is kept in e
        // and err.
        if (crop != nullptr && (d = acldvppDestroyRoiConfig(crop)) != ACL_SUCCESS && e == ACL_SUCCESS) {
            e = d;
            err = "cannot destroy a crop area: " + code(d);
        }
        if (paste != nullptr && (d = acldvppDestroyRoiConfig(paste)) != ACL_SUCCESS && e == ACL_SUCCESS) {
            e = d;
            err = "cannot destroy a paste area: " + code(d);
        }
        return e == ACL_SUCCESS;
    }
};

SnapshotWriter::SnapshotWriter(const std::string &stream, const std::string &dir, const std::vector<LineDef> &lines,
                               bool held)
    : stream_(stream), dir_((fs::path(dir) / claimFolder(safeFileName(stream))).string()), held_(held) {
    // Two lines whose names come out the same once safe get two names.
    std::set<std::string> taken;
    // File name parts are settled here once, so take() only looks them up: lines "A/B" and "A B"
    // become "A_B" and "A_B-2".
    for (const LineDef &l : lines) {
        const std::string base = safeFileName(l.name);
        std::string n = base;
        for (int k = 2; !taken.insert(n).second; ++k) n = base + "-" + std::to_string(k);
        lineNames_[l.name] = n;
    }
}

// Closing first matters: join() alone would wait forever on a thread still waiting for jobs.
SnapshotWriter::~SnapshotWriter() {
    close();
    join();
}

bool SnapshotWriter::start() {
    thread_ = std::thread(&SnapshotWriter::run, this);
    std::unique_lock<std::mutex> lk(mu_);
    // The thread sets ready_ whether its setup worked or not, so this wait ends in both cases.
    cv_.wait(lk, [&] { return ready_; });
    return working_;
}

void SnapshotWriter::close() {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    cv_.notify_all();
}

void SnapshotWriter::join() {
    if (thread_.joinable()) thread_.join();
}

// Crossing::snapshot is set only for a crossing that was queued. The file does not exist yet at
// that point, and making it can still fail later.
void SnapshotWriter::take(const Frame &f, const tq_motor_result &r, FrameTracks &tracks) {
    if (tracks.crossings.empty()) return;
    const double t0 = cpuNow();
    for (Crossing &c : tracks.crossings) {
        // The crossing box: the frame's box of that track (crossings come in box order).
        int box = -1;
        for (size_t i = 0; i < tracks.ids.size() && static_cast<int>(i) < r.num_boxes; ++i) {
            if (tracks.ids[i] == c.trackId) {
                box = static_cast<int>(i);
                break;
            }
        }
        const SnapshotArea a = box >= 0 ? snapshotArea(r.boxes[box], f.width, f.height) : SnapshotArea{};
        if (!a.ok) {
            fail(f.source + ": frame " + std::to_string(f.index) + ": no snapshot of track " +
                 std::to_string(c.trackId) + ": " + (box < 0 ? "no box of it" : "the frame is under 32x32"));
            continue;
        }
        Job job;
        {
            // This thread alone queues: room seen here is still there at the push.
            std::lock_guard<std::mutex> lk(mu_);
            // Counted without a log line here, because run() has already logged why it cannot
            // work.
            if (!working_ || closed_) {
                ++failed_;
                continue;
            }
            // The job being made has already left the queue, so up to 17 can be outstanding: 16
            // waiting and one in work.
            if (jobs_.size() >= kQueue) {
                ++dropped_;
                continue;
            }
            if (!spares_.empty()) {
                job.host = std::move(spares_.back());
                spares_.pop_back();
            }
        }
        job.area = a;
        const auto line = lineNames_.find(c.line);
        job.path = (fs::path(dir_) / ((line != lineNames_.end() ? line->second : safeFileName(c.line)) + "-" +
                                      std::to_string(c.trackId) + "-" + std::to_string(f.index) + ".jpg"))
                       .string();
        if (f.dvpp) {
            job.dvpp = f.dvpp;
            job.frameWidth = f.width;
            job.frameHeight = f.height;
            // Drops any old bytes from a spare buffer but keeps its capacity, so it can return to
            // the spares.
            job.host.clear();
        } else {
            // Only the crop's rows and columns: luma, then the interleaved chroma.
            const size_t fs = frame_convert::strideOf(f.width), rows = frame_convert::rowsOf(f.height);
            const int cw = a.x1 - a.x0, ch = a.y1 - a.y0;
            const size_t ws = static_cast<size_t>(align16(cw));
            job.host.resize(ws * static_cast<size_t>(ch) * 3 / 2);
            // Chroma starts after the padded luma rows, not after the visible height.
            const uint8_t *y = f.nv12.data(), *uv = y + fs * rows;
            uint8_t *dy = job.host.data(), *duv = dy + ws * static_cast<size_t>(ch);
            for (int k = 0; k < ch; ++k) {
                std::memcpy(dy + ws * static_cast<size_t>(k), y + fs * static_cast<size_t>(a.y0 + k) + a.x0,
                            static_cast<size_t>(cw));
            }
            // Chroma has half the rows but the same bytes per row, as U and V alternate: the row
            // offset is halved and the column offset is not. x0 must be even, or the copy would
            // start on a V byte.
            for (int k = 0; k < ch / 2; ++k) {
                std::memcpy(duv + ws * static_cast<size_t>(k), uv + fs * static_cast<size_t>(a.y0 / 2 + k) + a.x0,
                            static_cast<size_t>(cw));
            }
        }
        // Copied before the push, which moves the path out of job.
        c.snapshot = job.path;
        std::lock_guard<std::mutex> lk(mu_);
        jobs_.push_back(std::move(job));
        cv_.notify_all();
    }
    queueCpu_ += cpuNow() - t0;
}

bool SnapshotWriter::pop(Job &job) {
    std::unique_lock<std::mutex> lk(mu_);
    // Closing also releases a held writer. The queue is then drained, and false comes back only
    // once it is empty.
    cv_.wait(lk, [&] { return closed_ || (!held_ && !jobs_.empty()); });
    if (jobs_.empty()) return false;
    job = std::move(jobs_.front());
    jobs_.pop_front();
    return true;
}

void SnapshotWriter::fail(const std::string &why) {
    ++failed_;
    // The first says why; the summary counts the rest.
    if (!toldFailure_.exchange(true)) {
        detect_log::error(stream_ + ": snapshots: " + why);
    }
}

void SnapshotWriter::run() {
    nameThisThread("tq-snapshots");
    const bool device = aclrtSetDevice(0) == ACL_SUCCESS;
    {
        // Lives in this inner block together with job, so that encoder, buffers and any picture
        // still held are released before the device is reset below.
        auto d = std::make_unique<Device>();
        std::string err;
        std::error_code ec;
        bool ok = device;
        if (!ok) {
            err = "cannot open the device on this thread";
        } else if (!d->open(err)) {
            ok = false;
        } else if (fs::create_directories(dir_, ec), ec) {
            // The condition tests ec rather than the return value, which is also false when the
            // folder already exists.
            err = "cannot create " + dir_ + ": " + ec.message();
            ok = false;
        }
        if (!ok) detect_log::error(stream_ + ": no snapshots: " + err);
        {
            std::lock_guard<std::mutex> lk(mu_);
            ready_ = true;
            working_ = ok;
            cv_.notify_all();
        }
        const double t0 = cpuNow();
        Job job;
        while (ok && pop(job)) {
            // One snapshot failing (out of memory) loses that one only.
            try {
                make(*d, job);
            } catch (const std::exception &e) {
                fail(job.path + ": " + e.what());
            }
            std::lock_guard<std::mutex> lk(mu_);
            // The host buffer goes back for take() to reuse, with at most kQueue kept.
            if (spares_.size() < kQueue && job.host.capacity() > 0) spares_.push_back(std::move(job.host));
            // Also lets go of the frame's picture when make() threw before releasing it.
            job = Job{};
        }
        threadCpu_ = cpuNow() - t0;
        // Adds the encoder's waiting to the VPC's, which make() has summed; it has to be read
        // while the encoder still exists.
        deviceCpu_ += d->jpeg.waitCpu();
    }
    if (device) aclrtResetDevice(0);
}

// Uses the one output buffer and the two descriptions of d for each job, which works because a
// single thread makes one snapshot at a time.
void SnapshotWriter::make(Device &d, Job &job) {
    const SnapshotArea &a = job.area;
    std::string err;
    bool ok;
    const int ow = a.width, oh = a.height;
    ok = d.describe(d.out, d.scaled, ow, oh, align16(ow), oh, err);
    if (ok && job.dvpp) {
        ok = d.describe(d.in, job.dvpp.get(), job.frameWidth, job.frameHeight,
                        static_cast<int>(frame_convert::strideOf(job.frameWidth)),
                        static_cast<int>(frame_convert::rowsOf(job.frameHeight)), err) &&
             d.cropAndScale(static_cast<uint32_t>(a.x0), static_cast<uint32_t>(a.x1 - 1), static_cast<uint32_t>(a.y0),
                            static_cast<uint32_t>(a.y1 - 1), ow, oh, deviceCpu_, err);
    } else if (ok) {
        // The staged buffer holds nothing but the crop, so its region starts at 0, 0; a DVPP
        // picture is the whole frame and needs the area's own offsets.
        const int cw = a.x1 - a.x0, ch = a.y1 - a.y0;
        ok =
            d.stage(job.host, err) && d.describe(d.in, d.staging, cw, ch, align16(cw), ch, err) &&
            d.cropAndScale(0, static_cast<uint32_t>(cw - 1), 0, static_cast<uint32_t>(ch - 1), ow, oh, deviceCpu_, err);
    }
    // The crop is done: a VDEC picture goes back to its pool.
    job.dvpp.reset();
    ok = ok && d.jpeg.encode(d.scaled, ow, oh, align16(ow), oh, d.encoded, err);
    if (ok) {
        // Written whole, then named: a reader never sees part of one.
        const std::string part = job.path + ".part";
        std::FILE *out = std::fopen(part.c_str(), "wb");
        bool wrote = out != nullptr && std::fwrite(d.encoded.data(), 1, d.encoded.size(), out) == d.encoded.size();
        // Closing flushes buffered bytes, so a full disk may show up only here.
        if (out != nullptr && std::fclose(out) != 0) wrote = false;
        if (!wrote || std::rename(part.c_str(), job.path.c_str()) != 0) {
            // The reason is read before remove(), which may change errno.
            err = "cannot write " + job.path + ": " + std::strerror(errno);
            std::remove(part.c_str());
            ok = false;
        }
    }
    if (ok) {
        ++written_;
    } else {
        fail(job.path + ": " + err);
    }
}
