// The stand-in's "AI cores": the CPUs the process may run on, shared by the
// model executions in flight as the device's scheduler shares its cores.
// OpenCV runs one parallel loop at a time in a process (a loop started while
// another runs goes on its caller's thread alone), so each of K executions
// in flight keeps its own thread and the loop that runs in parallel takes the
// cores left over: cores - (K - 1), at least one. K streams with a model
// each then never oversubscribe the cores nor leave them idle.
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
