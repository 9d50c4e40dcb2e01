// The detector's view of its model: loads it, learns its input size, runs it
// on a picture already in device memory and fetches its outputs as floats.
#ifndef TQ_CNN_EXTRACTOR_H
#define TQ_CNN_EXTRACTOR_H

#include <cstdint>
#include <vector>

#include "acl/acl.h"
#include "model_process.h"
#include "tq_export.h"
#include "utils.h"

namespace tq_utils {

// Statuses: 0 success, -1 failure. One thread at a time per object.
class TQ_EXPORT CNNExtract {
public:
    // Detection confidence threshold, set by the detector; not read here.
    float confThreshold_ = 0.0f;

    /**
     * Load the model and learn its input size (elements 1 and 2 of the
     * first input's dims: height, width).
     *
     * @param modelPath Path of the model file; not kept.
     *
     * @return 0 on success; -1 when a step fails, when the model has no
     *         output, or when it has no first input with at least three dims
     *         whose height and width are positive. What was created stays for
     *         Release.
     */
    int32_t Init(const char *modelPath);

    /**
     * Run the model on an image whose bytes lie in device memory. Only
     * image.data and image.size are used; the bytes are read in place and
     * must stay valid until the call returns. Nothing is kept.
     *
     * @return 0 on success; -1 when the execution fails (its message is
     *         printed). The input is detached in either case.
     */
    int32_t Inference(ImageData &image);

    /**
     * Append every output tensor, in index order, as host floats.
     *
     * @param out Appended to, never cleared.
     *
     * @return 0 on success (nothing appended before a successful Init); -1
     *         when the buffer count is not the number of outputs Init found,
     *         a buffer, its size or its address is missing, or a copy fails
     *         (floats of earlier buffers stay in out).
     */
    int32_t PostProcess(std::vector<float> &out);

    // Unload the model, release its description and output buffers.
    void Release();

    // Valid after a successful Init.
    uint32_t GetInputWidth() const { return inputWidth_; }
    uint32_t GetInputHeight() const { return inputHeight_; }
    // Dims of every output, in index order; valid after a successful Init.
    const std::vector<std::vector<int32_t>> &GetOutputDims() const { return outputDims_; }

private:
    std::vector<std::vector<int32_t>> outputDims_;
    std::vector<std::vector<int32_t>> inputDims_;
    ModelProcess model_;
    uint32_t inputWidth_ = 0;
    uint32_t inputHeight_ = 0;
    aclrtRunMode runMode_ = ACL_DEVICE;
};

}  // namespace tq_utils

#endif
