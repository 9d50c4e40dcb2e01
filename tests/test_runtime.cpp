// The CPU stand-in runtime: set-up, memory rules, streams, registries and hooks.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "acl/acl.h"
#include "acl/ops/acl_dvpp.h"
#include "acl_env.h"
#include "device_bytes.h"
#include "file_bytes.h"
#include "hostacl/testing.h"
#include "internal.h"
#include "temp_dir.h"
#include "thread_cpu.h"

namespace {

// 1 for parameter and usage errors (1xxxxx), 2 for resource errors (2xxxxx).
int range(aclError e) { return e / 100000; }

// Holds each test to zero live objects before and after, so a leak is reported by the test that
// caused it. The tests also count on the main thread having a device bound, and those that break
// the binding restore it before they end.
class Runtime : public ::testing::Test {
protected:
    // Faults, run mode and chip name outlive a test, so they are put back to known values here.
    // Clearing the faults also sets the call counts to zero, which the tests that compare exact
    // counts depend on.
    void SetUp() override {
        hostaclTestClearFaults();
        hostaclTestSetRunMode(ACL_HOST);
        hostaclTestSetSocName("Ascend310P3");
        ASSERT_EQ(hostaclTestLiveTotal(), 0u);
    }
    // Puts back the fault and run mode state that a test may have left changed, even if it stopped
    // early at a failed ASSERT. The chip name is not reset here; the next SetUp does that.
    void TearDown() override {
        hostaclTestClearFaults();
        hostaclTestSetRunMode(ACL_HOST);
        EXPECT_EQ(hostaclTestLiveTotal(), 0u) << "objects left behind";
    }
};

// Allocations every memory test works with; released by the destructor.
struct Blocks {
    // The tail places start at 48, so they have 16 bytes left. A 16-byte operation there ends
    // exactly at 64, while a 32-byte one would end at 80, past the block.
    static constexpr size_t kSize = 64;
    void *dev = nullptr;
    void *dev2 = nullptr;
    void *pinned = nullptr;  // aclrtMallocHost
    std::vector<uint8_t> plain = std::vector<uint8_t>(kSize);
    Blocks() {
        EXPECT_EQ(aclrtMalloc(&dev, kSize, ACL_MEM_MALLOC_HUGE_FIRST), ACL_SUCCESS);
        EXPECT_EQ(aclrtMalloc(&dev2, kSize, ACL_MEM_MALLOC_NORMAL_ONLY), ACL_SUCCESS);
        EXPECT_EQ(aclrtMallocHost(&pinned, kSize), ACL_SUCCESS);
    }
    ~Blocks() {
        EXPECT_EQ(aclrtFree(dev), ACL_SUCCESS);
        EXPECT_EQ(aclrtFree(dev2), ACL_SUCCESS);
        EXPECT_EQ(aclrtFreeHost(pinned), ACL_SUCCESS);
    }
    // Names for addresses, so that the case tables can be constants written before any block
    // exists. The two tails are positions inside Dev and Pinned, not blocks of their own.
    enum Place { Dev, Dev2, DevTail, Pinned, PinnedTail, Plain, Null };
    // Gives the address to pass to the acl functions. In host mode the device ones must not be
    // dereferenced by the test; view() gives a pointer for that.
    uint8_t *at(Place p) {
        switch (p) {
            case Dev:
                return static_cast<uint8_t *>(dev);
            case Dev2:
                return static_cast<uint8_t *>(dev2);
            case DevTail:
                return static_cast<uint8_t *>(dev) + 48;
            case Pinned:
                return static_cast<uint8_t *>(pinned);
            case PinnedTail:
                return static_cast<uint8_t *>(pinned) + 48;
            case Plain:
                return plain.data();
            case Null:
                return nullptr;
        }
        return nullptr;
    }
    // Where the test itself reads and writes a place: device blocks are not
    // the host's, so through the stand-in's own mapping of them.
    uint8_t *view(Place p) { return p == Null ? nullptr : hostacl::reach(at(p), 1); }
    // Paints the four whole blocks; the tails are covered as parts of Dev and Pinned. Writing
    // through view() works in both run modes and leaves the copy counters alone, so tests may
    // repaint between two readings of them.
    void fill(uint8_t v) {
        for (Place p : {Dev, Dev2, Pinned, Plain}) std::memset(view(p), v, kSize);
    }
    // Checks the full 64 bytes of the four blocks, so a write outside the range a case names is
    // noticed too, as is one into a block the case does not mention.
    bool all(uint8_t v) {
        for (Place p : {Dev, Dev2, Pinned, Plain}) {
            const uint8_t *b = view(p);
            for (size_t i = 0; i < kSize; ++i)
                if (b[i] != v) return false;
        }
        return true;
    }
};

// Runs fn on a fresh thread, which starts with no device or context.
void onNewThread(const std::function<void()> &fn) {
    // Joining at once keeps the caller's locals alive while fn uses them by reference, and makes
    // what fn wrote visible to the caller afterwards.
    std::thread t(fn);
    t.join();
}

// One copy that must be refused. kind is a plain int so that a row can hold values that are no
// aclrtMemcpyKind, such as 7 and -1. The last field is the expected result of range(), where 1
// means a usage error.
struct CopyCase {
    const char *what;
    aclrtRunMode mode;
    Blocks::Place dst;
    size_t destMax;
    Blocks::Place src;
    size_t count;
    int kind;
    int range;
};

using B = Blocks;

// Refused by aclrtMemcpy and aclrtMemcpyAsync alike.
const CopyCase kRefusedCopies[] = {
    {"count above destMax", ACL_HOST, B::Dev, 8, B::Plain, 16, ACL_MEMCPY_HOST_TO_DEVICE, 1},
    {"null destination", ACL_HOST, B::Null, 16, B::Plain, 16, ACL_MEMCPY_HOST_TO_DEVICE, 1},
    {"null source", ACL_HOST, B::Dev, 16, B::Null, 16, ACL_MEMCPY_HOST_TO_DEVICE, 1},
    {"unknown kind", ACL_HOST, B::Dev, 16, B::Plain, 16, 7, 1},
    {"negative kind", ACL_HOST, B::Dev, 16, B::Plain, 16, -1, 1},
    {"H2D into host memory", ACL_HOST, B::Plain, 16, B::Plain, 16, ACL_MEMCPY_HOST_TO_DEVICE, 1},
    {"H2D into pinned host block", ACL_HOST, B::Pinned, 16, B::Plain, 16, ACL_MEMCPY_HOST_TO_DEVICE, 1},
    {"H2D from device", ACL_HOST, B::Dev, 16, B::Dev2, 16, ACL_MEMCPY_HOST_TO_DEVICE, 1},
    {"D2H from host memory", ACL_HOST, B::Plain, 16, B::Pinned, 16, ACL_MEMCPY_DEVICE_TO_HOST, 1},
    {"D2H into device", ACL_HOST, B::Dev2, 16, B::Dev, 16, ACL_MEMCPY_DEVICE_TO_HOST, 1},
    {"H2H into device", ACL_HOST, B::Dev, 16, B::Plain, 16, ACL_MEMCPY_HOST_TO_HOST, 1},
    {"D2D from host memory", ACL_HOST, B::Dev, 16, B::Plain, 16, ACL_MEMCPY_DEVICE_TO_DEVICE, 1},
    {"destination runs past block", ACL_HOST, B::DevTail, 32, B::Plain, 32, ACL_MEMCPY_HOST_TO_DEVICE, 1},
    {"source runs past block", ACL_HOST, B::Plain, 32, B::DevTail, 32, ACL_MEMCPY_DEVICE_TO_HOST, 1},
    {"source runs past pinned block", ACL_HOST, B::Dev, 32, B::PinnedTail, 32, ACL_MEMCPY_HOST_TO_DEVICE, 1},
    {"device mode: H2D from block", ACL_DEVICE, B::Plain, 16, B::Dev, 16, ACL_MEMCPY_HOST_TO_DEVICE, 1},
    {"device mode: D2H into block", ACL_DEVICE, B::Dev, 16, B::Plain, 16, ACL_MEMCPY_DEVICE_TO_HOST, 1},
    {"device mode: H2H into block", ACL_DEVICE, B::Dev, 16, B::Plain, 16, ACL_MEMCPY_HOST_TO_HOST, 1},
    {"device mode: past block", ACL_DEVICE, B::DevTail, 32, B::Plain, 32, ACL_MEMCPY_DEVICE_TO_DEVICE, 1},
};

// Each row gets freshly painted blocks, with the source in a second colour. After the refused call
// the source is painted back, and then one check over all the blocks finds any byte that
// travelled.
TEST_F(Runtime, RejectedCopiesWriteNothing) {
    Blocks b;
    for (const CopyCase &c : kRefusedCopies) {
        SCOPED_TRACE(c.what);
        hostaclTestSetRunMode(c.mode);
        b.fill(0x5c);
        // The source side differs from the rest so any copy would show.
        if (c.src != B::Null) std::memset(b.view(c.src), 0xa7, c.src == B::DevTail || c.src == B::PinnedTail ? 16 : 64);
        // The counters run on from row to row, so they are read before the call and compared after
        // it: a refused copy must change neither the last kind nor the byte totals.
        int before = hostaclTestLastMemcpyKind();
        uint64_t bytesBefore[4];
        for (int k = 0; k < 4; ++k) bytesBefore[k] = hostaclTestMemcpyBytes(static_cast<aclrtMemcpyKind>(k));
        aclError e = aclrtMemcpy(b.at(c.dst), c.destMax, b.at(c.src), c.count, static_cast<aclrtMemcpyKind>(c.kind));
        // Only the class of the error is compared, so 100000 and 107002 would both count as 1. The
        // exact code is printed if the check fails.
        EXPECT_EQ(range(e), c.range) << e;
        // Restores the source to 0x5c. In the row "count above destMax" a stray copy would have
        // left 0xa7 in Dev, which this does not repair, so the next check would fail. From a tail
        // only 16 bytes may be painted, as 48 + 16 is the end of the block.
        if (c.src != B::Null) std::memset(b.view(c.src), 0x5c, c.src == B::DevTail || c.src == B::PinnedTail ? 16 : 64);
        EXPECT_TRUE(b.all(0x5c));
        EXPECT_EQ(hostaclTestLastMemcpyKind(), before);
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(hostaclTestMemcpyBytes(static_cast<aclrtMemcpyKind>(k)), bytesBefore[k]) << k;
    }
}

// One copy that must succeed. The lengths are missing because the tests use 40 bytes for all rows,
// and kind can be the enum itself since each row holds a valid one.
struct OkCopy {
    const char *what;
    aclrtRunMode mode;
    Blocks::Place dst;
    Blocks::Place src;
    aclrtMemcpyKind kind;
};

// In device mode ordinary and pinned memory may take the device side of a copy, so D2D works
// between a block and a plain vector. The reverse does not hold: a device block on the host side
// is among the refused rows.
const OkCopy kAcceptedCopies[] = {
    {"H2D", ACL_HOST, B::Dev, B::Plain, ACL_MEMCPY_HOST_TO_DEVICE},
    {"H2D from pinned", ACL_HOST, B::Dev, B::Pinned, ACL_MEMCPY_HOST_TO_DEVICE},
    {"D2H", ACL_HOST, B::Plain, B::Dev, ACL_MEMCPY_DEVICE_TO_HOST},
    {"D2D", ACL_HOST, B::Dev2, B::Dev, ACL_MEMCPY_DEVICE_TO_DEVICE},
    {"H2H", ACL_HOST, B::Pinned, B::Plain, ACL_MEMCPY_HOST_TO_HOST},
    {"device mode: D2D ordinary to block", ACL_DEVICE, B::Dev, B::Plain, ACL_MEMCPY_DEVICE_TO_DEVICE},
    {"device mode: D2D block to ordinary", ACL_DEVICE, B::Plain, B::Dev, ACL_MEMCPY_DEVICE_TO_DEVICE},
    {"device mode: D2H into ordinary", ACL_DEVICE, B::Plain, B::Dev, ACL_MEMCPY_DEVICE_TO_HOST},
    {"device mode: D2H ordinary to pinned", ACL_DEVICE, B::Pinned, B::Plain, ACL_MEMCPY_DEVICE_TO_HOST},
    {"device mode: H2D into block", ACL_DEVICE, B::Dev, B::Plain, ACL_MEMCPY_HOST_TO_DEVICE},
    {"device mode: H2H ordinary", ACL_DEVICE, B::Plain, B::Pinned, ACL_MEMCPY_HOST_TO_HOST},
};

// Copies 40 of the 64 bytes, so one pass shows both that the bytes arrive and that the 24 behind
// them stay zero.
TEST_F(Runtime, AcceptedCopiesMoveTheBytes) {
    Blocks b;
    for (const OkCopy &c : kAcceptedCopies) {
        SCOPED_TRACE(c.what);
        hostaclTestSetRunMode(c.mode);
        b.fill(0);
        // None of these 64 values is zero, even after the cut to a byte, so a destination byte
        // that was not written cannot pass for a copied one. The first are 1, 8 and 15; index 37
        // gives 260, stored as 4.
        for (size_t i = 0; i < Blocks::kSize; ++i) b.view(c.src)[i] = static_cast<uint8_t>(i * 7 + 1);
        uint64_t bytesBefore[4];
        for (int k = 0; k < 4; ++k) bytesBefore[k] = hostaclTestMemcpyBytes(static_cast<aclrtMemcpyKind>(k));
        ASSERT_EQ(aclrtMemcpy(b.at(c.dst), 40, b.at(c.src), 40, c.kind), ACL_SUCCESS);
        // Counted under its kind, by the bytes moved.
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(hostaclTestMemcpyBytes(static_cast<aclrtMemcpyKind>(k)), bytesBefore[k] + (k == c.kind ? 40 : 0))
                << k;
        // Up to index 39 the source pattern is expected, from 40 on the zero painted earlier. The
        // last index, 63, also proves that the copy did not use the size of the block instead of
        // the count.
        for (size_t i = 0; i < Blocks::kSize; ++i)
            ASSERT_EQ(b.view(c.dst)[i], i < 40 ? static_cast<uint8_t>(i * 7 + 1) : 0) << i;
        EXPECT_EQ(hostaclTestLastMemcpyKind(), static_cast<int>(c.kind));
    }
}

// Sends a pattern through both device blocks and back, so a fault in any of the three directions
// spoils the final comparison. Then it tries a copy of no bytes and one that ends at the last byte
// of a block.
TEST_F(Runtime, HostDeviceRoundTripAndEmptyCopy) {
    Blocks b;
    std::vector<uint8_t> in(Blocks::kSize), out(Blocks::kSize, 0);
    // Runs from 255 down to 192, so the 64 values are all different and a shifted or repeated byte
    // shows. None equals the zeros that out starts with.
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(255 - i);
    ASSERT_EQ(aclrtMemcpy(b.dev, 64, in.data(), 64, ACL_MEMCPY_HOST_TO_DEVICE), ACL_SUCCESS);
    ASSERT_EQ(aclrtMemcpy(b.dev2, 64, b.dev, 64, ACL_MEMCPY_DEVICE_TO_DEVICE), ACL_SUCCESS);
    ASSERT_EQ(aclrtMemcpy(out.data(), 64, b.dev2, 64, ACL_MEMCPY_DEVICE_TO_HOST), ACL_SUCCESS);
    EXPECT_EQ(out, in);
    EXPECT_EQ(hostaclTestLastMemcpyKind(), ACL_MEMCPY_DEVICE_TO_HOST);
    // Nothing to copy: accepted and nothing changes.
    std::vector<uint8_t> keep = out;
    // A count of zero is still an accepted call: in and out both keep their bytes, yet the last
    // kind moves on from device-to-host to host-to-host.
    EXPECT_EQ(aclrtMemcpy(out.data(), 64, in.data(), 0, ACL_MEMCPY_HOST_TO_HOST), ACL_SUCCESS);
    EXPECT_EQ(out, keep);
    EXPECT_EQ(hostaclTestLastMemcpyKind(), ACL_MEMCPY_HOST_TO_HOST);
    // A full block ending exactly at its extent is fine.
    EXPECT_EQ(aclrtMemcpy(static_cast<uint8_t *>(b.dev) + 48, 16, in.data(), 16, ACL_MEMCPY_HOST_TO_DEVICE),
              ACL_SUCCESS);
}

// One fill, with maxCount as the room the caller claims and count as the bytes to set. Unlike the
// copy cases, this table mixes accepted and refused rows, told apart by range.
struct SetCase {
    const char *what;
    aclrtRunMode mode;
    Blocks::Place where;
    size_t maxCount;
    size_t count;
    int range;  // 0: accepted
};

// Fills need device memory: host and pinned memory are refused in host mode and accepted in device
// mode. The extent still counts in both, so 32 bytes from a tail are refused although maxCount
// allows them.
const SetCase kFills[] = {
    {"device block", ACL_HOST, B::Dev, 64, 40, 0},
    {"device block tail", ACL_HOST, B::DevTail, 16, 16, 0},
    {"nothing to fill", ACL_HOST, B::Dev, 64, 0, 0},
    {"device mode: ordinary memory", ACL_DEVICE, B::Plain, 64, 40, 0},
    {"device mode: pinned block", ACL_DEVICE, B::Pinned, 64, 40, 0},
    {"count above maxCount", ACL_HOST, B::Dev, 8, 16, 1},
    {"null", ACL_HOST, B::Null, 16, 16, 1},
    {"host memory", ACL_HOST, B::Plain, 16, 16, 1},
    {"pinned host block", ACL_HOST, B::Pinned, 16, 16, 1},
    {"past the block", ACL_HOST, B::DevTail, 32, 32, 1},
    {"device mode: past the pinned block", ACL_DEVICE, B::PinnedTail, 32, 32, 1},
};

// Runs accepted and refused rows through one body; ACL_SUCCESS is 0, so range() gives 0 for it and
// the same comparison serves both.
TEST_F(Runtime, MemsetOnlyOnDeviceMemoryAndWithinExtent) {
    Blocks b;
    for (const SetCase &c : kFills) {
        SCOPED_TRACE(c.what);
        hostaclTestSetRunMode(c.mode);
        b.fill(0x11);
        // The value is wider than a byte on purpose: 0x1c3 must be stored as 0xc3, as memset does
        // with its value.
        aclError e = aclrtMemset(b.at(c.where), c.maxCount, 0x1c3, c.count);
        EXPECT_EQ(range(e), c.range) << e;
        if (c.range != 0) {
            EXPECT_TRUE(b.all(0x11));
            continue;
        }
        // Exactly count bytes take the low byte of the value.
        const uint8_t *p = b.view(c.where);
        for (size_t i = 0; i < c.count; ++i) ASSERT_EQ(p[i], 0xc3) << i;
        // The bytes left to check depend on where the fill began. From the tail only 16 belong to
        // the block, and reading 64 would run past its end.
        size_t room = c.where == B::DevTail ? 16 : 64;
        for (size_t i = c.count; i < room; ++i) ASSERT_EQ(p[i], 0x11) << i;
    }
}

// Host code touching device memory: what a PCIe card's host sees (ACL_HOST)
// and what the device's own CPU sees (ACL_DEVICE).
uint8_t peek(const void *p) { return *static_cast<const volatile uint8_t *>(p); }
// The volatile access keeps the compiler from dropping a store whose result nobody reads; without
// it a death test could wait for a fault that never comes. peek() does the same for loads.
void poke(void *p, uint8_t v) { *static_cast<volatile uint8_t *>(p) = v; }

// A block of either allocator whose size the test chooses. It can be released early, which lets a
// test look at the address after the memory is gone.
struct DeviceBlock {
    void *p = nullptr;
    bool dvpp;
    size_t n;
    // The allocator is picked by dvpp, and release() picks the free function by the same flag, so
    // it has to stay unchanged for the life of the block.
    DeviceBlock(bool inDvpp, size_t size) : dvpp(inDvpp), n(size) {
        EXPECT_EQ(dvpp ? acldvppMalloc(&p, n) : aclrtMalloc(&p, n, ACL_MEM_MALLOC_HUGE_FIRST), ACL_SUCCESS);
    }
    ~DeviceBlock() { release(); }
    void release() {
        if (p != nullptr) {
            EXPECT_EQ(dvpp ? acldvppFree(p) : aclrtFree(p), ACL_SUCCESS);
        }
        // A null pointer tells the destructor that the block is already freed, so an early
        // release() does not lead to a second free.
        p = nullptr;
    }
    uint8_t *at(size_t off) const { return static_cast<uint8_t *>(p) + off; }
    // The bytes that may be used. A DVPP block has its size rounded up to 32 and another 32 added:
    // 1000 becomes 1024, then 1056, and 100 becomes 128, then 160. The other kind has just the
    // size asked for.
    size_t extent() const { return dvpp ? ((n + 31) & ~size_t(31)) + 32 : n; }
};

// For both allocators, shows that a direct touch faults while copies and stream fills get through.
// The plain touches run in death tests, whose child process takes the fault, so the test itself
// goes on.
TEST_F(Runtime, HostCannotReachDeviceMemoryInHostMode) {
    for (bool dvpp : {false, true}) {
        SCOPED_TRACE(dvpp ? "acldvppMalloc" : "aclrtMalloc");
        DeviceBlock b(dvpp, 1000);
        ASSERT_NE(b.p, nullptr);
        const std::vector<uint8_t> bytes(b.extent(), 0x6b);
        // Covers the extent and not just the requested size, so for DVPP the padding bytes 1000 to
        // 1055 must be open to copies as well.
        ASSERT_EQ(aclrtMemcpy(b.p, b.extent(), bytes.data(), bytes.size(), ACL_MEMCPY_HOST_TO_DEVICE), ACL_SUCCESS);
        EXPECT_DEATH(peek(b.at(0)), "");
        // The last usable byte, at 999 or 1055, so the protection is checked at both ends of the
        // block.
        EXPECT_DEATH(poke(b.at(b.extent() - 1), 1), "");
        // The copies still reach it.
        std::vector<uint8_t> back(bytes.size());
        ASSERT_EQ(aclrtMemcpy(back.data(), back.size(), b.p, back.size(), ACL_MEMCPY_DEVICE_TO_HOST), ACL_SUCCESS);
        EXPECT_EQ(back, bytes);
        // And so do the stream's, which leave it as far out of reach.
        aclrtStream s = nullptr;
        ASSERT_EQ(aclrtCreateStream(&s), ACL_SUCCESS);
        ASSERT_EQ(aclrtMemsetAsync(b.p, b.extent(), 0x42, b.extent(), s), ACL_SUCCESS);
        // Destroying the stream runs the queued fill, so no synchronise is needed before the bytes
        // are read. The touch that follows checks that running the job did not leave the block
        // open to the host.
        EXPECT_EQ(aclrtDestroyStream(s), ACL_SUCCESS);
        EXPECT_DEATH(peek(b.at(0)), "");
        // The read-back goes through the device helper, since a direct read would fault here. It
        // finds 0x42 over the full extent.
        EXPECT_EQ(tq_test::DeviceBytes(b.p, b.extent()), std::vector<uint8_t>(b.extent(), 0x42));
    }
    // Host memory stays the host's.
    void *pinned = nullptr;
    ASSERT_EQ(aclrtMallocHost(&pinned, 64), ACL_SUCCESS);
    // The control case: the same poke and peek that die on device memory must work on a pinned
    // block, which shows that the deaths come from the memory and not from the helpers.
    poke(pinned, 3);
    EXPECT_EQ(peek(pinned), 3);
    EXPECT_EQ(aclrtFreeHost(pinned), ACL_SUCCESS);
}

// On the device's own CPU the same blocks are ordinary memory, the same pages
// the copies reach, up to the extent rounded up to 128 bytes; past that, and
// after the block is freed, a touch faults.
TEST_F(Runtime, DeviceModeReachesTheBlockAndNoFurther) {
    // Must come before the blocks are made and touched, because SetUp left host mode on, where the
    // first poke would fault.
    hostaclTestSetRunMode(ACL_DEVICE);
    for (bool dvpp : {false, true}) {
        for (size_t n : {size_t(100), size_t(4096)}) {  // a block inside one page, one that fills it
            SCOPED_TRACE(std::string(dvpp ? "acldvppMalloc " : "aclrtMalloc ") + std::to_string(n));
            DeviceBlock b(dvpp, n);
            ASSERT_NE(b.p, nullptr);
            // The faulting offsets below are rounded to 128, which fits the real limit only if the
            // block itself starts on a multiple of 128.
            EXPECT_EQ(reinterpret_cast<uintptr_t>(b.p) % 128, 0u);
            // Written by plain stores and read back by an acl copy. Equal bytes prove that both
            // ways lead to the same memory and not to two copies of it.
            for (size_t i = 0; i < b.extent(); ++i) poke(b.at(i), uint8_t(i * 3));
            std::vector<uint8_t> back(b.extent());
            ASSERT_EQ(aclrtMemcpy(back.data(), back.size(), b.p, back.size(), ACL_MEMCPY_DEVICE_TO_HOST), ACL_SUCCESS);
            for (size_t i = 0; i < back.size(); ++i) ASSERT_EQ(back[i], uint8_t(i * 3)) << i;
            // The first offset that must fault. For 100 bytes it is 128, or 256 for DVPP, whose
            // extent is 160; for 4096 it is 4096, or 4224 for DVPP, whose extent is 4128. Bytes
            // between extent and end are not tested.
            const size_t end = (b.extent() + 127) & ~size_t(127);
            EXPECT_DEATH(poke(b.at(end), 1), "");
            EXPECT_DEATH(peek(b.at(end + 200)), "");
            // Kept aside because release() sets the block's own pointer to null, and the last
            // check needs the old address.
            void *gone = b.p;
            b.release();
            EXPECT_DEATH(peek(gone), "");
        }
    }
}

// Switching the run mode protects the live blocks again; their bytes stay.
TEST_F(Runtime, RunModeSwitchReprotectsLiveBlocks) {
    // Starts in device mode so that the two marks can be written directly. They must come through
    // a spell in host mode, in which touching them faults.
    hostaclTestSetRunMode(ACL_DEVICE);
    DeviceBlock dev(false, 64), dvpp(true, 64);
    poke(dev.at(5), 0x15);
    poke(dvpp.at(6), 0x16);
    hostaclTestSetRunMode(ACL_HOST);
    EXPECT_DEATH(peek(dev.at(5)), "");
    EXPECT_DEATH(peek(dvpp.at(6)), "");
    DeviceBlock later(false, 64);  // made in host mode
    hostaclTestSetRunMode(ACL_DEVICE);
    // The marks are still there, so the switch changes who may reach the memory and not what it
    // holds.
    EXPECT_EQ(peek(dev.at(5)), 0x15);
    EXPECT_EQ(peek(dvpp.at(6)), 0x16);
    // This block was closed to the host when it was made. Writing its last byte shows that the
    // switch opens such blocks too, and the device helper then finds the same byte.
    poke(later.at(63), 1);
    EXPECT_EQ(tq_test::DeviceBytes(later.p, 64)[63], 1);
}

// The copy counters of the test hooks, to compare before and after.
struct CopyCounters {
    // The last kind is part of the snapshot because a copy of zero bytes moves no total and would
    // otherwise go unseen.
    int last = -1;
    uint64_t bytes[4] = {};
    static CopyCounters now() {
        CopyCounters c;
        c.last = hostaclTestLastMemcpyKind();
        for (int k = 0; k < 4; ++k) c.bytes[k] = hostaclTestMemcpyBytes(static_cast<aclrtMemcpyKind>(k));
        return c;
    }
    // Comparing raw memory is sound for the totals, since an array of uint64_t has no padding
    // between its elements.
    bool operator==(const CopyCounters &o) const {
        return last == o.last && std::memcmp(bytes, o.bytes, sizeof bytes) == 0;
    }
};

// aclrtMemcpyAsync and aclrtMemsetAsync: checked at the call, done when the
// stream is synchronised. Each test has a stream of its own.
class StreamCopy : public Runtime {
protected:
    // The base part runs first because it demands zero live objects, and the new stream would
    // count as one.
    void SetUp() override {
        Runtime::SetUp();
        ASSERT_EQ(aclrtCreateStream(&stream), ACL_SUCCESS);
    }
    // The other way round from SetUp: the stream has to be gone before the base part counts what
    // is left.
    void TearDown() override {
        EXPECT_EQ(aclrtDestroyStream(stream), ACL_SUCCESS);
        Runtime::TearDown();
    }
    aclrtStream stream = nullptr;
};

// The same code as aclrtMemcpy, and nothing queued: the wait has nothing to do.
TEST_F(StreamCopy, RefusedAtTheCallAsCopiesAre) {
    Blocks b;
    for (const CopyCase &c : kRefusedCopies) {
        SCOPED_TRACE(c.what);
        hostaclTestSetRunMode(c.mode);
        b.fill(0x5c);
        // The room from the source's start to the end of its block, needed twice: to paint the
        // source before the call and to paint it back after the wait.
        const size_t srcBytes = c.src == B::DevTail || c.src == B::PinnedTail ? 16 : 64;
        if (c.src != B::Null) std::memset(b.view(c.src), 0xa7, srcBytes);
        const CopyCounters before = CopyCounters::now();
        const auto kind = static_cast<aclrtMemcpyKind>(c.kind);
        // The synchronous call comes first and supplies the exact code that the asynchronous one
        // must return, so the two cannot drift apart within the same error class.
        const aclError sync = aclrtMemcpy(b.at(c.dst), c.destMax, b.at(c.src), c.count, kind);
        ASSERT_EQ(range(sync), c.range) << sync;
        EXPECT_EQ(aclrtMemcpyAsync(b.at(c.dst), c.destMax, b.at(c.src), c.count, kind, stream), sync);
        EXPECT_EQ(aclrtSynchronizeStream(stream), ACL_SUCCESS);
        // Only after the wait does the source look like the rest again.
        if (c.src != B::Null) std::memset(b.view(c.src), 0x5c, srcBytes);
        EXPECT_TRUE(b.all(0x5c));
        // Compared after both refused calls and the wait, so neither form may have counted
        // anything.
        EXPECT_TRUE(CopyCounters::now() == before);
    }
}

// Nothing moves before the wait; the job reads its source at the wait, and
// counts under its kind only then.
TEST_F(StreamCopy, CopiesAreDoneAtTheSync) {
    Blocks b;
    for (const OkCopy &c : kAcceptedCopies) {
        SCOPED_TRACE(c.what);
        hostaclTestSetRunMode(c.mode);
        b.fill(0);
        for (size_t i = 0; i < Blocks::kSize; ++i) b.view(c.src)[i] = static_cast<uint8_t>(i * 7 + 1);
        // Taken after the painting and before the call, so the difference at the end belongs to
        // this one copy.
        const CopyCounters before = CopyCounters::now();
        ASSERT_EQ(aclrtMemcpyAsync(b.at(c.dst), 40, b.at(c.src), 40, c.kind, stream), ACL_SUCCESS);
        // The whole destination must still be zero after the call has returned, although the
        // source already holds only values other than zero.
        for (size_t i = 0; i < Blocks::kSize; ++i) ASSERT_EQ(b.view(c.dst)[i], 0) << i;
        EXPECT_TRUE(CopyCounters::now() == before);
        // The source is rewritten between call and wait. If the job had saved the bytes at the
        // call, the first one would arrive as 1; since it reads at the wait, it must arrive as 3.
        for (size_t i = 0; i < Blocks::kSize; ++i) b.view(c.src)[i] = static_cast<uint8_t>(i * 5 + 3);
        ASSERT_EQ(aclrtSynchronizeStream(stream), ACL_SUCCESS);
        for (size_t i = 0; i < Blocks::kSize; ++i)
            ASSERT_EQ(b.view(c.dst)[i], i < 40 ? static_cast<uint8_t>(i * 5 + 3) : 0) << i;
        const CopyCounters after = CopyCounters::now();
        EXPECT_EQ(after.last, static_cast<int>(c.kind));
        // Only the kind of this copy grows, by the 40 bytes moved and not by the 64 the blocks
        // hold; the other three totals stay the same.
        for (int k = 0; k < 4; ++k) EXPECT_EQ(after.bytes[k], before.bytes[k] + (k == c.kind ? 40 : 0)) << k;
    }
}

TEST_F(StreamCopy, FillsAreCheckedAtTheCallAndDoneAtTheSync) {
    Blocks b;
    for (const SetCase &c : kFills) {
        SCOPED_TRACE(c.what);
        hostaclTestSetRunMode(c.mode);
        b.fill(0x11);
        const aclError e = aclrtMemsetAsync(b.at(c.where), c.maxCount, 0x1c3, c.count, stream);
        EXPECT_EQ(range(e), c.range) << e;
        if (c.range != 0) {
            // The synchronous fill is asked for its code only on refused rows. On an accepted row
            // it would write at once and spoil the check that nothing happens before the wait.
            EXPECT_EQ(e, aclrtMemset(b.at(c.where), c.maxCount, 0x1c3, c.count));
        }
        EXPECT_TRUE(b.all(0x11)) << "written before the wait";
        // Succeeds on refused rows as well, because a refusal is reported at the call and leaves
        // no failed job behind.
        ASSERT_EQ(aclrtSynchronizeStream(stream), ACL_SUCCESS);
        if (c.range != 0) {
            EXPECT_TRUE(b.all(0x11));
            continue;
        }
        const uint8_t *p = b.view(c.where);
        for (size_t i = 0; i < c.count; ++i) ASSERT_EQ(p[i], 0xc3) << i;
        size_t room = c.where == B::DevTail ? 16 : 64;
        for (size_t i = c.count; i < room; ++i) ASSERT_EQ(p[i], 0x11) << i;
    }
}

// One side of a queued copy: device memory, a pinned host block or plain
// host memory, freed and allocated again by the test.
struct Side {
    enum Kind { Device, Pinned, Plain } kind;
    void *p = nullptr;
    std::vector<uint8_t> plain = std::vector<uint8_t>(64);
    // The allocation happens in the body, after the members are set up, so for Plain the vector
    // already has its 64 bytes when its address is taken.
    explicit Side(Kind k) : kind(k) { alloc(); }
    ~Side() { release(); }
    // Overwrites p without freeing it, so release() has to come first on a side already in use.
    // For Plain the same vector is handed out again, at the same address.
    void alloc() {
        if (kind == Device) {
            EXPECT_EQ(aclrtMalloc(&p, 64, ACL_MEM_MALLOC_HUGE_FIRST), ACL_SUCCESS);
        } else if (kind == Pinned) {
            EXPECT_EQ(aclrtMallocHost(&p, 64), ACL_SUCCESS);
        } else {
            p = plain.data();
        }
    }
    void release() {
        if (kind == Device && p != nullptr) {
            EXPECT_EQ(aclrtFree(p), ACL_SUCCESS);
        } else if (kind == Pinned && p != nullptr) {
            EXPECT_EQ(aclrtFreeHost(p), ACL_SUCCESS);
        }
        // Done for Plain too, whose vector stays alive; a null p then means for each kind that the
        // side is given up, and the test relies on that to skip checks.
        p = nullptr;
    }
    void set(uint8_t v) {
        if (kind == Device)
            tq_test::FillDevice(p, v, 64);
        else
            std::memset(p, v, 64);
    }
    // Returns a copy of the 64 bytes, taken through the device helper or directly. It needs a
    // block that is still held, so callers check p first.
    std::vector<uint8_t> bytes() const {
        if (kind == Device) return tq_test::DeviceBytes(p, 64);
        const uint8_t *q = static_cast<const uint8_t *>(p);
        return std::vector<uint8_t>(q, q + 64);
    }
};

// One way of losing memory between queueing a job and waiting for it. On a fill row src is still
// set up, but the job uses neither it nor kind.
struct StaleCase {
    const char *what;
    bool fill;  // aclrtMemsetAsync on the destination; no source
    Side::Kind dst, src;
    aclrtMemcpyKind kind;
    bool freeSource;  // else the destination
    bool again;       // another block handed out at the freed one's address before the wait
};

// A block freed before the job runs fails the job at the wait, even when
// another one sits at its address by then; nothing is written.
TEST_F(StreamCopy, MemoryFreedBeforeTheSyncFailsTheJob) {
    // Covers source and destination, device and pinned memory, and blocks that are merely freed or
    // replaced by another at the same address. Replacement is the harder case, as the address
    // alone looks valid again.
    const StaleCase cases[] = {
        {"device source freed", false, Side::Plain, Side::Device, ACL_MEMCPY_DEVICE_TO_HOST, true, false},
        {"device source handed out again", false, Side::Device, Side::Device, ACL_MEMCPY_DEVICE_TO_DEVICE, true, true},
        {"device destination handed out again", false, Side::Device, Side::Plain, ACL_MEMCPY_HOST_TO_DEVICE, false,
         true},
        {"pinned source freed", false, Side::Device, Side::Pinned, ACL_MEMCPY_HOST_TO_DEVICE, true, false},
        {"pinned destination freed", false, Side::Pinned, Side::Device, ACL_MEMCPY_DEVICE_TO_HOST, false, false},
        {"filled block handed out again", true, Side::Device, Side::Plain, ACL_MEMCPY_HOST_TO_DEVICE, false, true},
    };
    for (const StaleCase &c : cases) {
        SCOPED_TRACE(c.what);
        Side dst(c.dst), src(c.src);
        dst.set(0);
        src.set(0xa5);
        // Queued while both sides are still alive, so the call itself succeeds and the problem can
        // only come up at the wait.
        ASSERT_EQ(c.fill ? aclrtMemsetAsync(dst.p, 64, 0xa5, 64, stream)
                         : aclrtMemcpyAsync(dst.p, 64, src.p, 64, c.kind, stream),
                  ACL_SUCCESS);
        Side &gone = c.freeSource ? src : dst;
        // The address has to be saved now, since release() clears it and the test must later show
        // that the new block took its place.
        void *was = gone.p;
        gone.release();
        if (c.again) {
            gone.alloc();
            // Without the same address the row would test nothing more than a freed block, so it
            // stops here instead of passing for the wrong reason.
            ASSERT_EQ(gone.p, was) << "the freed mapping is the first handed out again";
            // A third colour besides 0 and 0xa5, which tells whether the late job wrote into the
            // new block.
            gone.set(0x3c);
        }
        // Taken after the blocks were swapped and painted, so copies or fills made by that do not
        // count against the failed job.
        const CopyCounters before = CopyCounters::now();
        EXPECT_EQ(aclrtSynchronizeStream(stream), ACL_ERROR_INVALID_MEMORY);
        EXPECT_TRUE(CopyCounters::now() == before);
        // A destination that was freed and not replaced cannot be read. If it was replaced it must
        // still show 0x3c, and if the source was the one lost it must still show the zeros from
        // the start.
        if (dst.p != nullptr) {
            EXPECT_EQ(dst.bytes(), std::vector<uint8_t>(64, c.again && !c.freeSource ? 0x3c : 0));
        }
        // The failure is reported once; the stream goes on.
        EXPECT_EQ(aclrtSynchronizeStream(stream), ACL_SUCCESS);
        // A second job on the same stream, to show that the failure did not stop it. It needs both
        // sides, so rows whose block was not replaced are skipped.
        if (dst.p != nullptr && src.p != nullptr) {
            ASSERT_EQ(c.fill ? aclrtMemsetAsync(dst.p, 64, 0x5a, 64, stream)
                             : aclrtMemcpyAsync(dst.p, 64, src.p, 64, c.kind, stream),
                      ACL_SUCCESS);
            ASSERT_EQ(aclrtSynchronizeStream(stream), ACL_SUCCESS);
            // The source may hold 0xa5 or, if it was the replaced block, 0x3c, so its present
            // bytes are the expectation. The fill uses 0x5a, which differs from what was there
            // before.
            EXPECT_EQ(dst.bytes(), c.fill ? std::vector<uint8_t>(64, 0x5a) : src.bytes());
        }
    }
}

// Host code on the device's own CPU sees the bytes only after the wait (on a
// PCIe host they stay out of its reach: HostCannotReachDeviceMemoryInHostMode).
TEST_F(StreamCopy, HostSeesDeviceBytesOnlyAfterTheSync) {
    hostaclTestSetRunMode(ACL_DEVICE);
    DeviceBlock blk(false, 64);
    for (size_t i = 0; i < 64; ++i) poke(blk.at(i), 0x11);
    const std::vector<uint8_t> src(64, 0x77);
    ASSERT_EQ(aclrtMemcpyAsync(blk.p, 64, src.data(), 64, ACL_MEMCPY_HOST_TO_DEVICE, stream), ACL_SUCCESS);
    EXPECT_EQ(peek(blk.at(0)), 0x11);
    EXPECT_EQ(peek(blk.at(63)), 0x11);
    ASSERT_EQ(aclrtSynchronizeStream(stream), ACL_SUCCESS);
    EXPECT_EQ(peek(blk.at(0)), 0x77);
    EXPECT_EQ(peek(blk.at(63)), 0x77);
    // A fill inside the block, starting at 8 and 8 bytes long. After the wait bytes 8 to 15 must
    // be 0x42, with 7 and 16 still 0x77 from the copy.
    ASSERT_EQ(aclrtMemsetAsync(blk.at(8), 8, 0x42, 8, stream), ACL_SUCCESS);
    EXPECT_EQ(peek(blk.at(8)), 0x77);
    ASSERT_EQ(aclrtSynchronizeStream(stream), ACL_SUCCESS);
    for (size_t i = 0; i < 64; ++i) ASSERT_EQ(peek(blk.at(i)), i >= 8 && i < 16 ? 0x42 : 0x77) << i;
}

// Injected faults, dead streams and a thread with no context queue nothing;
// destroying a stream runs what it holds.
TEST_F(StreamCopy, FaultsAndDeadStreamsQueueNothing) {
    // Goes through three groups of refusals, checking after the first and after the other two that
    // nothing was queued, and ends with a stream that is destroyed with work still in it.
    Blocks b;
    b.fill(0);
    // The source and the fill value are both 0x9e and the device blocks are zero, so any job that
    // slipped through would change what untouched() sees.
    std::memset(b.view(B::Plain), 0x9e, Blocks::kSize);
    const CopyCounters before = CopyCounters::now();
    auto copy = [&](aclrtStream s) {
        return aclrtMemcpyAsync(b.dev, 64, b.plain.data(), 64, ACL_MEMCPY_HOST_TO_DEVICE, s);
    };
    auto fill = [&](aclrtStream s) { return aclrtMemsetAsync(b.dev2, 64, 0x9e, 64, s); };
    auto untouched = [&] {
        return tq_test::DeviceBytes(b.dev, 64) == std::vector<uint8_t>(64, 0) &&
               tq_test::DeviceBytes(b.dev2, 64) == std::vector<uint8_t>(64, 0);
    };

    // Armed for the first call of each function from now on. The codes are unusual ones, so
    // getting them back shows that they come from the fault.
    hostaclTestInjectFault("aclrtMemcpyAsync", 1, 507899);
    hostaclTestInjectFault("aclrtMemsetAsync", 1, 207899);
    EXPECT_EQ(copy(stream), 507899);
    EXPECT_STREQ(hostaclTestLastFault(), "aclrtMemcpyAsync");
    EXPECT_EQ(fill(stream), 207899);
    EXPECT_STREQ(hostaclTestLastFault(), "aclrtMemsetAsync");
    // A fault on the next counted call of whatever function; that is the fill, which therefore
    // fails a second time with another code.
    hostaclTestInjectFaultAny(1, 100000);
    EXPECT_EQ(fill(stream), 100000);
    // Failed calls count too: one copy and two fills were made, and none of them got as far as the
    // queue.
    EXPECT_EQ(hostaclTestCallCount("aclrtMemcpyAsync"), 1);
    EXPECT_EQ(hostaclTestCallCount("aclrtMemsetAsync"), 2);
    EXPECT_EQ(aclrtSynchronizeStream(stream), ACL_SUCCESS);
    EXPECT_TRUE(CopyCounters::now() == before);
    EXPECT_TRUE(untouched());

    // A new reading, taken after untouched() has looked at the blocks, so that copies made by the
    // check itself cannot upset the next comparison.
    const CopyCounters later = CopyCounters::now();
    aclrtStream gone = nullptr;
    ASSERT_EQ(aclrtCreateStream(&gone), ACL_SUCCESS);
    // Leaves gone with the address of a stream that no longer exists. The calls below must
    // recognise that as they do a null stream.
    ASSERT_EQ(aclrtDestroyStream(gone), ACL_SUCCESS);
    EXPECT_EQ(copy(nullptr), ACL_ERROR_STREAM_INVALID);
    EXPECT_EQ(fill(nullptr), ACL_ERROR_STREAM_INVALID);
    EXPECT_EQ(copy(gone), ACL_ERROR_STREAM_INVALID);
    EXPECT_EQ(fill(gone), ACL_ERROR_STREAM_INVALID);
    // The stream is alive here, but the new thread has neither device nor context, and that alone
    // must be enough for a refusal.
    onNewThread([&] {
        EXPECT_EQ(range(copy(stream)), 1);
        EXPECT_EQ(range(fill(stream)), 1);
    });
    EXPECT_EQ(aclrtSynchronizeStream(stream), ACL_SUCCESS);
    EXPECT_TRUE(CopyCounters::now() == later);
    EXPECT_TRUE(untouched());

    aclrtStream last = nullptr;
    ASSERT_EQ(aclrtCreateStream(&last), ACL_SUCCESS);
    ASSERT_EQ(copy(last), ACL_SUCCESS);
    ASSERT_EQ(fill(last), ACL_SUCCESS);
    EXPECT_TRUE(untouched());
    // No synchronise was called, so the 0x9e found afterwards in both blocks can only come from
    // the destroy running its queue.
    ASSERT_EQ(aclrtDestroyStream(last), ACL_SUCCESS);
    EXPECT_EQ(tq_test::DeviceBytes(b.dev, 64), std::vector<uint8_t>(64, 0x9e));
    EXPECT_EQ(tq_test::DeviceBytes(b.dev2, 64), std::vector<uint8_t>(64, 0x9e));
}

// The platform's published values: a program written for the device compares
// against these numbers, so the stand-in must give the same ones.
TEST(ErrorCodes, PublishedValues) {
    // Pairs the header's constant with the number written out. Comparing the constants with each
    // other would not notice a header in which a value had changed.
    struct Code {
        const char *name;
        aclError value, published;
    };
    const Code codes[] = {
        {"ACL_ERROR_REPEAT_SUBSCRIBE", ACL_ERROR_REPEAT_SUBSCRIBE, 100033},
        {"ACL_ERROR_RT_STREAM_SUBSCRIBE", ACL_ERROR_RT_STREAM_SUBSCRIBE, 107011},
        {"ACL_ERROR_RT_THREAD_SUBSCRIBE", ACL_ERROR_RT_THREAD_SUBSCRIBE, 107012},
        {"ACL_ERROR_RT_STREAM_NO_CB_REG", ACL_ERROR_RT_STREAM_NO_CB_REG, 107015},
        {"ACL_ERROR_RELATIVE_RESOURCE_NOT_CLEARED", ACL_ERROR_RELATIVE_RESOURCE_NOT_CLEARED, 148051},
        {"ACL_ERROR_RT_OVER_LIMIT", ACL_ERROR_RT_OVER_LIMIT, 207012},
        {"ACL_ERROR_RT_STREAM_TASK_FULL", ACL_ERROR_RT_STREAM_TASK_FULL, 507002},
        {"ACL_ERROR_RT_REPORT_TIMEOUT", ACL_ERROR_RT_REPORT_TIMEOUT, 507012},
        {"ACL_ERROR_INVALID_PARAM", ACL_ERROR_INVALID_PARAM, 100000},
        {"ACL_ERROR_UNINITIALIZE", ACL_ERROR_UNINITIALIZE, 100001},
        {"ACL_ERROR_REPEAT_INITIALIZE", ACL_ERROR_REPEAT_INITIALIZE, 100002},
        {"ACL_ERROR_INVALID_FILE", ACL_ERROR_INVALID_FILE, 100003},
        {"ACL_ERROR_WRITE_FILE", ACL_ERROR_WRITE_FILE, 100004},
    };
    for (const Code &c : codes) EXPECT_EQ(c.value, c.published) << c.name;
}

// The stand-in's own refusals take no value the platform gives a meaning:
// none of the published ones, nor those it uses for other conditions.
TEST(ErrorCodes, OwnValuesMeanNothingElse) {
    const aclError own[] = {ACL_ERROR_RT_CHANNEL_BUSY, ACL_ERROR_RT_SELF_WAIT};
    const aclError taken[] = {// invalid device id, null context, stream context, failed allocation, task scheduler
                              107001,
                              107002,
                              107003,
                              207001,
                              507001,
                              ACL_ERROR_REPEAT_SUBSCRIBE,
                              ACL_ERROR_RT_STREAM_SUBSCRIBE,
                              ACL_ERROR_RT_THREAD_SUBSCRIBE,
                              ACL_ERROR_RT_STREAM_NO_CB_REG,
                              ACL_ERROR_RELATIVE_RESOURCE_NOT_CLEARED,
                              ACL_ERROR_RT_OVER_LIMIT,
                              ACL_ERROR_RT_STREAM_TASK_FULL,
                              ACL_ERROR_RT_REPORT_TIMEOUT};
    for (aclError v : own) {
        SCOPED_TRACE(v);
        EXPECT_EQ(range(v), 1);  // refusals of a use, not of resources
        EXPECT_EQ(v / 1000, 199);
        for (aclError t : taken) EXPECT_NE(v, t);
    }
    // The two must also differ from one another, which the loop does not compare.
    EXPECT_NE(ACL_ERROR_RT_CHANNEL_BUSY, ACL_ERROR_RT_SELF_WAIT);
}

TEST_F(Runtime, RejectedAllocationsAndFrees) {
    // A made-up address that is never dereferenced. Unlike null, it shows whether a refused
    // allocation wrote to the caller's pointer in any way, even to clear it.
    void *untouched = reinterpret_cast<void *>(0x1234);
    void *p = untouched;
    EXPECT_EQ(range(aclrtMalloc(&p, 0, ACL_MEM_MALLOC_HUGE_FIRST)), 1);
    EXPECT_EQ(range(aclrtMalloc(nullptr, 16, ACL_MEM_MALLOC_HUGE_FIRST)), 1);
    EXPECT_EQ(range(aclrtMalloc(&p, 16, static_cast<aclrtMemMallocPolicy>(9))), 1);
    // 2 to the power of 50 bytes is a valid request that cannot be met, so it must give a resource
    // error, 2, where a size of 0 gives a usage error, 1.
    EXPECT_EQ(range(aclrtMalloc(&p, size_t(1) << 50, ACL_MEM_MALLOC_HUGE_FIRST)), 2);
    EXPECT_EQ(range(aclrtMallocHost(&p, 0)), 1);
    EXPECT_EQ(range(aclrtMallocHost(nullptr, 16)), 1);
    EXPECT_EQ(range(aclrtMallocHost(&p, size_t(1) << 50)), 2);
    EXPECT_EQ(p, untouched);
    EXPECT_EQ(hostaclTestLiveTotal(), 0u);

    Blocks b;
    int stack = 0;
    EXPECT_EQ(range(aclrtFree(nullptr)), 1);
    EXPECT_EQ(range(aclrtFree(&stack)), 1);
    // An address inside a live block, 48 bytes in, is not enough; a free needs the start of the
    // block.
    EXPECT_EQ(range(aclrtFree(b.at(Blocks::DevTail))), 1);
    // Blocks must go back to the function that matches their allocator, and the crossed pair is
    // refused both ways. The counts below show that none of the refused frees took a block away.
    EXPECT_EQ(range(aclrtFree(b.pinned)), 1);
    EXPECT_EQ(range(aclrtFreeHost(b.dev)), 1);
    EXPECT_EQ(range(aclrtFreeHost(nullptr)), 1);
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_DEVICE_BLOCKS), 2u);
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_HOST_BLOCKS), 1u);

    void *once = nullptr;
    ASSERT_EQ(aclrtMalloc(&once, 8, ACL_MEM_MALLOC_HUGE_ONLY), ACL_SUCCESS);
    ASSERT_EQ(aclrtFree(once), ACL_SUCCESS);
    // A second free of the same address is an error to report and not a crash; the variable still
    // holds the old address at this point.
    EXPECT_EQ(range(aclrtFree(once)), 1);
}

