// Python bindings of the detector: the platform set-up a C program does by
// hand, detectors, and the frame conversion the detector tool uses. The
// Python side (tq_det_motor/__init__.py) adds the frame type and the docs.
#include <fcntl.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "acl/acl.h"
#include "frame_convert.h"
#include "picture_source.h"
#include "tile_detect.h"
#include "tq_det_motor.h"
#include "video_source.h"

namespace py = pybind11;

namespace {

// Wraps the C detector library for Python: one platform per process, detector handles made under
// it, and pictures or raw frames brought into the NV12 layout the library reads. A platform must
// be open before a detector is made; each detector's core is registered with it, so closing the
// platform also releases the handles still in use. Frames are checked with the GIL held, the
// library then runs without it under the core's own lock, and Python arrays are built once the GIL
// is back. Library failures are raised through the error type held here, while wrong arguments
// raise Python's ordinary TypeError or ValueError.
PyObject *gErrorType = nullptr;  // tq_det_motor.Error, made at import

// Raises tq_det_motor.Error(message) with its status attribute. What the
// library printed before it failed is flushed first: C's standard output is
// fully buffered when it is no terminal, and the error points the caller there.
[[noreturn]] void RaiseError(const std::string &message, int status) {
    std::fflush(stdout);
    py::object err = py::reinterpret_borrow<py::object>(gErrorType)(message);
    err.attr("status") = status;
    PyErr_SetObject(gErrorType, err.ptr());
    throw py::error_already_set();
}

std::string StatusMeaning(int32_t status) {
    switch (status) {
        case -250:
            return "the model failed to run";
        case -252:
            return "the model output could not be fetched";
        default:
            return "refused frame, platform failure or host memory exhausted";
    }
}

// Standard output of the library during one call, gathered in a temporary
// file and written on to the real standard output afterwards, so the lines
// still appear and can also be quoted in an error. One capture at a time.
class StdoutCapture {
public:
    // The lock is taken before anything is redirected and is held until the object dies, since
    // descriptor 1 belongs to the whole process. Whatever other threads print meanwhile lands in
    // the captured text too.
    StdoutCapture() : lock_(mutex_) {
        // Text buffered before the capture must leave for the real output now; otherwise it would
        // be flushed into the temporary file and quoted as the library's.
        std::fflush(stdout);
        file_ = std::tmpfile();
        saved_ = dup(STDOUT_FILENO);
        // The order of the tests matters: descriptor 1 is replaced only once a saved copy exists
        // to put it back. If a step fails, the capture gathers nothing, the library prints
        // straight to the real output and Finish returns an empty string.
        if (file_ == nullptr || saved_ < 0 || dup2(fileno(file_), STDOUT_FILENO) < 0) {
            Restore();
        }
    }
    ~StdoutCapture() { Finish(); }
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    // Ends the capture and returns what was written.
    std::string Finish() {
        // The destructor calls Finish again after an explicit call; the stored text is returned
        // then, and nothing is printed twice.
        if (done_) {
            return text_;
        }
        // This flush must come while descriptor 1 still points at the temporary file. After
        // Restore, the buffered lines would go to the real output and be missing from the returned
        // text.
        std::fflush(stdout);
        Restore();
        if (file_ != nullptr) {
            std::rewind(file_);
            char buf[4096];
            size_t got = 0;
            while ((got = std::fread(buf, 1, sizeof buf, file_)) > 0) text_.append(buf, got);
            std::fclose(file_);
            file_ = nullptr;
        }
        // The text is repeated only after Restore, so it reaches the real standard output and not
        // the temporary file.
        if (!text_.empty()) {
            std::fwrite(text_.data(), 1, text_.size(), stdout);
            std::fflush(stdout);
        }
        done_ = true;
        return text_;
    }

private:
    void Restore() {
        if (saved_ >= 0) {
            (void)dup2(saved_, STDOUT_FILENO);
            close(saved_);
            saved_ = -1;
        }
    }

    static std::mutex mutex_;
    std::lock_guard<std::mutex> lock_;
    std::FILE *file_ = nullptr;
    int saved_ = -1;
    bool done_ = false;
    std::string text_;
};
std::mutex StdoutCapture::mutex_;

std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
        s.pop_back();
    }
    return s;
}

// Releases the GIL for the library's calls, except while the interpreter
// shuts down (objects freed then must not give it away). No lock of this
// module is ever waited for with the GIL held, nor the GIL with one held.
class Unlocked {
public:
    Unlocked() {
        if (!_Py_IsFinalizing()) state_ = PyEval_SaveThread();
    }
    // Members and locals are destroyed in reverse order, so a lock guard declared after an
    // Unlocked in the same scope is released before the GIL is waited for. Declaring them the
    // other way round could deadlock with a thread that holds the GIL and wants the lock.
    ~Unlocked() {
        if (state_ != nullptr) PyEval_RestoreThread(state_);
    }
    Unlocked(const Unlocked &) = delete;
    Unlocked &operator=(const Unlocked &) = delete;

private:
    PyThreadState *state_ = nullptr;
};

// ---- Platform ---------------------------------------------------------------

struct DetectorCore;

