// The model API: descriptions, datasets, data buffers, loading and execution,
// and the checks the device makes on each of them.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <opencv2/core.hpp>

#include "model/model_format.h"
#include "test_model_file_support.h"
#include "thread_cpu.h"

using namespace mft;

namespace {

// Builds the model that most tests here share. Its tensors cover the awkward shapes: an unknown
// dimension (-1), sizes that don't follow from the dimensions, a tensor of zero bytes and an
// output with neither name nor dimensions. outputData holds one entry per output, each exactly as
// long as that output's byteSize: 5, 0 and 12.
hostacl::ConstModel threeOutputs() {
    hostacl::ConstModel m;
    // A tensor's byte size is stated apart from its dimensions. "images" has 640 * 480 * 3 =
    // 921600 elements but takes 460800 bytes, and "pair" has dimensions 7 by 9 yet takes none.
    m.inputs = {tensor("images", {1, 640, 480, 3}, 640 * 480 * 3 / 2, 4), tensor("dyn", {-1, 8}, 32),
                tensor("pair", {7, 9}, 0)};
    m.outputs = {tensor("odd", {5}, 5, 4), tensor("", {}, 0), tensor("f", {1, -1, 3}, 12)};
    m.outputData = {pattern(5, 3), {}, pattern(12, 9)};
    return m;
}

// A failed write is reported with EXPECT because an ASSERT can't be used in a function that
// returns a value. The path is returned either way, so the caller's load is where a bad file stops
// the test.
std::string writeConst(const std::string &name, const hostacl::ConstModel &m) {
    std::string path = tmpPath(name);
    std::string err;
    EXPECT_TRUE(hostacl::writeConstModel(path, m, &err)) << err;
    return path;
}

// One loaded const model with well-formed input and output datasets.
struct ConstRun {
    // The order of the members matters. The constructor reads model while filling the others, and
    // because members are destroyed in reverse order, the datasets go before the memory their
    // buffers point into.
    hostacl::ConstModel model = threeOutputs();
    Loaded loaded;
    // Holds the input blocks first and the output blocks after them. With three of each, mem[0] to
    // mem[2] are inputs and mem[3] to mem[5] are outputs; the tests index it that way.
    std::vector<std::unique_ptr<Dev>> mem;
    Dataset in, out;

