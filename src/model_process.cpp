// Model runner: load, describe, wrap buffers, execute, release.
#include "model_process.h"

#include <algorithm>
#include <cstdio>

namespace {

// One inner list per tensor: the low 32 bits of each reported dim, so a
// dynamic -1 stays -1.
void AppendDims(const aclmdlIODims &dims, std::vector<std::vector<int32_t>> &list) {
    const size_t count = std::min<size_t>(dims.dimCount, ACL_MAX_DIM_CNT);
    std::vector<int32_t> one;
    one.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        one.push_back(static_cast<int32_t>(dims.dims[i]));
    }
    list.push_back(std::move(one));
}

// Frees a block of the model's memory and zeroes its pointer and size.
void FreeBlock(void *&mem, size_t &size) {
    if (mem != nullptr) {
        (void)aclrtFree(mem);
        mem = nullptr;
        size = 0;
    }
}

}  // namespace

ModelProcess::ModelProcess()
    : loaded_(false),
      modelId_(0),
      workMem_(nullptr),
      workSize_(0),
      weightMem_(nullptr),
      weightSize_(0),
      modelDesc_(nullptr),
      outputDataset_(nullptr),
      inputDataset_(nullptr) {}

ModelProcess::~ModelProcess() {
    Unload();
    DestroyDesc();
    DestroyInput();
    DestroyOutput();
}

int32_t ModelProcess::LoadModelFromFileWithMem(const char *modelPath) {
    if (loaded_) {
        return -1;
    }
    if (aclmdlQuerySize(modelPath, &workSize_, &weightSize_) != ACL_SUCCESS) {
        return -1;
    }
    if (aclrtMalloc(&workMem_, workSize_, ACL_MEM_MALLOC_HUGE_FIRST) != ACL_SUCCESS) {
        return -1;
    }
    if (aclrtMalloc(&weightMem_, weightSize_, ACL_MEM_MALLOC_HUGE_FIRST) != ACL_SUCCESS) {
        FreeBlock(workMem_, workSize_);
        return -1;
    }
    if (aclmdlLoadFromFileWithMem(modelPath, &modelId_, workMem_, workSize_, weightMem_, weightSize_) != ACL_SUCCESS) {
        FreeBlock(workMem_, workSize_);
        FreeBlock(weightMem_, weightSize_);
        return -1;
    }
    loaded_ = true;
    return 0;
}

int32_t ModelProcess::CreateDesc() {
    DestroyDesc();  // a repeated call replaces the description, never leaks it
    modelDesc_ = aclmdlCreateDesc();
    if (modelDesc_ == nullptr) {
        return -1;
    }
    if (aclmdlGetDesc(modelDesc_, modelId_) != ACL_SUCCESS) {
        return -1;
    }
    return 0;
}

void ModelProcess::DestroyDesc() {
    if (modelDesc_ != nullptr) {
        (void)aclmdlDestroyDesc(modelDesc_);
        modelDesc_ = nullptr;
    }
}

int32_t ModelProcess::CreateOutput(std::vector<std::vector<int32_t>> &outputDims) {
    if (modelDesc_ == nullptr) {
        return -1;
    }
    DestroyOutput();  // a repeated call rebuilds the buffers, never leaks them
    outputDataset_ = aclmdlCreateDataset();
    if (outputDataset_ == nullptr) {
        return -1;
    }
    const size_t n = aclmdlGetNumOutputs(modelDesc_);
    // Room first, so recording what is created below cannot throw.
    outputBuffers_.reserve(n);
    outputMem_.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const size_t size = aclmdlGetOutputSizeByIndex(modelDesc_, i);
        void *buffer = nullptr;
        if (aclrtMalloc(&buffer, size, ACL_MEM_MALLOC_NORMAL_ONLY) != ACL_SUCCESS) {
            return -1;
        }
        aclDataBuffer *dataBuffer = aclCreateDataBuffer(buffer, size);
        if (dataBuffer == nullptr) {
            (void)aclrtFree(buffer);
            return -1;
        }
        if (aclmdlAddDatasetBuffer(outputDataset_, dataBuffer) != ACL_SUCCESS) {
            (void)aclrtFree(buffer);
            (void)aclDestroyDataBuffer(dataBuffer);
            return -1;
        }
        outputMem_.push_back(buffer);
        outputBuffers_.push_back(dataBuffer);
        aclmdlIODims dims;
        if (aclmdlGetOutputDims(modelDesc_, i, &dims) != ACL_SUCCESS) {
            // The buffer already belongs to the dataset; DestroyOutput frees it.
            return -1;
        }
        AppendDims(dims, outputDims);
    }
    return 0;
}