// A VDEC picture handed to Python. Its pool is freed with its last picture,
// which needs the platform's context: the platform lets every picture still
// held go before it closes.
struct DvppHold {
    std::mutex mu;
    std::shared_ptr<uint8_t> data;
};

// A video's source, which the platform finishes (its VDEC channel destroyed
// under the platform's context) before it closes.
struct VideoCore {
    std::mutex mu;
    std::unique_ptr<VideoSource> source;
    bool finished = false;
    bool byPlatform = false;  // finished by the platform's close, not the video's

    void FinishLocked(aclrtContext context) {
        if (finished) return;
        finished = true;
        if (context != nullptr) (void)aclrtSetCurrentContext(context);
        source->finish();
    }
};

// The one platform set-up of the process and the detectors made under it.
struct PlatformState {
    std::mutex mu;
    bool open = false;
    bool initialised = false;  // aclInit was ours (not an earlier one's)
    int32_t device = 0;
    aclrtContext context = nullptr;
    std::vector<std::weak_ptr<DetectorCore>> detectors;
    std::vector<std::weak_ptr<DvppHold>> pictures;
    std::vector<std::weak_ptr<VideoCore>> videos;
};

PlatformState &Platform() {
    static PlatformState *state = new PlatformState;  // outlives every object at exit
    return *state;
}

// One detector handle; its mutex keeps library calls on it one at a time.
struct DetectorCore {
    std::mutex mu;
    void *handle = nullptr;  // null once closed
    aclrtContext context = nullptr;
    tq_motor_model_info info{};
    std::vector<tq_motor_result> blocks;  // reused result blocks
    tiles::TileDetector tiler;            // for detect(..., tiles=True)

    // The caller holds mu, so no detection is using the handle. Clearing it makes a second close
    // do nothing, whether the first came from the detector or from the platform.
    void CloseLocked() {
        if (handle != nullptr) {
            (void)aclrtSetCurrentContext(context);
            tq_motor_release(handle);
            handle = nullptr;
        }
    }
};

class PyPlatform {
public:
    explicit PyPlatform(int32_t device) {
        std::string error;
        {
            Unlocked unlocked;
            error = Open(device);
        }
        if (!error.empty()) {
            RaiseError(error, -1);
        }
        mine_ = true;
        device_ = device;
    }
    ~PyPlatform() {
        // Closing also happens when Python drops an object that was never closed; an exception
        // leaving a destructor would end the process, so it is swallowed.
        try {
            Close();
        } catch (...) {
        }
    }
    PyPlatform(const PyPlatform &) = delete;
    PyPlatform &operator=(const PyPlatform &) = delete;

    // Closes every detector made under it, then the context, device and runtime.
    void Close() {
        if (!mine_) {
            return;
        }
        mine_ = false;
        Unlocked unlocked;
        PlatformState &p = Platform();
        // Videos first, without the platform's lock: a read in progress
        // takes it to make the context current.
        std::vector<std::weak_ptr<VideoCore>> videos;
        aclrtContext context = nullptr;
        {
            std::lock_guard<std::mutex> lock(p.mu);
            videos.swap(p.videos);
            context = p.context;
        }
        for (const std::weak_ptr<VideoCore> &w : videos) {
            if (std::shared_ptr<VideoCore> v = w.lock()) {
                v->source->stop();
                std::lock_guard<std::mutex> vl(v->mu);
                v->byPlatform = !v->finished;
                v->FinishLocked(context);
            }
        }
        std::lock_guard<std::mutex> lock(p.mu);
        for (const std::weak_ptr<DetectorCore> &w : p.detectors) {
            if (std::shared_ptr<DetectorCore> d = w.lock()) {
                std::lock_guard<std::mutex> dl(d->mu);
                d->CloseLocked();
            }
        }
        p.detectors.clear();
        (void)aclrtSetCurrentContext(p.context);
        for (const std::weak_ptr<DvppHold> &w : p.pictures) {
            if (std::shared_ptr<DvppHold> h = w.lock()) {
                std::lock_guard<std::mutex> hl(h->mu);
                h->data.reset();
            }
        }
        p.pictures.clear();
        (void)aclrtDestroyContext(p.context);
        (void)aclrtResetDevice(p.device);
        if (p.initialised) {
            (void)aclFinalize();
        }
        p.context = nullptr;
        p.open = false;
    }
    bool Closed() const { return !mine_; }
    int32_t Device() const { return device_; }

private:
    // The set-up a C program makes before its first detector; "" or what failed.
    static std::string Open(int32_t device) {
        PlatformState &p = Platform();
        std::lock_guard<std::mutex> lock(p.mu);
        // This runs without the GIL, so failures come back as text for the constructor to raise.
        if (p.open) {
            return "a Platform is already open in this process (device " + std::to_string(p.device) +
                   "): close it before opening another";
        }
        const aclError init = aclInit(nullptr);
        // A repeated initialisation counts as success: the runtime is already usable, and only the
        // duty to finalise it differs.
        if (init != ACL_SUCCESS && init != ACL_ERROR_REPEAT_INITIALIZE) {
            return "aclInit failed, aclRet = " + std::to_string(init);
        }
        const bool ours = init == ACL_SUCCESS;  // else the process had set the runtime up already
        aclError ret = aclrtSetDevice(device);
        if (ret != ACL_SUCCESS) {
            if (ours) (void)aclFinalize();
            return "aclrtSetDevice(" + std::to_string(device) + ") failed, aclRet = " + std::to_string(ret);
        }
        aclrtContext ctx = nullptr;
        ret = aclrtCreateContext(&ctx, device);
        if (ret != ACL_SUCCESS) {
            (void)aclrtResetDevice(device);
            if (ours) (void)aclFinalize();
            return "aclrtCreateContext failed, aclRet = " + std::to_string(ret);
        }
        // The shared state is written only after all the set-up calls have succeeded. Each failure
        // above undoes the earlier steps in reverse order and leaves open false.
        p.open = true;
        p.initialised = ours;
        p.device = device;
        p.context = ctx;
        return "";
    }

