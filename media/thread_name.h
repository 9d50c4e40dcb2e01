// The tool's threads carry names ("tq " and what they do, as top and
// /proc/PID/task/*/comm show them), so that their CPU time can be told from
// the platform's own threads.
#ifndef TQ_MEDIA_THREAD_NAME_H
#define TQ_MEDIA_THREAD_NAME_H

#include <pthread.h>

#include <string>

inline void nameThread(const std::string &what) {
    // Linux keeps 15 bytes of a name.
    pthread_setname_np(pthread_self(), ("tq " + what).substr(0, 15).c_str());
}

#endif
