// Including this opens the stand-in device once per test program: aclInit
// and aclrtSetDevice(0) before the first test, the reverse after the last.
#ifndef TQ_TESTS_ACL_ENV_H
#define TQ_TESTS_ACL_ENV_H

#include <gtest/gtest.h>

#include "acl/acl.h"

namespace tq_test {

class AclEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_EQ(aclInit(nullptr), ACL_SUCCESS);
        ASSERT_EQ(aclrtSetDevice(0), ACL_SUCCESS);
    }
    void TearDown() override {
        aclrtResetDevice(0);
        aclFinalize();
    }
};

inline ::testing::Environment *const kAclEnvironment = ::testing::AddGlobalTestEnvironment(new AclEnvironment);

}  // namespace tq_test

#endif