    // Inputs have to be added before outputs to keep the order of mem. A failed load only records
    // a failure here, since a constructor can't use ASSERT.
    ConstRun() {
        EXPECT_EQ(loaded.load(writeConst("three.om", model)), ACL_SUCCESS);
        // Each buffer is three bytes longer than its tensor. That shows larger buffers are
        // accepted, gives the zero-byte tensors a real block, and leaves a tail where a write past
        // the end can be seen.
        for (const auto &t : model.inputs) addBuffer(in, t.byteSize + 3);
        for (const auto &t : model.outputs) addBuffer(out, t.byteSize + 3);
    }
    // The kind of memory follows from how many blocks exist before this one is added: the first is
    // device memory, the second DVPP, and so on. mem[0], mem[2] and mem[4] are therefore device
    // blocks, the others DVPP blocks.
    void addBuffer(Dataset &ds, size_t n) {
        mem.push_back(std::make_unique<Dev>(n, mem.size() % 2 == 1));  // device and DVPP memory alike
        // A known filler, so that a test can tell the bytes an execution wrote from those it left
        // alone.
        mem.back()->fill(0xEE);
        ds.add(mem.back()->p, n);
    }
    aclError execute() { return aclmdlExecute(loaded.id, in.ds, out.ds); }
};

TEST(ModelApi, ConstModelDescribesItselfAndWritesItsOutputs) {
    ConstRun run;
    aclmdlDesc *desc = aclmdlCreateDesc();
    ASSERT_NE(desc, nullptr);
    ASSERT_EQ(aclmdlGetDesc(desc, run.loaded.id), ACL_SUCCESS);
    ASSERT_EQ(aclmdlGetNumInputs(desc), 3u);
    ASSERT_EQ(aclmdlGetNumOutputs(desc), 3u);
    // One loop checks both sides: io 0 stands for the inputs and io 1 for the outputs, here and in
    // the choice of call below.
    const std::vector<hostacl::ModelTensor> *lists[2] = {&run.model.inputs, &run.model.outputs};
    for (int io = 0; io < 2; ++io) {
        for (size_t i = 0; i < lists[io]->size(); ++i) {
            const hostacl::ModelTensor &t = (*lists[io])[i];
            aclmdlIODims dims;
            // Filling the struct with a nonzero byte keeps leftover zeros on the stack from
            // passing for a terminated name or a dimension count that the call never set.
            std::memset(&dims, 0x55, sizeof dims);
            ASSERT_EQ(io ? aclmdlGetOutputDims(desc, i, &dims) : aclmdlGetInputDims(desc, i, &dims), ACL_SUCCESS);
            EXPECT_STREQ(dims.name, t.name.c_str());
            // This has to be an ASSERT, because the next check reads dimCount entries out of a
            // fixed array.
            ASSERT_EQ(dims.dimCount, t.dims.size());
            EXPECT_EQ(std::vector<int64_t>(dims.dims, dims.dims + dims.dimCount), t.dims);
            EXPECT_EQ(io ? aclmdlGetOutputSizeByIndex(desc, i) : aclmdlGetInputSizeByIndex(desc, i), t.byteSize);
        }
    }
    aclmdlIODims dims;
    // The valid indices are 0 to 2, so 3 is the first one refused.
    EXPECT_EQ(aclmdlGetInputDims(desc, 3, &dims), ACL_ERROR_INVALID_PARAM);
    EXPECT_EQ(aclmdlGetOutputDims(desc, 0, nullptr), ACL_ERROR_INVALID_PARAM);
    // The size getters have no error code to return, so a bad index gives 0. That is also the true
    // size of "pair", so 0 alone doesn't tell a caller that the index was wrong.
    EXPECT_EQ(aclmdlGetInputSizeByIndex(desc, 3), 0u);
    EXPECT_EQ(aclmdlGetOutputSizeByIndex(desc, 99), 0u);
    EXPECT_EQ(aclmdlDestroyDesc(desc), ACL_SUCCESS);

    ASSERT_EQ(run.execute(), ACL_SUCCESS);
    for (size_t i = 0; i < run.model.outputs.size(); ++i) {
        // Output i lies behind the input blocks in mem, so output 0 is mem[3].
        const std::vector<uint8_t> got = run.mem[run.model.inputs.size() + i]->read();
        const uint8_t *p = got.data();
        size_t n = run.model.outputData[i].size();
        EXPECT_EQ(std::vector<uint8_t>(p, p + n), run.model.outputData[i]) << i;
        // The three spare bytes must still hold the filler. For the zero-byte output n is 0, so
        // this covers its whole buffer.
        EXPECT_EQ(std::vector<uint8_t>(p + n, p + n + 3), std::vector<uint8_t>(3, 0xEE)) << i;
    }
}

TEST(ModelApi, ModelsWithoutInputsOrOutputs) {
    hostacl::ConstModel none;
    hostacl::ConstModel noOutputs;
    noOutputs.inputs = {tensor("x", {2}, 8)};
    hostacl::ConstModel noInputs;
    noInputs.outputs = {tensor("y", {3}, 3)};
    noInputs.outputData = {pattern(3, 5)};
    // The three models are written under the same file name in turn; each is loaded, described and
    // executed before the next one replaces it.
    for (const hostacl::ConstModel *m : {&none, &noOutputs, &noInputs}) {
        Loaded l;
        ASSERT_EQ(l.load(writeConst("empty.om", *m)), ACL_SUCCESS);
        aclmdlDesc *desc = aclmdlCreateDesc();
        ASSERT_EQ(aclmdlGetDesc(desc, l.id), ACL_SUCCESS);
        EXPECT_EQ(aclmdlGetNumInputs(desc), m->inputs.size());
        EXPECT_EQ(aclmdlGetNumOutputs(desc), m->outputs.size());
        aclmdlDestroyDesc(desc);
        // A side without tensors still gets a dataset, just one with no buffers. A null dataset is
        // an error, as ExecuteRefusesWhatTheDeviceRefuses shows.
        Dataset in, out;
        Dev inMem(8), outMem(3);
        if (!m->inputs.empty()) in.add(inMem.p, 8);
        if (!m->outputs.empty()) out.add(outMem.p, 3);
        EXPECT_EQ(aclmdlExecute(l.id, in.ds, out.ds), ACL_SUCCESS);
        if (!m->outputs.empty()) {
            EXPECT_EQ(outMem.read(), pattern(3, 5));
        }
    }
}

// Each case takes a run that has just executed properly, spoils one thing and names the error
// expected for it. Errors are told apart: a wrong count or size is an invalid parameter, an
// address or block the device can't use is invalid memory, and a dead or made-up handle is an
// invalid handle.
TEST(ModelApi, ExecuteRefusesWhatTheDeviceRefuses) {
    struct Case {
        const char *what;
        std::function<aclError(ConstRun &)> call;
        aclError want;
    };
    // Static, so that the lambdas can use it without capturing it. At 1048576 bytes it exceeds the
    // largest input of 460800, so a refusal can't be put down to its size.
    static std::vector<uint8_t> hostBytes(1 << 20);
    const Case cases[] = {
        {"unknown model id", [](ConstRun &r) { return aclmdlExecute(r.loaded.id + 1000, r.in.ds, r.out.ds); },
         ACL_ERROR_INVALID_MODEL_ID},
        {"unloaded model id",
         [](ConstRun &r) {
             r.loaded.unload();
             return r.execute();
         },
         ACL_ERROR_INVALID_MODEL_ID},
        {"no input dataset", [](ConstRun &r) { return aclmdlExecute(r.loaded.id, nullptr, r.out.ds); },
         ACL_ERROR_INVALID_PARAM},
        {"empty input dataset",
         [](ConstRun &r) {
             Dataset empty;
             return aclmdlExecute(r.loaded.id, empty.ds, r.out.ds);
         },
         ACL_ERROR_INVALID_PARAM},
        {"too few input buffers",
         [](ConstRun &r) {
             // Both buffers are valid and in the right places; only the count, two where the model
             // has three inputs, is wrong.
             Dataset two;
             two.add(r.mem[0]->p, r.mem[0]->n);
             two.add(r.mem[1]->p, r.mem[1]->n);
             return aclmdlExecute(r.loaded.id, two.ds, r.out.ds);
         },
         ACL_ERROR_INVALID_PARAM},
        {"input in host memory",
         [](ConstRun &r) {
             // Only the first buffer is in host memory. The other two are the run's own blocks, so
             // the error must come from that one address.
             Dataset in;
             in.add(hostBytes.data(), hostBytes.size());
             in.add(r.mem[1]->p, r.mem[1]->n);
             in.add(r.mem[2]->p, r.mem[2]->n);
             return aclmdlExecute(r.loaded.id, in.ds, r.out.ds);
         },
         ACL_ERROR_INVALID_MEMORY},
        {"input smaller than the model input",
         [](ConstRun &r) {
             Dataset in;
             // One byte short of the 460800 the model needs. The block behind it is large enough,
             // so it is the size stated in the data buffer that gets refused.
             in.add(r.mem[0]->p, 640 * 480 * 3 / 2 - 1);
             in.add(r.mem[1]->p, r.mem[1]->n);
             in.add(r.mem[2]->p, r.mem[2]->n);
             return aclmdlExecute(r.loaded.id, in.ds, r.out.ds);
         },
         ACL_ERROR_INVALID_PARAM},
        {"input buffer claims more than its block",
         [](ConstRun &r) {
             Dataset in;
             // The claim of 460803 + 4096 bytes is more than the input needs, so it passes as a
             // size. It fails because the block ends earlier, and hence as a memory error, unlike
             // the case above.
             in.add(r.mem[0]->p, r.mem[0]->n + 4096);
             in.add(r.mem[1]->p, r.mem[1]->n);
             in.add(r.mem[2]->p, r.mem[2]->n);
             return aclmdlExecute(r.loaded.id, in.ds, r.out.ds);
         },
         ACL_ERROR_INVALID_MEMORY},
        {"destroyed input buffer",
         [](ConstRun &r) {
             // The dataset still lists the destroyed buffer, which is what the execution has to
             // notice. Dropping it from bufs only stops the helper from keeping a handle that is
             // gone.
             aclDestroyDataBuffer(r.in.bufs[1]);
             r.in.bufs.erase(r.in.bufs.begin() + 1);
             return r.execute();
         },
         ACL_ERROR_INVALID_HANDLE},
        {"destroyed input dataset",
         [](ConstRun &r) {
             // Destroying a dataset doesn't destroy its buffers, so they are destroyed one by one
             // first. The helper is then emptied, and only the local variable gone still holds the
             // stale handle.
             for (aclDataBuffer *b : r.in.bufs) aclDestroyDataBuffer(b);
             r.in.bufs.clear();
             aclmdlDestroyDataset(r.in.ds);
             aclmdlDataset *gone = r.in.ds;
             r.in.ds = nullptr;
             return aclmdlExecute(r.loaded.id, gone, r.out.ds);
         },
         ACL_ERROR_INVALID_HANDLE},
        {"foreign pointer as dataset",
         [](ConstRun &r) {
             // The address is readable memory that was never created as a dataset, so it must be
             // refused as a handle and not read as one.
             return aclmdlExecute(r.loaded.id, reinterpret_cast<const aclmdlDataset *>(hostBytes.data()), r.out.ds);
         },
         ACL_ERROR_INVALID_HANDLE},
        {"no output dataset", [](ConstRun &r) { return aclmdlExecute(r.loaded.id, r.in.ds, nullptr); },
         ACL_ERROR_INVALID_PARAM},
        {"too few output buffers",
         [](ConstRun &r) {
             Dataset out;
             out.add(r.mem[3]->p, r.mem[3]->n);
             return aclmdlExecute(r.loaded.id, r.in.ds, out.ds);
         },
         ACL_ERROR_INVALID_PARAM},
        {"output smaller than the model output",
         [](ConstRun &r) {
             Dataset out;
             // The first output has 5 bytes and the buffer offers 4, although its block holds 8.
             out.add(r.mem[3]->p, 4);
             out.add(r.mem[4]->p, r.mem[4]->n);
             out.add(r.mem[5]->p, r.mem[5]->n);
             return aclmdlExecute(r.loaded.id, r.in.ds, out.ds);
         },
         ACL_ERROR_INVALID_PARAM},
        {"output in host memory",
         [](ConstRun &r) {
             Dataset out;
             out.add(r.mem[3]->p, r.mem[3]->n);
             out.add(r.mem[4]->p, r.mem[4]->n);
             // 64 bytes would be plenty for the 12 of the last output; what is wrong is where they
             // are.
             out.add(hostBytes.data(), 64);
             return aclmdlExecute(r.loaded.id, r.in.ds, out.ds);
         },
         ACL_ERROR_INVALID_MEMORY},
        {"weights overwritten",
         [](ConstRun &r) {
             std::vector<uint8_t> w = r.loaded.weight.read();
             // Flipping a single bit in the last byte is the smallest change possible. The
             // execution must notice that the weights differ from what was loaded, even though the
             // block itself is still valid.
             w.back() ^= 1;
             r.loaded.weight.write(w.data(), w.size());
             return r.execute();
         },
         ACL_ERROR_INVALID_MEMORY},
        {"weight memory freed",
         [](ConstRun &r) {
             // The model stays loaded while its memory goes away, so having checked the blocks at
             // load time isn't enough: the execution has to look again. The work memory case below
             // does the same.
             r.loaded.weight.release();
             return r.execute();
         },
         ACL_ERROR_INVALID_MEMORY},
        {"work memory freed",
         [](ConstRun &r) {
             r.loaded.work.release();
             return r.execute();
         },
         ACL_ERROR_INVALID_MEMORY},
    };
    for (const Case &c : cases) {
        // A fresh run for every case, since many of them destroy or overwrite part of it. The
        // execution that must succeed first proves that the later refusal comes from the case and
        // not from the setup.
        ConstRun run;
        ASSERT_EQ(run.execute(), ACL_SUCCESS) << c.what;
        // The successful execution has filled the last output, mem[5], so it is reset to the
        // filler before the refused call.
        run.mem[5]->fill(0xEE);
        EXPECT_EQ(c.call(run), c.want) << c.what;
        EXPECT_EQ(run.mem[5]->read()[0], 0xEE) << c.what << ": output written after a refusal";
    }
}

TEST(ModelApi, LoadRefusesMemoryThatIsNotTheDevices) {
    std::string path = writeConst("load.om", threeOutputs());
    size_t work = 0, weight = 0;
    ASSERT_EQ(aclmdlQuerySize(path.c_str(), &work, &weight), ACL_SUCCESS);
    // The first two blocks have exactly the queried sizes, so claiming one byte more runs past
    // their end. The DVPP block has room for work and weight memory side by side.
    Dev wk(work), wt(weight), bigDvpp(work + weight + 64, true);
    void *host = nullptr;
    ASSERT_EQ(aclrtMallocHost(&host, work + weight), ACL_SUCCESS);
    std::vector<uint8_t> plain(work + weight);
    uint8_t *big = bigDvpp.bytes();
    // After the label, the fields follow the order of the load call's memory arguments, and then
    // comes the expected result.
    struct Case {
        const char *what;
        void *work;
        size_t workSize;
        void *weight;
        size_t weightSize;
        aclError want;
    };
    // Limits are tested from both sides. Weight memory starting at big + work - 1 shares one byte
    // with the work memory and is refused; starting at big + work it just touches it and loads.
    // Claiming less than the query is a parameter error, claiming more than the block holds a
    // memory error. The successful loads come last, so they also show that the refusals before
    // them left the blocks usable.
    const Case cases[] = {
        {"no work memory", nullptr, work, wt.p, weight, ACL_ERROR_INVALID_PARAM},
        {"no weight memory", wk.p, work, nullptr, weight, ACL_ERROR_INVALID_PARAM},
        {"work size below the query", wk.p, work - 1, wt.p, weight, ACL_ERROR_INVALID_PARAM},
        {"weight size below the query", wk.p, work, wt.p, weight - 1, ACL_ERROR_INVALID_PARAM},
        {"work block smaller than claimed", wk.p, work + 1, wt.p, weight, ACL_ERROR_INVALID_MEMORY},
        {"weight block smaller than claimed", wk.p, work, static_cast<uint8_t *>(wt.p) + 1, weight,
         ACL_ERROR_INVALID_MEMORY},
        {"work in host memory", host, work, wt.p, weight, ACL_ERROR_INVALID_MEMORY},
        {"weight in plain process memory", wk.p, work, plain.data(), weight, ACL_ERROR_INVALID_MEMORY},
        {"work and weight overlap", big, work, big + work - 1, weight, ACL_ERROR_INVALID_PARAM},
        {"both inside one DVPP block", big, work, big + work, weight, ACL_SUCCESS},
        {"device work and weight", wk.p, work, wt.p, weight, ACL_SUCCESS},
    };
    for (const Case &c : cases) {
        uint32_t id = 0;
        EXPECT_EQ(aclmdlLoadFromFileWithMem(path.c_str(), &id, c.work, c.workSize, c.weight, c.weightSize), c.want)
            << c.what;
        // A refused load must not leave a half-made model behind, so the live count is checked
        // after every case and not only after the successes.
        EXPECT_EQ(hostaclTestLiveCount(HOSTACL_MODELS), c.want == ACL_SUCCESS ? 1u : 0u) << c.what;
        if (c.want == ACL_SUCCESS) {
            EXPECT_EQ(aclmdlUnload(id), ACL_SUCCESS);
            // An id is dead once it has been unloaded; a second unload reports it as unknown.
            EXPECT_EQ(aclmdlUnload(id), ACL_ERROR_INVALID_MODEL_ID);
        }
    }
    uint32_t id = 0;
    // Everything but the null argument is valid in these two calls, using the blocks that loaded
    // in the last case.
    EXPECT_EQ(aclmdlLoadFromFileWithMem(path.c_str(), nullptr, wk.p, work, wt.p, weight), ACL_ERROR_INVALID_PARAM);
    EXPECT_EQ(aclmdlLoadFromFileWithMem(nullptr, &id, wk.p, work, wt.p, weight), ACL_ERROR_INVALID_PARAM);
    EXPECT_EQ(aclrtFreeHost(host), ACL_SUCCESS);
}

TEST(ModelApi, HandlesAreCheckedWhenUsed) {
    aclmdlDesc *desc = aclmdlCreateDesc();
    aclmdlDataset *ds = aclmdlCreateDataset();
    Dev mem(64);
    // A data buffer only records an address and a size. The block stays the property of mem.
    aclDataBuffer *buf = aclCreateDataBuffer(mem.p, 64);
    ASSERT_TRUE(desc && ds && buf);
    EXPECT_EQ(aclmdlGetDesc(desc, 12345), ACL_ERROR_INVALID_MODEL_ID);
    EXPECT_EQ(aclGetDataBufferAddr(buf), mem.p);
    EXPECT_EQ(aclGetDataBufferSizeV2(buf), 64u);
    ASSERT_EQ(aclmdlAddDatasetBuffer(ds, buf), ACL_SUCCESS);
    EXPECT_EQ(aclmdlGetDatasetNumBuffers(ds), 1u);
    EXPECT_EQ(aclmdlGetDatasetBuffer(ds, 0), buf);
    EXPECT_EQ(aclmdlGetDatasetBuffer(ds, 1), nullptr);
    EXPECT_EQ(aclmdlAddDatasetBuffer(ds, nullptr), ACL_ERROR_INVALID_PARAM);

    // The dataset is destroyed while it still lists the buffer, and the buffer can be destroyed
    // successfully afterwards: a dataset refers to its buffers without owning them.
    ASSERT_EQ(aclmdlDestroyDataset(ds), ACL_SUCCESS);
    ASSERT_EQ(aclDestroyDataBuffer(buf), ACL_SUCCESS);
    ASSERT_EQ(aclmdlDestroyDesc(desc), ACL_SUCCESS);
    // Destroyed handles are refused, never dereferenced.
    EXPECT_EQ(aclmdlDestroyDataset(ds), ACL_ERROR_INVALID_HANDLE);
    EXPECT_EQ(aclDestroyDataBuffer(buf), ACL_ERROR_INVALID_HANDLE);
    EXPECT_EQ(aclmdlDestroyDesc(desc), ACL_ERROR_INVALID_HANDLE);
    // Calls that return a count, size or pointer can't report an error, so a dead handle gives
    // them 0 or null.
    EXPECT_EQ(aclmdlGetDatasetNumBuffers(ds), 0u);
    EXPECT_EQ(aclmdlGetDatasetBuffer(ds, 0), nullptr);
    EXPECT_EQ(aclGetDataBufferAddr(buf), nullptr);
    EXPECT_EQ(aclGetDataBufferSize(buf), 0u);
    EXPECT_EQ(aclmdlGetNumInputs(desc), 0u);
    // Both arguments are wrong, as this test loads no model; the handle error is the one reported.
    EXPECT_EQ(aclmdlGetDesc(desc, 1), ACL_ERROR_INVALID_HANDLE);
    aclmdlIODims dims;
    EXPECT_EQ(aclmdlGetInputDims(desc, 0, &dims), ACL_ERROR_INVALID_HANDLE);
    aclmdlDataset *other = aclmdlCreateDataset();
    EXPECT_EQ(aclmdlAddDatasetBuffer(other, buf), ACL_ERROR_INVALID_HANDLE);
    aclDataBuffer *fresh = aclCreateDataBuffer(nullptr, 0);
    // A new dataset has been created since ds was destroyed, and ds must still be refused. That
    // would fail if the new dataset had been given the old handle's value.
    EXPECT_EQ(aclmdlAddDatasetBuffer(ds, fresh), ACL_ERROR_INVALID_HANDLE);
    // The refused additions left nothing in the dataset. The counts below confirm that only fresh
    // and other are alive.
    EXPECT_EQ(aclmdlGetDatasetNumBuffers(other), 0u);
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_DATA_BUFFERS), 1u);
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_DATASETS), 1u);
    EXPECT_EQ(aclDestroyDataBuffer(fresh), ACL_SUCCESS);
    EXPECT_EQ(aclmdlDestroyDataset(other), ACL_SUCCESS);
}

