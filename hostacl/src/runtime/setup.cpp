// Initialisation, device and context binding, host memory, run mode and chip name.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "model/model_cores.h"
#include "runtime/state.h"

using hostacl::State;
using hostacl::state;
using hostacl::threadContext;

namespace {

// Implements the calls that initialise the runtime, bind threads to contexts, hand out host memory
// and report the run mode and chip name. Each call first passes through enter, which counts it and
// may return an injected fault, and only then takes the State mutex, because enter locks that same
// non-recursive mutex. Bindings live in a per-thread record stamped with two generation numbers;
// finalising or the last device reset bumps a number, so bindings held by other threads go stale
// without being touched.
bool readableFile(const char *path) {
    struct stat st;
    // fopen can succeed on a directory, so the file type is tested first; the open then tests
    // permission.
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    FILE *f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    std::fclose(f);
    return true;
}

// Host allocations above this are refused as the platform would refuse them,
// without handing the request to the allocator.
constexpr size_t kMaxHostAlloc = size_t(1) << 36;

}  // namespace

extern "C" {

ACL_FUNC_VISIBILITY aclError aclInit(const char *configPath) {
    if (aclError e = hostacl::enter("aclInit")) return e;
    // The file only has to open; its contents are not read.
    if (configPath != nullptr && !readableFile(configPath)) return ACL_ERROR_INVALID_FILE;
    State &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.initialized) return ACL_ERROR_REPEAT_INITIALIZE;
    s.initialized = true;
    // Runs with the State mutex held, so nothing it calls may lock that mutex.
    hostacl::installSharedCores();
    return ACL_SUCCESS;
}

ACL_FUNC_VISIBILITY aclError aclFinalize(void) {
    if (aclError e = hostacl::enter("aclFinalize")) return e;
    State &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    if (!s.initialized) return ACL_ERROR_UNINITIALIZE;
    s.initialized = false;
    // A thread bound at generation 1 no longer matches once this makes it 2, and a later aclInit
    // does not bring the binding back. Blocks and created contexts stay registered.
    ++s.initGen;
    ++s.devGen;
    s.deviceRefs = 0;
    return ACL_SUCCESS;
}

ACL_FUNC_VISIBILITY aclError aclrtSetDevice(int32_t deviceId) {
    if (aclError e = hostacl::enter("aclrtSetDevice")) return e;
    State &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    if (!s.initialized) return ACL_ERROR_UNINITIALIZE;
    if (deviceId != 0) return ACL_ERROR_INVALID_DEVICE;
    // Counts calls, not threads: two calls need two resets before the device's default context
    // goes stale everywhere.
    ++s.deviceRefs;
    hostacl::ThreadContext &tc = threadContext();
    tc.ctx = hostacl::defaultContext();
    tc.initGen = s.initGen;
    tc.devGen = s.devGen;
    return ACL_SUCCESS;
}

ACL_FUNC_VISIBILITY aclError aclrtResetDevice(int32_t deviceId) {
    if (aclError e = hostacl::enter("aclrtResetDevice")) return e;
    State &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    if (!s.initialized) return ACL_ERROR_UNINITIALIZE;
    if (deviceId != 0) return ACL_ERROR_INVALID_DEVICE;
    hostacl::ThreadContext &tc = threadContext();
    // The calling thread loses its default context at once, even while other references remain; a
    // context it created stays bound.
    if (tc.ctx == hostacl::defaultContext()) tc.ctx = nullptr;
    // Only the step from 1 to 0 bumps the generation. A reset with no references left still
    // succeeds and changes nothing.
    if (s.deviceRefs > 0 && --s.deviceRefs == 0) ++s.devGen;
    return ACL_SUCCESS;
}

// Creates a context and binds the calling thread to it, without touching the device reference
// count. The handle is a token and not memory, so it must not be dereferenced: the first is
// 0x8000000000000010, the second 0x8000000000000020.
ACL_FUNC_VISIBILITY aclError aclrtCreateContext(aclrtContext *context, int32_t deviceId) {
    if (aclError e = hostacl::enter("aclrtCreateContext")) return e;
    if (context == nullptr) return ACL_ERROR_INVALID_PARAM;
    State &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    if (!s.initialized) return ACL_ERROR_UNINITIALIZE;
    if (deviceId != 0) return ACL_ERROR_INVALID_DEVICE;
    // Tokens are never reused, so a thread still bound to a destroyed context
    // cannot find it alive again. Bit 63 keeps them apart from every user
    // address, the default context's included.
    void *ctx = reinterpret_cast<void *>((uintptr_t(1) << 63) | (uintptr_t(++s.contextsMade) << 4));
    s.handles[HOSTACL_CONTEXTS].insert(ctx);
    hostacl::ThreadContext &tc = threadContext();
    tc.ctx = ctx;
    tc.initGen = s.initGen;
    tc.devGen = s.devGen;
    *context = ctx;
    return ACL_SUCCESS;
}

