// Threads named as top and /proc show them, so their CPU can be told apart:
// the tool's "tq-...", the stand-in's "acl-..." (bench/draw_cost.py sums them
// by name). A thread a library starts takes the name of the thread that
// started it.
#ifndef TQ_MEDIA_THREAD_NAME_H
#define TQ_MEDIA_THREAD_NAME_H

#include <pthread.h>

#include <string>

// Linux keeps 15 bytes of it.
inline void nameThisThread(const std::string &name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

#endif
