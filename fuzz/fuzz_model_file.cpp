// Model files from arbitrary bytes past the digest: reading, sizing, loading
// into device memory and one execution of whatever loads.
#include <cstdint>
#include <cstring>
#include <vector>

#include "acl/acl.h"
#include "acl/ops/acl_dvpp.h"
#include "model/model_format.h"

namespace {

// Keeps each input cheap: bigger models are only read, not loaded.
constexpr size_t kMaxLoadBytes = size_t(64) << 20;

struct Block {
    void *p = nullptr;
    explicit Block(size_t n) {
        if (aclrtMalloc(&p, n ? n : 1, ACL_MEM_MALLOC_NORMAL_ONLY) != ACL_SUCCESS) p = nullptr;
    }
    ~Block() {
        if (p) aclrtFree(p);
    }
};

void executeOnce(uint32_t id, const hostacl::ModelInfo &info) {
    std::vector<Block *> blocks;
    aclmdlDataset *in = aclmdlCreateDataset(), *out = aclmdlCreateDataset();
    auto add = [&](aclmdlDataset *ds, uint64_t n) {
        Block *b = new Block(size_t(n));
        blocks.push_back(b);
        if (b->p) {
            std::vector<uint8_t> fill(size_t(n), 0x80);
            aclrtMemcpy(b->p, fill.size(), fill.data(), fill.size(), ACL_MEMCPY_HOST_TO_DEVICE);
        }
        aclmdlAddDatasetBuffer(ds, aclCreateDataBuffer(b->p, size_t(n)));
    };
    for (const hostacl::TensorInfo &t : info.inputs) add(in, t.byteSize);
    for (const hostacl::TensorInfo &t : info.outputs) add(out, t.byteSize);
    aclmdlExecute(id, in, out);
    for (aclmdlDataset *ds : {in, out}) {
        for (size_t i = 0; i < aclmdlGetDatasetNumBuffers(ds); ++i) aclDestroyDataBuffer(aclmdlGetDatasetBuffer(ds, i));
        aclmdlDestroyDataset(ds);
    }
    for (Block *b : blocks) delete b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = aclInit(nullptr) == ACL_SUCCESS && aclrtSetDevice(0) == ACL_SUCCESS;
    if (!ready) return 0;
    // An exact copy, so that any read past the end is caught; its digest made
    // to match, so the header checks and the network are reached.
    std::vector<uint8_t> bytes(data, data + size);
    hostacl::sealModel(&bytes);
    hostacl::ModelInfo info;
    if (hostacl::validateModel(bytes.data(), bytes.size(), &info) != ACL_SUCCESS) return 0;
    size_t work = 0, weight = 0;
    hostacl::querySizes(info, &work, &weight);
    uint64_t io = 0;
    for (const auto *list : {&info.inputs, &info.outputs}) {
        for (const hostacl::TensorInfo &t : *list) io += t.byteSize > kMaxLoadBytes ? kMaxLoadBytes : t.byteSize;
    }
    if (work + weight + io > kMaxLoadBytes) return 0;
    Block wk(work), wt(weight);
    uint32_t id = 0;
    if (hostacl::loadModelFromMemory(bytes.data(), bytes.size(), &id, wk.p, work, wt.p, weight) != ACL_SUCCESS)
        return 0;
    executeOnce(id, info);
    aclmdlUnload(id);
    return 0;
}