    bool mine_ = false;
    int32_t device_ = 0;
};

// ---- Frames -----------------------------------------------------------------

constexpr int kMinW = 17, kMinH = 6, kMaxSide = 8192;

// A frame checked against the header's layout, ready for the library: the
// caller's bytes when they are in that layout, else a repacked copy.
struct CheckedFrame {
    py::array keep;                 // the caller's array, alive for the call
    std::vector<uint8_t> packed;    // repacked copy, when one was needed
    std::shared_ptr<uint8_t> dvpp;  // a VDEC picture, in DVPP memory: img points into it
    zr_img img{};
};

py::object AttrOrNone(const py::handle &o, const char *name) {
    return py::hasattr(o, name) ? py::reinterpret_borrow<py::object>(o.attr(name)) : py::none();
}

// Frame from a numpy array: uint8, C-contiguous, 2-D, either in the layout
// (rows * 3 / 2, stride) of width x height, or packed (height * 3 / 2, width)
// with an even height (repacked when width is not a multiple of 16). Width
// and height come from the arguments, else the frame's own attributes, else
// its shape.
CheckedFrame CheckFrame(const py::handle &obj, py::object width, py::object height) {
    if (!py::isinstance<py::array>(obj)) {
        throw py::type_error("a frame is a numpy.ndarray of uint8 (NV12), not " +
                             std::string(py::str(py::type::handle_of(obj).attr("__name__"))));
    }
    py::array a = py::reinterpret_borrow<py::array>(obj);
    if (!a.dtype().is(py::dtype::of<uint8_t>())) {
        throw py::type_error("a frame's dtype must be uint8, not " + std::string(py::str(a.dtype())));
    }
    if (a.ndim() != 2) {
        throw py::value_error("a frame has 2 dimensions (rows, bytes per row), not " + std::to_string(a.ndim()));
    }
    if (!(a.flags() & py::array::c_style)) {
        throw py::value_error("a frame must be C-contiguous (numpy.ascontiguousarray makes it so)");
    }
    // An explicit argument wins over the frame's attribute, and each side is looked up on its own.
    // The later test refuses the case where only one of the two was found.
    if (width.is_none()) width = AttrOrNone(obj, "width");
    if (height.is_none()) height = AttrOrNone(obj, "height");
    const py::ssize_t rowsHave = a.shape(0), colsHave = a.shape(1);
    long w = 0, h = 0;
    if (width.is_none() != height.is_none()) {
        throw py::value_error("give both width and height, or neither");
    }
    if (width.is_none()) {
        // NV12 has three rows for every two picture rows: 1620 rows give 1620 / 3 * 2 = 1080.
        // Without a given width the column count is taken as the width, so padding in a row would
        // count as picture.
        if (rowsHave % 3 != 0) {
            throw py::value_error("a frame of shape (" + std::to_string(rowsHave) + ", " + std::to_string(colsHave) +
                                  ") is not NV12: its rows are not height * 3 / 2 (give width and height)");
        }
        w = static_cast<long>(colsHave);
        h = static_cast<long>(rowsHave / 3 * 2);
    } else {
        w = width.cast<long>();
        h = height.cast<long>();
    }
    // Done before the values are narrowed to int below, so negative or huge arguments are refused
    // rather than truncated.
    if (w < kMinW || h < kMinH || w > kMaxSide || h > kMaxSide) {
        throw py::value_error("frame size " + std::to_string(w) + " x " + std::to_string(h) +
                              " outside the scaler's 17..8192 x 6..8192");
    }
    CheckedFrame f;
    f.keep = a;
    const long stride = static_cast<long>(frame_convert::strideOf(static_cast<int>(w)));
    const long rows = static_cast<long>(frame_convert::rowsOf(static_cast<int>(h)));
    const uint8_t *data = static_cast<const uint8_t *>(a.data());
    // Tried first, so a frame whose packed form equals the layout is used in place without a copy.
    // The const_cast only fits the pointer to the library's record type.
    if (rowsHave == rows * 3 / 2 && colsHave == stride) {
        f.img = zr_img{const_cast<uint8_t *>(data), static_cast<int32_t>(w), static_cast<int32_t>(h), 0};
        return f;
    }
    // Luma and interleaved chroma rows are both w bytes wide, so one loop moves them all. With
    // width 100 and a stride of 112, row r goes from byte 100 * r to byte 112 * r and its last 12
    // bytes stay zero.
    if (h % 2 == 0 && rowsHave == h * 3 / 2 && colsHave == w) {
        f.packed.assign(static_cast<size_t>(stride) * rows * 3 / 2, 0);
        for (long r = 0; r < rowsHave; ++r) {
            std::memcpy(&f.packed[static_cast<size_t>(r * stride)], data + r * w, static_cast<size_t>(w));
        }
        f.img = zr_img{f.packed.data(), static_cast<int32_t>(w), static_cast<int32_t>(h), 0};
        return f;
    }
    throw py::value_error("a frame of shape (" + std::to_string(rowsHave) + ", " + std::to_string(colsHave) +
                          ") is not NV12 of " + std::to_string(w) + " x " + std::to_string(h) + ": expected (" +
                          std::to_string(rows * 3 / 2) + ", " + std::to_string(stride) + ")" +
                          (h % 2 == 0 ? " or (" + std::to_string(h * 3 / 2) + ", " + std::to_string(w) + ")" : ""));
}

