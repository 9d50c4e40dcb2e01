// Writer of the stand-in's offline model files, for the packer and the tests.
// The format itself is described beside its reader in hostacl/src/model/.
#ifndef HOSTACL_MODEL_FILE_H
#define HOSTACL_MODEL_FILE_H

#include <cstdint>
#include <string>
#include <vector>

#include "acl/acl.h"

namespace hostacl {

struct ModelTensor {
    std::string name;
    std::vector<int64_t> dims;  // as aclmdlGetInputDims / aclmdlGetOutputDims report them
    int32_t dataType = 0;       // 0: float32
    uint64_t byteSize = 0;      // as aclmdlGetInputSizeByIndex / aclmdlGetOutputSizeByIndex report it
};

// Fixed outputs: every aclmdlExecute writes outputData[i] into output buffer i.
struct ConstModel {
    std::vector<ModelTensor> inputs;               // any count, any dims
    std::vector<ModelTensor> outputs;              // any count, any byte size
    std::vector<std::vector<uint8_t>> outputData;  // one per output, byteSize bytes each
};

// An ONNX network behind the device's pre-processing: the one input is an
// NV12 picture of width x height (input byte size width * height * 3 / 2),
// converted to RGB (BT.601, limited range), then per channel
// (value - mean[c]) * scale[c], fed as NCHW float [1, 3, height, width]
// in R, G, B order (or B, G, R when bgr). The reported input dims are
// [1, height, width, 3].
struct OnnxModel {
    std::vector<uint8_t> onnx;
    uint32_t width = 0;
    uint32_t height = 0;
    float mean[3] = {0.f, 0.f, 0.f};
    float scale[3] = {1.f, 1.f, 1.f};
    bool bgr = false;
    std::vector<ModelTensor> outputs;  // float32 outputs of the network, in order
};

// False with a reason in *err when the description is inconsistent or the
// file cannot be written.
ACL_FUNC_VISIBILITY bool writeConstModel(const std::string &path, const ConstModel &model, std::string *err);
ACL_FUNC_VISIBILITY bool writeOnnxModel(const std::string &path, const OnnxModel &model, std::string *err);
// The same files as bytes in memory (for building variants of a file).
ACL_FUNC_VISIBILITY bool encodeConstModel(const ConstModel &model, std::vector<uint8_t> *bytes, std::string *err);
ACL_FUNC_VISIBILITY bool encodeOnnxModel(const OnnxModel &model, std::vector<uint8_t> *bytes, std::string *err);

// The float32 outputs of an ONNX network (names, dims and byte sizes, as
// OnnxModel::outputs wants them) from one run on a zero picture of width x
// height, read the way a loaded model reads it. False with a reason in *err.
ACL_FUNC_VISIBILITY bool onnxOutputs(const std::vector<uint8_t> &onnx, uint32_t width, uint32_t height,
                                     std::vector<ModelTensor> *outputs, std::string *err);

}  // namespace hostacl

#endif
