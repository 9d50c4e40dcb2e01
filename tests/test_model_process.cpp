// ModelProcess against the stand-in's constant models.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model_process.h"
#include "test_model_process_support.h"

namespace {

using Dims = std::vector<std::vector<int32_t>>;
using tq_test::Captured;
using tqtest::CountingBytes;
using tqtest::DeviceBlock;
using tqtest::ReadDevice;
using tqtest::Tensor;

size_t Live(hostaclResource kind) { return hostaclTestLiveCount(kind); }

// The tests watch ModelProcess from outside: live object counts show what it holds, call counts
// show whether it reached AscendCL, injected faults make a chosen call fail, and captured output
// shows what it prints. The usual order is load, CreateDesc, CreateOutput, CreateInput, Execute.
class ModelProcessTest : public tqtest::ModelTest {
protected:
    // Two inputs, two outputs (one with a dynamic dim).
    std::string WriteTwoByTwo() {
        hostacl::ConstModel m;
        // Sizes are in bytes and fit the dims at either one or four bytes an element: 1*4*6*3 =
        // 72, and 2*5*4 = 40. The output with the -1 dim has 20 bytes, enough for one row of five
        // 4-byte values.
        m.inputs = {Tensor({1, 4, 6, 3}, 72), Tensor({2, 5}, 40)};
        m.outputs = {Tensor({2, 3}, 24), Tensor({1, -1, 5}, 20)};
        m.outputData = {CountingBytes(24, 1), CountingBytes(20, 100)};
        return WriteConst(m);
    }
    // One input, the same two outputs.
    std::string WriteOneByTwo() {
        hostacl::ConstModel m;
        // With a single input, CreateInput alone gives Execute all it needs, without AddInputBuff.
        m.inputs = {Tensor({1, 4, 6, 3}, 72)};
        m.outputs = {Tensor({2, 3}, 24), Tensor({1, -1, 5}, 20)};
        m.outputData = {CountingBytes(24, 1), CountingBytes(20, 100)};
        return WriteConst(m);
    }
};

TEST_F(ModelProcessTest, RunsAModelThroughItsWholeLife) {
    hostacl::ConstModel m;
    m.inputs = {Tensor({1, 4, 6, 3}, 72)};
    m.outputs = {Tensor({2, 3}, 24), Tensor({1, -1, 5}, 20)};
    m.outputData = {CountingBytes(24, 1), CountingBytes(20, 100)};
    const std::string path = WriteConst(m);
    {
        // Declared before mp, so it is destroyed after it and the input memory outlives the object
        // that uses it.
        DeviceBlock input(72);
        ModelProcess mp;
        EXPECT_EQ(mp.GetModelOutputData(), nullptr);
        // Taken after the input block exists, so the differences below count only blocks that mp
        // allocates.
        const size_t blocks = Live(HOSTACL_DEVICE_BLOCKS);
        ASSERT_EQ(mp.LoadModelFromFileWithMem(path.c_str()), 0);
        EXPECT_EQ(Live(HOSTACL_MODELS), 1u);
        EXPECT_EQ(Live(HOSTACL_DEVICE_BLOCKS), blocks + 2);  // working and weight memory
        ASSERT_EQ(mp.CreateDesc(), 0);

        // The entry already in the list shows that CreateOutput appends to the caller's list and
        // doesn't clear it.
        Dims out = {{7}};
        ASSERT_EQ(mp.CreateOutput(out), 0);
        EXPECT_EQ(out, (Dims{{7}, {2, 3}, {1, -1, 5}}));
        Dims in;
        ASSERT_EQ(mp.GetInputDims(in), 0);
        EXPECT_EQ(in, (Dims{{1, 4, 6, 3}}));

        aclmdlDataset *ds = mp.GetModelOutputData();
        ASSERT_NE(ds, nullptr);
        ASSERT_EQ(aclmdlGetDatasetNumBuffers(ds), 2u);
        // Two blocks from the load plus one for each of the two outputs.
        EXPECT_EQ(Live(HOSTACL_DEVICE_BLOCKS), blocks + 4);

        // The output dataset serves both runs, while the input dataset is built and destroyed in
        // each. The second run passes the same pointer, so DestroyInput must leave the caller's
        // block alone.
        for (int run = 0; run < 2; ++run) {
            ASSERT_EQ(mp.CreateInput(input.ptr, input.size), 0);
            // Starts as a failure, so the assertion below can't pass unless Execute really set it.
            int32_t ret = -1;
            EXPECT_EQ(Captured([&] { ret = mp.Execute(); }), "");
            ASSERT_EQ(ret, 0);
            mp.DestroyInput();
            for (size_t i = 0; i < 2; ++i) {
                aclDataBuffer *b = aclmdlGetDatasetBuffer(ds, i);
                ASSERT_NE(b, nullptr);
                ASSERT_EQ(aclGetDataBufferSizeV2(b), m.outputData[i].size());
                EXPECT_EQ(ReadDevice(aclGetDataBufferAddr(b), m.outputData[i].size()), m.outputData[i]);
            }
        }

        mp.Unload();
        EXPECT_EQ(Live(HOSTACL_MODELS), 0u);
        EXPECT_EQ(Live(HOSTACL_MODEL_DESCS), 0u);  // Unload takes the description too
        // The working and weight blocks are gone, and the two output blocks remain until
        // DestroyOutput.
        EXPECT_EQ(Live(HOSTACL_DEVICE_BLOCKS), blocks + 2);
        // The output dataset survives Unload; a new load may follow.
        EXPECT_EQ(mp.GetModelOutputData(), ds);
        ASSERT_EQ(mp.LoadModelFromFileWithMem(path.c_str()), 0);
        mp.Unload();
        // Unload has already taken the description, so this call has nothing left to destroy and
        // must do no harm.
        mp.DestroyDesc();
        mp.DestroyOutput();
        EXPECT_EQ(mp.GetModelOutputData(), nullptr);
        EXPECT_EQ(Live(HOSTACL_DEVICE_BLOCKS), blocks);
    }
}

TEST_F(ModelProcessTest, ModelWithoutOutputsGetsAnEmptyDataset) {
    hostacl::ConstModel m;
    m.inputs = {Tensor({1, 2, 2, 3}, 12)};
    const std::string path = WriteConst(m);
    ModelProcess mp;
    ASSERT_EQ(mp.LoadModelFromFileWithMem(path.c_str()), 0);
    ASSERT_EQ(mp.CreateDesc(), 0);
    Dims out = {{3, 4}};
    EXPECT_EQ(mp.CreateOutput(out), 0);
    EXPECT_EQ(out, (Dims{{3, 4}}));
    // Having no outputs is not an error: the dataset exists and is empty, so a null dataset still
    // means that CreateOutput hasn't built one.
    ASSERT_NE(mp.GetModelOutputData(), nullptr);
    EXPECT_EQ(aclmdlGetDatasetNumBuffers(mp.GetModelOutputData()), 0u);
}

TEST_F(ModelProcessTest, ModelWithoutInputsAppendsNoInputDims) {
    hostacl::ConstModel m;
    m.outputs = {Tensor({2}, 8)};
    m.outputData = {CountingBytes(8, 1)};
    const std::string path = WriteConst(m);
    ModelProcess mp;
    ASSERT_EQ(mp.LoadModelFromFileWithMem(path.c_str()), 0);
    ASSERT_EQ(mp.CreateDesc(), 0);
    Dims in = {{5}};
    EXPECT_EQ(mp.GetInputDims(in), 0);
    EXPECT_EQ(in, (Dims{{5}}));
}

TEST_F(ModelProcessTest, InputDimsAreAppendedOnEveryCall) {
    const std::string path = WriteTwoByTwo();
    ModelProcess mp;
    ASSERT_EQ(mp.LoadModelFromFileWithMem(path.c_str()), 0);
    ASSERT_EQ(mp.CreateDesc(), 0);
    Dims in;
    ASSERT_EQ(mp.GetInputDims(in), 0);
    ASSERT_EQ(mp.GetInputDims(in), 0);
    // The two inputs appear twice, in model order. A caller that wants a fresh list has to clear
    // it first.
    EXPECT_EQ(in, (Dims{{1, 4, 6, 3}, {2, 5}, {1, 4, 6, 3}, {2, 5}}));
}

TEST_F(ModelProcessTest, OutputAndInputDimsNeedADescription) {
    const std::string path = WriteTwoByTwo();
    ModelProcess mp;
    ASSERT_EQ(mp.LoadModelFromFileWithMem(path.c_str()), 0);
    // Clearing the faults also resets the call counters, so the zero below covers only the two
    // refused calls. A null name asks for the count over all functions.
    hostaclTestClearFaults();
    Dims dims;
    EXPECT_EQ(mp.CreateOutput(dims), -1);
    EXPECT_EQ(mp.GetInputDims(dims), -1);
    EXPECT_EQ(hostaclTestCallCount(nullptr), 0);
    EXPECT_TRUE(dims.empty());
    EXPECT_EQ(mp.GetModelOutputData(), nullptr);
}

TEST_F(ModelProcessTest, SecondLoadIsRefusedWithoutCallingAscendCL) {
    hostacl::ConstModel a;
    a.inputs = {Tensor({1, 2, 2, 3}, 12)};
    a.outputs = {Tensor({2}, 8)};
    a.outputData = {CountingBytes(8, 10)};
    hostacl::ConstModel b = a;
    // The second model differs in both output shape and data, so the checks below would notice if
    // it had replaced the first.
    b.outputs = {Tensor({3}, 12)};
    b.outputData = {CountingBytes(12, 90)};
    const std::string pathA = WriteConst(a);
    const std::string pathB = WriteConst(b);

    ModelProcess mp;
    ASSERT_EQ(mp.LoadModelFromFileWithMem(pathA.c_str()), 0);
    hostaclTestClearFaults();
    EXPECT_EQ(mp.LoadModelFromFileWithMem(pathB.c_str()), -1);
    EXPECT_EQ(hostaclTestCallCount(nullptr), 0);
    EXPECT_EQ(Live(HOSTACL_MODELS), 1u);

    // The first model keeps working.
    ASSERT_EQ(mp.CreateDesc(), 0);
    Dims out;
    ASSERT_EQ(mp.CreateOutput(out), 0);
    EXPECT_EQ(out, (Dims{{2}}));
    DeviceBlock input(12);
    ASSERT_EQ(mp.CreateInput(input.ptr, input.size), 0);
    ASSERT_EQ(mp.Execute(), 0);
    mp.DestroyInput();
    aclDataBuffer *buf = aclmdlGetDatasetBuffer(mp.GetModelOutputData(), 0);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(ReadDevice(aclGetDataBufferAddr(buf), 8), a.outputData[0]);
}

TEST_F(ModelProcessTest, ReleasesAreHarmlessWhenThereIsNothingToRelease) {
    {
        ModelProcess mp;
        mp.Unload();
        mp.DestroyDesc();
        mp.DestroyInput();
        mp.DestroyOutput();
    }
    // Checked after the closing brace, so the count also covers the destructor of an object that
    // was never loaded.
    EXPECT_EQ(hostaclTestCallCount(nullptr), 0);

    const std::string path = WriteTwoByTwo();
    ModelProcess mp;
    ASSERT_EQ(mp.LoadModelFromFileWithMem(path.c_str()), 0);
    ASSERT_EQ(mp.CreateDesc(), 0);
    Dims out;
    ASSERT_EQ(mp.CreateOutput(out), 0);
    DeviceBlock input(72);
    ASSERT_EQ(mp.CreateInput(input.ptr, input.size), 0);

    // Resets the counters so that only the release calls are counted from here on.
    hostaclTestClearFaults();
    mp.Unload();
    mp.DestroyDesc();
    mp.DestroyInput();
    mp.DestroyOutput();
    const int first = hostaclTestCallCount(nullptr);
    EXPECT_EQ(hostaclTestCallCount("aclmdlUnload"), 1);
    EXPECT_GT(first, 1);
    mp.Unload();
    mp.DestroyDesc();
    mp.DestroyInput();
    mp.DestroyOutput();
    // The second round adds no AscendCL call, so each release must have cleared what it held.
    EXPECT_EQ(hostaclTestCallCount(nullptr), first);
}

TEST_F(ModelProcessTest, FailedUnloadKeepsTheModelAndTheDestructorRetries) {
    const std::string path = WriteTwoByTwo();
    {
        ModelProcess mp;
        ASSERT_EQ(mp.LoadModelFromFileWithMem(path.c_str()), 0);
        ASSERT_EQ(mp.CreateDesc(), 0);
        const size_t live = hostaclTestLiveTotal();
        hostaclTestClearFaults();
        // The next aclmdlUnload call fails, and later ones work again.
        hostaclTestInjectFault("aclmdlUnload", 1, ACL_ERROR_INTERNAL_ERROR);
        EXPECT_EQ(Captured([&] { mp.Unload(); }), "");
        EXPECT_STREQ(hostaclTestLastFault(), "aclmdlUnload");
        // Nothing at all may be freed after a failed unload: the model is still loaded, so its
        // memory and description have to stay.
        EXPECT_EQ(hostaclTestLiveTotal(), live);
        EXPECT_EQ(Live(HOSTACL_MODELS), 1u);
        // Still loaded: a new load is refused before any AscendCL call.
        EXPECT_EQ(mp.LoadModelFromFileWithMem(path.c_str()), -1);
        // The one call counted is the failed unload; the refused load adds none.
        EXPECT_EQ(hostaclTestCallCount(nullptr), 1);
    }
    // The counters haven't been reset since the fault was set, so 2 means the failed call and the
    // destructor's retry.
    EXPECT_EQ(hostaclTestCallCount("aclmdlUnload"), 2);
    EXPECT_EQ(Live(HOSTACL_MODELS), 0u);
}

TEST_F(ModelProcessTest, FailedExecuteWritesOneLineAndKeepsTheInput) {
    const std::string path = WriteOneByTwo();
    // -7 is there beside the named codes to show that the number is printed as it came, including
    // its sign.
    for (aclError code : {ACL_ERROR_INVALID_PARAM, ACL_ERROR_INTERNAL_ERROR, -7}) {
        SCOPED_TRACE(code);
        ModelProcess mp;
        ASSERT_EQ(mp.LoadModelFromFileWithMem(path.c_str()), 0);
        uint32_t id = 0;
        // The expected message contains the model id, so the test looks it up through the helper.
        ASSERT_TRUE(tqtest::FindLoadedModelId(&id));
        ASSERT_EQ(mp.CreateDesc(), 0);
        Dims out;
        ASSERT_EQ(mp.CreateOutput(out), 0);
        DeviceBlock input(72);
        ASSERT_EQ(mp.CreateInput(input.ptr, input.size), 0);
        const size_t datasets = Live(HOSTACL_DATASETS);

        hostaclTestInjectFault("aclmdlExecute", 1, code);
        EXPECT_EQ(
            Captured([&] { EXPECT_EQ(mp.Execute(), -1); }),
            "[ERROR]  execute model failed, modelId is " + std::to_string(id) + " " + std::to_string(code) + "\n");
        EXPECT_EQ(Live(HOSTACL_DATASETS), datasets);
        // The input is still attached: the next run uses it.
        EXPECT_EQ(mp.Execute(), 0);
    }
}

TEST_F(ModelProcessTest, ExtraInputBuffersJoinTheInputDataset) {
    const std::string path = WriteTwoByTwo();
    ModelProcess mp;
    ASSERT_EQ(mp.LoadModelFromFileWithMem(path.c_str()), 0);
    ASSERT_EQ(mp.CreateDesc(), 0);
    Dims out;
    ASSERT_EQ(mp.CreateOutput(out), 0);
    DeviceBlock a(72);
    DeviceBlock b(40);
    const size_t buffers = Live(HOSTACL_DATA_BUFFERS);
    // The calls follow the model's input order: CreateInput supplies the 72-byte input and
    // AddInputBuff the 40-byte one. Execute comes after both because this model has two inputs.
    ASSERT_EQ(mp.CreateInput(a.ptr, a.size), 0);
    ASSERT_EQ(mp.AddInputBuff(b.ptr, b.size), 0);
    EXPECT_EQ(Live(HOSTACL_DATA_BUFFERS), buffers + 2);
    EXPECT_EQ(mp.Execute(), 0);
    mp.DestroyInput();
    // One DestroyInput removes both buffers, including the one added separately.
    EXPECT_EQ(Live(HOSTACL_DATA_BUFFERS), buffers);
}

TEST_F(ModelProcessTest, RepeatedCreateCallsReplaceWhatTheyHeld) {
    const std::string path = WriteOneByTwo();
    ModelProcess mp;
    ASSERT_EQ(mp.LoadModelFromFileWithMem(path.c_str()), 0);
    DeviceBlock input(72);
    Dims out;
    ASSERT_EQ(mp.CreateDesc(), 0);
    ASSERT_EQ(mp.CreateOutput(out), 0);
    ASSERT_EQ(mp.CreateInput(input.ptr, input.size), 0);
    // Taken when everything is built once. If a repeated call kept its old description, dataset or
    // buffers, the total after the second round would be higher.
    const size_t live = hostaclTestLiveTotal();
    ASSERT_EQ(mp.CreateDesc(), 0);
    ASSERT_EQ(mp.CreateOutput(out), 0);
    ASSERT_EQ(mp.CreateInput(input.ptr, input.size), 0);
    EXPECT_EQ(hostaclTestLiveTotal(), live);
    // The dataset is replaced, but the caller's dims list still grows: two outputs in each of two
    // calls make 4.
    EXPECT_EQ(out.size(), 4u);
    EXPECT_EQ(aclmdlGetDatasetNumBuffers(mp.GetModelOutputData()), 2u);
    EXPECT_EQ(mp.Execute(), 0);
}

TEST_F(ModelProcessTest, LoadFailuresFreeWhatTheLoadAllocated) {
    const std::string path = WriteTwoByTwo();
    struct Case {
        const char *fn;
        int nth;
    };
    // The cases follow the steps of a load: the size query, the first and second memory block, and
    // the load itself. A fault at the second block shows that the first one is freed.
    for (const Case &c : {Case{"aclmdlQuerySize", 1}, Case{"aclrtMalloc", 1}, Case{"aclrtMalloc", 2},
                          Case{"aclmdlLoadFromFileWithMem", 1}}) {
        SCOPED_TRACE(std::string(c.fn) + " #" + std::to_string(c.nth));
        ModelProcess mp;
        hostaclTestClearFaults();
        hostaclTestInjectFault(c.fn, c.nth, ACL_ERROR_BAD_ALLOC);
        EXPECT_EQ(Captured([&] { EXPECT_EQ(mp.LoadModelFromFileWithMem(path.c_str()), -1); }), "");
        EXPECT_STREQ(hostaclTestLastFault(), c.fn);
        // The model load must not be tried after an earlier step has failed, so only the last case
        // counts a call to it.
        EXPECT_EQ(hostaclTestCallCount("aclmdlLoadFromFileWithMem"),
                  std::string(c.fn) == "aclmdlLoadFromFileWithMem" ? 1 : 0);
        // Compared with the fixture's starting total, which also requires the object of the
        // previous pass to have unloaded in its destructor.
        EXPECT_EQ(hostaclTestLiveTotal(), live_);
        // Not loaded: the next load goes ahead.
        hostaclTestClearFaults();
        EXPECT_EQ(mp.LoadModelFromFileWithMem(path.c_str()), 0);
    }
}

// Every failing step of the start-up and input calls: status, what stays
// behind in the object, and that the destroy calls take all of it.
TEST_F(ModelProcessTest, StepFailuresLeaveTheirPartsToTheDestroyCalls) {
    const std::string path = WriteTwoByTwo();
    // The stages are in the order in which the test makes the calls.
    enum Stage { kDesc, kOutput, kInputDims, kInput, kAddInput };
    struct Case {
        const char *fn;
        // Counted from the moment the fault is set, not from the start of the test. The load
        // already calls aclrtMalloc twice, yet #2 in the output stage means the block of the
        // second output.
        int nth;
        Stage stage;
        size_t outDims;    // output dims lists appended
        int outBuffers;    // buffers in the output dataset, -1: no dataset
        size_t inDims;     // input dims lists appended
        size_t inBuffers;  // input data buffers still alive
    };
    // Outputs are built one at a time: size, memory, data buffer, adding to the dataset, then
    // dims. A failure at the second add leaves one buffer and one dims list, but a failure at the
    // second aclmdlGetOutputDims leaves two buffers and one dims list, because that buffer had
    // already joined.
    const Case cases[] = {
        {"aclmdlCreateDesc", 1, kDesc, 0, -1, 0, 0},
        {"aclmdlGetDesc", 1, kDesc, 0, -1, 0, 0},
        {"aclmdlCreateDataset", 1, kOutput, 0, -1, 0, 0},
        {"aclmdlGetOutputSizeByIndex", 1, kOutput, 0, 0, 0, 0},
        {"aclrtMalloc", 2, kOutput, 1, 1, 0, 0},
        {"aclCreateDataBuffer", 1, kOutput, 0, 0, 0, 0},
        {"aclmdlAddDatasetBuffer", 2, kOutput, 1, 1, 0, 0},
        {"aclmdlGetOutputDims", 2, kOutput, 1, 2, 0, 0},
        {"aclmdlGetInputDims", 2, kInputDims, 2, 2, 1, 0},
        {"aclmdlCreateDataset", 1, kInput, 2, 2, 2, 0},
        {"aclCreateDataBuffer", 1, kInput, 2, 2, 2, 0},
        {"aclCreateDataBuffer", 1, kAddInput, 2, 2, 2, 1},
    };
    DeviceBlock input(72);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.fn) + " #" + std::to_string(c.nth) + " stage " + std::to_string(c.stage));
        ModelProcess mp;
        hostaclTestClearFaults();
        ASSERT_EQ(mp.LoadModelFromFileWithMem(path.c_str()), 0);
        // Taken after the load, so its two memory blocks and the shared input block are part of
        // the baseline.
        const size_t blocks = Live(HOSTACL_DEVICE_BLOCKS);
        const size_t buffers = Live(HOSTACL_DATA_BUFFERS);
        Dims out;
        Dims in;
        // Sets the fault just before the chosen stage and returns the status that stage should
        // give. Other stages get 0 and no fault, so the steps before the failure succeed and those
        // after it are skipped.
        auto arm = [&](Stage s) {
            if (s == c.stage) {
                hostaclTestInjectFault(c.fn, c.nth, ACL_ERROR_BAD_ALLOC);
            }
            return s == c.stage ? -1 : 0;
        };
        const std::string printed = Captured([&] {
            int expect = arm(kDesc);
            EXPECT_EQ(mp.CreateDesc(), expect);
            if (expect == 0) {
                expect = arm(kOutput);
                EXPECT_EQ(mp.CreateOutput(out), expect);
            }
            if (expect == 0) {
                expect = arm(kInputDims);
                EXPECT_EQ(mp.GetInputDims(in), expect);
            }
            if (expect == 0) {
                expect = arm(kInput);
                EXPECT_EQ(mp.CreateInput(input.ptr, input.size), expect);
            }
            if (expect == 0) {
                expect = arm(kAddInput);
                // The same block is passed again. Its size doesn't matter because this test never
                // calls Execute.
                EXPECT_EQ(mp.AddInputBuff(input.ptr, input.size), expect);
            }
        });
        // Unlike a failed Execute, none of these failures prints a line.
        EXPECT_EQ(printed, "");
        EXPECT_STREQ(hostaclTestLastFault(), c.fn);

        EXPECT_EQ(out.size(), c.outDims);
        EXPECT_EQ(in.size(), c.inDims);
        aclmdlDataset *ds = mp.GetModelOutputData();
        // -1 covers failures before the output dataset exists. It is different from 0, where the
        // dataset was created but its first output failed.
        if (c.outBuffers < 0) {
            EXPECT_EQ(ds, nullptr);
        } else {
            ASSERT_NE(ds, nullptr);
            const size_t n = static_cast<size_t>(c.outBuffers);
            EXPECT_EQ(aclmdlGetDatasetNumBuffers(ds), n);
            // A buffer that did not join the dataset is freed at once.
            EXPECT_EQ(Live(HOSTACL_DEVICE_BLOCKS), blocks + n);
            // Input buffers count here but add no device block, since they wrap the caller's
            // memory. In the last case that makes 2 output buffers plus 1 from CreateInput, which
            // stays alive after AddInputBuff fails.
            EXPECT_EQ(Live(HOSTACL_DATA_BUFFERS), buffers + n + c.inBuffers);
        }

        hostaclTestClearFaults();
        // The same four calls are made for each case, whatever stage it reached, so they have to
        // cope with parts that were never built.
        mp.Unload();
        mp.DestroyDesc();
        mp.DestroyInput();
        mp.DestroyOutput();
        EXPECT_EQ(hostaclTestLiveTotal(), live_ + 1);  // only the test's input block
    }
}

}  // namespace
