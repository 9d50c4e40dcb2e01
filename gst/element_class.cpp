/*
 * Fills in an element class from an ElementClass description and builds the shared device
 * property.
 */
#include "element_class.h"

namespace tq_gst {

// The metadata strings are kept by pointer, so those in c must be static.
void setUpElementClass(gpointer klass, const ElementClass &c) {
    GObjectClass *oc = G_OBJECT_CLASS(klass);
    GstElementClass *ec = GST_ELEMENT_CLASS(klass);
    oc->set_property = c.setProperty;
    oc->get_property = c.getProperty;
    oc->finalize = c.finalize;
    gst_element_class_set_static_metadata(ec, c.longName, c.classification, c.description, "tq_det_motor developers");
    GstCaps *sink = gst_caps_from_string(c.sinkCaps);
    GstCaps *src = gst_caps_from_string(c.srcCaps);
    gst_element_class_add_pad_template(ec, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, sink));
    gst_element_class_add_pad_template(ec, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, src));
    // The templates hold their own references to the caps.
    gst_caps_unref(sink);
    gst_caps_unref(src);
}

// kStartParam marks the strings as static, so blurb must outlive the property.
GParamSpec *deviceParam(const char *blurb) {
    return g_param_spec_int("device", "Device", blurb, 0, G_MAXINT, 0, kStartParam);
}

}  // namespace tq_gst
