// The pipeline tests under ThreadSanitizer. GStreamer and GLib are not
// instrumented: their own memory accesses are never seen, and with
// ignore_noninstrumented_modules neither are those they make through the
// sanitizer's interceptors (free, memcpy), which would pair with nothing of
// ours. What remains are the handovers: GLib's GMutex and GCond are futexes
// of GLib's own, so a value our code writes under the object lock on one
// thread and reads under it on another, or a buffer appsink's queue hands to
// the test, would show as a race. These definitions come before GLib's for
// every library that calls them (ours, GStreamer's) and tell the sanitizer
// of each lock and unlock; GLib's calls inside itself stay its own.
#if defined(__SANITIZE_THREAD__)
#define TQ_GST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TQ_GST_TSAN 1
#endif
#endif

#ifdef TQ_GST_TSAN
#include <dlfcn.h>
#include <glib.h>
#include <sanitizer/tsan_interface.h>

namespace {

template <typename F>
F glibs(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

const char *__tsan_default_options() { return "ignore_noninstrumented_modules=1"; }

void g_mutex_lock(GMutex *m) {
    static const auto lock = glibs<void (*)(GMutex *)>("g_mutex_lock");
    lock(m);
    __tsan_acquire(m);
}

gboolean g_mutex_trylock(GMutex *m) {
    static const auto tryLock = glibs<gboolean (*)(GMutex *)>("g_mutex_trylock");
    const gboolean got = tryLock(m);
    if (got) __tsan_acquire(m);
    return got;
}

void g_mutex_unlock(GMutex *m) {
    static const auto unlock = glibs<void (*)(GMutex *)>("g_mutex_unlock");
    __tsan_release(m);
    unlock(m);
}

void g_cond_wait(GCond *c, GMutex *m) {
    static const auto wait = glibs<void (*)(GCond *, GMutex *)>("g_cond_wait");
    __tsan_release(m);
    wait(c, m);
    __tsan_acquire(m);
}

gboolean g_cond_wait_until(GCond *c, GMutex *m, gint64 end) {
    static const auto wait = glibs<gboolean (*)(GCond *, GMutex *, gint64)>("g_cond_wait_until");
    __tsan_release(m);
    const gboolean signalled = wait(c, m, end);
    __tsan_acquire(m);
    return signalled;
}

}  // extern "C"
#endif
