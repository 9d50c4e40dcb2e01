// Registries, call hooks and the test hooks of the stand-in.
#include "runtime/state.h"

#include <cstring>

namespace hostacl {

// Keeps the process-wide registries that the other runtime sources share: memory blocks by
// address, live handles by kind, call counts and planned faults. Functions ending in Locked expect
// the caller to hold the State mutex; the others take it themselves, so calling them with it held
// would deadlock. Public calls go through enter, which counts them and fires planned faults, and
// many then through requireContext. The hostaclTest functions set up faults, the run mode and the
// chip name, and read the counts back.
State &state() {
    // Never destroyed: other libraries may call in during process exit.
    static State *s = new State;
    return *s;
}

// Needs no lock, as only the owning thread reaches its copy. A new thread starts with a null
// context and so counts as unbound.
ThreadContext &threadContext() {
    static thread_local ThreadContext tc;
    return tc;
}

// Only the address matters: it is a unique non-null marker, and it is never put in the handle set.
const void *defaultContext() {
    static const char token = 0;
    return &token;
}

// The init generation must match for either sort of context. The default context also needs the
// current device generation and a live reference; a created one needs only to be still registered,
// so a device reset does not end it.
bool contextUsableLocked(State &s) {
    if (!s.initialized) return false;
    const ThreadContext &tc = threadContext();
    if (tc.ctx == nullptr || tc.initGen != s.initGen) return false;
    if (tc.ctx == defaultContext()) return tc.devGen == s.devGen && s.deviceRefs > 0;
    return s.handles[HOSTACL_CONTEXTS].count(tc.ctx) != 0;
}

// Finds the block containing p, interior pointers included. With a block at 0x1000 of extent
// 0x100, 0x1080 steps back to 0x1000 and lies at offset 0x80, a hit; 0x1100 lies at offset 0x100,
// a miss. The result points into the map, so use it only while the lock is held.
const BlockInfo *findBlockLocked(State &s, const void *p) {
    if (p == nullptr || s.blocks.empty()) return nullptr;
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    auto it = s.blocks.upper_bound(a);
    if (it == s.blocks.begin()) return nullptr;
    --it;
    const BlockInfo &b = it->second;
    if (a - it->first >= b.extent) return nullptr;
    return &b;
}

// Set nodes do not move, so the pointer survives later inserts; equal texts share one entry.
const char *internLocked(State &s, const std::string &text) { return s.texts.insert(text).first->c_str(); }

// Registers memory the caller already owns. The alias equals the base here, so reach gives back
// the same address, and the new serial tells this block from an earlier one at the same address.
void addBlock(void *base, size_t requested, size_t extent, Mem kind) {
    State &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    BlockInfo b;
    b.base = static_cast<uint8_t *>(base);
    b.requested = requested;
    b.extent = extent;
    b.kind = kind;
    b.alias = b.base;
    b.serial = ++s.serials;
    s.blocks[reinterpret_cast<uintptr_t>(base)] = b;
}

// Matches only the exact start address and kind, and drops the entry without freeing the memory.
bool removeBlock(void *base, Mem kind) {
    State &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    auto it = s.blocks.find(reinterpret_cast<uintptr_t>(base));
    if (base == nullptr || it == s.blocks.end() || it->second.kind != kind) return false;
    if (it->second.pages != nullptr) return false;  // mapped: freeDeviceBlock gives it back
    s.blocks.erase(it);
    return true;
}

// Copies the entry out, so the caller can read it without the lock; the block itself may be gone
// by then.
bool findBlock(const void *p, BlockInfo *out) {
    State &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    const BlockInfo *b = findBlockLocked(s, p);
    if (b == nullptr) return false;
    if (out != nullptr) *out = *b;
    return true;
}

// Tells which side the n bytes at p belong to. An unregistered pointer is taken to belong to the
// side the run mode names, and its size goes unchecked. In device mode a host block counts as
// device memory too.
Loc locate(const void *p, size_t n) {
    if (p == nullptr) return Loc::Bad;
    State &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    const BlockInfo *b = findBlockLocked(s, p);
    if (b == nullptr) return s.mode == ACL_HOST ? Loc::Host : Loc::Device;
    // Comparing n with the room left avoids overflow in p + n. For an extent of 256 and p at
    // offset 200, room is 56, so 57 bytes are Bad.
    size_t room = b->extent - static_cast<size_t>(static_cast<const uint8_t *>(p) - b->base);
    if (n > room) return Loc::Bad;
    if (b->kind == Mem::Host) return s.mode == ACL_HOST ? Loc::Host : Loc::Device;
    return Loc::Device;
}

bool inDvpp(const void *p, size_t n) {
    State &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    const BlockInfo *b = findBlockLocked(s, p);
    if (b == nullptr || b->kind != Mem::Dvpp) return false;
    size_t room = b->extent - static_cast<size_t>(static_cast<const uint8_t *>(p) - b->base);
    return n <= room;
}

// Translates p to the same offset in the block's alias, or null if n bytes would overrun the
// block. An unregistered pointer comes back unchanged and unchecked.
uint8_t *reach(const void *p, size_t n) {
    if (p == nullptr) return nullptr;
    State &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    const BlockInfo *b = findBlockLocked(s, p);
    if (b == nullptr) return static_cast<uint8_t *>(const_cast<void *>(p));
    size_t off = static_cast<size_t>(static_cast<const uint8_t *>(p) - b->base);
    // The subtraction cannot wrap, because findBlockLocked only returns a block when the offset is
    // below its extent.
    if (n > b->extent - off) return nullptr;
    return b->alias + off;
}

// Stricter than reach: an unregistered pointer gives null, and so does a block whose serial
// differs, which catches an address freed and handed out again since the serial was noted.
uint8_t *reachBlock(const void *p, size_t n, uint64_t serial) {
    State &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    const BlockInfo *b = findBlockLocked(s, p);
    if (b == nullptr || b->serial != serial) return nullptr;
    size_t off = static_cast<size_t>(static_cast<const uint8_t *>(p) - b->base);
    if (n > b->extent - off) return nullptr;
    return b->alias + off;
}

aclError enter(const char *fn) {
    State &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    std::string name = fn != nullptr ? fn : "";
    // Counted before the faults are examined, so a call that is made to fail counts as well.
    long mine = ++s.calls[name];
    long total = ++s.totalCalls;
    for (size_t i = 0; i < s.faults.size(); ++i) {
        const Fault &f = s.faults[i];
        // A fault without a name is held against the count of all calls, a named one against that
        // function's own count.
        bool hit = f.fn.empty() ? f.target == total : (f.fn == name && f.target == mine);
        if (!hit) continue;
        // Copied first, since the erase below invalidates f. Each fault fires once, and at most
        // one fires per call.
        aclError code = f.code;
        s.faults.erase(s.faults.begin() + static_cast<long>(i));
        s.lastFault = name;
        return code;
    }
    return ACL_SUCCESS;
}

aclError requireContext() {
    State &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    // Tested separately so that a missing aclInit is not reported as a missing context.
    if (!s.initialized) return ACL_ERROR_UNINITIALIZE;
    if (!contextUsableLocked(s)) return ACL_ERROR_CONTEXT_NULL;
    return ACL_SUCCESS;
}

aclrtRunMode runMode() {
    State &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    return s.mode;
}

// Guards the index into the handles array; the cast lets negative values be caught.
static bool validKind(hostaclResource kind) { return static_cast<int>(kind) >= 0 && kind < HOSTACL_RESOURCE_COUNT; }

// Returns false for a handle already present as well as for null or an invalid kind.
bool addHandle(hostaclResource kind, const void *h) {
    if (!validKind(kind) || h == nullptr) return false;
    State &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    return s.handles[kind].insert(h).second;
}

bool hasHandle(hostaclResource kind, const void *h) {
    if (!validKind(kind) || h == nullptr) return false;
    State &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    return s.handles[kind].count(h) != 0;
}

bool removeHandle(hostaclResource kind, const void *h) {
    if (!validKind(kind) || h == nullptr) return false;
    State &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    return s.handles[kind].erase(h) != 0;
}

}  // namespace hostacl

