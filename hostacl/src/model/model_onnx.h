// ONNX networks of loaded models, run on the CPU with OpenCV's dnn module.
#ifndef HOSTACL_MODEL_ONNX_H
#define HOSTACL_MODEL_ONNX_H

#include <memory>
#include <vector>

#include "model_format.h"

namespace hostacl {

struct OnnxNet;
struct OnnxNetDeleter {
    void operator()(OnnxNet *n) const;
};
using OnnxNetPtr = std::unique_ptr<OnnxNet, OnnxNetDeleter>;

// Reads the network; with checkRun it is also run once on a zero picture and
// its outputs must match the header. Never throws.
aclError buildOnnx(const uint8_t *payload, size_t size, const ModelInfo &info, bool checkRun, OnnxNetPtr *out);

// NV12 input -> pre-processing in work memory -> network -> outs[i]
// (info.outputs[i].byteSize bytes each).
aclError runOnnx(OnnxNet &net, const ModelInfo &info, const uint8_t *nv12, uint8_t *work,
                 const std::vector<uint8_t *> &outs);

}  // namespace hostacl

#endif
