// Shared helpers of the model-file tests: device set-up, device blocks,
// temporary files and loading.
#ifndef TEST_MODEL_FILE_SUPPORT_H
#define TEST_MODEL_FILE_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "acl/acl.h"
#include "acl/ops/acl_dvpp.h"
#include "device_bytes.h"
#include "file_bytes.h"
#include "hostacl/model_file.h"
#include "hostacl/testing.h"

namespace mft {

// Takes the file-related codes: with ACL_ERROR_INVALID_FILE at 100003, the values that pass are
// 100003 and 100005 to 100009. ACL_ERROR_WRITE_FILE, 100004, lies inside that range but is about
// writing, so it is cut out.
inline bool isFileError(aclError e) { return e >= ACL_ERROR_INVALID_FILE && e <= 100009 && e != ACL_ERROR_WRITE_FILE; }

inline std::string tmpPath(const std::string &name) {
    std::filesystem::path dir = std::filesystem::path(TQ_BINARY_DIR) / "model_file_tmp";
    std::filesystem::create_directories(dir);
    return (dir / name).string();
}

using tq_test::readBytes;
using tq_test::writeBytes;

// One device (or DVPP) block, freed on scope exit unless released earlier.
struct Dev {
    void *p = nullptr;
    size_t n = 0;
    bool dvpp = false;
    Dev() = default;
    explicit Dev(size_t size, bool inDvpp = false) { alloc(size, inDvpp); }
    // The old block goes first, because dvpp still has to say which free function it needs;
    // setting the flag or the pointer before release() would free it wrongly or lose it.
    void alloc(size_t size, bool inDvpp = false) {
        release();
        n = size;
        dvpp = inDvpp;
        aclError e = dvpp ? acldvppMalloc(&p, n) : aclrtMalloc(&p, n, ACL_MEM_MALLOC_NORMAL_ONLY);
        EXPECT_EQ(e, ACL_SUCCESS);
    }
    Dev(const Dev &) = delete;
    Dev &operator=(const Dev &) = delete;
    ~Dev() { release(); }
    void release() {
        if (p) {
            EXPECT_EQ(dvpp ? acldvppFree(p) : aclrtFree(p), ACL_SUCCESS);
        }
        // Nulling the pointer makes the destructor's later release() do nothing after an early
        // one; n keeps the old size.
        p = nullptr;
    }
    uint8_t *bytes() const { return static_cast<uint8_t *>(p); }  // an address: host code copies through acl
    std::vector<uint8_t> read() const { return tq_test::DeviceBytes(p, n); }
    void write(const void *src, size_t len, size_t off = 0) { tq_test::ToDevice(bytes() + off, src, len); }
    void fill(uint8_t v) { tq_test::FillDevice(p, v, n); }
};

// A model loaded into its own work and weight blocks.
struct Loaded {
    uint32_t id = 0;
    bool loaded = false;
    Dev work, weight;
    // Asks for the two sizes, allocates exactly that much and loads into it. A failed query
    // returns before any block changes. Unload before loading again, since alloc() frees the
    // blocks the model sits in.
    aclError load(const std::string &path) {
        size_t ws = 0, wt = 0;
        aclError e = aclmdlQuerySize(path.c_str(), &ws, &wt);
        if (e != ACL_SUCCESS) return e;
        work.alloc(ws);
        weight.alloc(wt);
        e = aclmdlLoadFromFileWithMem(path.c_str(), &id, work.p, ws, weight.p, wt);
        loaded = e == ACL_SUCCESS;
        return e;
    }
    void unload() {
        if (loaded) {
            EXPECT_EQ(aclmdlUnload(id), ACL_SUCCESS);
        }
        loaded = false;
    }
    // Runs before the members are destroyed, so the model is gone before work and weight are
    // freed.
    ~Loaded() { unload(); }
};

// A dataset of data buffers over given memory; destroys both on scope exit.
struct Dataset {
    aclmdlDataset *ds = aclmdlCreateDataset();
    std::vector<aclDataBuffer *> bufs;
    void add(void *p, size_t n) {
        aclDataBuffer *b = aclCreateDataBuffer(p, n);
        ASSERT_NE(b, nullptr);
        // Recorded before it joins the dataset, so the destructor still destroys it if adding
        // fails.
        bufs.push_back(b);
        ASSERT_EQ(aclmdlAddDatasetBuffer(ds, b), ACL_SUCCESS);
    }
    ~Dataset() {
        for (aclDataBuffer *b : bufs) aclDestroyDataBuffer(b);
        if (ds) aclmdlDestroyDataset(ds);
    }
};

inline hostacl::ModelTensor tensor(const std::string &name, std::vector<int64_t> dims, uint64_t bytes,
                                   int32_t type = 0) {
    hostacl::ModelTensor t;
    t.name = name;
    t.dims = std::move(dims);
    t.byteSize = bytes;
    t.dataType = type;
    return t;
}

// Bytes step by 7 modulo 256, so seed 250 gives 250, 1, 8. As 7 is odd, values repeat only after
// 256 bytes.
inline std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7);
    return v;
}

inline std::vector<uint8_t> fixtureOnnx(const char *name) {
    return readBytes(std::string(TQ_TEST_DATA) + "/fixtures/" + name);
}

}  // namespace mft

#endif