// NV12 bytes in the layout, handed to Python as (rows * 3 / 2, stride) with
// the frame's size; the Python side wraps it in its frame type.
py::tuple FrameTuple(std::vector<uint8_t> &&nv12, int w, int h) {
    const py::ssize_t stride = frame_convert::strideOf(w), rows = frame_convert::rowsOf(h);
    // The bytes move to the heap without being copied, and the array is a view of them. The
    // capsule, as the array's base object, deletes the vector when the last array or view using it
    // is gone.
    auto *owned = new std::vector<uint8_t>(std::move(nv12));
    py::capsule free(owned, [](void *p) { delete static_cast<std::vector<uint8_t> *>(p); });
    py::array_t<uint8_t> arr({rows * 3 / 2, stride}, {stride, py::ssize_t(1)}, owned->data(), free);
    return py::make_tuple(arr, w, h);
}

py::tuple BgrToNv12(const py::array &image) {
    if (!image.dtype().is(py::dtype::of<uint8_t>())) {
        throw py::type_error("a BGR picture's dtype must be uint8, not " + std::string(py::str(image.dtype())));
    }
    if (image.ndim() != 3 || image.shape(2) != 3) {
        throw py::value_error("a BGR picture has shape (height, width, 3)");
    }
    if (!(image.flags() & py::array::c_style)) {
        throw py::value_error("a BGR picture must be C-contiguous (numpy.ascontiguousarray makes it so)");
    }
    const int h = static_cast<int>(image.shape(0)), w = static_cast<int>(image.shape(1));
    if (w < 1 || h < 1 || w > kMaxSide || h > kMaxSide) {
        throw py::value_error("picture size " + std::to_string(w) + " x " + std::to_string(h) +
                              " outside 1..8192 x 1..8192");
    }
    std::vector<uint8_t> nv12;
    {
        // The matrix borrows the array's memory. The caller's reference to image keeps that memory
        // alive while the conversion runs without the GIL.
        const cv::Mat bgr(h, w, CV_8UC3, const_cast<void *>(image.data()));
        Unlocked unlocked;
        nv12 = frame_convert::bgrToNv12(bgr);
    }
    return FrameTuple(std::move(nv12), w, h);
}

// A picture or raw frame read by the detector tool's own reader (media/):
// JPEG with TurboJPEG and PNG with OpenCV, both converted by the tool's
// conversion; raw .nv12/.yuv frames in the layout or packed, sized by the
// arguments or by _WxH in the name.
py::tuple Nv12FromFile(const std::string &path, int width, int height) {
    std::vector<unsigned char> bytes;
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            PyErr_SetFromErrnoWithFilename(errno == 0 ? PyExc_OSError : PyExc_OSError, path.c_str());
            throw py::error_already_set();
        }
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const bool raw = isRawFile(path);
    int w = width, h = height;
    if (raw && (w == 0 || h == 0) && !sizeFromName(path, w, h)) {
        throw py::value_error(path + ": no size for a raw frame (give width and height, or name it _WxH)");
    }
    Frame f;
    const PictureRead r = decodePicture(bytes, raw, w, h, f);
    switch (r.fault) {
        case PictureRead::None:
            break;
        case PictureRead::NoDecoder:
            throw std::runtime_error(r.detail);
        case PictureRead::RawSizeRefused:
            throw py::value_error(path + ": raw frame size outside 1..8192 x 1..8192");
        default:
            throw py::value_error(path + ": " + r.detail);
    }
    // A damaged picture still decodes (with a warning) as far as it goes, as in the tool.
    if (!r.warning.empty() && PyErr_WarnEx(PyExc_RuntimeWarning, (path + ": " + r.warning).c_str(), 1) != 0) {
        throw py::error_already_set();
    }
    return FrameTuple(std::move(f.nv12), f.width, f.height);
}

// ---- Video ------------------------------------------------------------------

