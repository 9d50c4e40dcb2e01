// Model files for the benchmarks: the ONNX network packed for the stand-in,
// a fixed-output model of the same sizes, temporary files removed at the
// end, and the output the library's own chain produces for a frame.
#ifndef TQ_BENCH_MODELS_H
#define TQ_BENCH_MODELS_H

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "acl/acl.h"
#include "cnn_extractor.h"
#include "dvpp_processx.h"
#include "file_bytes.h"
#include "hostacl/model_file.h"
#include "tq_det_motor.h"
#include "utils.h"

namespace bench_models {

inline bool fileExists(const std::string &p) { return access(p.c_str(), R_OK) == 0; }

// Unique files under /tmp, removed when the owner goes.
class TempFiles {
public:
    explicit TempFiles(std::string prefix) : prefix_(std::move(prefix)) {}
    ~TempFiles() { removeAll(); }
    TempFiles(const TempFiles &) = delete;
    TempFiles &operator=(const TempFiles &) = delete;

    // "" when no file can be made.
    std::string make(const char *tag) {
        std::string p = "/tmp/" + prefix_ + "_" + tag + "_XXXXXX";
        std::vector<char> buf(p.begin(), p.end());
        buf.push_back('\0');
        const int fd = mkstemp(buf.data());
        if (fd < 0) return "";
        close(fd);
        paths_.push_back(buf.data());
        return buf.data();
    }
    void removeAll() {
        for (const std::string &p : paths_) std::remove(p.c_str());
        paths_.clear();
    }

private:
    std::string prefix_;
    std::vector<std::string> paths_;
};

// An ONNX network: its bytes (what the model file embeds) and OpenCV's
// reading of them, both from one read of the file.
struct Network {
    std::vector<uint8_t> onnx;
    cv::dnn::Net net;

    bool read(const std::string &path, std::string *err) {
        onnx = tq_test::readBytes(path);
        if (onnx.empty()) {
            *err = "cannot read " + path;
            return false;
        }
        try {
            net = cv::dnn::readNetFromONNX(reinterpret_cast<const char *>(onnx.data()), onnx.size());
        } catch (const cv::Exception &e) {
            *err = "OpenCV cannot read " + path + ": " + e.what();
            return false;
        }
        return true;
    }
};

// The network as a stand-in model file taking w x h NV12 scaled to 0..1; the
// output sizes come from one forward pass of OpenCV on a zero picture (also
// returned in outputs when given).
inline bool packOnnx(Network &n, int w, int h, const std::string &out, std::string *err,
                     std::vector<hostacl::ModelTensor> *outputs = nullptr) {
    hostacl::OnnxModel m;
    m.onnx = n.onnx;
    m.width = uint32_t(w);
    m.height = uint32_t(h);
    for (float &s : m.scale) s = 1.0f / 255.0f;
    try {
        const std::vector<cv::String> names = n.net.getUnconnectedOutLayersNames();
        const int shape[4] = {1, 3, h, w};
        n.net.setInput(cv::Mat(4, shape, CV_32F, cv::Scalar(0)));
        std::vector<cv::Mat> outs;
        n.net.forward(outs, names);
        for (size_t i = 0; i < outs.size(); ++i) {
            hostacl::ModelTensor t;
            t.name = names[i];
            for (int d = 0; d < outs[i].dims; ++d) t.dims.push_back(outs[i].size[d]);
            t.byteSize = uint64_t(outs[i].total()) * sizeof(float);
            m.outputs.push_back(t);
        }
    } catch (const cv::Exception &e) {
        *err = e.what();
        return false;
    }
    if (outputs != nullptr) *outputs = m.outputs;
    return hostacl::writeOnnxModel(out, m, err);
}

// The model to run: the build's model/demo.om when no network is named and it is there,
// else the network packed into a temporary file (read from onnxPath unless
// n already holds it).
inline std::string chooseModel(const std::string &onnxArg, const std::string &onnxPath, int side, Network &n,
                               TempFiles &temps, std::string *err) {
    const std::string demo = std::string(TQ_BINARY_DIR) + "/model/demo.om";
    if (onnxArg.empty() && fileExists(demo)) return demo;
    if (n.onnx.empty() && !n.read(onnxPath, err)) return "";
    const std::string om = temps.make("onnx");
    if (om.empty()) {
        *err = "cannot make a temporary file";
        return "";
    }
    return packOnnx(n, side, side, om, err) ? om : "";
}

// A model answering every frame with output, [1, rows, rowLen] floats, behind
// a side x side NV12 input.
inline bool packConst(const std::vector<float> &output, int side, int rowLen, const std::string &out,
                      std::string *err) {
    hostacl::ConstModel m;
    hostacl::ModelTensor in;
    in.name = "images";
    in.dims = {1, side, side, 3};
    in.dataType = 4;
    in.byteSize = uint64_t(side) * side * 3 / 2;
    m.inputs.push_back(in);
    hostacl::ModelTensor o;
    o.name = "output";
    o.dims = {1, int64_t(output.size() / rowLen), rowLen};
    o.byteSize = output.size() * sizeof(float);
    m.outputs.push_back(o);
    const uint8_t *b = reinterpret_cast<const uint8_t *>(output.data());
    m.outputData.emplace_back(b, b + o.byteSize);
    return hostacl::writeConstModel(out, m, err);
}

// The network's output for the frame, through the library's own chain.
inline bool capture(const std::string &om, const zr_img &frame, std::vector<float> *out) {
    aclrtStream stream = nullptr;
    if (aclrtCreateStream(&stream) != ACL_SUCCESS) return false;
    bool ok = false;
    {
        tq_utils::CNNExtract cnn;
        DvppProcessx dvpp;
        ImageData copy, boxed;
        ok = cnn.Init(om.c_str()) == 0 && dvpp.InitResource(stream) == 0 &&
             Utils::CopyzrImageDataToDvppV2(copy, frame) == 0 &&
             dvpp.CropAndPadding(boxed, copy, cnn.GetInputWidth(), cnn.GetInputHeight()) == 0 &&
             cnn.Inference(boxed) == 0 && cnn.PostProcess(*out) == 0 && !out->empty();
        cnn.Release();
    }
    aclrtDestroyStream(stream);
    return ok;
}

}  // namespace bench_models

#endif
