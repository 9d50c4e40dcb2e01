/*
 * Gives each Context its own device context on a runtime that is initialised once for the whole
 * process. open() drops an earlier context, initialises the runtime, takes the device and creates
 * the context, undoing the device step if creation fails. A thread other than the opening one
 * calls bind() before it uses the device.
 */
#include "platform.h"

#include <mutex>

#include "acl/acl.h"

namespace tq_gst {

namespace {

std::mutex gInitMu;
bool gInitDone = false;
aclError gInitResult = ACL_SUCCESS;

aclError initOnce() {
    std::lock_guard<std::mutex> lk(gInitMu);
    if (!gInitDone) {
        // A failure is remembered too: later calls return the same error without another aclInit.
        gInitResult = aclInit(nullptr);
        // The application may have initialised the runtime itself.
        if (gInitResult == ACL_ERROR_REPEAT_INITIALIZE) gInitResult = ACL_SUCCESS;
        gInitDone = true;
    }
    return gInitResult;
}

}  // namespace

bool Context::open(int device, std::string &err) {
    close();
    if (aclError e = initOnce()) {
        err = "cannot initialise the platform runtime: error " + std::to_string(e);
        return false;
    }
    if (aclError e = aclrtSetDevice(device)) {
        err = "cannot open device " + std::to_string(device) + ": error " + std::to_string(e);
        return false;
    }
    if (aclError e = aclrtCreateContext(&ctx_, device)) {
        // close() does nothing while ctx_ is null, so the device taken above is given back here.
        aclrtResetDevice(device);
        ctx_ = nullptr;
        err = "cannot create a context on device " + std::to_string(device) + ": error " + std::to_string(e);
        return false;
    }
    device_ = device;
    aclrtRunMode mode = ACL_HOST;
    if (aclrtGetRunMode(&mode) == ACL_SUCCESS) hostMode_ = mode == ACL_HOST;
    return true;
}

void Context::close() {
    if (ctx_ != nullptr) {
        aclrtDestroyContext(ctx_);
        aclrtResetDevice(device_);
        ctx_ = nullptr;
        device_ = -1;
    }
}

bool Context::bind() const { return ctx_ != nullptr && aclrtSetCurrentContext(ctx_) == ACL_SUCCESS; }

}  // namespace tq_gst
