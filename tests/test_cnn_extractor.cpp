// tq_utils::CNNExtract against the stand-in's constant models.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cnn_extractor.h"
#include "test_model_process_support.h"

namespace {

using tq_test::Captured;
using tqtest::CountingBytes;
using tqtest::DeviceBlock;
using tqtest::FloatBytes;
using tqtest::Tensor;

// The floats of raw bytes, as the host reads them (whole floats only).
std::vector<float> AsFloats(const std::vector<uint8_t> &b) {
    // Integer division drops an incomplete tail: 7 bytes give 1 float, 3 bytes give none.
    std::vector<float> f(b.size() / 4);
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (!f.empty()) {
        std::memcpy(f.data(), b.data(), f.size() * 4);
    }
    return f;
}

void Append(std::vector<float> &to, const std::vector<float> &from) { to.insert(to.end(), from.begin(), from.end()); }

// Bit-exact comparison (NaN patterns included).
::testing::AssertionResult SameBits(const std::vector<float> &a, const std::vector<float> &b) {
    if (a.size() != b.size()) {
        return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size();
    }
    for (size_t i = 0; i < a.size(); ++i) {
        // Compares bytes because == would call two identical NaNs different and 0.0 equal to -0.0.
        if (std::memcmp(&a[i], &b[i], 4) != 0) {
            return ::testing::AssertionFailure() << "element " << i << ": " << a[i] << " vs " << b[i];
        }
    }
    return ::testing::AssertionSuccess();
}

// An image record around a test-owned device block (not owning it).
ImageData ImageOf(const DeviceBlock &block) {
    ImageData img;
    img.size = static_cast<uint32_t>(block.size);
    // The empty deleter leaves the memory to the DeviceBlock, which must therefore outlive the
    // image and all copies of it.
    img.data = std::shared_ptr<uint8_t>(static_cast<uint8_t *>(block.ptr), [](uint8_t *) {});
    return img;
}

// Adds the shared three-output model to the base fixture. The inherited live_ is the baseline that
// tests compare hostaclTestLiveTotal() with, to show that nothing stays allocated.
class CNNExtractTest : public tqtest::ModelTest {
protected:
    // Input {1, 4, 6, 3}; outputs of 16 bytes (4 floats), 7 bytes (1 float
    // and 3 bytes left over) and 3 bytes (no whole float).
    std::string WriteThreeOutputs(hostacl::ConstModel *model) {
        hostacl::ConstModel m;
        // The 36 bytes are 4 * 6 * 3 / 2, and tests that run this model pass a DeviceBlock of the
        // same size.
        m.inputs = {Tensor({1, 4, 6, 3}, 36)};
        m.outputs = {Tensor({4}, 16), Tensor({7}, 7), Tensor({3}, 3)};
        m.outputData = {FloatBytes(4, 1.5f), CountingBytes(7, 60), CountingBytes(3, 9)};
        // Callers that need the output bytes to build expected floats pass a model to fill; the
        // others pass null.
        if (model != nullptr) {
            *model = m;
        }
        return WriteConst(m);
    }
};

// Height is expected from dims[1] and width from dims[2], whatever the rank beyond three. The rows
// cover exactly three dims, more than four, and a dynamic first dim, which must not matter.
TEST_F(CNNExtractTest, InitTakesHeightAndWidthFromTheFirstInput) {
    struct Case {
        std::vector<int64_t> dims;
        uint32_t height;
        uint32_t width;
    };
    const Case cases[] = {
        {{1, 640, 480, 3}, 640, 480},
        {{1, 2, 3}, 2, 3},
        {{-1, 224, 320, 3, 9}, 224, 320},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.height);
        hostacl::ConstModel m;
        // The second input is 9 x 9, so a size taken from the wrong input would show up.
        m.inputs = {Tensor(c.dims, 12), Tensor({1, 9, 9, 3}, 12)};
        m.outputs = {Tensor({2}, 8)};
        m.outputData = {FloatBytes(2, 0.f)};
        const std::string path = WriteConst(m);
        tq_utils::CNNExtract ex;
        EXPECT_EQ(ex.confThreshold_, 0.0f);
        ASSERT_EQ(ex.Init(path.c_str()), 0);
        EXPECT_EQ(ex.GetInputHeight(), c.height);
        EXPECT_EQ(ex.GetInputWidth(), c.width);
        // A second Init is refused by the loaded model runner.
        EXPECT_EQ(ex.Init(path.c_str()), -1);
        ex.Release();
    }
}