// Follows one stream through its life: jobs held until the wait, a failure that is kept and
// reported once, jobs that call the registry, and refusals after the stream is destroyed.
TEST_F(Runtime, StreamsKeepTheFirstJobFailureUntilSync) {
    aclrtStream s = nullptr;
    ASSERT_EQ(aclrtCreateStream(&s), ACL_SUCCESS);
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_STREAMS), 1u);
    EXPECT_TRUE(hostacl::streamAlive(s));

    int ran = 0;
    EXPECT_EQ(hostacl::enqueue(s,
                               [&] {
                                   ++ran;
                                   return ACL_SUCCESS;
                               }),
              ACL_SUCCESS);
    EXPECT_EQ(ran, 0);  // held until the stream is synchronised
    EXPECT_EQ(aclrtSynchronizeStream(s), ACL_SUCCESS);
    EXPECT_EQ(ran, 1);

    // Two failing jobs in a row. The first code, 200004, is the one the wait returns; the second
    // job still runs, which brings ran to 3, but its 100000 is dropped.
    EXPECT_EQ(hostacl::enqueue(s,
                               [&] {
                                   ++ran;
                                   return 200004;
                               }),
              ACL_SUCCESS);
    EXPECT_EQ(hostacl::enqueue(s,
                               [&] {
                                   ++ran;
                                   return 100000;
                               }),
              ACL_SUCCESS);
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(aclrtSynchronizeStream(s), 200004);
    EXPECT_EQ(ran, 3);
    // The wait before this one took the failure with it, so an empty stream reports success again.
    EXPECT_EQ(aclrtSynchronizeStream(s), ACL_SUCCESS);

    // Jobs may call back into the registry without deadlocking.
    uint8_t raw[64];
    // Registers a stack array as a block with 32 bytes requested and 64 usable. The job asks for
    // all 64, so it succeeds only if the usable extent is what counts.
    hostacl::addBlock(raw, 32, 64, hostacl::Mem::Dvpp);
    EXPECT_EQ(
        hostacl::enqueue(
            s, [&] { return hostacl::inDvpp(raw, 64) && hostacl::streamAlive(s) ? ACL_SUCCESS : ACL_ERROR_FAILURE; }),
        ACL_SUCCESS);
    EXPECT_EQ(aclrtSynchronizeStream(s), ACL_SUCCESS);
    // The entry has to go before the array leaves scope, and TearDown would otherwise count it as
    // a live block.
    EXPECT_TRUE(hostacl::removeBlock(raw, hostacl::Mem::Dvpp));

    EXPECT_EQ(aclrtDestroyStream(s), ACL_SUCCESS);
    EXPECT_FALSE(hostacl::streamAlive(s));
    EXPECT_NE(hostacl::enqueue(s,
                               [&] {
                                   ++ran;
                                   return ACL_SUCCESS;
                               }),
              ACL_SUCCESS);
    EXPECT_NE(hostacl::enqueue(nullptr,
                               [&] {
                                   ++ran;
                                   return ACL_SUCCESS;
                               }),
              ACL_SUCCESS);
    // A refused enqueue must drop the job: the counter is still at the 3 reached before the stream
    // was destroyed.
    EXPECT_EQ(ran, 3);  // neither job on a dead stream ran
    EXPECT_EQ(range(aclrtSynchronizeStream(s)), 1);
    EXPECT_EQ(range(aclrtDestroyStream(s)), 1);
    EXPECT_EQ(range(aclrtSynchronizeStream(nullptr)), 1);
    EXPECT_EQ(range(aclrtDestroyStream(nullptr)), 1);
    EXPECT_EQ(range(aclrtCreateStream(nullptr)), 1);
}