TEST(ModelApi, DataBufferSizeOfTheOlderCallIsThirtyTwoBits) {
    int anchor = 0;
    aclDataBuffer *b = aclCreateDataBuffer(&anchor, (size_t(1) << 32) + 5);  // wrapped, never touched
    // The size is 4294967296 + 5, and its low 32 bits are 5. A caller with buffers of 4 GiB or
    // more needs the V2 call to get the real size.
    EXPECT_EQ(aclGetDataBufferSize(b), 5u);
    EXPECT_EQ(aclGetDataBufferSizeV2(b), (size_t(1) << 32) + 5);
    EXPECT_EQ(aclDestroyDataBuffer(b), ACL_SUCCESS);
}

TEST(ModelApi, NothingIsLeftBehind) {
    {
        // The inner scope ends the life of the run, its memory and its datasets before the final
        // counts are taken.
        ConstRun run;
        ASSERT_EQ(run.execute(), ACL_SUCCESS);
        aclmdlDesc *desc = aclmdlCreateDesc();
        ASSERT_EQ(aclmdlGetDesc(desc, run.loaded.id), ACL_SUCCESS);
        EXPECT_EQ(hostaclTestLiveCount(HOSTACL_MODELS), 1u);
        EXPECT_EQ(hostaclTestLiveCount(HOSTACL_MODEL_DESCS), 1u);
        // One dataset for the inputs and one for the outputs, with three buffers each, hence the
        // six below.
        EXPECT_EQ(hostaclTestLiveCount(HOSTACL_DATASETS), 2u);
        EXPECT_EQ(hostaclTestLiveCount(HOSTACL_DATA_BUFFERS), 6u);
        // The description is a bare handle that no helper owns, so it has to be destroyed by hand.
        aclmdlDestroyDesc(desc);
    }
    for (hostaclResource k : {HOSTACL_MODELS, HOSTACL_MODEL_DESCS, HOSTACL_DATASETS, HOSTACL_DATA_BUFFERS,
                              HOSTACL_DEVICE_BLOCKS, HOSTACL_DVPP_BLOCKS})
        EXPECT_EQ(hostaclTestLiveCount(k), 0u) << k;
}

