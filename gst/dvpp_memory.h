// GstMemory in DVPP memory (acldvppMalloc): where VDEC writes its pictures
// and tq_motor_process_batch_dvpp reads them, so that no pixel passes
// through the host. Buffers of it go with the caps feature memory:DVPP. A
// plain map fails (the host may not see it); a map with TQ_GST_MAP_DVPP
// gives its DVPP address, for the platform's calls (aclrtMemcpy,
// tq_motor_process_batch_dvpp), never for host code to read.
#ifndef TQ_GST_DVPP_MEMORY_H
#define TQ_GST_DVPP_MEMORY_H

#include <gst/gst.h>

#include <cstdint>
#include <memory>

#define TQ_GST_MAP_DVPP static_cast<GstMapFlags>(GST_MAP_FLAG_LAST << 1)

namespace tq_gst {

// The process's DVPP allocator (acldvppMalloc and acldvppFree; the calling
// thread needs a context current).
GstAllocator *dvppAllocator();
bool isDvppMemory(GstMemory *mem);
// Where the memory's bytes start (its offset included).
uint8_t *dvppData(GstMemory *mem);
// Memory over a picture that belongs to someone else: keep holds it until the memory goes.
GstMemory *wrapDvpp(std::shared_ptr<uint8_t> keep, size_t size);

}  // namespace tq_gst

#endif
