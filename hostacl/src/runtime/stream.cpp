// Streams: work runs at once on the caller's thread; the first failure of a
// job waits for the next synchronisation of its stream.
#include "runtime/state.h"

using hostacl::State;
using hostacl::state;

extern "C" {

ACL_FUNC_VISIBILITY aclError aclrtCreateStream(aclrtStream *stream) {
    if (aclError e = hostacl::enter("aclrtCreateStream")) return e;
    if (aclError e = hostacl::requireContext()) return e;
    if (stream == nullptr) return ACL_ERROR_INVALID_PARAM;
    char *h = new char(0);
    State &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    s.streams[h] = ACL_SUCCESS;
    s.handles[HOSTACL_STREAMS].insert(h);
    *stream = h;
    return ACL_SUCCESS;
}

ACL_FUNC_VISIBILITY aclError aclrtSynchronizeStream(aclrtStream stream) {
    if (aclError e = hostacl::enter("aclrtSynchronizeStream")) return e;
    if (aclError e = hostacl::requireContext()) return e;
    State &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    auto it = s.streams.find(stream);
    if (stream == nullptr || it == s.streams.end()) return ACL_ERROR_STREAM_INVALID;
    aclError r = it->second;
    it->second = ACL_SUCCESS;
    return r;
}

ACL_FUNC_VISIBILITY aclError aclrtDestroyStream(aclrtStream stream) {
    if (aclError e = hostacl::enter("aclrtDestroyStream")) return e;
    if (aclError e = hostacl::requireContext()) return e;
    State &s = state();
    {
        std::lock_guard<std::mutex> lk(s.mu);
        if (stream == nullptr || s.streams.erase(stream) == 0) return ACL_ERROR_STREAM_INVALID;
        s.handles[HOSTACL_STREAMS].erase(stream);
    }
    delete static_cast<char *>(stream);
    return ACL_SUCCESS;
}

}  // extern "C"
