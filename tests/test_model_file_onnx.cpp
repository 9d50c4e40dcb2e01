// ONNX models end to end: NV12 bytes in device memory -> pre-processing ->
// network -> output buffer, checked against OpenCV's own conversion.
#include <cmath>
#include <cstring>

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "model/model_format.h"
#include "model/onnx_fuse.h"
#include "test_model_file_support.h"

using namespace mft;

namespace {

// A reddish picture: the three channel means differ clearly, so a swapped
// channel order shows.
std::vector<uint8_t> nv12(uint32_t w, uint32_t h, uint32_t seed) {
    // NV12 has one brightness byte per pixel, followed by one U and V pair for each 2 by 2 block.
    // A 64 by 48 picture takes 3072 + 1536 = 4608 bytes. Width and height must be even.
    std::vector<uint8_t> b(size_t(w) * h * 3 / 2);
    uint32_t s = seed;
    // A small generator, so the same seed always gives the same picture. The lowest 8 bits are
    // dropped because they repeat quickly in generators of this kind. Both limits can occur:
    // next(60, 120) takes the remainder by 61 and adds 0 to 60.
    auto next = [&s](int lo, int hi) {
        s = s * 1664525u + 1013904223u;
        return uint8_t(lo + int((s >> 8) % uint32_t(hi - lo + 1)));
    };
    size_t y = size_t(w) * h;
    for (size_t i = 0; i < y; ++i) b[i] = next(16, 235);
    // U stays below the neutral value of 128 and V above it, which is what makes the picture
    // reddish.
    for (size_t i = y; i < b.size(); i += 2) {
        b[i] = next(60, 120);       // U
        b[i + 1] = next(160, 220);  // V
    }
    return b;
}

cv::Mat opencvRgb(const std::vector<uint8_t> &pic, uint32_t w, uint32_t h) {
    // The matrix refers to the picture's bytes without copying them. The const_cast is needed only
    // because cv::Mat takes a non-const pointer; the conversion just reads them. The result has
    // pixels of its own and can outlive the picture.
    cv::Mat yuv(int(h * 3 / 2), int(w), CV_8UC1, const_cast<uint8_t *>(pic.data()));
    cv::Mat rgb;
    cv::cvtColor(yuv, rgb, cv::COLOR_YUV2RGB_NV12);
    return rgb;
}

// mean and scale are always in the order red, green, blue. bgr changes only the order of the
// planes written, so the tests look up plane 0 of a bgr case under channel 2.
struct Pre {
    uint32_t w, h;
    float mean[3], scale[3];
    bool bgr;
};

// Where mean and scale are set, they differ between channels, so pairing a channel with another's
// values shows. The negative scale catches code that loses the sign.
const Pre kPre[] = {
    {64, 48, {0, 0, 0}, {1, 1, 1}, false},
    {64, 48, {0, 0, 0}, {1, 1, 1}, true},
    {32, 16, {10, 20, 30}, {0.5f, 2.f, -1.f}, true},
    {30, 6, {10, 20, 30}, {0.5f, 2.f, -1.f}, false},  // columns past the last full vector
    {224, 224, {123.675f, 116.28f, 103.53f}, {1 / 58.395f, 1 / 57.12f, 1 / 57.375f}, false},
};

TEST(ModelOnnx, PreprocessingMatchesOpenCvPixelByPixel) {
    for (const Pre &p : kPre) {
        std::vector<uint8_t> pic = nv12(p.w, p.h, p.w + p.h);
        cv::Mat rgb = opencvRgb(pic, p.w, p.h);
        // The filler is far outside any valid result, so a pixel that is never written shows up as
        // a huge error below.
        std::vector<float> planes(size_t(p.w) * p.h * 3, -1e9f), portable(planes);
        hostacl::nv12ToPlanar(pic.data(), p.w, p.h, p.mean, p.scale, p.bgr, planes.data());
        hostacl::nv12ToPlanarPortable(pic.data(), p.w, p.h, p.mean, p.scale, p.bgr, portable.data());
        // The two versions must agree bit for bit, not just closely, so a change to the arithmetic
        // of one has to be made in the other as well.
        EXPECT_EQ(0, std::memcmp(planes.data(), portable.data(), planes.size() * sizeof(float))) << p.w;
        double worst = 0;
        for (int plane = 0; plane < 3; ++plane) {
            int c = p.bgr ? 2 - plane : plane;
            for (uint32_t y = 0; y < p.h; ++y) {
                for (uint32_t x = 0; x < p.w; ++x) {
                    // The planes lie one after another, row by row. In a 64 by 48 picture the
                    // second plane starts at element 48 * 64 = 3072.
                    float got = planes[(size_t(plane) * p.h + y) * p.w + x];
                    // Undoes the normalisation to compare in pixel steps, whatever the scale. With
                    // mean 20 and scale 2, a pixel of 30 is stored as 20, and 20 / 2 + 20 gives 30
                    // again.
                    float v = (got / p.scale[c]) + p.mean[c];
                    worst = std::max(worst, std::fabs(double(v) - rgb.at<cv::Vec3b>(int(y), int(x))[c]));
                }
            }
        }
        // OpenCV's fixed-point conversion rounds a little differently.
        EXPECT_LE(worst, 1.0 + 1e-3) << p.w << "x" << p.h;
    }
}

TEST(ModelOnnx, ChannelMeansThroughExecute) {
    for (const Pre &p : kPre) {
        hostacl::OnnxModel m;
        m.onnx = fixtureOnnx("means.onnx");
        m.width = p.w;
        m.height = p.h;
        std::memcpy(m.mean, p.mean, sizeof m.mean);
        std::memcpy(m.scale, p.scale, sizeof m.scale);
        m.bgr = p.bgr;
        m.outputs = {tensor("means", {1, 3}, 12)};
        std::string path = tmpPath("means.om");
        std::string err;
        ASSERT_TRUE(hostacl::writeOnnxModel(path, m, &err)) << err;
        Loaded l;
        ASSERT_EQ(l.load(path), ACL_SUCCESS);

        aclmdlDesc *desc = aclmdlCreateDesc();
        ASSERT_EQ(aclmdlGetDesc(desc, l.id), ACL_SUCCESS);
        aclmdlIODims dims;
        ASSERT_EQ(aclmdlGetInputDims(desc, 0, &dims), ACL_SUCCESS);
        // The input is described as height by width by 3, although its size is that of the NV12
        // bytes: 4608 for 64 by 48, not the 9216 the dimensions multiply to.
        EXPECT_EQ(std::vector<int64_t>(dims.dims, dims.dims + dims.dimCount), (std::vector<int64_t>{1, p.h, p.w, 3}));
        EXPECT_EQ(aclmdlGetInputSizeByIndex(desc, 0), size_t(p.w) * p.h * 3 / 2);
        EXPECT_EQ(aclmdlGetOutputSizeByIndex(desc, 0), 12u);
        aclmdlDestroyDesc(desc);

        // The seed differs from the one in the pixel test, so this test sees other pictures.
        std::vector<uint8_t> pic = nv12(p.w, p.h, 7 * p.w + p.h);
        Dev in(pic.size(), true), out(12);
        in.write(pic.data(), pic.size());
        Dataset ins, outs;
        ins.add(in.p, pic.size());
        outs.add(out.p, 12);
        ASSERT_EQ(aclmdlExecute(l.id, ins.ds, outs.ds), ACL_SUCCESS);

        cv::Scalar rgbMean = cv::mean(opencvRgb(pic, p.w, p.h));
        const std::vector<uint8_t> outBytes = out.read();
        const float *got = reinterpret_cast<const float *>(outBytes.data());
        for (int plane = 0; plane < 3; ++plane) {
            int c = p.bgr ? 2 - plane : plane;
            // The normalisation is linear, so the mean of the normalised pixels equals the
            // normalised mean and can be worked out from OpenCV's picture directly.
            double want = (rgbMean[c] - p.mean[c]) * p.scale[c];
            // The tolerance is 0.6 of a pixel step, converted to output units: 1.2 where the scale
            // is 2. fabs is needed for the negative scale.
            EXPECT_NEAR(got[plane], want, 0.6 * std::fabs(p.scale[c])) << p.w << "x" << p.h << " plane " << plane;
        }
    }
}

// Each output of both networks on one random input; true when they agree
// within tol and the networks have the given counts of Swish layers.
void compareNets(const std::vector<uint8_t> &original, const std::string &fused, const std::vector<int> &shape,
                 double boxTol, double scoreTol, int wantSwish) {
    cv::dnn::Net a = cv::dnn::readNetFromONNX(reinterpret_cast<const char *>(original.data()), original.size());
    cv::dnn::Net b = cv::dnn::readNetFromONNX(fused.data(), fused.size());
    // Only the rewritten network is counted. This proves that OpenCV really runs fused layers,
    // which equal outputs alone wouldn't show.
    int swish = 0;
    for (const cv::String &name : b.getLayerNames()) swish += b.getLayer(name)->type == "Swish";
    EXPECT_EQ(swish, wantSwish);
    cv::Mat in(int(shape.size()), shape.data(), CV_32F);
    cv::randu(in, -4.0, 4.0);
    const std::vector<cv::String> names = a.getUnconnectedOutLayersNames();
    // The outputs are paired by index below, so both networks must list the same names in the same
    // order.
    ASSERT_EQ(names, b.getUnconnectedOutLayersNames());
    std::vector<cv::Mat> wa, wb;
    a.setInput(in);
    a.forward(wa, names);
    b.setInput(in);
    b.forward(wb, names);
    ASSERT_EQ(wa.size(), wb.size());
    for (size_t o = 0; o < wa.size(); ++o) {
        ASSERT_EQ(wa[o].total(), wb[o].total()) << names[o];
        const int rec = wa[o].size[wa[o].dims - 1];  // detector outputs: records of 4 box values + scores
        for (size_t i = 0; i < wa[o].total(); ++i) {
            // The position within a record selects the tolerance: with records of 8 values, 0 to 3
            // use boxTol and 4 to 7 scoreTol. Equal tolerances mean that the output has no such
            // records and every element is treated alike.
            const double tol = (boxTol != scoreTol && int(i % rec) >= 4) ? scoreTol : boxTol;
            ASSERT_NEAR(wa[o].ptr<float>()[i], wb[o].ptr<float>()[i], tol) << names[o] << " element " << i;
        }
    }
}

TEST(ModelOnnx, SwishFusedOnlyWhereTheAnswerStays) {
    const std::vector<uint8_t> onnx = fixtureOnnx("swish_cases.onnx");
    // Starts at -1 so that a count the function never set can't pass for a result.
    int fused = -1;
    const std::string out = hostacl::fuseSwish(onnx.data(), onnx.size(), &fused);
    // y1 and y2 are fused; a Sigmoid read twice, one of another tensor, one
    // that is a graph output are not.
    EXPECT_EQ(fused, 2);
    compareNets(onnx, out, {1, 3, 4, 4}, 1e-6, 1e-6, 2);
}

TEST(ModelOnnx, DemoNetworkKeepsItsAnswerWithItsSiLUsFused) {
    const std::vector<uint8_t> onnx = readBytes(std::string(TQ_SOURCE_DIR) + "/model/demo.onnx");
    int fused = -1;
    const std::string out = hostacl::fuseSwish(onnx.data(), onnx.size(), &fused);
    // Every SiLU of the backbone and heads; the class scores' own Sigmoid stays.
    EXPECT_EQ(fused, 57);
    // Output records: box centre and size in input pixels, then scores.
    compareNets(onnx, out, {1, 3, 224, 224}, 1e-4, 1e-5, 57);
}

TEST(ModelOnnx, UnreadableModelsAreLeftAlone) {
    const std::vector<uint8_t> onnx = fixtureOnnx("swish_cases.onnx");
    int fused = -1;
    // Cuts the model off at several lengths, down to one byte short of complete. Each must give an
    // empty result and a count of 0, never a partly rewritten model.
    for (size_t n : {size_t(0), size_t(1), size_t(7), onnx.size() / 2, onnx.size() - 1}) {
        EXPECT_TRUE(hostacl::fuseSwish(onnx.data(), n, &fused).empty()) << n;
        EXPECT_EQ(fused, 0) << n;
    }
    // A second graph field would be merged into the first by a reader: not ours to rewrite.
    std::vector<uint8_t> twice = onnx;
    // In the protobuf encoding a field starts with its number and wire type: field 7,
    // length-delimited, gives 7 * 8 + 2 = 58. The 0 after it is the length, so this is an empty
    // but well-formed field.
    const uint8_t graphKey[] = {(7 << 3) | 2, 0};
    twice.insert(twice.end(), graphKey, graphKey + 2);
    EXPECT_TRUE(hostacl::fuseSwish(twice.data(), twice.size(), &fused).empty());
    EXPECT_TRUE(hostacl::fuseSwish(nullptr, 0, &fused).empty());
}

TEST(ModelOnnx, DetectorSizedNetworkGivesWhatOpenCvGives) {
    const uint32_t w = 224, h = 224;
    hostacl::OnnxModel m;
    m.onnx = fixtureOnnx("tiny_yolo.onnx");
    m.width = w;
    m.height = h;
    m.scale[0] = m.scale[1] = m.scale[2] = 1 / 255.f;
    m.outputs = {tensor("", {1, 8, 1029}, 8 * 1029 * 4)};
    std::string path = tmpPath("tiny_yolo.om");
    std::string err;
    ASSERT_TRUE(hostacl::writeOnnxModel(path, m, &err)) << err;
    Loaded l;
    ASSERT_EQ(l.load(path), ACL_SUCCESS);

    std::vector<uint8_t> pic = nv12(w, h, 99);
    // The output block is 16 bytes longer than the 32928 the model writes, and the dataset is
    // given the full length.
    Dev in(pic.size(), true), out(8 * 1029 * 4 + 16);
    in.write(pic.data(), pic.size());
    Dataset ins, outs;
    ins.add(in.p, pic.size());
    outs.add(out.p, out.n);
    ASSERT_EQ(aclmdlExecute(l.id, ins.ds, outs.ds), ACL_SUCCESS);

    std::vector<float> planes(size_t(w) * h * 3);
    // The reference network gets its input from the same pre-processing call, so this test
    // compares only the network's part. The conversion has its own check against OpenCV above.
    hostacl::nv12ToPlanar(pic.data(), w, h, m.mean, m.scale, m.bgr, planes.data());
    cv::dnn::Net net = cv::dnn::readNetFromONNX(std::string(TQ_TEST_DATA) + "/fixtures/tiny_yolo.onnx");
    const int shape[4] = {1, 3, int(h), int(w)};
    net.setInput(cv::Mat(4, shape, CV_32F, planes.data()));
    cv::Mat want = net.forward();
    // Checked before the loop, which reads as many values from the output block as this result
    // has.
    ASSERT_EQ(want.total(), 8u * 1029);
    const std::vector<uint8_t> outBytes = out.read();
    const float *got = reinterpret_cast<const float *>(outBytes.data());
    double worst = 0;
    for (size_t i = 0; i < want.total(); ++i) worst = std::max(worst, double(std::fabs(got[i] - want.ptr<float>()[i])));
    EXPECT_LE(worst, 1e-5);
    // The network really depends on the picture.
    EXPECT_GT(std::fabs(want.ptr<float>()[0] - want.ptr<float>()[1]), 1e-4);
}

}  // namespace
