// The detector's C interface, and the decoding and suppression of the model
// output.
#include "tq_det_motor.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "acl/acl.h"
#include "cnn_extractor.h"
#include "dvpp_processx.h"
#include "letterbox_geometry.h"
#include "utils.h"
#include "yolov8_nms.h"

namespace {
const char kVersion[] = "tq_motor_vdec_arm_v310p_0.0.2.20230810";
}  // namespace

extern "C" const char *tq_motor_getversion(void) { return kVersion; }

// ---- Decoding and non-maximum suppression -------------------------------
// The algorithm lives in nms_yolov8_impl.h so a checked-containers test build
// can compile it directly.
#include "nms_yolov8_impl.h"
#include "yolov8_nms.h"

void nms_yolov8(std::vector<std::vector<float>> &output, const std::vector<float> &input, int32_t numAnchors,
                int32_t rowSize, float confThreshold, float iouThreshold) {
    tq_nms::NmsYolov8(output, input, numAnchors, rowSize, confThreshold, iouThreshold);
}

float iou(const float *a, const float *b) { return tq_nms::Iou(a, b); }

bool cmp(const std::vector<float> &a, const std::vector<float> &b) { return a[4] > b[4]; }

// ---- C interface ---------------------------------------------------------

namespace {

constexpr float kIouThreshold = 0.8f;
constexpr int32_t kRowFloats = 8;

// How the model's output is read, settled once at init.
struct OutputLayout {
    // false: one [1, A, B] or [A, B] output read with the dims; true: any
    // other output, the whole list read as records of 8 floats.
    bool plainRecords = true;
    bool channelMajor = false;       // rows of all anchors' cx, cy, w, h, scores
    int32_t anchors = 0;             // records of 8 at init for plain records
    int32_t rowFloats = kRowFloats;  // 4 + classes
};

// The record behind a handle; tears its parts down in dependency order.
struct DetectorHandle {
    aclrtStream stream = nullptr;
    std::unique_ptr<tq_utils::CNNExtract> extractor;
    std::unique_ptr<DvppProcessx> dvpp;
    OutputLayout layout;

