// Shared pieces of the model runner and extractor tests: the device (from
// acl_env.h), model files in a temporary folder, and a fixture that checks
// nothing is left behind.
#ifndef TQ_TEST_MODEL_PROCESS_SUPPORT_H
#define TQ_TEST_MODEL_PROCESS_SUPPORT_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "acl/acl.h"
#include "acl_env.h"
#include "capture_stdout.h"
#include "hostacl/model_file.h"
#include "hostacl/testing.h"

namespace tqtest {

inline hostacl::ModelTensor Tensor(std::vector<int64_t> dims, uint64_t byteSize) {
    hostacl::ModelTensor t;
    t.name = "t";
    t.dims = std::move(dims);
    t.byteSize = byteSize;
    return t;
}

// Bytes of n floats start, start + 1, ...
inline std::vector<uint8_t> FloatBytes(size_t n, float start) {
    std::vector<uint8_t> b(n * sizeof(float));
    for (size_t i = 0; i < n; ++i) {
        const float v = start + static_cast<float>(i);
        std::memcpy(b.data() + i * sizeof(float), &v, sizeof(float));
    }
    return b;
}

// Bytes 1, 2, 3, ... (any size).
inline std::vector<uint8_t> CountingBytes(size_t n, uint8_t start) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(start + i);
    }
    return b;
}

// Model files live in a private temporary folder removed with the fixture.
class ModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tq_model_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        hostaclTestClearFaults();
        hostaclTestSetRunMode(ACL_HOST);
        live_ = hostaclTestLiveTotal();
    }
    void TearDown() override {
        hostaclTestClearFaults();
        hostaclTestSetRunMode(ACL_HOST);
        EXPECT_EQ(hostaclTestLiveTotal(), live_) << "AscendCL objects left behind";
        for (const std::string &f : files_) {
            std::remove(f.c_str());
        }
        rmdir(dir_.c_str());
    }

    std::string WriteConst(const hostacl::ConstModel &m) {
        const std::string path = dir_ + "/m" + std::to_string(files_.size()) + ".om";
        std::string err;
        EXPECT_TRUE(hostacl::writeConstModel(path, m, &err)) << err;
        files_.push_back(path);
        return path;
    }

    std::string dir_;
    std::vector<std::string> files_;
    size_t live_ = 0;
};

// Device block owned by the test.
struct DeviceBlock {
    explicit DeviceBlock(size_t n) : size(n) {
        EXPECT_EQ(aclrtMalloc(&ptr, n, ACL_MEM_MALLOC_NORMAL_ONLY), ACL_SUCCESS);
    }
    ~DeviceBlock() {
        if (ptr != nullptr) {
            (void)aclrtFree(ptr);
        }
    }
    DeviceBlock(const DeviceBlock &) = delete;
    DeviceBlock &operator=(const DeviceBlock &) = delete;
    void *ptr = nullptr;
    size_t size;
};

// The id of the one model currently loaded, found by asking AscendCL which
// ids it knows.
inline bool FindLoadedModelId(uint32_t *id) {
    aclmdlDesc *desc = aclmdlCreateDesc();
    if (desc == nullptr) {
        return false;
    }
    bool found = false;
    for (uint32_t i = 0; i <= 0xFFFF && !found; ++i) {
        if (aclmdlGetDesc(desc, i) == ACL_SUCCESS) {
            *id = i;
            found = true;
        }
    }
    (void)aclmdlDestroyDesc(desc);
    return found;
}

// Device bytes read back to the host.
inline std::vector<uint8_t> ReadDevice(const void *p, size_t n) {
    std::vector<uint8_t> b(n);
    EXPECT_EQ(aclrtMemcpy(b.data(), n, p, n, ACL_MEMCPY_DEVICE_TO_HOST), ACL_SUCCESS);
    return b;
}

}  // namespace tqtest

#endif
