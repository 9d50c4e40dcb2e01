// What the elements' classes set up alike: their GObject methods, their
// metadata, the always-present sink and src pads, and the flags of their
// properties.
#ifndef TQ_GST_ELEMENT_CLASS_H
#define TQ_GST_ELEMENT_CLASS_H

#include <gst/gst.h>

namespace tq_gst {

// A property read and written at any time that takes effect at the next start
// (it can be set in the NULL and READY states only).
constexpr GParamFlags kStartParam =
    static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);

struct ElementClass {
    const char *longName;
    const char *classification;
    const char *description;
    const char *sinkCaps;
    const char *srcCaps;
    GObjectSetPropertyFunc setProperty;
    GObjectGetPropertyFunc getProperty;
    GObjectFinalizeFunc finalize;
};

// klass: the element's class, from its class_init.
void setUpElementClass(gpointer klass, const ElementClass &c);

// The device an element opens (0 by default).
GParamSpec *deviceParam(const char *blurb);

}  // namespace tq_gst

#endif
