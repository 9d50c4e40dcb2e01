// Rewrites of an ONNX network's graph before OpenCV reads it, where the
// network's answer stays the same up to rounding.
#ifndef HOSTACL_ONNX_FUSE_H
#define HOSTACL_ONNX_FUSE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "acl/acl.h"

namespace hostacl {

// The ONNX model with each x * Sigmoid(x) (a Sigmoid whose only reader is a
// Mul of it with its own input) as one Swish node: OpenCV runs a Sigmoid and
// a Mul as two layers, each a pass over the tensor and a parallel loop of its
// own. *fused counts the nodes rewritten. Returns an empty string (and *fused = 0) when there is
// nothing to fuse or the bytes are not a model this reads: the caller then
// uses the bytes as they are. Never throws but std::bad_alloc. Exported for
// the stand-in's tests.
ACL_FUNC_VISIBILITY std::string fuseSwish(const uint8_t *onnx, size_t size, int *fused);

}  // namespace hostacl

#endif
