// The tqdetmotor plugin: the platform's video decoder, the detector, the
// tracker and the publisher as GStreamer elements.
#include <gst/gst.h>

#include "dvpp_memory.h"
#include "elements.h"
#include "meta.h"

#ifndef PACKAGE
#define PACKAGE "tq_det_motor"
#endif

static gboolean pluginInit(GstPlugin *plugin) {
    // The frame meta and the allocator are set up before the factories exist, so an element never
    // runs without them.
    tq_gst::registerFrameMeta();
    tq_gst::dvppAllocator();
    // The chain stops at the first registration that fails, and FALSE makes GStreamer refuse the
    // plugin. GST_RANK_NONE keeps autopluggers such as decodebin from picking these elements by
    // themselves.
    return gst_element_register(plugin, "tqvdec", GST_RANK_NONE, tq_vdec_get_type()) &&
           gst_element_register(plugin, "tqdetect", GST_RANK_NONE, tq_detect_get_type()) &&
           gst_element_register(plugin, "tqtrack", GST_RANK_NONE, tq_track_get_type()) &&
           gst_element_register(plugin, "tqpublish", GST_RANK_NONE, tq_publish_get_type());
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, tqdetmotor,
                  "Object detection, tracking and publishing on the TQ motor detector", pluginInit, TQ_GST_VERSION,
                  "Apache 2.0", "tq_det_motor", TQ_GST_ORIGIN)