// Each case makes one call and returns true if the injected fault showed. Calls with a status must
// return the injected code itself; calls without one must return null or 0.
TEST(ModelApi, FaultInjectionReachesTheModelCalls) {
    ConstRun run;
    std::string path = writeConst("faults.om", run.model);
    size_t a = 0, b = 0;
    const std::pair<const char *, std::function<bool()>> cases[] = {
        {"aclmdlQuerySize", [&] { return aclmdlQuerySize(path.c_str(), &a, &b) == 507001; }},
        {"aclmdlLoadFromFileWithMem",
         [&] {
             uint32_t id;
             return aclmdlLoadFromFileWithMem(path.c_str(), &id, run.loaded.work.p, run.loaded.work.n,
                                              run.loaded.weight.p, run.loaded.weight.n) == 507001;
         }},
        {"aclmdlExecute", [&] { return run.execute() == 507001; }},
        {"aclmdlUnload", [&] { return aclmdlUnload(run.loaded.id) == 507001; }},
        {"aclmdlCreateDataset", [&] { return aclmdlCreateDataset() == nullptr; }},
        {"aclmdlGetDatasetBuffer", [&] { return aclmdlGetDatasetBuffer(run.in.ds, 0) == nullptr; }},
        {"aclGetDataBufferSize", [&] { return aclGetDataBufferSize(run.in.bufs[0]) == 0; }},
        {"aclmdlGetDatasetNumBuffers", [&] { return aclmdlGetDatasetNumBuffers(run.in.ds) == 0; }},
    };
    for (const auto &c : cases) {
        // Clearing first keeps one case's fault and call count out of the next, so the last fault
        // and the single call checked below belong to this case.
        hostaclTestClearFaults();
        hostaclTestInjectFault(c.first, 1, 507001);
        EXPECT_TRUE(c.second()) << c.first;
        EXPECT_STREQ(hostaclTestLastFault(), c.first);
        EXPECT_EQ(hostaclTestCallCount(c.first), 1) << c.first;
    }
    hostaclTestClearFaults();
    // The faulted unload and the faulted load into memory already in use must have done nothing,
    // or the model couldn't be executed now.
    EXPECT_EQ(run.execute(), ACL_SUCCESS);
}