// Each refusal must return -1, print nothing and leave nothing allocated.
TEST_F(CNNExtractTest, InitRefusesAModelWithoutAnInputSize) {
    // One row per model: a list of inputs, each given as its list of dims.
    const std::vector<std::vector<std::vector<int64_t>>> inputs = {
        {},                 // no inputs
        {{}},               // a scalar
        {{1, 640}},         // too few dims
        {{1, 0, 480, 3}},   // zero height
        {{1, 640, -1, 3}},  // dynamic width
    };
    for (size_t k = 0; k < inputs.size(); ++k) {
        SCOPED_TRACE(k);
        hostacl::ConstModel m;
        for (const std::vector<int64_t> &d : inputs[k]) {
            m.inputs.push_back(Tensor(d, 4));
        }
        m.outputs = {Tensor({2}, 8)};
        m.outputData = {FloatBytes(2, 0.f)};
        const std::string path = WriteConst(m);
        {
            // The inner scope makes the destructor run after Release(), so the live count is
            // checked once after each of them.
            tq_utils::CNNExtract ex;
            EXPECT_EQ(Captured([&] { EXPECT_EQ(ex.Init(path.c_str()), -1); }), "");
            ex.Release();
            EXPECT_EQ(hostaclTestLiveTotal(), live_);
        }
        EXPECT_EQ(hostaclTestLiveTotal(), live_);
    }
}

// Breaks Init at one platform call after another. Whichever call fails, Init must return -1
// without output, and what it had already acquired must be given back.
TEST_F(CNNExtractTest, EveryInitFailureIsSilentAndReleased) {
    const std::string path = WriteThreeOutputs(nullptr);
    struct Case {
        const char *fn;
        int nth;
    };
    // The number picks which call of that function fails, so {"aclrtMalloc", 2} lets the first
    // allocation through and fails the second.
    const Case cases[] = {
        {"aclrtGetRunMode", 1},     {"aclmdlQuerySize", 1},           {"aclrtMalloc", 1},
        {"aclrtMalloc", 2},         {"aclmdlLoadFromFileWithMem", 1}, {"aclmdlCreateDesc", 1},
        {"aclmdlGetDesc", 1},       {"aclmdlCreateDataset", 1},       {"aclrtMalloc", 4},
        {"aclCreateDataBuffer", 2}, {"aclmdlAddDatasetBuffer", 3},    {"aclmdlGetOutputDims", 2},
        {"aclmdlGetInputDims", 1},
    };
    for (size_t k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
        const Case &c = cases[k];
        SCOPED_TRACE(std::string(c.fn) + " #" + std::to_string(c.nth));
        {
            tq_utils::CNNExtract ex;
            hostaclTestClearFaults();
            hostaclTestInjectFault(c.fn, c.nth, ACL_ERROR_BAD_ALLOC);
            EXPECT_EQ(Captured([&] { EXPECT_EQ(ex.Init(path.c_str()), -1); }), "");
            // Shows that the injected fault really fired; otherwise -1 could come from some other
            // cause and the row would prove nothing.
            EXPECT_STREQ(hostaclTestLastFault(), c.fn);
            hostaclTestClearFaults();
            // Half the cases are taken apart by Release, the rest by the destructor alone.
            if (k % 2 == 0) {
                ex.Release();
                EXPECT_EQ(hostaclTestLiveTotal(), live_);
            }
        }
        // Checked after the scope closes, so it covers both the cases with Release() and those
        // left to the destructor.
        EXPECT_EQ(hostaclTestLiveTotal(), live_);
    }
}

TEST_F(CNNExtractTest, PostProcessAppendsEveryOutputAsWholeFloats) {
    hostacl::ConstModel m;
    const std::string path = WriteThreeOutputs(&m);
    // The leading -2 stands for floats the caller already had; it must still be first after
    // PostProcess.
    std::vector<float> expected = {-2.0f};
    Append(expected, AsFloats(m.outputData[0]));
    Append(expected, AsFloats(m.outputData[1]));  // 7 bytes: one float
    Append(expected, AsFloats(m.outputData[2]));  // 3 bytes: none
    // 1 existing float, then 4, 1 and 0 from the three outputs.
    ASSERT_EQ(expected.size(), 6u);

    tq_utils::CNNExtract ex;
    ASSERT_EQ(ex.Init(path.c_str()), 0);
    // Declared before the image that points into it, and kept until the inference is done.
    DeviceBlock input(36);
    ImageData img = ImageOf(input);
    ASSERT_EQ(ex.Inference(img), 0);

    std::vector<float> out = {-2.0f};
    ASSERT_EQ(ex.PostProcess(out), 0);
    EXPECT_TRUE(SameBits(out, expected));
    // Appended again, never cleared.
    ASSERT_EQ(ex.PostProcess(out), 0);
    expected.insert(expected.end(), expected.begin() + 1, expected.end());
    EXPECT_TRUE(SameBits(out, expected));
    ex.Release();
}