    ~DetectorHandle() {
        if (extractor) {
            extractor->Release();
            extractor.reset();
        }
        dvpp.reset();  // destroys the channel
        if (stream != nullptr) {
            (void)aclrtDestroyStream(stream);
            stream = nullptr;
        }
    }
};

// Live handles. Only this registry is shared between threads. A handle is a
// number drawn from a counter, never an address, so it is never given out
// twice in a process: a released handle stays unknown however many detectors
// come and go, and a batch or a release through it is refused.
std::mutex gHandlesMutex;
std::unordered_map<uintptr_t, std::shared_ptr<DetectorHandle>> gHandles;
uintptr_t gLastHandle = 0;

std::shared_ptr<DetectorHandle> FindHandle(const void *h) {
    std::lock_guard<std::mutex> lock(gHandlesMutex);
    const auto it = gHandles.find(reinterpret_cast<uintptr_t>(h));
    return it == gHandles.end() ? nullptr : it->second;
}

// Takes over the record; 0 when the numbers are used up.
uintptr_t AddHandle(std::unique_ptr<DetectorHandle> rec) {
    std::shared_ptr<DetectorHandle> shared(std::move(rec));
    std::lock_guard<std::mutex> lock(gHandlesMutex);
    if (gLastHandle == UINTPTR_MAX) {
        return 0;
    }
    const uintptr_t id = gLastHandle + 1;
    gHandles.emplace(id, std::move(shared));
    gLastHandle = id;
    return id;
}

// Float to signed 32-bit, truncating toward zero, saturating, NaN -> 0.
int32_t ToInt(float v) {
    if (std::isnan(v)) {
        return 0;
    }
    if (v >= 2147483648.0f) {
        return INT32_MAX;
    }
    if (v < -2147483648.0f) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(v);
}

std::string DimsText(const std::vector<int32_t> &dims) {
    std::string t = "[";
    for (size_t i = 0; i < dims.size(); ++i) {
        t += (i ? ", " : "") + std::to_string(dims[i]);
    }
    return t + "]";
}

// Reads the layout from the output dims: one output [1, A, B] or [A, B] is
// anchor-major when B < A (A anchors of B floats), channel-major when A < B
// (A rows of B anchors). Anything else keeps records of 8 floats over the
// whole list. false (with its message) when the one output cannot be read as
// records of at least one class, or its size disagrees with its dims; false
// without one when the output cannot be fetched.
bool ReadLayout(tq_utils::CNNExtract &extractor, OutputLayout &layout) {
    // What a frame's fetch will deliver.
    std::vector<float> probe;
    if (extractor.PostProcess(probe) != 0) {
        return false;
    }
    layout.anchors = static_cast<int32_t>(std::min<size_t>(probe.size() / kRowFloats, INT32_MAX));
    const std::vector<std::vector<int32_t>> &outs = extractor.GetOutputDims();
    if (outs.size() != 1) {
        return true;
    }
    const std::vector<int32_t> &d = outs[0];
    const bool batchOfOne = d.size() == 3 && d[0] == 1;
    if (!batchOfOne && d.size() != 2) {
        return true;
    }
    const int64_t A = d[d.size() - 2];
    const int64_t B = d[d.size() - 1];
    if (A == B && A > 0) {
        return true;  // no way to tell anchors from channels
    }
    const int64_t rowFloats = std::min(A, B);
    const int64_t anchors = std::max(A, B);
    if (rowFloats < 5 || static_cast<uint64_t>(probe.size()) != static_cast<uint64_t>(A * B)) {
        std::printf(
            "[ERROR]  model output dims %s (%zu floats) cannot be read as detection records of 4 + C "
            "floats, C >= 1\n",
            DimsText(d).c_str(), probe.size());
        return false;
    }
    layout.plainRecords = false;
    layout.channelMajor = A < B;
    layout.anchors = static_cast<int32_t>(anchors);
    layout.rowFloats = static_cast<int32_t>(rowFloats);
    return true;
}

// Whether the scaler can letterbox a frame into the model input: picture and
// crop sizes (a row stride of at least 32 bytes, so at least 17 columns; at
// least 6 rows; at most 8192 either way), an output picture of 17..4096 x
// 6..4096 (the model input), a paste region of at least 10 x 6 inside it,
// scaling per axis within [1/32, 16].
bool FrameFits(int32_t W, int32_t H, uint32_t inW, uint32_t inH, const tq_letterbox::PasteRect &r) {
    if (W < 17 || H < 6 || W > 8192 || H > 8192) {
        return false;
    }
    if (inW < 17 || inH < 6 || inW > 4096 || inH > 4096) {
        return false;
    }
    if (r.left > r.right || r.top > r.bottom || r.right >= inW || r.bottom >= inH) {
        return false;
    }
    const uint64_t cropW = static_cast<uint64_t>(W) & ~uint64_t{1};
    const uint64_t cropH = static_cast<uint64_t>(H) & ~uint64_t{1};
    const uint64_t pasteW = uint64_t{r.right} - r.left + 1;
    const uint64_t pasteH = uint64_t{r.bottom} - r.top + 1;
    if (pasteW < 10 || pasteH < 6) {
        return false;
    }
    return pasteW * 32 >= cropW && pasteW <= cropW * 16 && pasteH * 32 >= cropH && pasteH <= cropH * 16;
}

// Maps one row from the paste rectangle back to frame pixels and writes it,
// field by field so the padding bytes keep the caller's values. false (and
// nothing written) when the row is no box (a size below zero or not a number,
// an edge that is not a number) or lies wholly outside the frame.
bool MapRow(const std::vector<float> &row, const tq_letterbox::PasteRect &r, int32_t W, int32_t H, tq_motor_box &box) {
    if (!(row[2] >= 0.0f) || !(row[3] >= 0.0f)) {
        return false;
    }
    const float sx = static_cast<float>(W) / static_cast<float>(r.right - r.left + 1);
    const float sy = static_cast<float>(H) / static_cast<float>(r.bottom - r.top + 1);
    const float pl = static_cast<float>(r.left);
    const float pt = static_cast<float>(r.top);
    const float l = (row[0] - pl) * sx;
    const float u = (row[1] - pt) * sy;
    const float rr = (row[0] + row[2] - pl) * sx;
    const float b = (row[1] + row[3] - pt) * sy;
    // Written as negations so that NaN edges (an infinite width, say) fail too.
    if (!(rr > 0.0f) || !(b > 0.0f) || !(l < static_cast<float>(W)) || !(u < static_cast<float>(H))) {
        return false;
    }
    const auto clamp = [](int32_t v, int32_t hi) { return v < 0 ? 0 : (v > hi ? hi : v); };
    box.x1 = clamp(ToInt(l), W - 1);
    box.y1 = clamp(ToInt(u), H - 1);
    box.x2 = clamp(ToInt(rr), W - 1);
    box.y2 = clamp(ToInt(b), H - 1);
    box.class_id = ToInt(row[5]);
    box.score = static_cast<double>(row[4]);
    return true;
}

// Where a batch's frames lie: copied into DVPP memory first, or already
// there and letterboxed in place.
enum class FrameSource { kCopy, kDvpp };

// The caller's DVPP frame as a picture record that does not own its bytes:
// the aliasing constructor with an empty owner allocates nothing and frees
// nothing.
ImageData BorrowDvppFrame(const zr_img &frame) {
    ImageData pic;
    pic.width = static_cast<uint32_t>(frame.width);
    pic.height = static_cast<uint32_t>(frame.height);
    pic.alignWidth = (pic.width + 15) & ~15u;
    pic.alignHeight = (pic.height + 1) & ~1u;
    pic.size = pic.alignWidth * pic.alignHeight * 3 / 2;  // frames that fit the scaler stay far below 2^32
    pic.data = std::shared_ptr<uint8_t>(std::shared_ptr<uint8_t>(), frame.data);
    return pic;
}

// One frame; the block is written only once everything before succeeded.
int32_t ProcessFrame(DetectorHandle &h, const zr_img &frame, FrameSource source, uint32_t inW, uint32_t inH,
                     tq_motor_result &result) {
    // The rectangle the letterbox below pastes the frame into: the job
    // computes it from the same frame and model sizes.
    const tq_letterbox::PasteRect paste = tq_letterbox::LetterboxPasteRect(
        static_cast<uint32_t>(frame.width), static_cast<uint32_t>(frame.height), inW, inH);
    if (!FrameFits(frame.width, frame.height, inW, inH, paste)) {
        std::printf("[ERROR]   frame %d x %d cannot be letterboxed into the model input %u x %u\n", frame.width,
                    frame.height, inW, inH);
        return -1;
    }
    ImageData picture;
    if (source == FrameSource::kDvpp) {
        picture = BorrowDvppFrame(frame);
    } else if (Utils::CopyzrImageDataToDvppV2(picture, frame) != 0) {
        return -1;
    }
    ImageData boxed;
    if (h.dvpp->CropAndPadding(boxed, picture, inW, inH) != 0) {
        if (source == FrameSource::kDvpp) {
            // The platform has no way to ask where memory lies: the scaler's
            // refusal is the test, and this says what it most likely means.
            std::printf(
                "[ERROR]   frame %d x %d at %p could not be letterboxed where it lies: a DVPP batch takes frames in "
                "acldvppMalloc memory, %u bytes from data\n",
                frame.width, frame.height, static_cast<const void *>(frame.data), picture.size);
        }
        return -1;
    }
    if (h.extractor->Inference(boxed) != 0) {
        return -250;
    }
    std::vector<float> raw;
    if (h.extractor->PostProcess(raw) != 0) {
        return -252;
    }
    const float conf = h.extractor->confThreshold_;
    const OutputLayout &lay = h.layout;
    std::vector<std::vector<float>> rows;
    if (lay.plainRecords) {
        nms_yolov8(rows, raw, static_cast<int32_t>(raw.size() / kRowFloats), kRowFloats, conf, kIouThreshold);
    } else if (raw.size() != static_cast<size_t>(lay.anchors) * static_cast<size_t>(lay.rowFloats)) {
        return -252;  // the output no longer matches the dims read at init
    } else if (lay.channelMajor) {
        tq_nms::NmsYolov8Channels(rows, raw, lay.anchors, lay.rowFloats, conf, kIouThreshold);
    } else {
        nms_yolov8(rows, raw, lay.anchors, lay.rowFloats, conf, kIouThreshold);
    }

    int32_t n = 0;
    for (const auto &row : rows) {
        if (n == TQ_MOTOR_MAX_BOXES) {
            break;  // the block holds 1000; later rows (higher classes, lower scores) are dropped
        }
        if (!(row[4] > conf)) {
            continue;
        }
        if (MapRow(row, paste, frame.width, frame.height, result.boxes[n])) {
            ++n;
        }
    }
    result.num_boxes = n;
    return 0;
}

}  // namespace