TEST(ModelApi, ModelCallsNeedADeviceOnTheThread) {
    ConstRun run;
    std::string path = writeConst("context.om", run.model);
    // These start at the value of ACL_SUCCESS, so a call that never ran would fail the checks
    // below.
    aclError query = 0, exec = 0, unload = 0;
    // The new thread never calls aclrtSetDevice, and the device set on the test's own thread
    // doesn't count for it.
    std::thread([&] {
        size_t a, b;
        query = aclmdlQuerySize(path.c_str(), &a, &b);
        exec = run.execute();
        unload = aclmdlUnload(run.loaded.id);
    }).join();
    EXPECT_NE(query, ACL_SUCCESS);
    EXPECT_NE(exec, ACL_SUCCESS);
    EXPECT_NE(unload, ACL_SUCCESS);
    // The refused unload has left the model loaded.
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_MODELS), 1u);
}

TEST(ModelApi, OneModelIsNotExecutedByTwoThreadsAtOnce) {
    ConstRun run;
    ConstRun other;
    aclError second = 0, unload = 0, otherModel = 0;
    int calls = 0;
    // Runs while the first execution holds the model.
    hostacl::setExecuteHook([&] {
        // The other model's execution below runs this hook too. Without the guard it would start
        // another thread, and so on without end. A plain int is enough because the outer thread is
        // waiting in join whenever the inner one counts.
        if (++calls > 1) return;
        std::thread([&] {
            // The device is set per thread, so without this the calls would fail for that reason
            // and not because the model is busy.
            ASSERT_EQ(aclrtSetDevice(0), ACL_SUCCESS);
            second = run.execute();
            unload = aclmdlUnload(run.loaded.id);
            otherModel = other.execute();
            EXPECT_EQ(aclrtResetDevice(0), ACL_SUCCESS);
        }).join();
    });
    EXPECT_EQ(run.execute(), ACL_SUCCESS);
    // The hook refers to local variables, so it has to be removed before they go out of scope.
    hostacl::setExecuteHook(nullptr);
    EXPECT_EQ(second, ACL_ERROR_MODEL_BUSY);
    EXPECT_EQ(unload, ACL_ERROR_MODEL_BUSY);
    // Only the model being executed is locked; another one can run meanwhile.
    EXPECT_EQ(otherModel, ACL_SUCCESS);
    EXPECT_EQ(run.execute(), ACL_SUCCESS);  // free again afterwards
}