// The platform's context made current on the calling thread: the VDEC
// decoder and the pool its pictures go back to need one; false without an
// open Platform.
bool MakePlatformCurrent() {
    PlatformState &p = Platform();
    std::lock_guard<std::mutex> lock(p.mu);
    return p.open && aclrtSetCurrentContext(p.context) == ACL_SUCCESS;
}

// A frame decoded on VDEC: its picture stays in DVPP memory, where the
// detector takes it; the pixels reach host memory only through ToNumpy.
struct PyDvppFrame {
    std::shared_ptr<DvppHold> hold = std::make_shared<DvppHold>();
    int width = 0, height = 0;
    int64_t index = 0;
    double pts = NAN;
    std::string source;

    PyDvppFrame() = default;
    PyDvppFrame(const PyDvppFrame &) = delete;
    PyDvppFrame &operator=(const PyDvppFrame &) = delete;
    ~PyDvppFrame() { Release(); }

    // Known to the platform, which lets it go at its close; counted among
    // its video's pictures held.
    void Adopt(std::shared_ptr<uint8_t> data, std::shared_ptr<std::atomic<int>> held) {
        hold->data = std::move(data);
        held_ = std::move(held);
        ++*held_;
        PlatformState &p = Platform();
        std::lock_guard<std::mutex> lock(p.mu);
        auto gone = [](const std::weak_ptr<DvppHold> &w) { return w.expired(); };
        p.pictures.erase(std::remove_if(p.pictures.begin(), p.pictures.end(), gone), p.pictures.end());
        p.pictures.push_back(hold);
    }
    std::shared_ptr<uint8_t> Data() const {
        std::lock_guard<std::mutex> lock(hold->mu);
        return hold->data;
    }
    // The picture goes back to its pool now (the pool freed with it once the
    // source is gone, under the platform's context).
    void Release() {
        Unlocked unlocked;
        PlatformState &p = Platform();
        std::lock_guard<std::mutex> lock(p.mu);
        if (p.open) (void)aclrtSetCurrentContext(p.context);
        std::lock_guard<std::mutex> hl(hold->mu);
        hold->data.reset();
        if (held_) --*held_;
        held_.reset();
    }
    size_t Bytes() const {
        return static_cast<size_t>(frame_convert::strideOf(width)) * frame_convert::rowsOf(height) * 3 / 2;
    }
    py::tuple ToNumpy() {
        const std::shared_ptr<uint8_t> data = Data();
        if (!data) throw py::value_error("the frame was released");
        std::vector<uint8_t> host(Bytes());
        aclError e = ACL_SUCCESS;
        {
            Unlocked unlocked;
            e = MakePlatformCurrent()
                    ? aclrtMemcpy(host.data(), host.size(), data.get(), host.size(), ACL_MEMCPY_DEVICE_TO_HOST)
                    : -1;
        }
        if (e != ACL_SUCCESS) RaiseError("cannot copy the frame to host memory, aclRet = " + std::to_string(e), -1);
        return FrameTuple(std::move(host), width, height);
    }

private:
    std::shared_ptr<std::atomic<int>> held_;
};

// A video file or network stream read by the tool's own video layer, one
// frame a call, on the calling thread without the GIL.
class PyVideo {
public:
    PyVideo(const std::string &input, const VideoSettings &s) : input_(input) {
        if (input.find('\0') != std::string::npos) throw py::value_error("the input holds a NUL character");
        if (s.decoder != "auto" && s.decoder != "cpu" && s.decoder != "vdec") {
            throw py::value_error("decoder is \"auto\", \"cpu\" or \"vdec\", not " +
                                  py::repr(py::str(s.decoder)).cast<std::string>());
        }
        if (s.every < 1) throw py::value_error("every must be 1 or more");
        if (s.batch < 1) throw py::value_error("batch must be 1 or more");
        if (s.reconnect < 0) throw py::value_error("reconnect must be 0 or more");
        if (!(s.timeout > 0) || !std::isfinite(s.timeout))
            throw py::value_error("timeout must be a finite number above 0");
        static std::once_flag log;
        std::call_once(log, installVideoLog);
        // Without a platform the media engine is out of reach: auto decodes on the CPU.
        VideoSettings settings = s;
        if (settings.decoder != "cpu") {
            bool open = false;
            {
                Unlocked unlocked;
                open = MakePlatformCurrent();
            }
            if (!open && settings.decoder == "vdec") {
                RaiseError("decoder=\"vdec\" needs an open Platform: open one with tq_det_motor.Platform() first", -1);
            }
            if (!open) settings.decoder = "cpu";
        }
        onPlatform_ = settings.decoder != "cpu";
        // As many as the source keeps for the caller (its queue is the batch here).
        maxHeld_ = std::max(16, 3 * settings.batch + 8);
        core_->source = std::make_unique<VideoSource>(input, settings);
        source_ = core_->source.get();
        if (onPlatform_) {
            PlatformState &p = Platform();
            std::lock_guard<std::mutex> lock(p.mu);
            auto gone = [](const std::weak_ptr<VideoCore> &w) { return w.expired(); };
            p.videos.erase(std::remove_if(p.videos.begin(), p.videos.end(), gone), p.videos.end());
            p.videos.push_back(core_);
        }
    }
    ~PyVideo() {
        try {
            Close();
        } catch (...) {
        }
    }
    PyVideo(const PyVideo &) = delete;
    PyVideo &operator=(const PyVideo &) = delete;

