// Fixed-output models for the detector tests: a model of any input size whose
// outputs always hold the given floats, and detection records laid out
// anchor-major ([1, N, 4 + C]) or channel-major ([1, 4 + C, N]).
#ifndef TQ_TEST_CONST_MODEL_H
#define TQ_TEST_CONST_MODEL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "hostacl/model_file.h"

namespace tq_test {

struct ConstOutput {
    std::vector<int64_t> dims;
    std::vector<float> floats;  // the output buffer holds exactly these
};

inline bool writeConstOutputs(const std::string &path, uint32_t inW, uint32_t inH,
                              const std::vector<ConstOutput> &outputs) {
    hostacl::ConstModel m;
    hostacl::ModelTensor in;
    in.name = "images";
    in.dims = {1, inH, inW, 3};
    in.byteSize = static_cast<uint64_t>(inW) * inH * 3 / 2;
    m.inputs.push_back(in);
    for (const ConstOutput &o : outputs) {
        hostacl::ModelTensor out;
        out.name = "output" + std::to_string(m.outputs.size());
        out.dims = o.dims;
        out.byteSize = o.floats.size() * sizeof(float);
        m.outputs.push_back(out);
        std::vector<uint8_t> bytes(out.byteSize);
        if (!bytes.empty()) {
            std::memcpy(bytes.data(), o.floats.data(), bytes.size());
        }
        m.outputData.push_back(std::move(bytes));
    }
    std::string err;
    const bool ok = hostacl::writeConstModel(path, m, &err);
    EXPECT_TRUE(ok) << err;
    return ok;
}

// Records of 4 + C floats each (cx, cy, w, h, C scores). Either layout needs
// more records than floats per record (that is how the dims tell them apart),
// so `minAnchors` pads with empty records (all 0, never above a threshold >= 0).
inline ConstOutput recordsOutput(std::vector<std::vector<float>> recs, size_t rowFloats, bool channelMajor,
                                 size_t minAnchors = 0) {
    while (recs.size() < minAnchors) {
        recs.emplace_back(rowFloats, 0.0f);
    }
    const size_t n = recs.size();
    ConstOutput o;
    o.floats.assign(n * rowFloats, 0.0f);
    for (size_t i = 0; i < n; ++i) {
        for (size_t k = 0; k < rowFloats; ++k) {
            const float v = recs[i].at(k);
            o.floats[channelMajor ? k * n + i : i * rowFloats + k] = v;
        }
    }
    o.dims = channelMajor ? std::vector<int64_t>{1, int64_t(rowFloats), int64_t(n)}
                          : std::vector<int64_t>{1, int64_t(n), int64_t(rowFloats)};
    return o;
}

// Records of exactly 8 floats (cx, cy, w, h, four scores) as one output
// [1, N, 8]; fewer than 9 are padded with empty records so that the dims read
// as anchor-major.
template <class Record>
inline ConstOutput eightFloatRecords(std::vector<Record> recs) {
    static_assert(sizeof(Record) == 8 * sizeof(float), "a record is 8 floats");
    if (recs.size() < 9) recs.resize(9, Record{});
    ConstOutput o;
    o.dims = {1, static_cast<int64_t>(recs.size()), 8};
    o.floats.resize(recs.size() * 8);
    std::memcpy(o.floats.data(), recs.data(), o.floats.size() * sizeof(float));
    return o;
}

// One record: box given by its left, top, width and height; class `cls` of
// `classes` scored `score`, the others 0.
inline std::vector<float> record(float x, float y, float w, float h, size_t classes, size_t cls, float score) {
    std::vector<float> r(4 + classes, 0.0f);
    r[0] = x + w / 2;
    r[1] = y + h / 2;
    r[2] = w;
    r[3] = h;
    r.at(4 + cls) = score;
    return r;
}

}  // namespace tq_test

#endif