// Model executions in flight share the CPUs the process may run on: a
// parallel loop inside one runs on that execution's share, cores / K rounded
// down with K the executions in flight when it started, at least one; every
// loop is told the same count, every core, so that layers cut their work the
// same way whatever the share.
TEST(ModelApi, ExecutionsOnSeveralThreadsShareTheCores) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    // Counts the CPUs this process may run on, which can be fewer than the machine has, for
    // example in a container.
    const int cores = CPU_COUNT(&set);
    ConstRun runs[3];
    std::vector<int> told;
    std::vector<size_t> used;
    // Needs no lock, nor do told and used: each hook waits for the thread it started before it
    // touches them again, so they are never used by two threads at once.
    int depth = 0;
    // Each execution starts the next model's on another thread and waits for
    // it, then looks: the innermost looks with three in flight.
    hostacl::setExecuteHook([&] {
        const int d = depth++;
        // Depth 0 starts runs[1] and depth 1 starts runs[2], which starts nothing more. Results
        // are therefore stored innermost first: entry 0 with three in flight, entry 1 with two and
        // entry 2 with one.
        if (d < 2) {
            std::thread([&] {
                ASSERT_EQ(aclrtSetDevice(0), ACL_SUCCESS);
                EXPECT_EQ(runs[d + 1].execute(), ACL_SUCCESS);
                EXPECT_EQ(aclrtResetDevice(0), ACL_SUCCESS);
            }).join();
        }
        told.push_back(cv::getNumThreads());
        std::mutex mu;
        std::set<std::thread::id> ids;
        // Counts the distinct threads that take part. Four pieces per core and a short sleep in
        // each give every available thread time to pick up work, so a share that is too large
        // would show.
        cv::parallel_for_(cv::Range(0, 4 * cores), [&](const cv::Range &) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            std::lock_guard<std::mutex> lk(mu);
            ids.insert(std::this_thread::get_id());
        });
        used.push_back(ids.size());
    });
    EXPECT_EQ(runs[0].execute(), ACL_SUCCESS);
    hostacl::setExecuteHook(nullptr);
    ASSERT_EQ(told.size(), 3u);
    ASSERT_EQ(used.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        const int inFlight = 3 - i;
        SCOPED_TRACE(std::to_string(inFlight) + " in flight");
        EXPECT_EQ(told[i], cores);
        EXPECT_GE(used[i], 1u);
        // With 8 cores the limits are 2, 4 and 8 threads. With 2 cores and three in flight the
        // division gives 0, which is raised to 1. Only the upper limit is strict, since how many
        // threads join in depends on scheduling.
        EXPECT_LE(used[i], static_cast<size_t>(std::max(1, cores / inFlight)));
    }
    EXPECT_EQ(cv::getNumThreads(), cores);
}