extern "C" int32_t tq_motor_init(void **handle, const tq_motor_param *param) {
    if (handle == nullptr || param == nullptr || param->model_path == nullptr) {
        return -1;
    }
    try {
        auto rec = std::make_unique<DetectorHandle>();
        if (aclrtCreateStream(&rec->stream) != ACL_SUCCESS) {
            rec->stream = nullptr;
            return -1;
        }
        rec->extractor = std::make_unique<tq_utils::CNNExtract>();
        rec->extractor->confThreshold_ = param->conf_threshold;
        if (rec->extractor->Init(param->model_path) != 0) {
            return -1;  // the record's destructor releases the extractor and the stream
        }
        if (!ReadLayout(*rec->extractor, rec->layout)) {
            return -1;
        }
        rec->dvpp = std::make_unique<DvppProcessx>();
        if (rec->dvpp->InitResource(rec->stream) != 0) {
            return -1;
        }
        const uintptr_t id = AddHandle(std::move(rec));
        if (id == 0) {
            return -1;
        }
        *handle = reinterpret_cast<void *>(id);
        return 0;
    } catch (...) {
        return -1;  // host memory exhausted; everything made so far is gone with the record
    }
}

namespace {

// Both batch calls: frames in array order, stopping at the first failure.
int32_t ProcessBatch(void *handle, const zr_img *images, int32_t num_images, tq_motor_result *results,
                     FrameSource source) {
    // Held for the call, so a release on another thread cannot pull the
    // detector away mid-batch.
    const std::shared_ptr<DetectorHandle> live = FindHandle(handle);
    if (!live) {
        return -1;
    }
    DetectorHandle &h = *live;
    const uint32_t inW = h.extractor->GetInputWidth();
    const uint32_t inH = h.extractor->GetInputHeight();
    if (num_images <= 0) {
        return 0;
    }
    if (images == nullptr || results == nullptr) {
        return -1;
    }
    try {
        for (int32_t k = 0; k < num_images; ++k) {
            const zr_img &frame = images[k];
            if (frame.data == nullptr || frame.width <= 0 || frame.height <= 0) {
                std::printf("[ERROR]   Dezuvavizida get null input ptr!\n");
                return -1;
            }
            const int32_t status = ProcessFrame(h, frame, source, inW, inH, results[k]);
            if (status != 0) {
                return status;
            }
        }
    } catch (...) {
        return -1;  // host memory exhausted; the frame's records are already released
    }
    return 0;
}

int32_t LayoutCode(const OutputLayout &lay) {
    if (lay.plainRecords) {
        return TQ_MOTOR_LAYOUT_RECORDS_OF_8;
    }
    return lay.channelMajor ? TQ_MOTOR_LAYOUT_CHANNEL_MAJOR : TQ_MOTOR_LAYOUT_ANCHOR_MAJOR;
}

}  // namespace

