// Model API of the stand-in: loading, descriptions, datasets, data buffers
// and execution, as strict about memory and handles as the device.
#include <sys/stat.h>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>

#include "model_cores.h"
#include "model_format.h"
#include "model_onnx.h"

// Loads models into memory the caller supplies and runs them from there, with descriptions,
// datasets and data buffers as separate heap objects known by registered handles. A load parses
// the bytes, copies header and payload into the weight memory and files a LoadedModel under a
// numeric id. An execute looks that id up, claims the model, checks the datasets and the model's
// memory, then runs the network or copies out stored outputs. Entry points call enter first, so an
// injected fault returns before arguments are looked at. The id table, the id counter and the
// execute hook share one mutex, which is not held while a model runs.
struct aclmdlDesc {
    std::vector<hostacl::TensorInfo> inputs;
    std::vector<hostacl::TensorInfo> outputs;
};

// Holds the buffers by pointer without owning them. A buffer's position is the index of the tensor
// it serves.
struct aclmdlDataset {
    std::vector<aclDataBuffer *> buffers;
};

// Describes caller memory and does not own it; destroying the buffer leaves data allocated.
struct aclDataBuffer {
    void *data;
    size_t size;
};

namespace hostacl {

namespace {

// Checksum of the weight memory taken on every execute: the first and last
// 4 KiB and 64 bytes of every 4 KiB between. Hashing a multi-megabyte network
// whole would cost a tenth of its run; overwrites of the block (a reuse after
// free, a stray memset) still show.
uint64_t weightChecksum(const uint8_t *data, size_t size) {
    constexpr size_t kEdge = 4096, kStride = 4096, kSample = 64;
    // Up to 12288 bytes the whole range is hashed, so the two edges below never overlap.
    if (size <= 2 * kEdge + kStride) return checksum(data, size);
    // The multiplier keeps equal first and last edges from cancelling to zero in the xor.
    uint64_t h = checksum(data, kEdge) ^ (checksum(data + size - kEdge, kEdge) * 0x9E3779B97F4A7C15ull);
    for (size_t off = kEdge; off + kSample <= size - kEdge; off += kStride) {
        // Multiplying after each xor makes the order of the samples count, so two swapped samples
        // change the sum.
        h = (h ^ checksum(data + off, kSample)) * 0xC2B2AE3D27D4EB4Full;
    }
    return h;
}

// One loaded model. Both memory ranges belong to the caller, so dropping this object frees the
// network but neither range.
struct LoadedModel {
    ModelInfo info;
    uint8_t *weight = nullptr;  // as handed out; weightAt, workAt: where the model reaches them
    uint8_t *weightAt = nullptr;
    // The size the model needs, which may be less than the caller gave; the same holds for
    // workSize.
    size_t weightSize = 0;
    // Start of the registered block that held the weights at load time; stillLive compares against
    // it before each run.
    const uint8_t *weightBlock = nullptr;
    uint64_t weightSum = 0;
    uint8_t *work = nullptr;
    uint8_t *workAt = nullptr;
    size_t workSize = 0;
    const uint8_t *workBlock = nullptr;
    // Built for ONNX models only; it stays null for models with fixed outputs.
    OnnxNetPtr net;
    // Claimed by aclmdlExecute under the table's mutex and cleared without it when the run ends.
    // Unload refuses the model while it is set.
    std::atomic<bool> busy{false};
};

struct Models {
    std::mutex mu;
    std::map<uint32_t, std::shared_ptr<LoadedModel>> byId;
    uint32_t nextId = 1;
    std::function<void()> hook;
};

Models &models() {
    static Models *m = new Models;  // outlives every static destructor that may unload
    return *m;
}

// Reads the size stat reported and fails on a short read, so a file that shrinks in between is
// refused rather than padded with zeros. An empty file succeeds with no bytes and is left to the
// model parser to judge.
aclError readFile(const char *path, std::vector<uint8_t> *bytes) {
    struct stat st;
    if (path == nullptr) return ACL_ERROR_INVALID_PARAM;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return ACL_ERROR_INVALID_FILE;
    std::ifstream in(path, std::ios::binary);
    if (!in) return ACL_ERROR_INVALID_FILE;
    bytes->resize(size_t(st.st_size));
    in.read(reinterpret_cast<char *>(bytes->data()), std::streamsize(bytes->size()));
    if (in.gcount() != std::streamsize(bytes->size())) return ACL_ERROR_INVALID_FILE;
    return ACL_SUCCESS;
}

// True when [p, p + size) lies in a live device or DVPP block; *base: its start.
bool inModelBlock(const void *p, size_t size, const uint8_t **base) {
    BlockInfo b;
    if (!findBlock(p, &b) || b.kind == Mem::Host) return false;
    *base = b.base;
    // Compares with the bytes left in the block instead of forming p + size, which could overflow.
    // With an extent of 1000 and p at offset 200, a size of 800 passes and 801 fails.
    return b.extent - size_t(static_cast<const uint8_t *>(p) - b.base) >= size;  // findBlock: p lies inside
}

// Checks the whole size the caller claims, not just the part needed: 4096 claimed in a block of
// 1024 is ACL_ERROR_INVALID_MEMORY even if the model needs 100. Too small a claim is a parameter
// error instead.
aclError modelMemory(void *p, size_t given, size_t need, const uint8_t **blockBase) {
    if (p == nullptr || given < need) return ACL_ERROR_INVALID_PARAM;
    return inModelBlock(p, given, blockBase) ? ACL_SUCCESS : ACL_ERROR_INVALID_MEMORY;
}

// The model's memory is still the block it was loaded into.
bool stillLive(const uint8_t *p, size_t size, const uint8_t *blockBase) {
    const uint8_t *base = nullptr;
    return inModelBlock(p, size, &base) && base == blockBase;
}

// Host memory running out is the device's resource error, not an exception
// through a C interface.
template <class F>
aclError guarded(F &&f) {
    try {
        return f();
    } catch (const std::bad_alloc &) {
        return ACL_ERROR_BAD_ALLOC;
    } catch (const std::length_error &) {
        return ACL_ERROR_BAD_ALLOC;
    }
}

// Looks the pointer up without dereferencing it, so it must come before any read of the buffer's
// fields; a destroyed buffer's memory is gone.
bool liveBuffer(const aclDataBuffer *b) { return b != nullptr && hasHandle(HOSTACL_DATA_BUFFERS, b); }

// A buffer the model reads or writes: device memory of at least need bytes.
aclError deviceBuffer(const aclDataBuffer *b, uint64_t need) {
    if (b == nullptr) return ACL_ERROR_INVALID_PARAM;
    if (!liveBuffer(b)) return ACL_ERROR_INVALID_HANDLE;
    if (b->size < need) return ACL_ERROR_INVALID_PARAM;
    // A tensor of zero bytes needs no memory, so the buffer's address is not checked and may be
    // null.
    if (need == 0) return ACL_SUCCESS;
    // The buffer's full size must be device memory, even where the tensor fills only part of it.
    if (locate(b->data, b->size) != Loc::Device) return ACL_ERROR_INVALID_MEMORY;
    return ACL_SUCCESS;
}

// Runs before anything is written, so a bad buffer leaves the outputs untouched. Buffers beyond
// the model's tensor count are ignored. outPtrs gets one address per output, in the model's order,
// which runModel relies on when it pairs them by index; of the inputs, only the first one's
// address is passed on.
aclError checkDatasets(const LoadedModel &m, const aclmdlDataset *input, const aclmdlDataset *output,
                       std::vector<uint8_t *> *outPtrs, const uint8_t **inPtr) {
    if (input == nullptr || output == nullptr) return ACL_ERROR_INVALID_PARAM;
    if (!hasHandle(HOSTACL_DATASETS, input) || !hasHandle(HOSTACL_DATASETS, output)) return ACL_ERROR_INVALID_HANDLE;
    const std::vector<TensorInfo> &ins = m.info.inputs, &outs = m.info.outputs;
    if (input->buffers.size() < ins.size()) return ACL_ERROR_INVALID_PARAM;
    for (size_t i = 0; i < ins.size(); ++i) {
        if (aclError e = deviceBuffer(input->buffers[i], ins[i].byteSize)) return e;
    }
    if (output->buffers.size() < outs.size()) return ACL_ERROR_INVALID_PARAM;
    for (size_t i = 0; i < outs.size(); ++i) {
        if (aclError e = deviceBuffer(output->buffers[i], outs[i].byteSize)) return e;
        outPtrs->push_back(reach(output->buffers[i]->data, output->buffers[i]->size));
    }
    *inPtr = ins.empty() ? nullptr : reach(input->buffers[0]->data, input->buffers[0]->size);
    return ACL_SUCCESS;
}

aclError runModel(LoadedModel &m, const uint8_t *in, const std::vector<uint8_t *> &outs) {
    // Must precede the checksum, which reads the weight memory and may do so only while the block
    // is live.
    if (!stillLive(m.weight, m.weightSize, m.weightBlock) || !stillLive(m.work, m.workSize, m.workBlock))
        return ACL_ERROR_INVALID_MEMORY;
    if (weightChecksum(m.weightAt, m.weightSize) != m.weightSum) return ACL_ERROR_INVALID_MEMORY;
    if (m.info.kind == kKindOnnx) return runOnnx(*m.net, m.info, in, m.workAt, outs);
    // Fixed outputs are kept in the weight memory, after the header.
    const uint8_t *src = m.weightAt + m.info.headerSize;
    // Outputs lie back to back: with sizes 100 and 40, the second is read from headerSize + 100.
    for (size_t i = 0; i < outs.size(); ++i) {
        size_t n = size_t(m.info.outputs[i].byteSize);
        // The address of an empty output may be null, so memcpy is skipped for it.
        if (n) std::memcpy(outs[i], src, n);
        src += n;
    }
    return ACL_SUCCESS;
}

// Gives null for a null description and for an unregistered one alike; callers that report the two
// differently test for null first.
const std::vector<TensorInfo> *tensors(const aclmdlDesc *d, bool inputs) {
    if (d == nullptr || !hasHandle(HOSTACL_MODEL_DESCS, d)) return nullptr;
    return inputs ? &d->inputs : &d->outputs;
}

// Returns 0 for an injected fault, a bad description and an index out of range, so a caller cannot
// tell these from an empty tensor.
size_t tensorSize(const char *fn, aclmdlDesc *d, size_t index, bool inputs) {
    if (enter(fn)) return 0;
    const std::vector<TensorInfo> *t = tensors(d, inputs);
    return t && index < t->size() ? size_t((*t)[index].byteSize) : 0;
}

aclError tensorDims(const char *fn, const aclmdlDesc *d, size_t index, aclmdlIODims *dims, bool inputs) {
    if (aclError e = enter(fn)) return e;
    if (d == nullptr || dims == nullptr) return ACL_ERROR_INVALID_PARAM;
    const std::vector<TensorInfo> *t = tensors(d, inputs);
    if (t == nullptr) return ACL_ERROR_INVALID_HANDLE;
    if (index >= t->size()) return ACL_ERROR_INVALID_PARAM;
    const TensorInfo &ti = (*t)[index];
    // Clearing first supplies the name's terminating zero, since the copy below takes only the
    // characters, and zeroes the unused dimensions.
    std::memset(dims, 0, sizeof *dims);
    std::memcpy(dims->name, ti.name.data(), ti.name.size());  // reader keeps names below the limit
    dims->dimCount = ti.dims.size();
    for (size_t i = 0; i < ti.dims.size(); ++i) dims->dims[i] = ti.dims[i];
    return ACL_SUCCESS;
}

// Checks first, then writes the caller's memory, then registers; the id is stored last, so a
// failed load leaves modelId alone.
aclError load(const uint8_t *data, size_t size, uint32_t *modelId, void *workPtr, size_t workSize, void *weightPtr,
              size_t weightSize) {
    auto m = std::make_shared<LoadedModel>();
    if (aclError e = parseModel(data, size, &m->info)) return e;
    size_t needWork = 0, needWeight = 0;
    querySizes(m->info, &needWork, &needWeight);
    if (aclError e = modelMemory(workPtr, workSize, needWork, &m->workBlock)) return e;
    if (aclError e = modelMemory(weightPtr, weightSize, needWeight, &m->weightBlock)) return e;
    m->work = static_cast<uint8_t *>(workPtr);
    // The needed size is kept, so the overlap test and later checks cover only the bytes the model
    // uses.
    m->workSize = needWork;
    m->weight = static_cast<uint8_t *>(weightPtr);
    m->weightSize = needWeight;
    // Half-open ranges: work at 0-99 and weights from 100 on do not overlap, so both may sit side
    // by side in one block. Sharing bytes would let a run overwrite its own weights.
    if (m->work < m->weight + m->weightSize && m->weight < m->work + m->workSize) return ACL_ERROR_INVALID_PARAM;

    // From here on the model lives in the caller's memory, as on the device.
    m->weightAt = reach(m->weight, m->weightSize);
    m->workAt = reach(m->work, m->workSize);
    // The prefix is left out, so the weight memory begins with the header and the payload follows
    // at headerSize.
    std::memcpy(m->weightAt, data + kPrefixSize, needWeight);
    // The reference value for each later run, taken right after the copy.
    m->weightSum = weightChecksum(m->weightAt, m->weightSize);
    if (m->info.kind == kKindOnnx) {
        // Builds from the copy in weight memory, not from data, which the caller may release after
        // the load. A failure registers nothing, though the weight memory has already been
        // written.
        if (aclError e = buildOnnx(m->weightAt + m->info.headerSize, m->info.payloadSize, m->info, true, &m->net))
            return e;
    }
    Models &ms = models();
    std::lock_guard<std::mutex> lock(ms.mu);
    uint32_t id = ms.nextId++;
    // After 4294967295 the counter wraps to 0 and is moved on to 1, so 0 is never handed out as an
    // id.
    if (ms.nextId == 0) ms.nextId = 1;
    // Taken before the move, which leaves m empty.
    LoadedModel *raw = m.get();
    ms.byId[id] = std::move(m);
    addHandle(HOSTACL_MODELS, raw);
    *modelId = id;
    return ACL_SUCCESS;
}

}  // namespace

// Does not count a call or check for a context; aclmdlLoadFromFileWithMem does both before it gets
// here.
aclError loadModelFromMemory(const uint8_t *data, size_t size, uint32_t *modelId, void *workPtr, size_t workSize,
                             void *weightPtr, size_t weightSize) {
    if (modelId == nullptr) return ACL_ERROR_INVALID_PARAM;
    return guarded([&] { return load(data, size, modelId, workPtr, workSize, weightPtr, weightSize); });
}

// Replaces the earlier hook; an empty function removes it. An execution that has already copied
// the old hook still runs that one.
void setExecuteHook(std::function<void()> hook) {
    Models &ms = models();
    std::lock_guard<std::mutex> lock(ms.mu);
    ms.hook = std::move(hook);
}

}  // namespace hostacl

