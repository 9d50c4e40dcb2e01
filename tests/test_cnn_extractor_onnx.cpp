// The extractor's whole path on a real network: NV12 bytes in device memory,
// the model's colour conversion and normalisation, a channel-means network,
// and the floats that PostProcess fetches.
#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "acl/ops/acl_dvpp.h"
#include "cnn_extractor.h"
#include "file_bytes.h"
#include "test_model_process_support.h"

namespace {

// A smooth colour picture with a little noise, as NV12.
std::vector<uint8_t> MakeNv12(uint32_t w, uint32_t h) {
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> noise(-6, 6);
    const int iw = int(w);
    const int ih = int(h);
    std::vector<uint8_t> b(size_t(w) * h * 3 / 2);
    for (int y = 0; y < ih; ++y) {
        for (int x = 0; x < iw; ++x) {
            b[size_t(y) * w + x] = cv::saturate_cast<uint8_t>(40 + 150 * x / iw + 30 * y / ih + noise(rng));
        }
    }
    uint8_t *uv = b.data() + size_t(w) * h;
    for (int y = 0; y < ih / 2; ++y) {
        for (int x = 0; x < iw / 2; ++x) {
            uv[size_t(y) * w + 2 * x] = cv::saturate_cast<uint8_t>(90 + 80 * y / (ih / 2) + noise(rng));
            uv[size_t(y) * w + 2 * x + 1] = cv::saturate_cast<uint8_t>(170 - 60 * x / (iw / 2) + noise(rng));
        }
    }
    return b;
}

class CNNExtractOnnxTest : public tqtest::ModelTest {};

TEST_F(CNNExtractOnnxTest, ChannelMeansOfTheDevicePicture) {
    const std::vector<uint8_t> onnx = tq_test::readBytes(std::string(TQ_TEST_DATA) + "/fixtures/means.onnx");
    ASSERT_FALSE(onnx.empty());
    const uint32_t w = 64;
    const uint32_t h = 48;
    const std::vector<uint8_t> nv12 = MakeNv12(w, h);

    // The same conversion done independently: BT.601 limited range to RGB.
    cv::Mat yuv(int(h * 3 / 2), int(w), CV_8UC1, const_cast<uint8_t *>(nv12.data()));
    cv::Mat rgb;
    cv::cvtColor(yuv, rgb, cv::COLOR_YUV2RGB_NV12);
    const cv::Scalar colourMeans = cv::mean(rgb);

    // RGB order from a DVPP block (as the detector hands it over), BGR order
    // from ordinary device memory.
    for (bool bgr : {false, true}) {
        SCOPED_TRACE(bgr);
        hostacl::OnnxModel m;
        m.onnx = onnx;
        m.width = w;
        m.height = h;
        const float mean[3] = {16.f, 128.f, 64.f};
        const float scale[3] = {1.f / 255.f, 0.5f, -2.f};
        for (int c = 0; c < 3; ++c) {
            m.mean[c] = mean[c];
            m.scale[c] = scale[c];
        }
        m.bgr = bgr;
        hostacl::ModelTensor out;
        out.name = "means";
        out.dims = {1, 3};
        out.byteSize = 12;
        m.outputs = {out};
        const std::string path = dir_ + (bgr ? "/means_bgr.om" : "/means_rgb.om");
        std::string err;
        ASSERT_TRUE(hostacl::writeOnnxModel(path, m, &err)) << err;
        files_.push_back(path);

        tq_utils::CNNExtract ex;
        ASSERT_EQ(ex.Init(path.c_str()), 0);
        EXPECT_EQ(ex.GetInputWidth(), w);
        EXPECT_EQ(ex.GetInputHeight(), h);

        ImageData img;
        void *dev = nullptr;
        if (bgr) {
            ASSERT_EQ(aclrtMalloc(&dev, nv12.size(), ACL_MEM_MALLOC_NORMAL_ONLY), ACL_SUCCESS);
            img.data = std::shared_ptr<uint8_t>(static_cast<uint8_t *>(dev), [](uint8_t *q) { (void)aclrtFree(q); });
        } else {
            ASSERT_EQ(acldvppMalloc(&dev, nv12.size()), ACL_SUCCESS);
            img.data = std::shared_ptr<uint8_t>(static_cast<uint8_t *>(dev), [](uint8_t *q) { (void)acldvppFree(q); });
        }
        ASSERT_EQ(aclrtMemcpy(dev, nv12.size(), nv12.data(), nv12.size(), ACL_MEMCPY_HOST_TO_DEVICE), ACL_SUCCESS);
        img.width = w;
        img.height = h;
        img.alignWidth = w;
        img.alignHeight = h;
        img.size = static_cast<uint32_t>(nv12.size());
        ASSERT_EQ(ex.Inference(img), 0);

        std::vector<float> got;
        ASSERT_EQ(ex.PostProcess(got), 0);
        ASSERT_EQ(got.size(), 3u);
        for (int p = 0; p < 3; ++p) {
            const int c = bgr ? 2 - p : p;
            const double want = (colourMeans[c] - mean[c]) * scale[c];
            // Converters may round a pixel a level apart; over the picture the
            // means stay within a tenth of a level.
            EXPECT_NEAR(got[p], want, 0.1 * std::fabs(scale[c])) << "plane " << p;
        }
        ex.Release();
    }
}

}  // namespace
