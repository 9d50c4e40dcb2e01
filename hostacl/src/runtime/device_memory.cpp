// Device and DVPP memory that the host cannot reach in ACL_HOST mode: each
// block is a memory file mapped twice, at the address handed out (no access
// in ACL_HOST mode) and at a private alias the stand-in works through
// (DEVICE_MEMORY.md).
#include <sys/mman.h>
#include <unistd.h>

#include "runtime/state.h"

namespace hostacl {

namespace {

// Freed mappings kept for reuse, at most this many bytes and blocks.
constexpr size_t kSpareBytes = size_t(256) << 20;
constexpr size_t kSpareBlocks = 64;

size_t pageSize() {
    static const size_t pg = [] {
        long v = sysconf(_SC_PAGESIZE);
        return v > 0 ? size_t(v) : size_t(4096);
    }();
    return pg;
}

size_t roundUp(size_t v, size_t a) { return (v + a - 1) / a * a; }

int hostProt(aclrtRunMode mode) { return mode == ACL_DEVICE ? PROT_READ | PROT_WRITE : PROT_NONE; }

// A reservation of span bytes with a no-access page on either side; the
// middle is the file at offset 0. Returns the middle, or null.
uint8_t *mapGuarded(int fd, size_t span, int prot) {
    const size_t pg = pageSize();
    void *r = mmap(nullptr, span + 2 * pg, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (r == MAP_FAILED) return nullptr;
    uint8_t *mid = static_cast<uint8_t *>(r) + pg;
    if (mmap(mid, span, prot, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) {
        munmap(r, span + 2 * pg);
        return nullptr;
    }
    return mid;
}

void unmapGuarded(uint8_t *mid, size_t span) {
    const size_t pg = pageSize();
    munmap(mid - pg, span + 2 * pg);
}

bool mapPair(size_t span, aclrtRunMode mode, State::Spare *out) {
    int fd = memfd_create("hostacl-device", MFD_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ftruncate(fd, off_t(span)) == 0;
    uint8_t *pages = ok ? mapGuarded(fd, span, hostProt(mode)) : nullptr;
    uint8_t *alias = pages != nullptr ? mapGuarded(fd, span, PROT_READ | PROT_WRITE) : nullptr;
    close(fd);  // the mappings keep the file
    if (alias == nullptr) {
        if (pages != nullptr) unmapGuarded(pages, span);
        return false;
    }
    out->pages = pages;
    out->alias = alias;
    return true;
}

}  // namespace

void protectAllLocked(State &s) {
    for (auto &kv : s.blocks) {
        const BlockInfo &b = kv.second;
        if (b.pages != nullptr) mprotect(b.pages, b.span, hostProt(s.mode));
    }
}

// What the machine could ever back: a larger block is refused at once, as
// the allocator refuses it, and not at the first touch.
size_t physicalBytes() {
    static const size_t bytes = [] {
        long n = sysconf(_SC_PHYS_PAGES);  // a system call each time: asked once
        return n > 0 ? size_t(n) * pageSize() : size_t(1) << 40;
    }();
    return bytes;
}

void *allocDeviceBlock(size_t requested, size_t extent, Mem kind) {
    if (extent == 0 || extent > physicalBytes()) return nullptr;
    // The block ends on the last 128-byte boundary before the guard page, so
    // running past it faults within 128 bytes.
    const size_t used = roundUp(extent, 128), span = roundUp(used, pageSize());
    State &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    State::Spare m{};
    auto it = s.spare.find(span);
    if (it != s.spare.end()) {
        m = it->second;
        s.spare.erase(it);
        s.spareBytes -= span;
        // Spare pages are kept with no host access.
        if (s.mode == ACL_DEVICE && mprotect(m.pages, span, hostProt(s.mode)) != 0) {
            unmapGuarded(m.pages, span);
            unmapGuarded(m.alias, span);
            return nullptr;
        }
    } else if (!mapPair(span, s.mode, &m)) {
        return nullptr;
    }
    BlockInfo b;
    b.base = m.pages + (span - used);
    b.requested = requested;
    b.extent = extent;
    b.kind = kind;
    b.alias = m.alias + (span - used);
    b.serial = ++s.serials;
    b.pages = m.pages;
    b.span = span;
    s.blocks[reinterpret_cast<uintptr_t>(b.base)] = b;
    return b.base;
}

bool freeDeviceBlock(void *base, Mem kind) {
    State &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    auto it = s.blocks.find(reinterpret_cast<uintptr_t>(base));
    if (base == nullptr || it == s.blocks.end() || it->second.kind != kind || it->second.pages == nullptr) return false;
    const BlockInfo b = it->second;
    s.blocks.erase(it);
    // A freed block is out of the host's reach in either mode.
    bool keep = s.spare.size() < kSpareBlocks && s.spareBytes + b.span <= kSpareBytes &&
                (s.mode == ACL_HOST || mprotect(b.pages, b.span, PROT_NONE) == 0);
    if (keep) {
        // In front of its equals: the last one freed is the first handed out.
        s.spare.emplace_hint(s.spare.lower_bound(b.span), b.span, State::Spare{b.pages, b.alias - (b.base - b.pages)});
        s.spareBytes += b.span;
    } else {
        unmapGuarded(b.pages, b.span);
        unmapGuarded(b.alias - (b.base - b.pages), b.span);
    }
    return true;
}

}  // namespace hostacl
