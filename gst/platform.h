// The platform as the elements use it: the runtime initialised once per
// process (never finalised: the real runtime cannot be initialised again),
// and a context of its own on the chosen device for each element. The
// library calls need that context current on the calling thread, and the
// streaming thread is not the one that started the element: each call from
// the streaming thread makes it current first (Context::bind).
#ifndef TQ_GST_PLATFORM_H
#define TQ_GST_PLATFORM_H

#include <string>

typedef void *aclrtContext;

namespace tq_gst {

class Context {
public:
    Context() = default;
    ~Context() { close(); }
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;

    // Initialises the runtime if need be, opens device and makes a context
    // on it, current on the calling thread. False with a message on failure.
    bool open(int device, std::string &err);
    void close();
    // Makes the context current on the calling thread.
    bool bind() const;
    bool isOpen() const { return ctx_ != nullptr; }
    // Whether frames for tq_motor_process_batch lie in host memory.
    bool hostMode() const { return hostMode_; }

private:
    aclrtContext ctx_ = nullptr;
    int device_ = -1;
    bool hostMode_ = true;
};

}  // namespace tq_gst

#endif