using hostacl::State;
using hostacl::state;

extern "C" {

ACL_FUNC_VISIBILITY void hostaclTestSetRunMode(aclrtRunMode mode) {
    State &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.mode == mode) return;
    s.mode = mode;
    // Done under the same lock as the mode change, so no look-up sees the new mode before the
    // blocks are protected for it.
    hostacl::protectAllLocked(s);
}

ACL_FUNC_VISIBILITY void hostaclTestSetSocName(const char *name) {
    State &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    s.socSet = name != nullptr;
    s.soc = name != nullptr ? name : "";
}

ACL_FUNC_VISIBILITY void hostaclTestInjectFault(const char *fn, int nth, aclError code) {
    if (fn == nullptr || *fn == '\0' || nth < 1) return;
    State &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    auto it = s.calls.find(fn);
    long done = it == s.calls.end() ? 0 : it->second;
    // Targets are absolute: after 3 calls of fn, nth 2 gives target 5, the second call from now.
    s.faults.push_back(hostacl::Fault{fn, done + nth, code});
}

ACL_FUNC_VISIBILITY void hostaclTestInjectFaultAny(int nth, aclError code) {
    if (nth < 1) return;
    State &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    s.faults.push_back(hostacl::Fault{std::string(), s.totalCalls + nth, code});
}

