// Every utils test program runs with AscendCL initialised and device 0 current.
#include <gtest/gtest.h>

#include "acl/acl.h"
#include "utils.h"

namespace {

class AclEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // Nothing has copied into DVPP memory yet.
        EXPECT_EQ(Utils::runMode_, ACL_DEVICE);
        ASSERT_EQ(aclInit(nullptr), ACL_SUCCESS);
        ASSERT_EQ(aclrtSetDevice(0), ACL_SUCCESS);
    }
    void TearDown() override {
        (void)aclrtResetDevice(0);
        (void)aclFinalize();
    }
};

::testing::Environment *const kAclEnv = ::testing::AddGlobalTestEnvironment(new AclEnvironment);

}  // namespace
