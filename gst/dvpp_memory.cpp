/*
 * Implements a GStreamer allocator whose memories sit on DVPP blocks. A root memory either owns a
 * block from acldvppMalloc or holds a shared_ptr to a wrapped picture, and dvppFree tells the two
 * apart by keep. A share owns nothing: it names the root as parent, repeats the root's block start
 * and differs only in offset and size. Addresses are therefore formed as data plus offset, by
 * dvppData here and by GStreamer when it maps.
 */
#include "dvpp_memory.h"

#include "acl/acl.h"
#include "acl/ops/acl_dvpp.h"

namespace tq_gst {

namespace {

const char *const kMemType = "DVPP";

// mem must stay the first member: the casts between GstMemory and DvppMemory pointers depend on
// it.
struct DvppMemory {
    GstMemory mem;
    uint8_t *data;                   // the block's start (the parent's for a share)
    std::shared_ptr<uint8_t> *keep;  // a picture held for a wrapped memory, else null
};

struct TqDvppAllocator {
    GstAllocator parent;
};
struct TqDvppAllocatorClass {
    GstAllocatorClass parent_class;
};

GType tq_dvpp_allocator_get_type();
G_DEFINE_TYPE(TqDvppAllocator, tq_dvpp_allocator, GST_TYPE_ALLOCATOR)

DvppMemory *newMemory(GstAllocator *a, GstMemory *parent, uint8_t *data, size_t maxsize, size_t offset, size_t size) {
    auto *m = g_slice_new0(DvppMemory);
    gst_memory_init(&m->mem, static_cast<GstMemoryFlags>(0), a, parent, maxsize, 0, offset, size);
    m->data = data;
    m->keep = nullptr;
    return m;
}

// The allocation parameters are ignored, so a requested alignment, prefix or padding has no
// effect.
GstMemory *dvppAlloc(GstAllocator *a, gsize size, GstAllocationParams *) {
    void *p = nullptr;
    if (acldvppMalloc(&p, size) != ACL_SUCCESS) return nullptr;
    return &newMemory(a, nullptr, static_cast<uint8_t *>(p), size, 0, size)->mem;
}

// Only a root releases pixels; a share gives back just its own descriptor, as the block is still
// its parent's.
void dvppFree(GstAllocator *, GstMemory *mem) {
    auto *m = reinterpret_cast<DvppMemory *>(mem);
    if (mem->parent == nullptr) {
        if (m->keep != nullptr) {
            delete m->keep;
        } else {
            acldvppFree(m->data);
        }
    }
    g_slice_free(DvppMemory, m);
}

gpointer dvppMap(GstMemory *mem, gsize, GstMapFlags flags) {
    // The block's start: the map adds the offset.
    return (flags & TQ_GST_MAP_DVPP) != 0 ? reinterpret_cast<DvppMemory *>(mem)->data : nullptr;
}
void dvppUnmap(GstMemory *) {}

// Parents never nest: a share of a share hangs on the same root. Offsets add up, and a size of -1
// means up to the end: sharing from 100 in a memory with offset 64 and size 1000 gives offset 164
// and size 900.
GstMemory *dvppShare(GstMemory *mem, gssize offset, gssize size) {
    GstMemory *parent = mem->parent != nullptr ? mem->parent : mem;
    if (size == -1) size = static_cast<gssize>(mem->size) - offset;
    auto *m = newMemory(mem->allocator, parent, reinterpret_cast<DvppMemory *>(mem)->data, mem->maxsize,
                        mem->offset + static_cast<gsize>(offset), static_cast<gsize>(size));
    return &m->mem;
}

// The copy is a new root with offset 0, whatever the source's offset, and is made without the host
// touching the pixels.
GstMemory *dvppCopy(GstMemory *mem, gssize offset, gssize size) {
    if (size == -1) size = static_cast<gssize>(mem->size) - offset;
    GstMemory *out = dvppAlloc(mem->allocator, static_cast<gsize>(size), nullptr);
    if (out == nullptr) return nullptr;
    if (aclrtMemcpy(reinterpret_cast<DvppMemory *>(out)->data, static_cast<size_t>(size), dvppData(mem) + offset,
                    static_cast<size_t>(size), ACL_MEMCPY_DEVICE_TO_DEVICE) != ACL_SUCCESS) {
        gst_memory_unref(out);
        return nullptr;
    }
    return out;
}

void tq_dvpp_allocator_class_init(TqDvppAllocatorClass *klass) {
    GstAllocatorClass *ac = GST_ALLOCATOR_CLASS(klass);
    ac->alloc = dvppAlloc;
    ac->free = dvppFree;
}

void tq_dvpp_allocator_init(TqDvppAllocator *self) {
    GstAllocator *a = GST_ALLOCATOR(self);
    a->mem_type = kMemType;
    a->mem_map = dvppMap;
    a->mem_unmap = dvppUnmap;
    a->mem_share = dvppShare;
    a->mem_copy = dvppCopy;
    GST_OBJECT_FLAG_SET(a, GST_ALLOCATOR_FLAG_CUSTOM_ALLOC);
}

}  // namespace

GstAllocator *dvppAllocator() {
    static GstAllocator *a = nullptr;
    static gsize once = 0;
    if (g_once_init_enter(&once)) {
        a = GST_ALLOCATOR(g_object_new(tq_dvpp_allocator_get_type(), nullptr));
        gst_object_ref_sink(a);
        // Kept for the process: memories of it may outlive every element.
        GST_OBJECT_FLAG_SET(a, GST_OBJECT_FLAG_MAY_BE_LEAKED);
        // Registering takes over the reference it is given, so an extra one is passed and the
        // static pointer keeps its own.
        gst_allocator_register(kMemType, GST_ALLOCATOR(gst_object_ref(a)));
        g_once_init_leave(&once, 1);
    }
    return a;
}

bool isDvppMemory(GstMemory *mem) { return mem != nullptr && gst_memory_is_type(mem, kMemType); }

uint8_t *dvppData(GstMemory *mem) { return reinterpret_cast<DvppMemory *>(mem)->data + mem->offset; }

GstMemory *wrapDvpp(std::shared_ptr<uint8_t> keep, size_t size) {
    auto *m = newMemory(dvppAllocator(), nullptr, keep.get(), size, 0, size);
    // A non-null keep makes dvppFree drop this holder instead of calling acldvppFree on a block it
    // did not allocate.
    m->keep = new std::shared_ptr<uint8_t>(std::move(keep));
    return &m->mem;
}

}  // namespace tq_gst