    // The next frame: an NV12 tuple (array, width, height, index, pts), a
    // PyDvppFrame, or None at the end.
    py::object Next() {
        Frame f;
        FrameSource::Next n = FrameSource::Next::End;
        // The decoder waits for a picture back that a program keeping every
        // frame never gives: refused rather than hung.
        if (source_->onVdec() && *held_ >= maxHeld_) {
            RaiseError(std::to_string(*held_) + " VDEC frames of " + input_ +
                           " are held at once, the most the decoder keeps for the caller: release() some, or keep "
                           "to_numpy() copies",
                       -1);
        }
        bool failed = false, gaveUp = false, noPlatform = false;
        {
            Unlocked unlocked;
            std::lock_guard<std::mutex> lock(core_->mu);
            noPlatform = core_->byPlatform;
            if (!core_->finished) {
                do {
                    // The media engine is gone with the Platform.
                    noPlatform = !MakePlatformCurrent() && onPlatform_;
                    n = noPlatform ? FrameSource::Next::End : source_->next(f);
                } while (n == FrameSource::Next::Failed);  // said on standard error; the stream goes on
                if (n == FrameSource::Next::End) {
                    failed = source_->failed();
                    gaveUp = source_->gaveUp();
                }
            }
        }
        if (n == FrameSource::Next::End) {
            if (noPlatform && !stopped_)
                RaiseError("the Platform was closed: " + input_ + " cannot be decoded on VDEC", -1);
            // A source the caller closed ended as asked, whatever it had reached.
            if (failed && !stopped_) RaiseError("cannot read " + input_ + " (the reason is on standard error)", -1);
            if (gaveUp && !stopped_) RaiseError(input_ + ": stream lost, given up after its reconnections", -1);
            return py::none();
        }
        if (f.dvpp) {
            auto d = std::make_unique<PyDvppFrame>();
            d->Adopt(std::move(f.dvpp), held_);
            d->width = f.width;
            d->height = f.height;
            d->index = f.index;
            d->pts = f.pts;
            d->source = f.source;
            return py::cast(std::move(d));
        }
        py::tuple t = FrameTuple(std::move(f.nv12), f.width, f.height);
        return py::make_tuple(t[0], t[1], t[2], f.index, f.pts);
    }
    // Stops the source: a read blocked on another thread gives up, what the
    // source holds is let go. The source itself lives as long as this object.
    void Close() {
        stopped_ = true;
        source_->stop();
        Unlocked unlocked;
        std::lock_guard<std::mutex> lock(core_->mu);
        if (core_->finished) return;
        (void)MakePlatformCurrent();
        core_->FinishLocked(nullptr);
    }
    bool Closed() {
        Unlocked unlocked;
        std::lock_guard<std::mutex> lock(core_->mu);
        return core_->finished;
    }
    // Read by other threads too: both are atomics of the source.
    bool OnVdec() const { return source_->onVdec(); }
    double FrameRate() const { return source_->frameRate(); }

private:
    std::string input_;
    std::shared_ptr<VideoCore> core_ = std::make_shared<VideoCore>();
    VideoSource *source_ = nullptr;  // core_'s, as long as this object
    bool onPlatform_ = false;        // may decode on VDEC: reads need the Platform
    int maxHeld_ = 16;
    std::shared_ptr<std::atomic<int>> held_ = std::make_shared<std::atomic<int>>(0);
    std::atomic<bool> stopped_{false};
};

// ---- Detector ---------------------------------------------------------------

py::dtype BoxDtype() {
    // Detect copies whole records with memcpy, so numpy must see the C layout, padding included:
    // five 4-byte integers end at byte 20, the 8-byte score starts at 24, and the record ends at
    // 32.
    static_assert(sizeof(tq_motor_box) == 32, "box record");
    py::list names, formats, offsets;
    const char *n[] = {"x1", "y1", "x2", "y2", "class_id", "score"};
    const char *f[] = {"<i4", "<i4", "<i4", "<i4", "<i4", "<f8"};
    const size_t o[] = {offsetof(tq_motor_box, x1), offsetof(tq_motor_box, y1),       offsetof(tq_motor_box, x2),
                        offsetof(tq_motor_box, y2), offsetof(tq_motor_box, class_id), offsetof(tq_motor_box, score)};
    for (int i = 0; i < 6; ++i) {
        names.append(n[i]);
        formats.append(f[i]);
        offsets.append(o[i]);
    }
    py::dict fields;
    fields["names"] = names;
    fields["formats"] = formats;
    fields["offsets"] = offsets;
    fields["itemsize"] = sizeof(tq_motor_box);
    return py::dtype::from_args(fields);
}

