// Shared state of the stand-in libraries. Lives in libascendcl; the media
// library reaches it through these exported, undocumented functions.
#ifndef HOSTACL_INTERNAL_H
#define HOSTACL_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "acl/acl.h"
#include "hostacl/testing.h"

#define HOSTACL_API __attribute__((visibility("default")))

namespace hostacl {

enum class Mem { Device, Dvpp, Host };

struct BlockInfo {
    uint8_t *base = nullptr;
    size_t requested = 0;  // bytes asked for
    size_t extent = 0;     // bytes writable from base
    Mem kind = Mem::Device;
    uint8_t *alias = nullptr;  // the stand-in's own address of base
    uint64_t serial = 0;       // tells a block from a later one at the same address
    // Device memory mapped twice (DEVICE_MEMORY.md): the pages at base, and
    // their count in bytes; null for a block registered as it is.
    uint8_t *pages = nullptr;
    size_t span = 0;
};

// Block registry (aclrtMalloc, acldvppMalloc, aclrtMallocHost). addBlock
// registers memory as it is (the stand-in reaches it at base).
HOSTACL_API void addBlock(void *base, size_t requested, size_t extent, Mem kind);
// False when base is not the start of a live block of that kind.
HOSTACL_API bool removeBlock(void *base, Mem kind);
// Device or DVPP memory out of the host's reach in ACL_HOST mode, its
// start 128-byte aligned; null when it cannot be had. Registered.
HOSTACL_API void *allocDeviceBlock(size_t requested, size_t extent, Mem kind);
// Unregisters and gives back a block of allocDeviceBlock; false (nothing
// done) when base is not the start of a live block of that kind.
HOSTACL_API bool freeDeviceBlock(void *base, Mem kind);
// The live block that contains p, if any.
HOSTACL_API bool findBlock(const void *p, BlockInfo *out);

enum class Loc { Host, Device, Bad };
// Where [p, p+n) lives in the current run mode. Bad: null, or starts inside a
// registered block and runs past its extent.
HOSTACL_API Loc locate(const void *p, size_t n);
// True when [p, p+n) lies wholly inside one live DVPP block.
HOSTACL_API bool inDvpp(const void *p, size_t n);
// The stand-in's own read-write address of [p, p+n): where its copies, jobs
// and model runs touch memory the library handed out. Every access the
// stand-in makes on the library's behalf goes through it. Null when the
// range is not one the stand-in may reach (see locate).
HOSTACL_API uint8_t *reach(const void *p, size_t n);
// The same for [p, p+n) inside the live block of that serial only.
HOSTACL_API uint8_t *reachBlock(const void *p, size_t n, uint64_t serial);

// Entry of every hooked function: counts the call and returns the injected
// code for it, or 0.
HOSTACL_API aclError enter(const char *fn);
// ACL_SUCCESS when aclInit ran and the calling thread has a device/context.
HOSTACL_API aclError requireContext();
HOSTACL_API aclrtRunMode runMode();
// The chip name aclrtGetSocName would report, read without counting a call
// or taking an injected fault (the media library's own look-up). False when
// it would report none.
HOSTACL_API bool socName(std::string *out);

// Registry of opaque handles by kind; also what the live counters count
// (except the memory kinds, which come from the block registry).
// False when h was already registered as that kind.
HOSTACL_API bool addHandle(hostaclResource kind, const void *h);
HOSTACL_API bool hasHandle(hostaclResource kind, const void *h);
HOSTACL_API bool removeHandle(hostaclResource kind, const void *h);

// Asynchronous work: queues the job on the stream, whose jobs run in order,
// later (runtime/STREAMS.md); its failure is reported
// by the next aclrtSynchronizeStream. Returns non-zero for an unknown or
// destroyed stream. Arguments are checked before; the job reads and writes
// memory only through reach().
HOSTACL_API aclError enqueue(aclrtStream stream, const std::function<aclError()> &job);
HOSTACL_API bool streamAlive(aclrtStream stream);
// A held stream (the default) runs its jobs only when it is synchronised or
// destroyed, on the waiting thread; an unheld one has a worker thread that
// runs them as soon as it gets to them (for streams the stand-in drives
// itself, whose results are announced another way). The worker thread is
// named worker ("acl-...", as the device's own work; at most 15 bytes).
HOSTACL_API aclError setStreamHold(aclrtStream stream, bool hold, const char *worker = "acl-stream");

// Callback reports: a report posted on a stream runs on the thread subscribed
// to it (aclrtSubscribeReport), inside that thread's aclrtProcessReport. done
// runs after run, or alone when the report is dropped because its stream was
// unsubscribed first, so whoever waits for it is always released.
struct Report {
    std::function<void()> run;
    std::function<void()> done;
};
// ACL_ERROR_RT_STREAM_NO_CB_REG when no thread is subscribed to the stream.
HOSTACL_API aclError postReport(aclrtStream stream, Report report);
// Ends the stream's subscription, if any, without counting a call or taking an
// injected fault (a channel's own clean-up); its queued reports are dropped.
HOSTACL_API void unsubscribeStream(aclrtStream stream);
// The id of the calling thread, as aclrtSubscribeReport takes it.
HOSTACL_API uint64_t selfThreadId();

}  // namespace hostacl

#endif