using namespace hostacl;

extern "C" {

aclError aclmdlQuerySize(const char *fileName, size_t *workSize, size_t *weightSize) {
    if (aclError e = enter("aclmdlQuerySize")) return e;
    if (aclError e = requireContext()) return e;
    if (fileName == nullptr || workSize == nullptr || weightSize == nullptr) return ACL_ERROR_INVALID_PARAM;
    return guarded([&] {
        std::vector<uint8_t> bytes;
        if (aclError e = readFile(fileName, &bytes)) return e;
        ModelInfo info;
        if (aclError e = validateModel(bytes.data(), bytes.size(), &info)) return e;
        // Reached only for a valid model, so both sizes stay untouched on failure.
        querySizes(info, workSize, weightSize);
        return ACL_SUCCESS;
    });
}

aclError aclmdlLoadFromFileWithMem(const char *modelPath, uint32_t *modelId, void *workPtr, size_t workSize,
                                   void *weightPtr, size_t weightSize) {
    if (aclError e = enter("aclmdlLoadFromFileWithMem")) return e;
    if (aclError e = requireContext()) return e;
    if (modelPath == nullptr || modelId == nullptr) return ACL_ERROR_INVALID_PARAM;
    return guarded([&] {
        std::vector<uint8_t> bytes;
        if (aclError e = readFile(modelPath, &bytes)) return e;
        // The file's bytes are freed on return; the load has copied header and payload into
        // weightPtr by then.
        return loadModelFromMemory(bytes.data(), bytes.size(), modelId, workPtr, workSize, weightPtr, weightSize);
    });
}

// Leaves the work and weight memory allocated; the caller frees it.
aclError aclmdlUnload(uint32_t modelId) {
    if (aclError e = enter("aclmdlUnload")) return e;
    if (aclError e = requireContext()) return e;
    std::shared_ptr<LoadedModel> gone;
    {
        Models &ms = models();
        std::lock_guard<std::mutex> lock(ms.mu);
        auto it = ms.byId.find(modelId);
        if (it == ms.byId.end()) return ACL_ERROR_INVALID_MODEL_ID;
        // Executions set busy under this same mutex, so none can start between this test and the
        // erase.
        if (it->second->busy.load()) return ACL_ERROR_MODEL_BUSY;
        gone = std::move(it->second);
        ms.byId.erase(it);
        removeHandle(HOSTACL_MODELS, gone.get());
    }
    return ACL_SUCCESS;  // the network goes with the last reference, outside the lock
}

// The new description has no tensors until aclmdlGetDesc fills it, so its counts read 0.
aclmdlDesc *aclmdlCreateDesc(void) {
    if (enter("aclmdlCreateDesc")) return nullptr;
    aclmdlDesc *d = new (std::nothrow) aclmdlDesc;
    if (d) addHandle(HOSTACL_MODEL_DESCS, d);
    return d;
}

aclError aclmdlGetDesc(aclmdlDesc *modelDesc, uint32_t modelId) {
    if (aclError e = enter("aclmdlGetDesc")) return e;
    if (aclError e = requireContext()) return e;
    if (modelDesc == nullptr) return ACL_ERROR_INVALID_PARAM;
    if (!hasHandle(HOSTACL_MODEL_DESCS, modelDesc)) return ACL_ERROR_INVALID_HANDLE;
    Models &ms = models();
    // Held through the copy so that a concurrent unload cannot remove the model midway. The
    // description keeps its own copies and stays usable after the model is unloaded.
    std::lock_guard<std::mutex> lock(ms.mu);
    auto it = ms.byId.find(modelId);
    if (it == ms.byId.end()) return ACL_ERROR_INVALID_MODEL_ID;
    return guarded([&] {
        modelDesc->inputs = it->second->info.inputs;
        modelDesc->outputs = it->second->info.outputs;
        return ACL_SUCCESS;
    });
}

aclError aclmdlDestroyDesc(aclmdlDesc *modelDesc) {
    if (aclError e = enter("aclmdlDestroyDesc")) return e;
    if (modelDesc == nullptr) return ACL_ERROR_INVALID_PARAM;
    // Removing the handle is also the validity test: a second destroy finds none and returns
    // before the delete.
    if (!removeHandle(HOSTACL_MODEL_DESCS, modelDesc)) return ACL_ERROR_INVALID_HANDLE;
    delete modelDesc;
    return ACL_SUCCESS;
}

size_t aclmdlGetNumInputs(aclmdlDesc *modelDesc) {
    if (enter("aclmdlGetNumInputs")) return 0;
    const std::vector<TensorInfo> *t = tensors(modelDesc, true);
    return t ? t->size() : 0;
}

size_t aclmdlGetNumOutputs(aclmdlDesc *modelDesc) {
    if (enter("aclmdlGetNumOutputs")) return 0;
    const std::vector<TensorInfo> *t = tensors(modelDesc, false);
    return t ? t->size() : 0;
}

size_t aclmdlGetInputSizeByIndex(aclmdlDesc *modelDesc, size_t index) {
    return tensorSize("aclmdlGetInputSizeByIndex", modelDesc, index, true);
}

size_t aclmdlGetOutputSizeByIndex(aclmdlDesc *modelDesc, size_t index) {
    return tensorSize("aclmdlGetOutputSizeByIndex", modelDesc, index, false);
}

aclError aclmdlGetInputDims(const aclmdlDesc *modelDesc, size_t index, aclmdlIODims *dims) {
    return tensorDims("aclmdlGetInputDims", modelDesc, index, dims, true);
}

aclError aclmdlGetOutputDims(const aclmdlDesc *modelDesc, size_t index, aclmdlIODims *dims) {
    return tensorDims("aclmdlGetOutputDims", modelDesc, index, dims, false);
}

aclmdlDataset *aclmdlCreateDataset(void) {
    if (enter("aclmdlCreateDataset")) return nullptr;
    aclmdlDataset *d = new (std::nothrow) aclmdlDataset;
    if (d) addHandle(HOSTACL_DATASETS, d);
    return d;
}

// Frees the list only; the buffers in it stay live, and the caller destroys each one.
aclError aclmdlDestroyDataset(const aclmdlDataset *dataset) {
    if (aclError e = enter("aclmdlDestroyDataset")) return e;
    if (dataset == nullptr) return ACL_ERROR_INVALID_PARAM;
    if (!removeHandle(HOSTACL_DATASETS, dataset)) return ACL_ERROR_INVALID_HANDLE;
    delete dataset;
    return ACL_SUCCESS;
}

aclError aclmdlAddDatasetBuffer(aclmdlDataset *dataset, aclDataBuffer *dataBuffer) {
    if (aclError e = enter("aclmdlAddDatasetBuffer")) return e;
    if (dataset == nullptr || dataBuffer == nullptr) return ACL_ERROR_INVALID_PARAM;
    if (!hasHandle(HOSTACL_DATASETS, dataset) || !liveBuffer(dataBuffer)) return ACL_ERROR_INVALID_HANDLE;
    return guarded([&] {
        // Adding the same buffer twice stores it twice, at two indices.
        dataset->buffers.push_back(dataBuffer);
        return ACL_SUCCESS;
    });
}

size_t aclmdlGetDatasetNumBuffers(const aclmdlDataset *dataset) {
    if (enter("aclmdlGetDatasetNumBuffers")) return 0;
    if (dataset == nullptr || !hasHandle(HOSTACL_DATASETS, dataset)) return 0;
    return dataset->buffers.size();
}

// May return a buffer destroyed since it was added; aclmdlExecute checks the handles again before
// using them.
aclDataBuffer *aclmdlGetDatasetBuffer(const aclmdlDataset *dataset, size_t index) {
    if (enter("aclmdlGetDatasetBuffer")) return nullptr;
    if (dataset == nullptr || !hasHandle(HOSTACL_DATASETS, dataset)) return nullptr;
    return index < dataset->buffers.size() ? dataset->buffers[index] : nullptr;
}

// Accepts any address and size, including null; whether they suit a tensor is checked at
// execution.
aclDataBuffer *aclCreateDataBuffer(void *data, size_t size) {
    if (enter("aclCreateDataBuffer")) return nullptr;
    aclDataBuffer *b = new (std::nothrow) aclDataBuffer{data, size};
    if (b) addHandle(HOSTACL_DATA_BUFFERS, b);
    return b;
}

aclError aclDestroyDataBuffer(const aclDataBuffer *dataBuffer) {
    if (aclError e = enter("aclDestroyDataBuffer")) return e;
    if (dataBuffer == nullptr) return ACL_ERROR_INVALID_PARAM;
    if (!removeHandle(HOSTACL_DATA_BUFFERS, dataBuffer)) return ACL_ERROR_INVALID_HANDLE;
    delete dataBuffer;
    return ACL_SUCCESS;
}

void *aclGetDataBufferAddr(const aclDataBuffer *dataBuffer) {
    if (enter("aclGetDataBufferAddr")) return nullptr;
    return liveBuffer(dataBuffer) ? dataBuffer->data : nullptr;
}

// A buffer of 4294967312 bytes, 4 GiB plus 16, reads as 16 here and in full from
// aclGetDataBufferSizeV2.
uint32_t aclGetDataBufferSize(const aclDataBuffer *dataBuffer) {
    if (enter("aclGetDataBufferSize")) return 0;
    return liveBuffer(dataBuffer) ? uint32_t(dataBuffer->size) : 0;  // the older call keeps the low 32 bits
}

size_t aclGetDataBufferSizeV2(const aclDataBuffer *dataBuffer) {
    if (enter("aclGetDataBufferSizeV2")) return 0;
    return liveBuffer(dataBuffer) ? dataBuffer->size : 0;
}

aclError aclmdlExecute(uint32_t modelId, const aclmdlDataset *input, aclmdlDataset *output) {
    if (aclError e = enter("aclmdlExecute")) return e;
    if (aclError e = requireContext()) return e;
    Models &ms = models();
    // Keeps the model alive for the whole run, independent of the table.
    std::shared_ptr<LoadedModel> m;
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(ms.mu);
        auto it = ms.byId.find(modelId);
        if (it == ms.byId.end()) return ACL_ERROR_INVALID_MODEL_ID;
        bool idle = false;
        // Tests and claims in one step: of two threads executing the same model, one goes on and
        // the other gets ACL_ERROR_MODEL_BUSY without waiting. Different models may run at once.
        if (!it->second->busy.compare_exchange_strong(idle, true)) return ACL_ERROR_MODEL_BUSY;
        m = it->second;
        hook = ms.hook;
    }
    // Clears busy on each way out, errors included. Declared before the core share, it is
    // destroyed after it, so the cores are given back before the model can be claimed again.
    struct Release {
        LoadedModel &m;
        ~Release() { m.busy.store(false); }
    } release{*m};
    // The network runs partly on this thread: that part is the AI cores' work.
    DeviceWork work;
    // Borrows this execution's share of the cores until return. With 8 cores and two executions
    // already running, the third gets 8 / 3, rounded down to 2; the earlier two keep what they
    // had.
    CoreShare cores;
    // Called outside the lock, so the hook may itself use the model API. The model is already
    // busy, so unloading it from the hook returns ACL_ERROR_MODEL_BUSY. Buffers and memory are
    // checked afterwards, so what the hook changes there is seen.
    if (hook) hook();
    return guarded([&] {
        std::vector<uint8_t *> outs;
        const uint8_t *in = nullptr;
        if (aclError e = checkDatasets(*m, input, output, &outs, &in)) return e;
        return runModel(*m, in, outs);
    });
}

}  // extern "C"