class PyDetector {
public:
    PyDetector(const std::string &modelPath, double threshold) : core_(std::make_shared<DetectorCore>()) {
        // Checked as the tool checks --threshold; the library takes any float.
        if (!std::isfinite(threshold) || threshold < 0.0 || threshold > 1.0) {
            throw py::value_error("threshold must be a number in [0, 1], not " +
                                  std::string(py::repr(py::float_(threshold))));
        }
        // The library takes a C string: a NUL would cut the path short.
        if (modelPath.find('\0') != std::string::npos) {
            throw py::value_error("model_path holds a NUL character");
        }
        bool open = false;
        int32_t status = 0;
        std::string printed;
        {
            Unlocked unlocked;
            PlatformState &p = Platform();
            std::lock_guard<std::mutex> lock(p.mu);
            open = p.open;
            if (open) {
                core_->context = p.context;
                tq_motor_param param{};
                param.model_path = modelPath.c_str();
                param.conf_threshold = static_cast<float>(threshold);
                StdoutCapture capture;
                status = aclrtSetCurrentContext(p.context) == ACL_SUCCESS ? tq_motor_init(&core_->handle, &param) : -1;
                printed = capture.Finish();
                if (status == 0) {
                    core_->info.struct_size = sizeof core_->info;
                    (void)tq_motor_get_model_info(core_->handle, &core_->info);
                    p.detectors.push_back(core_);
                }
            }
        }
        if (!open) {
            RaiseError("no Platform is open: open one with tq_det_motor.Platform() first", -1);
        }
        if (status != 0) {
            std::string message = "cannot make a detector from " + modelPath + ": tq_motor_init returned -1";
            message += printed.empty() ? " (no message: is the file there, and a packed model?)"
                                       : " (" + Trimmed(printed) + ")";
            RaiseError(message, status);
        }
    }
    ~PyDetector() {
        try {
            Close();
        } catch (...) {
        }
    }
    PyDetector(const PyDetector &) = delete;
    PyDetector &operator=(const PyDetector &) = delete;

    void Close() {
        // The GIL is given up before waiting, because a detection on another thread may hold the
        // mutex for as long as the library runs.
        Unlocked unlocked;
        std::lock_guard<std::mutex> lock(core_->mu);
        core_->CloseLocked();
    }
    bool Closed() {
        Unlocked unlocked;
        std::lock_guard<std::mutex> lock(core_->mu);
        // The handle is the single record of being closed, so this also reports a close made by
        // the platform. The call waits for a running detection to end.
        return core_->handle == nullptr;
    }
    // Needs no lock: the record is filled while the detector is being made and only read
    // afterwards.
    const tq_motor_model_info &Info() const { return core_->info; }

    // Detects in frames; one list of box arrays, one per frame.
    py::list Detect(const std::vector<CheckedFrame> &frames, bool tiles) {
        const size_t n = frames.size();
        std::vector<zr_img> imgs(n);
        for (size_t k = 0; k < n; ++k) imgs[k] = frames[k].img;
        int32_t status = 0;
        bool closed = false;
        std::vector<int32_t> counts(n, 0);
        size_t failed = 0;
        std::vector<tq_motor_box> boxes;  // every frame's, one after another
        {
            Unlocked unlocked;
            std::lock_guard<std::mutex> lock(core_->mu);
            if (core_->handle == nullptr) {
                closed = true;
            } else {
                if (core_->blocks.size() < n) core_->blocks.resize(n);
                // A failing batch leaves the failing frame's block and those after it untouched.
                for (size_t k = 0; k < n; ++k) core_->blocks[k].num_boxes = -1;
                (void)aclrtSetCurrentContext(core_->context);
                // Host frames and DVPP pictures go in runs of one kind, as the tool sends them.
                for (size_t from = 0; status == 0 && from < n;) {
                    const bool dvpp = static_cast<bool>(frames[from].dvpp);
                    size_t to = from + 1;
                    while (to < n && static_cast<bool>(frames[to].dvpp) == dvpp) ++to;
                    const auto count = static_cast<int32_t>(to - from);
                    zr_img *in = &imgs[from];
                    tq_motor_result *out = &core_->blocks[from];
                    status = tiles  ? core_->tiler.detect(core_->handle, in, count, dvpp, out)
                             : dvpp ? tq_motor_process_batch_dvpp(core_->handle, in, count, out)
                                    : tq_motor_process_batch(core_->handle, in, count, out);
                    from = to;
                }
                while (status != 0 && failed < n && core_->blocks[failed].num_boxes >= 0) ++failed;
                for (size_t k = 0; status == 0 && k < n; ++k) {
                    const tq_motor_result &r = core_->blocks[k];
                    counts[k] = r.num_boxes;
                    boxes.insert(boxes.end(), r.boxes, r.boxes + r.num_boxes);
                }
            }
        }
        if (closed) {
            RaiseError("the detector is closed", -1);
        }
        if (status != 0) {
            RaiseError("detection failed at frame " + std::to_string(failed) + " of " + std::to_string(n) +
                           " with status " + std::to_string(status) + " (" + StatusMeaning(status) +
                           "); the library's message, if any, is on standard output",
                       status);
        }
        static const py::dtype *dtype = new py::dtype(BoxDtype());  // never freed: outlives the interpreter
        py::list out;
        size_t at = 0;
        for (size_t k = 0; k < n; ++k) {
            py::array a(*dtype, std::vector<py::ssize_t>{counts[k]});
            if (counts[k] > 0) {
                std::memcpy(a.mutable_data(), &boxes[at], sizeof(tq_motor_box) * static_cast<size_t>(counts[k]));
            }
            at += static_cast<size_t>(counts[k]);
            out.append(a);
        }
        return out;
    }

private:
    std::shared_ptr<DetectorCore> core_;
};