// A model without outputs would fail every frame: Init refuses it, and a
// failing output count looks the same.
TEST_F(CNNExtractTest, ModelWithoutOutputsIsRefusedAtInit) {
    // outputs stays empty on purpose; the input is a valid one, so it cannot be the reason for the
    // refusal.
    hostacl::ConstModel m;
    m.inputs = {Tensor({1, 4, 6, 3}, 36)};
    const std::string path = WriteConst(m);
    const size_t live = hostaclTestLiveTotal();
    {
        tq_utils::CNNExtract ex;
        EXPECT_EQ(ex.Init(path.c_str()), -1);
        ex.Release();
    }
    EXPECT_EQ(hostaclTestLiveTotal(), live);

    hostacl::ConstModel good;
    // This model has outputs and is otherwise usable, so the refusal below comes from the injected
    // fault alone.
    const std::string goodPath = WriteThreeOutputs(&good);
    {
        tq_utils::CNNExtract ex;
        hostaclTestClearFaults();
        hostaclTestInjectFault("aclmdlGetNumOutputs", 1, ACL_ERROR_INTERNAL_ERROR);
        EXPECT_EQ(ex.Init(goodPath.c_str()), -1);
        hostaclTestClearFaults();
        ex.Release();
    }
    EXPECT_EQ(hostaclTestLiveTotal(), live);

    // Never initialised: nothing to fetch, nothing appended.
    tq_utils::CNNExtract none;
    std::vector<float> out = {3.0f};
    EXPECT_EQ(none.PostProcess(out), 0);
    EXPECT_EQ(out, std::vector<float>{3.0f});
}

// The copy direction has to match where the process runs: device to host under ACL_HOST, device to
// device under ACL_DEVICE. The output floats must be the same in both modes.
TEST_F(CNNExtractTest, CopyKindFollowsTheRunModeSeenAtInit) {
    hostacl::ConstModel m;
    const std::string path = WriteThreeOutputs(&m);
    const std::vector<float> expected = AsFloats(m.outputData[0]);
    struct Case {
        aclrtRunMode mode;
        int kind;
    };
    for (const Case &c : {Case{ACL_HOST, ACL_MEMCPY_DEVICE_TO_HOST}, Case{ACL_DEVICE, ACL_MEMCPY_DEVICE_TO_DEVICE}}) {
        SCOPED_TRACE(c.mode);
        // Set before Init, because that is where the extractor is expected to learn the mode.
        hostaclTestSetRunMode(c.mode);
        tq_utils::CNNExtract ex;
        ASSERT_EQ(ex.Init(path.c_str()), 0);
        DeviceBlock input(36);
        ImageData img = ImageOf(input);
        ASSERT_EQ(ex.Inference(img), 0);
        std::vector<float> out;
        ASSERT_EQ(ex.PostProcess(out), 0);
        EXPECT_EQ(hostaclTestLastMemcpyKind(), c.kind);
        // 4 floats from the 16-byte output, 1 from the 7-byte one and none from the 3-byte one.
        // Only the first four are compared below.
        ASSERT_EQ(out.size(), 5u);
        EXPECT_TRUE(SameBits(std::vector<float>(out.begin(), out.begin() + 4), expected));
        ex.Release();
    }
}

