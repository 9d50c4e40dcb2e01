// Pre-processing of the NV12 input and the ONNX network behind it.
#include <cstring>
#include <new>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "hostacl/model_file.h"
#include "model_onnx.h"
#include "onnx_fuse.h"

namespace hostacl {

// outNames[i] and results[i] belong to info.outputs[i]; every copy out relies on that pairing. A
// run writes both net and results, so one object serves one run at a time.
struct OnnxNet {
    cv::dnn::Net net;
    std::vector<cv::String> outNames;
    std::vector<cv::Mat> results;  // kept, so that executions reuse the blobs
};

// Defined here because the header only declares OnnxNet, and deleting needs the complete type.
void OnnxNetDeleter::operator()(OnnxNet *n) const { delete n; }

namespace {

// The network set up for the CPU and the names of its unconnected outputs;
// false when the payload holds no network. Throws what OpenCV throws. Each
// x * Sigmoid(x) is read as one Swish layer (onnx_fuse.h).
bool readNet(const uint8_t *payload, size_t size, cv::dnn::Net *net, std::vector<cv::String> *unconnected) {
    int fused = 0;
    const std::string swish = fuseSwish(payload, size, &fused);
    *net = fused > 0 ? cv::dnn::readNetFromONNX(swish.data(), swish.size())
                     : cv::dnn::readNetFromONNX(reinterpret_cast<const char *>(payload), size);
    if (net->empty()) return false;
    net->setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net->setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    *unconnected = net->getUnconnectedOutLayersNames();
    return true;
}

// The blob of a zero picture, as the pre-processing would hand it over.
cv::Mat zeroPicture(uint32_t width, uint32_t height) {
    // Batch, colour planes, rows, columns: height comes before width, so a 640x480 picture is {1,
    // 3, 480, 640}.
    const int shape[4] = {1, 3, int(height), int(width)};
    return cv::Mat(4, shape, CV_32F, cv::Scalar(0));
}

// Turns what OpenCV throws into codes. outs gets one blob per name, in the order of names.
aclError forward(cv::dnn::Net &net, const std::vector<cv::String> &names, const cv::Mat &blob,
                 std::vector<cv::Mat> *outs) {
    try {
        net.setInput(blob);
        net.forward(*outs, names);
        return ACL_SUCCESS;
    } catch (const std::bad_alloc &) {
        // bad_alloc is itself a std::exception, so this handler has to come first to keep its own
        // code.
        return ACL_ERROR_BAD_ALLOC;
    } catch (const std::exception &) {
        return ACL_ERROR_INTERNAL_ERROR;
    }
}

// What runOnnx needs before it may memcpy: float blobs, each in one piece and of exactly the
// header's byte size. Shapes are not compared, only total bytes: {1, 84, 8400} counts as 705600 *
// 4 = 2822400.
bool outputsMatch(const std::vector<cv::Mat> &outs, const ModelInfo &info) {
    if (outs.size() != info.outputs.size()) return false;
    for (size_t i = 0; i < outs.size(); ++i) {
        if (outs[i].type() != CV_32F || !outs[i].isContinuous() ||
            uint64_t(outs[i].total()) * sizeof(float) != info.outputs[i].byteSize)
            return false;
    }
    return true;
}

}  // namespace

// *out is emptied first and filled only on success, so a failed call leaves no network behind. An
// unreadable payload gives ACL_ERROR_PARSE_FILE, one that disagrees with the header
// ACL_ERROR_FILE_ATTR_INVALID.
aclError buildOnnx(const uint8_t *payload, size_t size, const ModelInfo &info, bool checkRun, OnnxNetPtr *out) {
    out->reset();
    OnnxNetPtr n(new (std::nothrow) OnnxNet);
    if (!n) return ACL_ERROR_BAD_ALLOC;
    std::vector<cv::String> unconnected;
    try {
        if (!readNet(payload, size, &n->net, &unconnected)) return ACL_ERROR_PARSE_FILE;
    } catch (const std::bad_alloc &) {
        return ACL_ERROR_BAD_ALLOC;
    } catch (const std::exception &) {
        return ACL_ERROR_PARSE_FILE;
    }
    // Outputs named in the header are fetched by name, unnamed ones by position.
    for (size_t i = 0; i < info.outputs.size(); ++i) {
        if (!info.outputs[i].name.empty()) {
            n->outNames.push_back(info.outputs[i].name);
        } else if (i < unconnected.size()) {
            // The position is the index among all header outputs, named ones included: an unnamed
            // output in third place takes unconnected[2].
            n->outNames.push_back(unconnected[i]);
        } else {
            return ACL_ERROR_FILE_ATTR_INVALID;
        }
    }
    if (checkRun) {
        cv::Mat zeros;
        try {
            zeros = zeroPicture(info.width, info.height);
        } catch (const std::exception &) {
            // OpenCV reports a failed allocation with its own exception type, so any exception
            // here counts as lack of memory. A 1920x1080 picture takes 1920 * 1080 * 3 * 4 =
            // 24883200 bytes.
            return ACL_ERROR_BAD_ALLOC;
        }
        std::vector<cv::Mat> outs;
        aclError e = forward(n->net, n->outNames, zeros, &outs);
        // Lack of memory says nothing about the file, so it keeps its code; any other failure of
        // the trial run is put down to the header.
        if (e == ACL_ERROR_BAD_ALLOC) return e;
        if (e != ACL_SUCCESS || !outputsMatch(outs, info)) return ACL_ERROR_FILE_ATTR_INVALID;
    }
    *out = std::move(n);
    return ACL_SUCCESS;
}

// work must be aligned for float and hold 3 * width * height floats (4915200 bytes for 640x640).
// outs may not be longer than info.outputs, since it drives the copy loop.
aclError runOnnx(OnnxNet &net, const ModelInfo &info, const uint8_t *nv12, uint8_t *work,
                 const std::vector<uint8_t *> &outs) {
    float *planes = reinterpret_cast<float *>(work);
    nv12ToPlanar(nv12, info.width, info.height, info.mean, info.scale, info.bgr, planes);
    const int shape[4] = {1, 3, int(info.height), int(info.width)};
    std::vector<cv::Mat> &results = net.results;
    // This Mat is only a header over work: it neither copies nor frees the planes.
    aclError e = forward(net.net, net.outNames, cv::Mat(4, shape, CV_32F, planes), &results);
    if (e != ACL_SUCCESS) return e;
    // Checked before the first copy, so a mismatch leaves the caller's buffers untouched.
    if (!outputsMatch(results, info)) return ACL_ERROR_INTERNAL_ERROR;
    for (size_t i = 0; i < outs.size(); ++i) {  // outputsMatch: one result per output
        std::memcpy(outs[i], results[i].ptr(), size_t(info.outputs[i].byteSize));
    }
    return ACL_SUCCESS;
}

aclError validateModel(const uint8_t *data, size_t size, ModelInfo *out) {
    aclError e = parseModel(data, size, out);
    if (e == ACL_SUCCESS && out->kind == kKindOnnx) {
        OnnxNetPtr net;
        // Without the trial run, output sizes are not compared here; this shows only that OpenCV
        // reads the payload and that each output gets a name. The network is dropped at the end of
        // the block.
        e = buildOnnx(data + out->payloadOffset, out->payloadSize, *out, false, &net);
    }
    if (e != ACL_SUCCESS) *out = ModelInfo();
    return e;
}

// Finds the output shapes by running the network once on a zero picture. Results gather in found
// and move to *outputs at the end, so a failure at any output leaves *outputs empty.
bool onnxOutputs(const std::vector<uint8_t> &onnx, uint32_t width, uint32_t height, std::vector<ModelTensor> *outputs,
                 std::string *err) {
    std::string dummy;
    if (!err) err = &dummy;
    outputs->clear();
    std::vector<ModelTensor> found;
    try {
        cv::dnn::Net net;
        std::vector<cv::String> names;
        if (!readNet(onnx.data(), onnx.size(), &net, &names)) {
            *err = "no network in the ONNX data";
            return false;
        }
        std::vector<cv::Mat> outs;
        net.setInput(zeroPicture(width, height));
        // Called directly and not through forward(), which would reduce the exception to a code;
        // its text goes into *err.
        net.forward(outs, names);
        for (size_t i = 0; i < outs.size(); ++i) {
            if (outs[i].type() != CV_32F) {
                *err = "output " + names[i] + " is not float32";
                return false;
            }
            ModelTensor t;
            t.name = names[i];
            for (int d = 0; d < outs[i].dims; ++d) t.dims.push_back(outs[i].size[d]);
            // The same product that outputsMatch compares with the header.
            t.byteSize = uint64_t(outs[i].total()) * sizeof(float);
            found.push_back(std::move(t));
        }
    } catch (const std::exception &e) {
        *err = "OpenCV cannot run the network on a " + std::to_string(width) + "x" + std::to_string(height) +
               " input: " + e.what();
        return false;
    }
    *outputs = std::move(found);
    return true;
}

}  // namespace hostacl
