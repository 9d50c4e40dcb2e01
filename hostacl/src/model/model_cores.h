// The stand-in's "AI cores": the CPUs the process may run on, shared by the
// model executions in flight as the device's scheduler shares its cores.
// Each of K executions in flight runs its network's loops on a share of its
// own, cores / K rounded down (at least one), fixed when it starts. OpenCV itself
// runs one parallel loop at a time in a process, so the stand-in defines
// OpenCV's loop entry itself (model_cores.cpp); a program that loads OpenCV
// before the stand-in keeps OpenCV's, and then the one loop that runs in
// parallel takes the cores the others leave, cores - (K - 1).
#ifndef HOSTACL_MODEL_CORES_H
#define HOSTACL_MODEL_CORES_H

namespace hostacl {

// Puts OpenCV's parallel loops on the shared cores; once per process (aclInit).
void installSharedCores();

// A model execution in flight on the calling thread, for the object's lifetime.
class CoreShare {
public:
    CoreShare();
    ~CoreShare();
    CoreShare(const CoreShare &) = delete;
    CoreShare &operator=(const CoreShare &) = delete;

private:
    bool outer_;
};

}  // namespace hostacl

#endif