// PostProcess must return -1 at the failing output, yet leave in the vector what earlier outputs
// had appended.
TEST_F(CNNExtractTest, PostProcessFailuresKeepEarlierFloats) {
    hostacl::ConstModel m;
    const std::string path = WriteThreeOutputs(&m);
    struct Case {
        const char *fn;
        int nth;
        size_t kept;  // floats appended before the failure
    };
    // A failure at the first output keeps 0 floats; one at the second keeps the 4 floats of the
    // 16-byte output.
    const Case cases[] = {
        {"aclmdlGetDatasetBuffer", 1, 0}, {"aclGetDataBufferAddr", 1, 0}, {"aclrtMemcpy", 1, 0},
        {"aclmdlGetDatasetBuffer", 2, 4}, {"aclGetDataBufferAddr", 2, 4}, {"aclrtMemcpy", 2, 4},
    };
    tq_utils::CNNExtract ex;
    ASSERT_EQ(ex.Init(path.c_str()), 0);
    DeviceBlock input(36);
    ImageData img = ImageOf(input);
    // One inference serves every row: the outputs stay in place, and a failed PostProcess must not
    // spoil them for the next.
    ASSERT_EQ(ex.Inference(img), 0);
    const std::vector<float> first = AsFloats(m.outputData[0]);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.fn) + " #" + std::to_string(c.nth));
        hostaclTestClearFaults();
        hostaclTestInjectFault(c.fn, c.nth, ACL_ERROR_INVALID_PARAM);
        std::vector<float> out;
        EXPECT_EQ(Captured([&] { EXPECT_EQ(ex.PostProcess(out), -1); }), "");
        EXPECT_STREQ(hostaclTestLastFault(), c.fn);
        EXPECT_TRUE(SameBits(out, std::vector<float>(first.begin(), first.begin() + c.kept)));
    }
    ex.Release();
}

TEST_F(CNNExtractTest, FailedInferenceReleasesItsInput) {
    const std::string path = WriteThreeOutputs(nullptr);
    tq_utils::CNNExtract ex;
    ASSERT_EQ(ex.Init(path.c_str()), 0);
    uint32_t id = 0;
    // The error text below names the model id, which can only be looked up once Init has loaded
    // the model.
    ASSERT_TRUE(tqtest::FindLoadedModelId(&id));
    DeviceBlock input(36);
    ImageData img = ImageOf(input);
    // Taken after Init and the input block, so the later comparisons see only what Inference
    // itself leaves behind.
    const size_t live = hostaclTestLiveTotal();

    // Only the first call fails, so the second Inference below succeeds without the fault being
    // cleared.
    hostaclTestInjectFault("aclmdlExecute", 1, ACL_ERROR_INTERNAL_ERROR);
    EXPECT_EQ(Captured([&] { EXPECT_EQ(ex.Inference(img), -1); }), "[ERROR]  execute model failed, modelId is " +
                                                                       std::to_string(id) + " " +
                                                                       std::to_string(ACL_ERROR_INTERNAL_ERROR) + "\n");
    EXPECT_EQ(hostaclTestLiveTotal(), live);

    // The next one starts afresh and leaves nothing either.
    EXPECT_EQ(Captured([&] { EXPECT_EQ(ex.Inference(img), 0); }), "");
    EXPECT_EQ(hostaclTestLiveTotal(), live);
    ex.Release();
}

// Pins down that a failure to wrap the input does not stop Inference early: aclmdlExecute is still
// called and its failure is what gets reported. The rfind(..., 0) comparison with 0 is a "starts
// with" test, which leaves the model id and error code open.
TEST_F(CNNExtractTest, InferenceRunsTheModelEvenWhenTheInputCannotBeWrapped) {
    const std::string path = WriteThreeOutputs(nullptr);
    tq_utils::CNNExtract ex;
    ASSERT_EQ(ex.Init(path.c_str()), 0);
    DeviceBlock input(36);
    ImageData img = ImageOf(input);
    const size_t live = hostaclTestLiveTotal();
    // The two faults hit different stages: no dataset at all, or a dataset whose buffer cannot be
    // made.
    for (const char *fn : {"aclmdlCreateDataset", "aclCreateDataBuffer"}) {
        SCOPED_TRACE(fn);
        hostaclTestClearFaults();
        hostaclTestInjectFault(fn, 1, ACL_ERROR_BAD_ALLOC);
        // The model gets no input buffer: the run fails with its own message.
        EXPECT_EQ(
            Captured([&] { EXPECT_EQ(ex.Inference(img), -1); }).rfind("[ERROR]  execute model failed, modelId is ", 0),
            0u);
        // One call in each round; this relies on the count starting afresh with the fault set-up
        // at the top of the loop.
        EXPECT_EQ(hostaclTestCallCount("aclmdlExecute"), 1);
        // In the second round a dataset already exists when the buffer fails, and it must be
        // released too.
        EXPECT_EQ(hostaclTestLiveTotal(), live);
    }
    ex.Release();
}

}  // namespace
