// Process-wide state of the runtime half, shared by its source files.
#ifndef HOSTACL_RUNTIME_STATE_H
#define HOSTACL_RUNTIME_STATE_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal.h"

namespace hostacl {

struct Fault {
    std::string fn;   // empty: any hooked function
    long target = 0;  // call number (of fn, or of all calls) that fails
    aclError code = 0;
};

struct StreamQueue;

struct State {
    std::mutex mu;

    // Memory blocks keyed by start address, so a lookup finds the block
    // that starts at or below a pointer.
    std::map<uintptr_t, BlockInfo> blocks;
    uint64_t serials = 0;  // source of BlockInfo::serial
    // Mappings of freed device blocks kept for reuse, by span: a detector
    // frees and allocates the same sizes every batch (device_memory.cpp).
    struct Spare {
        uint8_t *pages;
        uint8_t *alias;
    };
    std::multimap<size_t, Spare> spare;
    size_t spareBytes = 0;
    std::unordered_set<const void *> handles[HOSTACL_RESOURCE_COUNT];
    // Live streams, each with its worker (stream.cpp).
    std::unordered_map<const void *, std::shared_ptr<StreamQueue>> streams;

    std::unordered_map<std::string, long> calls;
    long totalCalls = 0;
    std::vector<Fault> faults;
    std::string lastFault;

    bool initialized = false;
    // Bumped by aclFinalize and by the last aclrtResetDevice, so that a
    // thread's remembered binding goes stale everywhere at once.
    uint64_t initGen = 1;
    uint64_t devGen = 1;
    int deviceRefs = 0;

    aclrtRunMode mode = ACL_HOST;
    bool socSet = true;
    std::string soc = "Ascend310P3";
    int lastMemcpyKind = -1;
    uint64_t memcpyBytes[4] = {0, 0, 0, 0};  // per aclrtMemcpyKind, since the process began
    uint64_t contextsMade = 0;               // source of context tokens
    // Texts handed out as C strings; kept for the life of the process so a
    // returned pointer never dangles.
    std::set<std::string> texts;
};

State &state();

// The calling thread's current context.
struct ThreadContext {
    const void *ctx = nullptr;
    uint64_t initGen = 0;
    uint64_t devGen = 0;
};
ThreadContext &threadContext();

// The device's default context (only device 0 exists).
const void *defaultContext();

// Caller holds the lock.
bool contextUsableLocked(State &s);
const BlockInfo *findBlockLocked(State &s, const void *p);
const char *internLocked(State &s, const std::string &text);
// Protects every live mapped block for the current run mode.
void protectAllLocked(State &s);

}  // namespace hostacl

#endif