// Jobs run later, in order, on the thread that waits for them: nothing a job
// writes is there before the stream is synchronised or destroyed.
TEST_F(Runtime, StreamJobsRunInOrderOnlyWhenWaitedFor) {
    aclrtStream s = nullptr;
    ASSERT_EQ(aclrtCreateStream(&s), ACL_SUCCESS);
    std::vector<int> order;  // written by the jobs only
    // ranOn starts as the calling thread, so if no job ever wrote to it, the last comparison would
    // fail instead of passing by chance.
    std::thread::id caller = std::this_thread::get_id(), ranOn = caller;
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(hostacl::enqueue(s,
                                   [&order, &ranOn, i] {
                                       order.push_back(i);
                                       ranOn = std::this_thread::get_id();
                                       return ACL_SUCCESS;
                                   }),
                  ACL_SUCCESS);
    }
    // Not run at the call. Nor later on a worker of the stream's own: the
    // jobs run on the thread that waits for them (ranOn below), so no pause
    // is needed to tell a held stream from an eager one.
    EXPECT_TRUE(order.empty());
    std::thread::id waiter;
    std::thread other([&] {
        // The new thread needs a binding of its own before it may wait on the stream. The reset
        // further down gives back just this reference, and the main thread's keeps the device
        // open.
        ASSERT_EQ(aclrtSetDevice(0), ACL_SUCCESS);
        waiter = std::this_thread::get_id();
        EXPECT_EQ(aclrtSynchronizeStream(s), ACL_SUCCESS);
        EXPECT_EQ(aclrtResetDevice(0), ACL_SUCCESS);
    });
    // The jobs write order and ranOn without a lock. That is sound because they run on this
    // thread, and the join puts their writes before the reads below.
    other.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(ranOn, waiter);
    EXPECT_NE(ranOn, caller);

    // Destroying waits for what is still queued.
    ASSERT_EQ(hostacl::enqueue(s,
                               [&order] {
                                   order.push_back(5);
                                   return 100000;  // destroying reports no job failure
                               }),
              ACL_SUCCESS);
    EXPECT_EQ(order.size(), 5u);
    EXPECT_EQ(aclrtDestroyStream(s), ACL_SUCCESS);
    // The sixth entry was added during the destroy, as the size was still 5 right before it.
    EXPECT_EQ(order.size(), 6u);
}

