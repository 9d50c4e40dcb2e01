// The plugin's element types, registered by plugin.cpp.
#ifndef TQ_GST_ELEMENTS_H
#define TQ_GST_ELEMENTS_H

#include <gst/gst.h>

G_BEGIN_DECLS
GType tq_detect_get_type(void);
GType tq_track_get_type(void);
GType tq_publish_get_type(void);
GType tq_vdec_get_type(void);
G_END_DECLS

// Caps of NV12 frames in DVPP memory, and in system memory, at the sizes the detector takes.
#define TQ_GST_DVPP_FEATURE "memory:DVPP"
#define TQ_GST_NV12_CAPS                                           \
    "video/x-raw(" TQ_GST_DVPP_FEATURE                             \
    "), format=NV12, width=[17,8192], height=[6,8192], framerate=" \
    "[0/1,2147483647/1]; video/x-raw, format=NV12, width=[17,8192], height=[6,8192], framerate=[0/1,2147483647/1]"

// Any video: the elements after the detector read its metas, not the pixels.
#define TQ_GST_ANY_VIDEO_CAPS "video/x-raw(ANY)"

#endif
