// A stream's snapshots (--snapshots DIR): for each line crossing, the
// crossing vehicle's box with a margin, cropped and scaled on the VPC and
// encoded on JPEGE into DIR/STREAM/LINE-TRACK-FRAME.jpg, on a thread of its
// own behind a short queue. Tracking never waits for it: a crossing that
// finds the queue full gets no snapshot and is counted as dropped.
//
// Who owns what: a job queued holds the frame's pixels until its crop is
// done: a VDEC picture by a copy of Frame::dvpp (it goes back to its pool
// after the crop), a frame in host memory by a copy of the crop's own rows,
// made when the job is queued. The thread owns the JPEG encoder, the VPC's
// descriptions and its DVPP buffers.
#ifndef TQ_TOOLS_TQ_MOTOR_DETECT_SNAPSHOT_WRITER_H
#define TQ_TOOLS_TQ_MOTOR_DETECT_SNAPSHOT_WRITER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame.h"
#include "lines.h"
#include "tq_det_motor.h"
#include "tracking.h"

// Where a snapshot comes from in its frame and the size it is encoded at.
struct SnapshotArea {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // the crop, x1 and y1 past its end; all even
    int width = 0, height = 0;           // the picture: even, 32 at least, never above the crop's
    bool ok = false;                     // false: the frame is too small for one
};

// The box with kMargin of its size added on each side, at least 32 pixels
// each way (JPEGE's least), clamped to the frame (its even part), scaled so
// that its longer side is at most kLongestSide.
SnapshotArea snapshotArea(const tq_motor_box &b, int frameWidth, int frameHeight);

// A name safe as one path component: ASCII letters, digits, '-', '_' and
// single dots not at the start; every other byte '_'; at most 64 bytes; never
// empty, ".", "..", nor holding '/'.
std::string safeFileName(const std::string &name);

class SnapshotWriter {
public:
    static constexpr double kMargin = 0.1;
    static constexpr int kLongestSide = 320;
    static constexpr size_t kQueue = 16;

    // stream, lines: the names the files take (made safe). held: the thread
    // takes no job until close(), for the tests that fill the queue.
    SnapshotWriter(const std::string &stream, const std::string &dir, const std::vector<LineDef> &lines, bool held);
    ~SnapshotWriter();
    SnapshotWriter(const SnapshotWriter &) = delete;
    SnapshotWriter &operator=(const SnapshotWriter &) = delete;

    // Starts the thread and waits until it has opened JPEGE and the VPC;
    // false (the reason logged) when it cannot: take() then only counts.
    bool start();
    // On the tracking thread, after the frame is tracked: queues a snapshot
    // for each crossing and names its file in Crossing::snapshot.
    void take(const Frame &f, const tq_motor_result &r, FrameTracks &tracks);
    // No more crossings: what is queued is still written, then the thread ends.
    void close();
    void join();

    int64_t written() const { return written_; }
    int64_t dropped() const { return dropped_; }
    int64_t failed() const { return failed_; }
    // CPU seconds (each thread's own clock): queuing on the tracking thread,
    // the snapshot thread's work, and of that the part spent waiting for the
    // VPC and JPEGE (on the stand-in, their work itself). Read after join().
    double queueCpu() const { return queueCpu_; }
    double threadCpu() const { return threadCpu_; }
    double deviceCpu() const { return deviceCpu_; }

private:
    struct Job;
    struct Device;
    void run();
    bool pop(Job &job);
    void make(Device &d, Job &job);
    void fail(const std::string &why);

    std::string stream_, dir_;
    std::map<std::string, std::string> lineNames_;  // line -> its file name part
    const bool held_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Job> jobs_;
    std::vector<std::vector<uint8_t>> spares_;  // host crops' buffers, back from the thread
    bool closed_ = false;
    // Set by the thread once it knows whether it can work.
    bool ready_ = false, working_ = false;
    std::atomic<bool> toldFailure_{false};
    std::atomic<int64_t> written_{0}, dropped_{0}, failed_{0};
    double queueCpu_ = 0, threadCpu_ = 0, deviceCpu_ = 0;
};

#endif