extern "C" int32_t tq_motor_process_batch(void *handle, const zr_img *images, int32_t num_images,
                                          tq_motor_result *results) {
    return ProcessBatch(handle, images, num_images, results, FrameSource::kCopy);
}

extern "C" int32_t tq_motor_process_batch_dvpp(void *handle, const zr_img *images, int32_t num_images,
                                               tq_motor_result *results) {
    return ProcessBatch(handle, images, num_images, results, FrameSource::kDvpp);
}

extern "C" int32_t tq_motor_get_model_info(void *handle, tq_motor_model_info *info) {
    constexpr uint32_t kFirstVersion = offsetof(tq_motor_model_info, num_anchors) + sizeof(int32_t);
    if (info == nullptr || info->struct_size < kFirstVersion) {
        return -1;
    }
    const std::shared_ptr<DetectorHandle> live = FindHandle(handle);
    if (!live) {
        return -1;
    }
    tq_motor_model_info mine{};
    mine.input_width = static_cast<int32_t>(live->extractor->GetInputWidth());
    mine.input_height = static_cast<int32_t>(live->extractor->GetInputHeight());
    mine.num_classes = live->layout.rowFloats - 4;
    mine.layout = LayoutCode(live->layout);
    mine.num_anchors = live->layout.anchors;
    const uint32_t n = std::min<uint32_t>(info->struct_size, sizeof mine);
    mine.struct_size = n;
    // Fields beyond the caller's struct_size are not the caller's memory.
    std::memcpy(info, &mine, n);
    return 0;
}

extern "C" void tq_motor_release(void *handle) {
    if (handle == nullptr) {
        return;
    }
    std::shared_ptr<DetectorHandle> gone;
    {
        std::lock_guard<std::mutex> lock(gHandlesMutex);
        const auto it = gHandles.find(reinterpret_cast<uintptr_t>(handle));
        if (it == gHandles.end()) {
            return;  // unknown or already released
        }
        gone = std::move(it->second);
        gHandles.erase(it);
    }
    // The detector goes here, outside the lock (or with a batch still running
    // through it, when that batch ends).
}