// A failed synchronisation (an injected fault) still waits for the jobs, so
// the caller may give up their buffers; their failure goes with it.
TEST_F(Runtime, StreamSyncThatFailsStillWaits) {
    // The job fails with 200004 and the wait itself is made to fail with 100000, so the code
    // returned tells which of the two wins.
    aclrtStream s = nullptr;
    ASSERT_EQ(aclrtCreateStream(&s), ACL_SUCCESS);
    int ran = 0;
    ASSERT_EQ(hostacl::enqueue(s,
                               [&ran] {
                                   ++ran;
                                   return 200004;
                               }),
              ACL_SUCCESS);
    hostaclTestInjectFault("aclrtSynchronizeStream", 1, 100000);
    EXPECT_EQ(aclrtSynchronizeStream(s), 100000);
    EXPECT_EQ(ran, 1);
    // Success here means that 200004 was used up by the failed wait and does not turn up later,
    // where it would be blamed on other work.
    EXPECT_EQ(aclrtSynchronizeStream(s), ACL_SUCCESS);
    EXPECT_EQ(aclrtDestroyStream(s), ACL_SUCCESS);
}

// An unheld stream (one the stand-in drives itself) runs its jobs without a
// wait, still in order, on a worker of its own.
TEST_F(Runtime, UnheldStreamRunsWithoutAWait) {
    aclrtStream s = nullptr;
    ASSERT_EQ(aclrtCreateStream(&s), ACL_SUCCESS);
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> order;
    const std::thread::id caller = std::this_thread::get_id();
    // Builds a job that records its number, or -1 if it runs on the calling thread. The number is
    // copied, as the parameter is gone when the job runs; the rest is captured by reference.
    auto job = [&](int i) {
        return [&, i] {
            std::lock_guard<std::mutex> lk(mu);
            order.push_back(std::this_thread::get_id() == caller ? -1 : i);
            cv.notify_all();
            return ACL_SUCCESS;
        };
    };
    // Queued while the stream still holds its jobs, so job 0 tests the release of waiting work and
    // job 1 tests work added later.
    ASSERT_EQ(hostacl::enqueue(s, job(0)), ACL_SUCCESS);
    ASSERT_EQ(hostacl::setStreamHold(s, false), ACL_SUCCESS);  // releases what is queued
    ASSERT_EQ(hostacl::enqueue(s, job(1)), ACL_SUCCESS);
    {
        std::unique_lock<std::mutex> lk(mu);
        // The lock is given up during the wait so that the worker can record. The condition is
        // looked at first, so a job that finished before the wait began is not missed, and the 30
        // seconds only limit a failing run.
        EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return order.size() == 2; }));
        EXPECT_EQ(order, (std::vector<int>{0, 1}));
    }
    EXPECT_NE(hostacl::setStreamHold(nullptr, false), ACL_SUCCESS);
    // Comes before the function ends because the jobs use the mutex, the condition variable and
    // the vector, which are locals here.
    EXPECT_EQ(aclrtDestroyStream(s), ACL_SUCCESS);
    EXPECT_NE(hostacl::setStreamHold(s, true), ACL_SUCCESS);
}

