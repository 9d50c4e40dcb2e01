// CNN extractor: the model runner as the detector uses it.
#include "cnn_extractor.h"

#include <cstring>
#include <memory>

namespace tq_utils {

int32_t CNNExtract::Init(const char *modelPath) {
    if (aclrtGetRunMode(&runMode_) != ACL_SUCCESS) {
        return -1;
    }
    if (model_.LoadModelFromFileWithMem(modelPath) != 0) {
        return -1;
    }
    if (model_.CreateDesc() != 0) {
        return -1;
    }
    if (model_.CreateOutput(outputDims_) != 0) {
        return -1;
    }
    // Without an output every frame would fail later; a failing
    // aclmdlGetNumOutputs reports 0 outputs and lands here too.
    if (outputDims_.empty()) {
        return -1;
    }
    if (model_.GetInputDims(inputDims_) != 0) {
        return -1;
    }
    // The input size comes from the first input's dims [batch, height, width, ...];
    // refuse a model that does not have them rather than read past the list.
    if (inputDims_.empty() || inputDims_[0].size() < 3 || inputDims_[0][1] <= 0 || inputDims_[0][2] <= 0) {
        return -1;
    }
    inputHeight_ = static_cast<uint32_t>(inputDims_[0][1]);
    inputWidth_ = static_cast<uint32_t>(inputDims_[0][2]);
    return 0;
}

int32_t CNNExtract::Inference(ImageData &image) {
    // A failed CreateInput is not fatal here: Execute reports what is missing.
    (void)model_.CreateInput(image.data.get(), static_cast<uint64_t>(image.size));
    const int32_t ret = model_.Execute();
    model_.DestroyInput();
    return ret == 0 ? 0 : -1;
}

int32_t CNNExtract::PostProcess(std::vector<float> &out) {
    aclmdlDataset *dataset = model_.GetModelOutputData();
    const int32_t n = static_cast<int32_t>(aclmdlGetDatasetNumBuffers(dataset));
    // Init made one buffer per output: any other count is a failing query,
    // not an empty result.
    if (n < 0 || static_cast<size_t>(n) != outputDims_.size()) {
        return -1;
    }
    const aclrtMemcpyKind kind = runMode_ == ACL_HOST ? ACL_MEMCPY_DEVICE_TO_HOST : ACL_MEMCPY_DEVICE_TO_DEVICE;
    for (int32_t i = 0; i < n; ++i) {
        aclDataBuffer *dataBuffer = aclmdlGetDatasetBuffer(dataset, static_cast<size_t>(i));
        if (dataBuffer == nullptr) {
            return -1;
        }
        const uint32_t size = aclGetDataBufferSize(dataBuffer);
        if (size == 0) {
            return -1;  // output buffers are never empty (aclrtMalloc refuses 0): the query failed
        }
        void *address = aclGetDataBufferAddr(dataBuffer);
        if (address == nullptr) {
            return -1;
        }
        const uint32_t bytes = size & ~3u;
        const size_t count = size / 4;
        if (count == 0) {
            continue;  // fewer than 4 bytes: no whole float to fetch
        }
        // A whole output buffer can be large: keep it off the stack.
        std::unique_ptr<uint8_t[]> block(new uint8_t[bytes]);
        if (aclrtMemcpy(block.get(), bytes, address, bytes, kind) != ACL_SUCCESS) {
            return -1;
        }
        const size_t old = out.size();
        out.resize(old + count);
        std::memcpy(out.data() + old, block.get(), bytes);
    }
    return 0;
}

void CNNExtract::Release() {
    model_.Unload();
    model_.DestroyDesc();
    model_.DestroyOutput();
}

}  // namespace tq_utils
