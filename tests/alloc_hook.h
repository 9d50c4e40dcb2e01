// Replaces the global throwing allocation functions and all deallocation
// functions so that allocations made by the library itself (the caller's
// return address lies in libtq_det_motor) can be failed on demand. Include it
// in exactly one file of a test program; that file also defines the nothrow
// operator new pair with its own policy (alloc_hook::allocate is the base).
#ifndef TQ_TESTS_ALLOC_HOOK_H
#define TQ_TESTS_ALLOC_HOOK_H

#include <dlfcn.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace alloc_hook {

inline std::atomic<long> countdown{0};  // n > 0: the nth allocation by the library fails; 0: disarmed
inline std::atomic<bool> fired{false};

inline bool fromLibrary(const void *caller) {
    Dl_info info;
    return dladdr(caller, &info) != 0 && info.dli_fname != nullptr &&
           std::strstr(info.dli_fname, "libtq_det_motor") != nullptr;
}

inline void *allocate(std::size_t n, const void *caller) {
    if (countdown.load() > 0 && fromLibrary(caller) && countdown.fetch_sub(1) == 1) {
        fired = true;
        throw std::bad_alloc();
    }
    void *p = std::malloc(n ? n : 1);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

inline void arm(long n) {
    fired = false;
    countdown = n;
}

// Whether the armed allocation was reached.
inline bool disarm() {
    countdown = 0;
    return fired.load();
}

}  // namespace alloc_hook

// Out of line: where one side is inlined into a caller, gcc sees malloc() or
// free() paired with an operator and warns of a mismatch.
#define TQ_ALLOC_HOOK_OP __attribute__((noinline))
TQ_ALLOC_HOOK_OP void *operator new(std::size_t n) { return alloc_hook::allocate(n, __builtin_return_address(0)); }
TQ_ALLOC_HOOK_OP void *operator new[](std::size_t n) { return alloc_hook::allocate(n, __builtin_return_address(0)); }
TQ_ALLOC_HOOK_OP void operator delete(void *p) noexcept { std::free(p); }
TQ_ALLOC_HOOK_OP void operator delete[](void *p) noexcept { std::free(p); }
TQ_ALLOC_HOOK_OP void operator delete(void *p, std::size_t) noexcept { std::free(p); }
TQ_ALLOC_HOOK_OP void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
TQ_ALLOC_HOOK_OP void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
TQ_ALLOC_HOOK_OP void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
#undef TQ_ALLOC_HOOK_OP

#endif