int32_t ModelProcess::GetInputDims(std::vector<std::vector<int32_t>> &inputDims) {
    if (modelDesc_ == nullptr) {
        return -1;
    }
    const size_t n = aclmdlGetNumInputs(modelDesc_);
    for (size_t i = 0; i < n; ++i) {
        aclmdlIODims dims;
        if (aclmdlGetInputDims(modelDesc_, i, &dims) != ACL_SUCCESS) {
            return -1;
        }
        AppendDims(dims, inputDims);
    }
    return 0;
}

int32_t ModelProcess::CreateInput(void *inputDataBuffer, size_t bufferSize) {
    DestroyInput();  // an input left attached is replaced, never leaked
    // Room for the buffer's record before anything is created, so running
    // out of host memory leaves nothing behind.
    inputBuffers_.reserve(1);
    inputDataset_ = aclmdlCreateDataset();
    if (inputDataset_ == nullptr) {
        return -1;
    }
    return AddInputBuff(inputDataBuffer, bufferSize);
}

int32_t ModelProcess::AddInputBuff(void *inputDataBuffer, size_t bufferSize) {
    inputBuffers_.reserve(inputBuffers_.size() + 1);
    aclDataBuffer *dataBuffer = aclCreateDataBuffer(inputDataBuffer, bufferSize);
    if (dataBuffer == nullptr) {
        return -1;
    }
    // Ours from here on, added or not: DestroyInput releases it.
    inputBuffers_.push_back(dataBuffer);
    if (aclmdlAddDatasetBuffer(inputDataset_, dataBuffer) != ACL_SUCCESS) {
        return -1;
    }
    return 0;
}

int32_t ModelProcess::Execute() {
    const aclError ret = aclmdlExecute(modelId_, inputDataset_, outputDataset_);
    if (ret == ACL_SUCCESS) {
        return 0;
    }
    printf("[ERROR]  execute model failed, modelId is %u %d\n", modelId_, static_cast<int>(ret));
    return -1;
}

void ModelProcess::DestroyInput() {
    for (aclDataBuffer *dataBuffer : inputBuffers_) {
        (void)aclDestroyDataBuffer(dataBuffer);
    }
    inputBuffers_.clear();
    if (inputDataset_ == nullptr) {
        return;
    }
    (void)aclmdlDestroyDataset(inputDataset_);
    inputDataset_ = nullptr;
}

void ModelProcess::DestroyOutput() {
    for (size_t i = 0; i < outputBuffers_.size(); ++i) {
        (void)aclrtFree(outputMem_[i]);
        (void)aclDestroyDataBuffer(outputBuffers_[i]);
    }
    outputBuffers_.clear();
    outputMem_.clear();
    if (outputDataset_ == nullptr) {
        return;
    }
    (void)aclmdlDestroyDataset(outputDataset_);
    outputDataset_ = nullptr;
}

void ModelProcess::Unload() {
    if (!loaded_) {
        return;
    }
    if (aclmdlUnload(modelId_) != ACL_SUCCESS) {
        // Keep everything, so a later Unload tries again.
        return;
    }
    DestroyDesc();
    FreeBlock(workMem_, workSize_);
    FreeBlock(weightMem_, weightSize_);
    loaded_ = false;
}

aclmdlDataset *ModelProcess::GetModelOutputData() { return outputDataset_; }