TEST_F(Runtime, BlockRegistryLocatesRanges) {
    // The block takes bytes 16 to 79 of the 96, so there are 16 bytes of unregistered memory on
    // either side to ask about.
    alignas(16) uint8_t raw[96];
    uint8_t *dvpp = raw + 16;
    hostacl::addBlock(dvpp, 40, 64, hostacl::Mem::Dvpp);
    hostacl::BlockInfo info;
    // Looks up the last usable byte. It lies beyond the 40 bytes requested, so the lookup goes by
    // the extent of 64.
    ASSERT_TRUE(hostacl::findBlock(dvpp + 63, &info));
    EXPECT_EQ(info.base, dvpp);
    EXPECT_EQ(info.requested, 40u);
    EXPECT_EQ(info.extent, 64u);
    EXPECT_EQ(info.kind, hostacl::Mem::Dvpp);
    EXPECT_FALSE(hostacl::findBlock(dvpp + 64, &info));
    EXPECT_FALSE(hostacl::findBlock(raw, &info));
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_DVPP_BLOCKS), 1u);

    EXPECT_TRUE(hostacl::inDvpp(dvpp, 64));
    EXPECT_TRUE(hostacl::inDvpp(dvpp + 60, 4));
    // 60 + 5 is 65, one more than the extent, while 4 bytes from the same place end exactly on it.
    EXPECT_FALSE(hostacl::inDvpp(dvpp + 60, 5));
    EXPECT_FALSE(hostacl::inDvpp(raw, 8));

    EXPECT_EQ(hostacl::locate(dvpp + 8, 56), hostacl::Loc::Device);
    // A range that starts in a block and runs out of it is bad; it is not taken for host memory
    // just because its end is outside.
    EXPECT_EQ(hostacl::locate(dvpp + 8, 57), hostacl::Loc::Bad);
    EXPECT_EQ(hostacl::locate(nullptr, 1), hostacl::Loc::Bad);
    EXPECT_EQ(hostacl::locate(raw, 8), hostacl::Loc::Host);
    hostaclTestSetRunMode(ACL_DEVICE);
    EXPECT_EQ(hostacl::runMode(), ACL_DEVICE);
    // The same unregistered bytes that were host memory a moment ago count as device memory in
    // device mode, which is why ordinary buffers pass there as the device side of a copy.
    EXPECT_EQ(hostacl::locate(raw, 8), hostacl::Loc::Device);
    hostaclTestSetRunMode(ACL_HOST);

    EXPECT_FALSE(hostacl::removeBlock(dvpp, hostacl::Mem::Device));  // wrong kind
    // Removal wants the exact start address along with the right kind. The two refused tries must
    // leave the entry in place for the call that follows.
    EXPECT_FALSE(hostacl::removeBlock(dvpp + 1, hostacl::Mem::Dvpp));
    EXPECT_TRUE(hostacl::removeBlock(dvpp, hostacl::Mem::Dvpp));
    EXPECT_FALSE(hostacl::removeBlock(dvpp, hostacl::Mem::Dvpp));
    EXPECT_FALSE(hostacl::inDvpp(dvpp, 1));
}