const char *LayoutName(int32_t layout) {
    switch (layout) {
        case TQ_MOTOR_LAYOUT_ANCHOR_MAJOR:
            return "anchor-major";
        case TQ_MOTOR_LAYOUT_CHANNEL_MAJOR:
            return "channel-major";
        case TQ_MOTOR_LAYOUT_RECORDS_OF_8:
            return "records-of-8";
        default:
            return "unknown";
    }
}

}  // namespace

void BindTracking(py::module_ &m);  // track_bindings.cpp

PYBIND11_MODULE(_native, m) {
    m.doc() = "Native part of tq_det_motor; use the tq_det_motor package.";
    gErrorType =
        PyErr_NewExceptionWithDoc("tq_det_motor.Error", "A call of the detector library failed; .status is its status.",
                                  PyExc_RuntimeError, nullptr);
    m.attr("Error") = py::handle(gErrorType);

    py::class_<PyPlatform>(m, "Platform")
        .def(py::init<int32_t>(), py::arg("device") = 0)
        .def("close", &PyPlatform::Close)
        .def_property_readonly("closed", &PyPlatform::Closed)
        .def_property_readonly("device", &PyPlatform::Device);

    py::class_<PyDetector>(m, "Detector")
        .def(py::init<const std::string &, double>(), py::arg("model_path"), py::arg("threshold") = 0.25)
        .def("close", &PyDetector::Close)
        .def_property_readonly("closed", &PyDetector::Closed)
        .def("_info",
             [](const PyDetector &d) {
                 const tq_motor_model_info &i = d.Info();
                 return py::make_tuple(i.input_width, i.input_height, i.num_classes, LayoutName(i.layout),
                                       i.num_anchors);
             })
        .def(
            "_detect",
            [](PyDetector &d, const py::list &frames, const py::list &sizes, bool tiles) {
                std::vector<CheckedFrame> checked;
                checked.reserve(frames.size());
                for (size_t k = 0; k < frames.size(); ++k) {
                    if (py::isinstance<PyDvppFrame>(frames[k])) {
                        const PyDvppFrame &v = frames[k].cast<const PyDvppFrame &>();
                        CheckedFrame c;
                        c.dvpp = v.Data();
                        if (!c.dvpp) throw py::value_error("the frame was released");
                        c.img = zr_img{c.dvpp.get(), v.width, v.height, 0};
                        checked.push_back(std::move(c));
                        continue;
                    }
                    const py::tuple size = sizes[k].cast<py::tuple>();
                    checked.push_back(CheckFrame(frames[k], size[0], size[1]));
                }
                return d.Detect(checked, tiles);
            },
            py::arg("frames"), py::arg("sizes"), py::arg("tiles") = false);

    py::class_<PyDvppFrame>(m, "DvppFrame")
        .def_readonly("width", &PyDvppFrame::width)
        .def_readonly("height", &PyDvppFrame::height)
        .def_readonly("index", &PyDvppFrame::index)
        .def_readonly("pts", &PyDvppFrame::pts)
        .def_readonly("source", &PyDvppFrame::source)
        .def_property_readonly("released", [](const PyDvppFrame &f) { return !f.Data(); })
        .def("_to_numpy", &PyDvppFrame::ToNumpy)
        .def("release", &PyDvppFrame::Release);

    py::class_<PyVideo>(m, "Video")
        .def(py::init([](const std::string &input, const std::string &decoder, int every, int batch, bool realtime,
                         int reconnect, double timeout) {
                 VideoSettings s;
                 s.decoder = decoder;
                 s.every = every;
                 s.batch = batch;
                 s.queue = batch;
                 s.realtime = realtime;
                 s.reconnect = reconnect;
                 s.timeout = timeout;
                 return std::make_unique<PyVideo>(input, s);
             }),
             py::arg("input"), py::arg("decoder"), py::arg("every"), py::arg("batch"), py::arg("realtime"),
             py::arg("reconnect"), py::arg("timeout"))
        .def("_next", &PyVideo::Next)
        .def("close", &PyVideo::Close)
        .def_property_readonly("closed", &PyVideo::Closed)
        .def_property_readonly("on_vdec", &PyVideo::OnVdec)
        .def_property_readonly("frame_rate", &PyVideo::FrameRate);

    m.def("_is_stream_url", &isStreamUrl, py::arg("input"));
    m.def("bgr_to_nv12", &BgrToNv12, py::arg("image"));
    m.def("nv12_from_file", &Nv12FromFile, py::arg("path"), py::arg("width") = 0, py::arg("height") = 0);
    m.def("version", &tq_motor_getversion);
    m.attr("box_dtype") = BoxDtype();
    BindTracking(m);
}
