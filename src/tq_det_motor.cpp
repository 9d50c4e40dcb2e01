// The detector's C interface, and the decoding and suppression of the model
// output.
#include "tq_det_motor.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "acl/acl.h"
#include "cnn_extractor.h"
#include "dvpp_processx.h"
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

// Model input size assumed by the mapping back to frame pixels, whatever the
// model's own input size (the letterbox itself uses the model's size).
constexpr double kMapTarget = 224.0;
constexpr float kIouThreshold = 0.8f;
constexpr int32_t kRowFloats = 8;

// The record behind a handle; tears its parts down in dependency order.
struct DetectorHandle {
    aclrtStream stream = nullptr;
    std::unique_ptr<tq_utils::CNNExtract> extractor;
    std::unique_ptr<DvppProcessx> dvpp;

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

std::shared_ptr<DetectorHandle> findHandle(const void *h) {
    std::lock_guard<std::mutex> lock(gHandlesMutex);
    const auto it = gHandles.find(reinterpret_cast<uintptr_t>(h));
    return it == gHandles.end() ? nullptr : it->second;
}

// Takes over the record; 0 when the numbers are used up.
uintptr_t addHandle(std::unique_ptr<DetectorHandle> rec) {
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
int32_t toInt(float v) {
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

struct Letterbox {
    float scale;
    int32_t padW;
    int32_t padH;
};

Letterbox letterboxFor(int32_t W, int32_t H) {
    const float rw = static_cast<float>(kMapTarget / static_cast<double>(W));
    const float rh = static_cast<float>(kMapTarget / static_cast<double>(H));
    const int32_t target = static_cast<int32_t>(kMapTarget);
    Letterbox lb{};
    if (rw < rh) {
        lb.scale = rw;
        lb.padW = 0;
        lb.padH = (target - toInt(static_cast<float>(H) * rw)) / 2;
    } else {
        lb.scale = rh;
        lb.padH = 0;
        lb.padW = (target - toInt(static_cast<float>(W) * rh)) / 2;
    }
    return lb;
}

// Writes the fields one by one so the padding bytes keep the caller's values.
void mapRow(const std::vector<float> &row, const Letterbox &lb, int32_t W, int32_t H, tq_motor_box &box) {
    const int32_t L = toInt((row[0] - static_cast<float>(lb.padW)) / lb.scale);
    const int32_t U = toInt((row[1] - static_cast<float>(lb.padH)) / lb.scale);
    const int32_t R = toInt(row[2] / lb.scale + static_cast<float>(L));
    const int32_t B = toInt(row[3] / lb.scale + static_cast<float>(U));
    box.x1 = L < 0 ? 0 : L;
    box.y1 = U < 0 ? 0 : U;
    box.x2 = R >= W ? W - 1 : R;
    box.y2 = B >= H ? H - 1 : B;
    box.class_id = toInt(row[5]);
    box.score = static_cast<double>(row[4]);
}

// One frame; the block is written only once everything before succeeded.
int32_t processFrame(DetectorHandle &h, const zr_img &frame, uint32_t inW, uint32_t inH, tq_motor_result &result) {
    ImageData copy;
    if (Utils::CopyzrImageDataToDvppV2(copy, frame) != 0) {
        return -1;
    }
    ImageData boxed;
    if (h.dvpp->CropAndPadding(boxed, copy, inW, inH) != 0) {
        return -1;
    }
    if (h.extractor->Inference(boxed) != 0) {
        return -250;
    }
    std::vector<float> raw;
    if (h.extractor->PostProcess(raw) != 0) {
        return -252;
    }
    const Letterbox lb = letterboxFor(frame.width, frame.height);
    const float conf = h.extractor->confThreshold_;
    std::vector<std::vector<float>> rows;
    nms_yolov8(rows, raw, static_cast<int32_t>(raw.size() / kRowFloats), kRowFloats, conf, kIouThreshold);

    int32_t n = 0;
    for (const auto &row : rows) {
        if (n == TQ_MOTOR_MAX_BOXES) {
            break;  // the block holds 1000; later rows (higher classes, lower scores) are dropped
        }
        if (!(row[4] > conf)) {
            continue;
        }
        mapRow(row, lb, frame.width, frame.height, result.boxes[n]);
        ++n;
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
        rec->dvpp = std::make_unique<DvppProcessx>();
        if (rec->dvpp->InitResource(rec->stream) != 0) {
            return -1;
        }
        const uintptr_t id = addHandle(std::move(rec));
        if (id == 0) {
            return -1;
        }
        *handle = reinterpret_cast<void *>(id);
        return 0;
    } catch (...) {
        return -1;  // host memory exhausted; everything made so far is gone with the record
    }
}

extern "C" int32_t tq_motor_process_batch(void *handle, const zr_img *images, int32_t num_images,
                                          tq_motor_result *results) {
    // Held for the call, so a release on another thread cannot pull the
    // detector away mid-batch.
    const std::shared_ptr<DetectorHandle> live = findHandle(handle);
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
            const int32_t status = processFrame(h, frame, inW, inH, results[k]);
            if (status != 0) {
                return status;
            }
        }
    } catch (...) {
        return -1;  // host memory exhausted; the frame's records are already released
    }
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