ACL_FUNC_VISIBILITY void hostaclTestClearFaults(void) {
    State &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    // Faults go together with the counters, as their targets are only meaningful against the old
    // counts.
    s.faults.clear();
    s.calls.clear();
    s.totalCalls = 0;
    s.lastFault.clear();
}

ACL_FUNC_VISIBILITY int hostaclTestCallCount(const char *fn) {
    State &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    if (fn == nullptr) return static_cast<int>(s.totalCalls);
    auto it = s.calls.find(fn);
    return it == s.calls.end() ? 0 : static_cast<int>(it->second);
}

ACL_FUNC_VISIBILITY const char *hostaclTestLastFault(void) {
    State &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    return hostacl::internLocked(s, s.lastFault);
}

// Block kinds are counted by walking the block map, other kinds by the size of their handle set;
// an invalid kind gives 0.
ACL_FUNC_VISIBILITY size_t hostaclTestLiveCount(hostaclResource kind) {
    State &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    hostacl::Mem mem;
    switch (kind) {
        case HOSTACL_DEVICE_BLOCKS:
            mem = hostacl::Mem::Device;
            break;
        case HOSTACL_DVPP_BLOCKS:
            mem = hostacl::Mem::Dvpp;
            break;
        case HOSTACL_HOST_BLOCKS:
            mem = hostacl::Mem::Host;
            break;
        default:
            if (static_cast<int>(kind) < 0 || kind >= HOSTACL_RESOURCE_COUNT) return 0;
            return s.handles[kind].size();
    }
    size_t n = 0;
    for (const auto &kv : s.blocks) n += kv.second.kind == mem ? 1 : 0;
    return n;
}

// Takes the lock anew for each kind, so the sum is not one snapshot if other threads are working.
ACL_FUNC_VISIBILITY size_t hostaclTestLiveTotal(void) {
    size_t n = 0;
    for (int k = 0; k < HOSTACL_RESOURCE_COUNT; ++k) n += hostaclTestLiveCount(static_cast<hostaclResource>(k));
    return n;
}

ACL_FUNC_VISIBILITY int hostaclTestLastMemcpyKind(void) {
    State &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    return s.lastMemcpyKind;
}

ACL_FUNC_VISIBILITY uint64_t hostaclTestMemcpyBytes(aclrtMemcpyKind kind) {
    const int k = static_cast<int>(kind);
    // Keeps the index within the four counters; hostaclTestClearFaults does not reset them.
    if (k < ACL_MEMCPY_HOST_TO_HOST || k > ACL_MEMCPY_DEVICE_TO_DEVICE) return 0;
    State &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    return s.memcpyBytes[k];
}

}  // extern "C"
