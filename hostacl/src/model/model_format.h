// Reader of the stand-in's model files (layout in FORMAT.md) and the parts of
// the model runtime that tests and the fuzzer reach directly.
#ifndef HOSTACL_MODEL_FORMAT_H
#define HOSTACL_MODEL_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal.h"

namespace hostacl {

constexpr char kModelMagic[8] = {'T', 'Q', 'O', 'M', 'O', 'D', 'E', 'L'};
constexpr uint32_t kModelVersion = 2;
constexpr uint32_t kKindConst = 1;
constexpr uint32_t kKindOnnx = 2;
constexpr size_t kDigestAt = 32;  // u32 CRC-32 of the rest of the file
constexpr size_t kPrefixSize = 36;

constexpr uint32_t kMaxTensors = 1024;
constexpr uint32_t kMaxNameLen = ACL_MAX_TENSOR_NAME_LEN - 1;  // room for the terminator
constexpr int32_t kMaxDataType = 12;
constexpr uint32_t kMaxPicture = 8192;
constexpr int32_t kDtFloat = 0;
constexpr int32_t kDtUint8 = 4;

struct TensorInfo {
    std::string name;
    std::vector<int64_t> dims;
    int32_t dataType = 0;
    uint64_t byteSize = 0;
};

struct ModelInfo {
    uint32_t kind = 0;
    // Pre-processing of ONNX models.
    uint32_t width = 0;
    uint32_t height = 0;
    float mean[3] = {0.f, 0.f, 0.f};
    float scale[3] = {1.f, 1.f, 1.f};
    bool bgr = false;
    std::vector<TensorInfo> inputs;
    std::vector<TensorInfo> outputs;
    // Header (from kPrefixSize on) and payload of the file. The device keeps
    // both in the weight memory.
    size_t headerSize = 0;
    size_t payloadOffset = 0;
    size_t payloadSize = 0;
};

// Checks the whole layout of a file held in memory: prefix, sizes and digest
// first, the header only once the digest matches. ACL_SUCCESS or a code of the
// invalid-file range; never reads outside [data, data + size).
HOSTACL_API aclError parseModel(const uint8_t *data, size_t size, ModelInfo *out);
// CRC-32 (zlib's) of a whole file except the digest field; size >= kPrefixSize.
HOSTACL_API uint32_t modelDigest(const uint8_t *data, size_t size);
// Writes modelDigest into the digest field (files of at least kPrefixSize bytes;
// shorter ones stay as they are). For tests and fuzzers that build variants.
HOSTACL_API void sealModel(std::vector<uint8_t> *bytes);
// parseModel plus the checks that need OpenCV (the ONNX payload is read).
HOSTACL_API aclError validateModel(const uint8_t *data, size_t size, ModelInfo *out);
HOSTACL_API void querySizes(const ModelInfo &info, size_t *workSize, size_t *weightSize);

// Fast 64-bit checksum of the weight memory.
uint64_t checksum(const uint8_t *data, size_t size);

// NV12 picture -> RGB (BT.601, limited range, levels rounded to integers) ->
// (v - mean[c]) * scale[c] per colour c, planar float [3, h, w], planes in
// R, G, B order (B, G, R when bgr). Width and height even.
HOSTACL_API void nv12ToPlanar(const uint8_t *nv12, uint32_t width, uint32_t height, const float mean[3],
                              const float scale[3], bool bgr, float *out);
// The same without vector instructions (what CPUs without AVX2 run).
HOSTACL_API void nv12ToPlanarPortable(const uint8_t *nv12, uint32_t width, uint32_t height, const float mean[3],
                                      const float scale[3], bool bgr, float *out);

// aclmdlLoadFromFileWithMem on a file already read into memory.
HOSTACL_API aclError loadModelFromMemory(const uint8_t *data, size_t size, uint32_t *modelId, void *workPtr,
                                         size_t workSize, void *weightPtr, size_t weightSize);

// Called by aclmdlExecute while it holds the model (test hook for the
// one-execution-per-model rule); empty: none.
HOSTACL_API void setExecuteHook(std::function<void()> hook);

}  // namespace hostacl

#endif