// The part of a network that runs on the calling thread is the AI cores'
// work, counted under that thread's name (the execute hook runs inside the
// execution, as its layers do).
TEST(ModelApi, ExecutionCountsOnTheCallingThread) {
    ConstRun run;
    hostacl::setExecuteHook([] { tq_test::burnCpu(0.02); });
    double counted = 0, spent = 0;
    // A thread of its own, with its own name, keeps other work in the process out of the figure.
    std::thread([&] {
        tq_test::nameThread("dc-model");
        ASSERT_EQ(aclrtSetDevice(0), ACL_SUCCESS);
        // The counter keeps adding up under a thread name, so only the growth during this
        // execution is used.
        const double had = hostaclTestDeviceCpuOnThreads("dc-model");
        const double before = tq_test::threadCpuSeconds();
        EXPECT_EQ(run.execute(), ACL_SUCCESS);
        spent = tq_test::threadCpuSeconds() - before;
        counted = hostaclTestDeviceCpuOnThreads("dc-model") - had;
        EXPECT_EQ(aclrtResetDevice(0), ACL_SUCCESS);
    }).join();
    hostacl::setExecuteHook(nullptr);
    // The hook's 0.02 seconds must be included, and the total can't exceed what the thread really
    // spent in the call. Counting the same work twice would give about 0.04 against about 0.02
    // spent and break the upper limit.
    EXPECT_GE(counted, 0.02);
    EXPECT_LE(counted, spent);
}

}  // namespace