TEST_F(Runtime, HandleRegistryCountsByKind) {
    // Two plain ints serve as handles, since the registry is only asked about their addresses. One
    // of them is entered under two kinds, to show that the kind is part of the key.
    int a = 0, b = 0;
    hostacl::addHandle(HOSTACL_PIC_DESCS, &a);
    hostacl::addHandle(HOSTACL_PIC_DESCS, &b);
    hostacl::addHandle(HOSTACL_ROI_CONFIGS, &a);
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_PIC_DESCS), 2u);
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_ROI_CONFIGS), 1u);
    EXPECT_EQ(hostaclTestLiveTotal(), 3u);
    EXPECT_TRUE(hostacl::hasHandle(HOSTACL_ROI_CONFIGS, &a));
    EXPECT_FALSE(hostacl::hasHandle(HOSTACL_ROI_CONFIGS, &b));
    EXPECT_FALSE(hostacl::removeHandle(HOSTACL_CHANNELS, &a));
    EXPECT_TRUE(hostacl::removeHandle(HOSTACL_PIC_DESCS, &a));
    // The second removal under the same kind fails, although the address is still registered as a
    // region config.
    EXPECT_FALSE(hostacl::removeHandle(HOSTACL_PIC_DESCS, &a));
    EXPECT_TRUE(hostacl::removeHandle(HOSTACL_PIC_DESCS, &b));
    EXPECT_TRUE(hostacl::removeHandle(HOSTACL_ROI_CONFIGS, &a));
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_RESOURCE_COUNT), 0u);
}

TEST_F(Runtime, LiveCountersFollowEveryKind) {
    void *dev = nullptr, *pinned = nullptr;
    aclrtStream s = nullptr;
    aclrtContext ctx = nullptr;
    ASSERT_EQ(aclrtMalloc(&dev, 16, ACL_MEM_MALLOC_HUGE_FIRST), ACL_SUCCESS);
    ASSERT_EQ(aclrtMallocHost(&pinned, 16), ACL_SUCCESS);
    ASSERT_EQ(aclrtCreateStream(&s), ACL_SUCCESS);
    // Made on another thread because a new context becomes current on its creator, which would
    // replace the main thread's device binding.
    onNewThread([&ctx] { ASSERT_EQ(aclrtCreateContext(&ctx, 0), ACL_SUCCESS); });
    for (hostaclResource k : {HOSTACL_DEVICE_BLOCKS, HOSTACL_HOST_BLOCKS, HOSTACL_STREAMS, HOSTACL_CONTEXTS})
        EXPECT_EQ(hostaclTestLiveCount(k), 1u) << k;
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_DVPP_BLOCKS), 0u);
    EXPECT_EQ(hostaclTestLiveTotal(), 4u);
    EXPECT_EQ(aclrtDestroyContext(ctx), ACL_SUCCESS);
    EXPECT_EQ(aclrtDestroyStream(s), ACL_SUCCESS);
    EXPECT_EQ(aclrtFreeHost(pinned), ACL_SUCCESS);
    EXPECT_EQ(aclrtFree(dev), ACL_SUCCESS);
    EXPECT_EQ(hostaclTestLiveTotal(), 0u);
}

TEST_F(Runtime, ThreadNeedsDeviceOrContext) {
    // Runs on a thread without a binding, since the main one has a device. First the calls must be
    // refused, then the same thread binds device 0 and can allocate.
    onNewThread([] {
        void *p = nullptr;
        aclrtStream s = nullptr;
        uint8_t a[8] = {1}, b[8] = {};
        EXPECT_EQ(range(aclrtMalloc(&p, 16, ACL_MEM_MALLOC_HUGE_FIRST)), 1);
        EXPECT_EQ(range(aclrtMallocHost(&p, 16)), 1);
        EXPECT_EQ(range(aclrtCreateStream(&s)), 1);
        EXPECT_EQ(range(aclrtMemcpy(b, 8, a, 8, ACL_MEMCPY_HOST_TO_HOST)), 1);
        EXPECT_EQ(b[0], 0);
        EXPECT_NE(hostacl::requireContext(), ACL_SUCCESS);
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(s, nullptr);

        // Asking for device 1 is a resource error, 2, and not a usage error; it must also leave
        // the thread unbound, as device 0 is then set from scratch.
        EXPECT_EQ(range(aclrtSetDevice(1)), 2);
        ASSERT_EQ(aclrtSetDevice(0), ACL_SUCCESS);
        EXPECT_EQ(hostacl::requireContext(), ACL_SUCCESS);
        ASSERT_EQ(aclrtMalloc(&p, 16, ACL_MEM_MALLOC_HUGE_FIRST), ACL_SUCCESS);
        EXPECT_EQ(aclrtFree(p), ACL_SUCCESS);
        EXPECT_EQ(aclrtResetDevice(0), ACL_SUCCESS);
        EXPECT_NE(hostacl::requireContext(), ACL_SUCCESS);
    });
    // The main thread keeps its own binding.
    EXPECT_EQ(hostacl::requireContext(), ACL_SUCCESS);
}

TEST_F(Runtime, LastDeviceResetEndsEveryBinding) {
    onNewThread([] {
        // The references are counted across threads. This makes two with the main thread's, the
        // two resets bring that to zero and close the device, and the last call opens it anew with
        // one.
        ASSERT_EQ(aclrtSetDevice(0), ACL_SUCCESS);
        ASSERT_EQ(aclrtResetDevice(0), ACL_SUCCESS);
        ASSERT_EQ(aclrtResetDevice(0), ACL_SUCCESS);  // drops the main thread's reference too
        ASSERT_EQ(aclrtSetDevice(0), ACL_SUCCESS);    // left open on purpose
    });
    // A new opening of the device does not revive old bindings.
    EXPECT_NE(hostacl::requireContext(), ACL_SUCCESS);
    // Gives back the reference left open by the first thread, so the count is zero when the main
    // thread binds again. That last step matters to the tests after this one, which expect a bound
    // main thread.
    onNewThread([] { ASSERT_EQ(aclrtResetDevice(0), ACL_SUCCESS); });
    ASSERT_EQ(aclrtSetDevice(0), ACL_SUCCESS);
    EXPECT_EQ(hostacl::requireContext(), ACL_SUCCESS);
}