ACL_FUNC_VISIBILITY aclError aclrtDestroyContext(aclrtContext context) {
    if (aclError e = hostacl::enter("aclrtDestroyContext")) return e;
    if (context == nullptr) return ACL_ERROR_INVALID_PARAM;
    State &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    if (!s.initialized) return ACL_ERROR_UNINITIALIZE;
    // The default context is not in this set, so it cannot be destroyed here.
    if (s.handles[HOSTACL_CONTEXTS].erase(context) == 0) return ACL_ERROR_INVALID_HANDLE;
    hostacl::ThreadContext &tc = threadContext();
    // Other threads bound to it need no update: contextUsableLocked no longer finds the token in
    // the set.
    if (tc.ctx == context) tc.ctx = nullptr;
    return ACL_SUCCESS;
}

ACL_FUNC_VISIBILITY aclError aclrtSetCurrentContext(aclrtContext context) {
    if (aclError e = hostacl::enter("aclrtSetCurrentContext")) return e;
    if (context == nullptr) return ACL_ERROR_INVALID_PARAM;
    State &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    if (!s.initialized) return ACL_ERROR_UNINITIALIZE;
    if (s.handles[HOSTACL_CONTEXTS].count(context) == 0) return ACL_ERROR_INVALID_HANDLE;
    hostacl::ThreadContext &tc = threadContext();
    tc.ctx = context;
    // Fresh stamps let a context created before aclFinalize be bound again after a new aclInit.
    tc.initGen = s.initGen;
    tc.devGen = s.devGen;
    return ACL_SUCCESS;
}

ACL_FUNC_VISIBILITY aclError aclrtMallocHost(void **hostPtr, size_t size) {
    if (aclError e = hostacl::enter("aclrtMallocHost")) return e;
    if (aclError e = hostacl::requireContext()) return e;
    if (hostPtr == nullptr || size == 0) return ACL_ERROR_INVALID_PARAM;
    // A request of exactly 64 GiB still reaches malloc; one byte more is refused.
    if (size > kMaxHostAlloc) return ACL_ERROR_BAD_ALLOC;
    void *p = std::malloc(size);
    if (p == nullptr) return ACL_ERROR_BAD_ALLOC;
    hostacl::addBlock(p, size, size, hostacl::Mem::Host);
    *hostPtr = p;
    return ACL_SUCCESS;
}

ACL_FUNC_VISIBILITY aclError aclrtFreeHost(void *hostPtr) {
    if (aclError e = hostacl::enter("aclrtFreeHost")) return e;
    if (aclError e = hostacl::requireContext()) return e;
    if (hostPtr == nullptr) return ACL_ERROR_INVALID_PARAM;
    // Unregister before freeing: once freed, the address could be handed to another thread and
    // registered again, and this call would then remove the new entry. Pointers into the middle of
    // a block are refused.
    if (!hostacl::removeBlock(hostPtr, hostacl::Mem::Host)) return ACL_ERROR_INVALID_MEMORY;
    std::free(hostPtr);
    return ACL_SUCCESS;
}

ACL_FUNC_VISIBILITY aclError aclrtGetRunMode(aclrtRunMode *runMode) {
    if (aclError e = hostacl::enter("aclrtGetRunMode")) return e;
    if (runMode == nullptr) return ACL_ERROR_INVALID_PARAM;
    State &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    if (!s.initialized) return ACL_ERROR_UNINITIALIZE;
    *runMode = s.mode;
    return ACL_SUCCESS;
}

ACL_FUNC_VISIBILITY const char *aclrtGetSocName(void) {
    if (hostacl::enter("aclrtGetSocName") != ACL_SUCCESS) return nullptr;
    State &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    if (!s.initialized || !s.socSet) return nullptr;
    // Interned, so the pointer stays valid when a test later changes the chip name.
    return hostacl::internLocked(s, s.soc);
}

}  // extern "C"
