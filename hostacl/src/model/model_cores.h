// The stand-in's "AI cores": the CPUs the process may run on, shared by the
// loaded models as the device's scheduler shares its cores between the
// models it holds. While K models are loaded, each execution runs its
// network's parallel loops on cores / K threads (at least one), so K streams
// with a model each never fight over one thread pool.
#ifndef HOSTACL_MODEL_CORES_H
#define HOSTACL_MODEL_CORES_H

namespace hostacl {

// Puts OpenCV's parallel loops on the shared cores; once per process (aclInit).
void installSharedCores();

// CPUs the process may run on, as seen at installSharedCores.
int sharedCores();

// For the calling thread's lifetime of the object, OpenCV's parallel loops run
// on `threads` threads (outside one: on every core).
class CoreShare {
public:
    explicit CoreShare(int threads);
    ~CoreShare();
    CoreShare(const CoreShare &) = delete;
    CoreShare &operator=(const CoreShare &) = delete;

private:
    int previous_;
};

}  // namespace hostacl

#endif