TEST_F(Runtime, ContextsAreSharedAcrossThreadsUntilDestroyed) {
    aclrtContext ctx = nullptr;
    onNewThread([&ctx] {
        // A device that is not there gives a resource error and a null output a usage error. After
        // both, ctx is still free to take the real context.
        EXPECT_EQ(range(aclrtCreateContext(&ctx, 3)), 2);
        EXPECT_EQ(range(aclrtCreateContext(nullptr, 0)), 1);
        ASSERT_EQ(aclrtCreateContext(&ctx, 0), ACL_SUCCESS);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(hostacl::requireContext(), ACL_SUCCESS);  // current on its creator
    });
    onNewThread([ctx] {
        // The context exists, but it is current only on the thread that made it until another
        // thread selects it.
        EXPECT_NE(hostacl::requireContext(), ACL_SUCCESS);
        ASSERT_EQ(aclrtSetCurrentContext(ctx), ACL_SUCCESS);
        void *p = nullptr;
        ASSERT_EQ(aclrtMalloc(&p, 16, ACL_MEM_MALLOC_HUGE_FIRST), ACL_SUCCESS);
        EXPECT_EQ(aclrtFree(p), ACL_SUCCESS);
        // Destroyed by a thread that did not create it. Afterwards the handle is just an old
        // address, and destroying or selecting it is refused.
        ASSERT_EQ(aclrtDestroyContext(ctx), ACL_SUCCESS);
        EXPECT_NE(hostacl::requireContext(), ACL_SUCCESS);  // it was current here
        EXPECT_EQ(range(aclrtDestroyContext(ctx)), 1);
        EXPECT_EQ(range(aclrtSetCurrentContext(ctx)), 1);
        EXPECT_EQ(range(aclrtSetCurrentContext(nullptr)), 1);
    });
    // The main thread's device binding is untouched.
    EXPECT_EQ(hostacl::requireContext(), ACL_SUCCESS);
}

TEST_F(Runtime, FinalizeAndInitAgain) {
    EXPECT_EQ(aclInit(nullptr), ACL_ERROR_REPEAT_INITIALIZE);
    aclrtContext old = nullptr;
    // Creating the context here makes it current on the main thread, so the checks after
    // aclFinalize also cover a binding by context.
    ASSERT_EQ(aclrtCreateContext(&old, 0), ACL_SUCCESS);
    ASSERT_EQ(aclFinalize(), ACL_SUCCESS);

    void *p = nullptr;
    aclrtContext ctx = nullptr;
    // Set to the opposite of the current mode, host, so that a refused query that still wrote its
    // answer would be noticed.
    aclrtRunMode mode = ACL_DEVICE;
    EXPECT_EQ(range(aclrtMalloc(&p, 16, ACL_MEM_MALLOC_HUGE_FIRST)), 1);
    EXPECT_EQ(range(aclrtSetDevice(0)), 1);
    EXPECT_EQ(range(aclrtCreateContext(&ctx, 0)), 1);
    EXPECT_EQ(range(aclrtGetRunMode(&mode)), 1);
    EXPECT_EQ(mode, ACL_DEVICE);
    EXPECT_EQ(aclrtGetSocName(), nullptr);
    EXPECT_EQ(range(aclFinalize()), 1);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(ctx, nullptr);

    EXPECT_EQ(aclInit("/nonexistent/acl.json"), ACL_ERROR_INVALID_FILE);
    EXPECT_EQ(aclInit(TQ_SOURCE_DIR), ACL_ERROR_INVALID_FILE);  // a directory
    // An existing regular file is accepted although this one is not JSON; the two refused paths
    // were a missing file and a directory.
    ASSERT_EQ(aclInit(TQ_SOURCE_DIR "/CMakeLists.txt"), ACL_SUCCESS);
    // The old binding died with aclFinalize; the context itself is still to be destroyed.
    EXPECT_NE(hostacl::requireContext(), ACL_SUCCESS);
    // Must still succeed after the restart, or the context would remain counted as live in
    // TearDown.
    EXPECT_EQ(aclrtDestroyContext(old), ACL_SUCCESS);
    // Binds the main thread again, which the rest of the tests in this process need.
    ASSERT_EQ(aclrtSetDevice(0), ACL_SUCCESS);
    ASSERT_EQ(aclrtMalloc(&p, 16, ACL_MEM_MALLOC_HUGE_FIRST), ACL_SUCCESS);
    EXPECT_EQ(aclrtFree(p), ACL_SUCCESS);
}

TEST_F(Runtime, RunModeAndSocName) {
    aclrtRunMode mode = ACL_DEVICE;
    ASSERT_EQ(aclrtGetRunMode(&mode), ACL_SUCCESS);
    EXPECT_EQ(mode, ACL_HOST);
    hostaclTestSetRunMode(ACL_DEVICE);
    ASSERT_EQ(aclrtGetRunMode(&mode), ACL_SUCCESS);
    EXPECT_EQ(mode, ACL_DEVICE);
    EXPECT_EQ(range(aclrtGetRunMode(nullptr)), 1);

    ASSERT_NE(aclrtGetSocName(), nullptr);
    EXPECT_STREQ(aclrtGetSocName(), "Ascend310P3");
    // A buffer the test can change afterwards, to find out whether the hook keeps the pointer or
    // the text.
    std::string name = "Ascend310B1";
    hostaclTestSetSocName(name.c_str());
    const char *first = aclrtGetSocName();
    name[0] = 'X';  // the hook copied the text
    EXPECT_STREQ(first, "Ascend310B1");
    hostaclTestSetSocName(nullptr);
    EXPECT_EQ(aclrtGetSocName(), nullptr);
    hostaclTestSetSocName("Ascend310P3");
    // first was returned two changes of name ago, so its text must not be freed or overwritten
    // when the name is set again.
    EXPECT_STREQ(first, "Ascend310B1");  // earlier results stay valid
}

TEST_F(Runtime, FaultOnNthCallOfOneFunction) {
    void *p[3] = {};
    // The number counts calls of this one function, so of three allocations only the second fails.
    // The memset fault is armed at the same time and must not be used up by them.
    hostaclTestInjectFault("aclrtMalloc", 2, ACL_ERROR_BAD_ALLOC);
    hostaclTestInjectFault("aclrtMemset", 1, 507899);
    EXPECT_EQ(aclrtMalloc(&p[0], 8, ACL_MEM_MALLOC_HUGE_FIRST), ACL_SUCCESS);
    EXPECT_EQ(aclrtMalloc(&p[1], 8, ACL_MEM_MALLOC_HUGE_FIRST), ACL_ERROR_BAD_ALLOC);
    EXPECT_STREQ(hostaclTestLastFault(), "aclrtMalloc");
    EXPECT_EQ(aclrtMalloc(&p[2], 8, ACL_MEM_MALLOC_HUGE_FIRST), ACL_SUCCESS);
    EXPECT_EQ(p[1], nullptr);
    // The failed call made no block: its pointer is still null and only the first and third
    // allocations are live.
    EXPECT_EQ(hostaclTestLiveCount(HOSTACL_DEVICE_BLOCKS), 2u);
    uint8_t *mine = hostacl::reach(p[0], 8);  // the stand-in's own view of the block
    std::memset(mine, 0x33, 8);
    EXPECT_EQ(aclrtMemset(p[0], 8, 0, 8), 507899);
    EXPECT_EQ(mine[0], 0x33);
    EXPECT_STREQ(hostaclTestLastFault(), "aclrtMemset");
    EXPECT_EQ(aclrtMemset(p[0], 8, 0, 8), ACL_SUCCESS);

    EXPECT_EQ(hostaclTestCallCount("aclrtMalloc"), 3);
    EXPECT_EQ(hostaclTestCallCount("aclrtMemset"), 2);
    EXPECT_EQ(hostaclTestCallCount("aclrtFree"), 0);
    // A null name asks for the sum over all functions, here 3 allocations and 2 fills. The hooks
    // and reach() called in between add nothing.
    EXPECT_EQ(hostaclTestCallCount(nullptr), 5);

    // Counted from the moment of arming; several may be armed on one function.
    hostaclTestInjectFault("aclrtFree", 1, 100000);
    hostaclTestInjectFault("aclrtFree", 3, 200000);
    // A faulted free leaves the block alive, so each is freed by trying again. The four calls run
    // fault, success, fault, success, as the faults sit on calls 1 and 3.
    EXPECT_EQ(aclrtFree(p[0]), 100000);
    EXPECT_EQ(aclrtFree(p[0]), ACL_SUCCESS);
    EXPECT_EQ(aclrtFree(p[2]), 200000);
    EXPECT_EQ(aclrtFree(p[2]), ACL_SUCCESS);

    // A pointer-returning function gives NULL on a fault.
    hostaclTestInjectFault("aclrtGetSocName", 1, 100000);
    EXPECT_EQ(aclrtGetSocName(), nullptr);
    EXPECT_NE(aclrtGetSocName(), nullptr);
}

TEST_F(Runtime, FaultOnNthCallOfAnyFunction) {
    void *p = nullptr;
    aclrtStream s = nullptr;
    // Counts calls of any acl function together: the allocation is the first, the fill the second,
    // and the stream creation the third, which fails.
    hostaclTestInjectFaultAny(3, 200123);
    ASSERT_EQ(aclrtMalloc(&p, 8, ACL_MEM_MALLOC_HUGE_FIRST), ACL_SUCCESS);
    ASSERT_EQ(aclrtMemset(p, 8, 1, 8), ACL_SUCCESS);
    EXPECT_EQ(aclrtCreateStream(&s), 200123);
    EXPECT_EQ(s, nullptr);
    EXPECT_STREQ(hostaclTestLastFault(), "aclrtCreateStream");
    ASSERT_EQ(aclrtCreateStream(&s), ACL_SUCCESS);

    // Test hooks and registry functions are not counted.
    int before = hostaclTestCallCount(nullptr);
    hostaclTestLiveTotal();
    hostaclTestSetRunMode(ACL_HOST);
    hostacl::streamAlive(s);
    EXPECT_EQ(hostaclTestCallCount(nullptr), before);
    // The allocation, the fill and two attempts to create the stream, the failed one included.
    EXPECT_EQ(before, 4);

    // Armed only to be cleared. If either fault survived, the destroy below would fail and leave
    // the stream behind.
    hostaclTestInjectFaultAny(1, 100000);
    hostaclTestInjectFault("aclrtDestroyStream", 1, 100000);
    hostaclTestClearFaults();
    EXPECT_EQ(hostaclTestCallCount(nullptr), 0);
    EXPECT_STREQ(hostaclTestLastFault(), "");
    EXPECT_EQ(aclrtDestroyStream(s), ACL_SUCCESS);
    EXPECT_EQ(aclrtFree(p), ACL_SUCCESS);
    EXPECT_EQ(hostaclTestCallCount("aclrtFree"), 1);
}