namespace {

// On the device's own CPU ordinary process memory is device memory, so a
// model takes it as input and output there; model memory still has to be
// the runtime's blocks.
TEST(ModelApi, DeviceRunModeTakesProcessMemoryForDatasets) {
    ConstRun run;
    // The vectors have the exact tensor sizes, 460800 being 640 * 480 * 3 / 2. The zero-byte input
    // gets one byte so that its address is real, while the zero-byte output is passed below as
    // null with size 0.
    std::vector<uint8_t> in0(460800), in1(32), in2(1), out0(5), out2(12);
    Dataset ins, outs;
    ins.add(in0.data(), in0.size());
    ins.add(in1.data(), in1.size());
    ins.add(in2.data(), in2.size());
    outs.add(out0.data(), out0.size());
    outs.add(nullptr, 0);
    outs.add(out2.data(), out2.size());
    // The same datasets are refused in the normal mode, so the success that follows is due to the
    // run mode alone.
    EXPECT_EQ(aclmdlExecute(run.loaded.id, ins.ds, outs.ds), ACL_ERROR_INVALID_MEMORY);
    hostaclTestSetRunMode(ACL_DEVICE);
    // Results are only stored while the mode is changed and checked after it is restored. An
    // ASSERT in between could leave the test early and pass the changed mode on to later tests.
    aclError e = aclmdlExecute(run.loaded.id, ins.ds, outs.ds);
    std::string path = writeConst("device_mode.om", run.model);
    std::vector<uint8_t> work(1 << 16), weight(1 << 16);
    uint32_t id = 0;
    aclError load =
        aclmdlLoadFromFileWithMem(path.c_str(), &id, work.data(), work.size(), weight.data(), weight.size());
    hostaclTestSetRunMode(ACL_HOST);
    EXPECT_EQ(e, ACL_SUCCESS);
    EXPECT_EQ(out0, run.model.outputData[0]);
    EXPECT_EQ(out2, run.model.outputData[2]);
    EXPECT_EQ(load, ACL_ERROR_INVALID_MEMORY);
}

}  // namespace