TEST_F(Runtime, TwoThreadsAllocateCopyAndFree) {
    // Failures are gathered in an atomic counter because both threads report them, and the one
    // check comes after both have ended.
    std::atomic<int> failures{0};
    auto work = [&failures](uint8_t seed) {
        if (aclrtSetDevice(0) != ACL_SUCCESS) {
            ++failures;
            return;
        }
        aclrtStream s = nullptr;
        if (aclrtCreateStream(&s) != ACL_SUCCESS) ++failures;
        std::vector<uint8_t> in(256), out(256);
        for (int round = 0; round < 300; ++round) {
            // The content changes with the thread's seed and the round, so bytes left from an
            // earlier round or written by the other thread do not match.
            for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(seed + round + i);
            void *d = nullptr;
            if (aclrtMalloc(&d, in.size(), ACL_MEM_MALLOC_HUGE_FIRST) != ACL_SUCCESS) {
                ++failures;
                continue;
            }
            // Stops at the first step that fails. The job captures locals by reference, so the
            // wait has to come before the block is freed at the end of the round.
            bool ok = aclrtMemcpy(d, in.size(), in.data(), in.size(), ACL_MEMCPY_HOST_TO_DEVICE) == ACL_SUCCESS &&
                      hostacl::enqueue(s,
                                       [&] {
                                           return hostacl::locate(d, in.size()) == hostacl::Loc::Device
                                                      ? ACL_SUCCESS
                                                      : ACL_ERROR_FAILURE;
                                       }) == ACL_SUCCESS &&
                      aclrtSynchronizeStream(s) == ACL_SUCCESS &&
                      aclrtMemcpy(out.data(), out.size(), d, in.size(), ACL_MEMCPY_DEVICE_TO_HOST) == ACL_SUCCESS &&
                      out == in;
            if (!ok) ++failures;
            if (aclrtFree(d) != ACL_SUCCESS) ++failures;
        }
        if (aclrtDestroyStream(s) != ACL_SUCCESS) ++failures;
        aclrtResetDevice(0);
    };
    std::thread a(work, 1), b(work, 101);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    // Two threads with 300 rounds each. A smaller number would mean that calls were lost from the
    // count or that a thread gave up early.
    EXPECT_EQ(hostaclTestCallCount("aclrtMalloc"), 600);
}

// Device work the stand-in runs on a caller's thread counts under that
// thread's name: a held stream's jobs on the thread that synchronises or
// destroys the stream, and nothing before they run.
TEST_F(Runtime, HeldStreamJobsCountOnTheThreadThatRunsThem) {
    constexpr double kJob = 0.02;
    struct Case {
        const char *name;
        const char *thread;
        bool destroys;
    } cases[] = {{"synchronised", "dc-sync", false}, {"destroyed", "dc-destroy", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own thread and thread name, as the CPU time is booked by name. The
        // thread is joined in the same statement, so capturing the loop variable by reference is
        // sound.
        std::thread([&c] {
            tq_test::nameThread(c.thread);
            ASSERT_EQ(aclrtSetDevice(0), ACL_SUCCESS);
            aclrtStream s = nullptr;
            ASSERT_EQ(aclrtCreateStream(&s), ACL_SUCCESS);
            for (int i = 0; i < 2; ++i) {
                ASSERT_EQ(hostacl::enqueue(s,
                                           [] {
                                               tq_test::burnCpu(kJob);
                                               return ACL_SUCCESS;
                                           }),
                          ACL_SUCCESS);
            }
            // Read after the jobs are queued, so time booked too early, at the enqueue, would be
            // missing from the difference and fail the lower bound.
            const double had = hostaclTestDeviceCpuOnThreads(c.thread);
            const double before = tq_test::threadCpuSeconds();
            EXPECT_EQ(c.destroys ? aclrtDestroyStream(s) : aclrtSynchronizeStream(s), ACL_SUCCESS);
            const double spent = tq_test::threadCpuSeconds() - before;
            const double counted = hostaclTestDeviceCpuOnThreads(c.thread) - had;
            // Two jobs of 0.02 seconds give at least 0.04. The upper bound is the CPU time this
            // thread used during the call, which the booked part cannot exceed.
            EXPECT_GE(counted, 2 * kJob);
            EXPECT_LE(counted, spent);
            // A null name gives the total over all threads, so it can be no smaller than one
            // thread's share.
            EXPECT_GE(hostaclTestDeviceCpuOnThreads(nullptr), hostaclTestDeviceCpuOnThreads(c.thread));
            if (!c.destroys) {
                EXPECT_EQ(aclrtDestroyStream(s), ACL_SUCCESS);
            }
            EXPECT_EQ(aclrtResetDevice(0), ACL_SUCCESS);
        }).join();
    }
}

// An unheld stream's jobs run on its worker, the device's own thread: neither
// the worker nor the thread that waits for it is charged.
TEST_F(Runtime, UnheldStreamJobsOnTheWorkerAreNotCounted) {
    std::thread([] {
        tq_test::nameThread("dc-sender");
        ASSERT_EQ(aclrtSetDevice(0), ACL_SUCCESS);
        aclrtStream s = nullptr;
        ASSERT_EQ(aclrtCreateStream(&s), ACL_SUCCESS);
        // Lets the stream run by itself and names its worker, so that the test can ask for that
        // name's CPU time.
        ASSERT_EQ(hostacl::setStreamHold(s, false, "dc-worker"), ACL_SUCCESS);
        const double worker = hostaclTestDeviceCpuOnThreads("dc-worker");
        const double sender = hostaclTestDeviceCpuOnThreads("dc-sender");
        // Linux limits a thread name to 15 characters and the closing zero, so 16 bytes hold any.
        char ranOn[16] = {};
        ASSERT_EQ(hostacl::enqueue(s,
                                   [&ranOn] {
                                       tq_test::burnCpu(0.02);
                                       pthread_getname_np(pthread_self(), ranOn, sizeof ranOn);
                                       return ACL_SUCCESS;
                                   }),
                  ACL_SUCCESS);
        EXPECT_EQ(aclrtSynchronizeStream(s), ACL_SUCCESS);
        EXPECT_STREQ(ranOn, "dc-worker");
        EXPECT_EQ(aclrtDestroyStream(s), ACL_SUCCESS);
        // Exact equality is right for these doubles: the job burned 0.02 seconds, and if nothing
        // is booked, neither sum was touched.
        EXPECT_EQ(hostaclTestDeviceCpuOnThreads("dc-worker"), worker);
        EXPECT_EQ(hostaclTestDeviceCpuOnThreads("dc-sender"), sender);
        EXPECT_EQ(aclrtResetDevice(0), ACL_SUCCESS);
    }).join();
}

// Synchronous copies and fills that touch device memory are the DMA engine's
// work; a copy between host buffers is the caller's.
TEST_F(Runtime, SynchronousDeviceCopiesCountOnTheCallingThread) {
    // 32 MiB, so that one copy or fill takes enough CPU time to be measured as more than zero.
    constexpr size_t kBytes = 32u << 20;
    struct Case {
        const char *thread;
        bool counts;
        std::function<aclError(void *dev, uint8_t *host, uint8_t *host2)> call;
    } cases[] = {
        {"dc-to-device", true,
         [](void *d, uint8_t *h, uint8_t *) { return aclrtMemcpy(d, kBytes, h, kBytes, ACL_MEMCPY_HOST_TO_DEVICE); }},
        {"dc-fill", true, [](void *d, uint8_t *, uint8_t *) { return aclrtMemset(d, kBytes, 7, kBytes); }},
        {"dc-to-host", true,
         [](void *d, uint8_t *h, uint8_t *) { return aclrtMemcpy(h, kBytes, d, kBytes, ACL_MEMCPY_DEVICE_TO_HOST); }},
        {"dc-host-copy", false,
         [](void *, uint8_t *h, uint8_t *h2) { return aclrtMemcpy(h2, kBytes, h, kBytes, ACL_MEMCPY_HOST_TO_HOST); }},
    };
    std::vector<uint8_t> host(kBytes, 3), host2(kBytes);
    void *dev = nullptr;
    ASSERT_EQ(aclrtMalloc(&dev, kBytes, ACL_MEM_MALLOC_HUGE_FIRST), ACL_SUCCESS);
    // The order of the cases matters: each works on what the one before left, with 3 going to the
    // device, 7 filled over it, then copied to host and on to host2.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.thread);
        std::thread([&] {
            tq_test::nameThread(c.thread);
            ASSERT_EQ(aclrtSetDevice(0), ACL_SUCCESS);
            const double had = hostaclTestDeviceCpuOnThreads(c.thread);
            const double before = tq_test::threadCpuSeconds();
            EXPECT_EQ(c.call(dev, host.data(), host2.data()), ACL_SUCCESS);
            const double spent = tq_test::threadCpuSeconds() - before;
            const double counted = hostaclTestDeviceCpuOnThreads(c.thread) - had;
            // For device work only a positive amount within the thread's own time can be asked
            // for, as the speed of a copy varies. The host copy must book exactly nothing.
            if (c.counts) {
                EXPECT_GT(counted, 0.0);
                EXPECT_LE(counted, spent);
            } else {
                EXPECT_EQ(counted, 0.0);
            }
            EXPECT_EQ(aclrtResetDevice(0), ACL_SUCCESS);
        }).join();
    }
    EXPECT_EQ(host2[kBytes - 1], 7);  // every call ran: the fill came back to the host, then across
    EXPECT_EQ(aclrtFree(dev), ACL_SUCCESS);
}

// HOSTACL_DEVICE_CPU=FILE: the totals are written at exit, a line
// "thread-name seconds" a name. A forked child reports its own work only.
TEST_F(Runtime, DeviceCpuFileIsWrittenAtExit) {
    tq_test::TempDir dir("tq_device_cpu_");
    ASSERT_FALSE(dir.path().empty());
    const std::string path = (dir.path() / "cpu.txt").string();
    // Reports by its return value and not by assertions, because it also runs in the forked child,
    // where the exit status is what reaches the parent.
    auto runHeldJob = [](double seconds) {
        aclrtStream s = nullptr;
        if (aclrtCreateStream(&s) != ACL_SUCCESS) return false;
        const bool queued = hostacl::enqueue(s, [seconds] {
                                tq_test::burnCpu(seconds);
                                return ACL_SUCCESS;
                            }) == ACL_SUCCESS;
        const bool ran = aclrtSynchronizeStream(s) == ACL_SUCCESS;
        // The destroy is evaluated first, so the stream is given up even when queueing or waiting
        // failed.
        return aclrtDestroyStream(s) == ACL_SUCCESS && queued && ran;
    };
    char parent[16] = {};
    ASSERT_EQ(pthread_getname_np(pthread_self(), parent, sizeof parent), 0);
    // The parent must have time booked before the fork. Otherwise the check that its name is
    // absent from the child's file would prove nothing.
    ASSERT_TRUE(runHeldJob(0.005));
    ASSERT_GT(hostaclTestDeviceCpuOnThreads(parent), 0.0);

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        tq_test::nameThread("dc-child");
        // Set in the child only, after the fork, so the path does not enter the parent's
        // environment.
        setenv("HOSTACL_DEVICE_CPU", path.c_str(), 1);
        // std::exit runs the exit handlers, which the file depends on; _exit would end the child
        // without them. The status 3 marks a job that failed.
        std::exit(runHeldJob(0.03) ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    std::map<std::string, double> seconds;
    std::istringstream lines(tq_test::readFile(path));
    std::string line;
    while (std::getline(lines, line)) {
        // The last space is the separator, since a thread name may contain spaces of its own while
        // the number cannot.
        const size_t space = line.rfind(' ');
        ASSERT_NE(space, std::string::npos) << line;
        size_t used = 0;
        const std::string number = line.substr(space + 1);
        seconds[line.substr(0, space)] = std::stod(number, &used);
        // stod stops quietly at the first character it cannot use, so the length used must match,
        // or trailing text would go unnoticed.
        EXPECT_EQ(used, number.size()) << line;
    }
    EXPECT_GE(seconds["dc-child"], 0.03);
    // Uses count() because looking the name up with [] would insert it.
    EXPECT_EQ(seconds.count(parent), 0u);
}

}  // namespace
