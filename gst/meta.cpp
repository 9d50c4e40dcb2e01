/*
 * Carries detection results on a GstBuffer and reads them back. The frame's own facts go into one
 * custom meta, whose name registerFrameMeta has to register before addFrameInfo can attach it.
 * Boxes go into region-of-interest metas numbered by id, and readBoxes finds them again by
 * counting those ids up from 0.
 */
#include "meta.h"

#include <gst/video/video.h>

#include <cmath>

namespace tq_gst {

const char *const kFrameMeta = "TqFrameMeta";

void registerFrameMeta() {
    static const gchar *tags[] = {nullptr};
    static gsize once = 0;
    if (g_once_init_enter(&once)) {
        // No tags: it describes the frame, not its pixels, and survives any transform.
        gst_meta_register_custom(kFrameMeta, tags, nullptr, nullptr, nullptr);
        g_once_init_leave(&once, 1);
    }
}

// The structure stays the property of the buffer's meta, so callers must not free it.
GstStructure *frameInfo(GstBuffer *buf) {
    GstCustomMeta *m = gst_buffer_get_custom_meta(buf, kFrameMeta);
    return m != nullptr ? gst_custom_meta_get_structure(m) : nullptr;
}

// The frame field is looked up only once detected is known to be true, so index is left alone for
// a skipped frame.
GstStructure *detectedFrameInfo(GstBuffer *buf, gint64 &index) {
    GstStructure *info = frameInfo(buf);
    gboolean detected = FALSE;
    if (info == nullptr || !gst_structure_get_boolean(info, "detected", &detected) || !detected ||
        !gst_structure_get_int64(info, "frame", &index)) {
        return nullptr;
    }
    return info;
}

// A second call on the same buffer returns the structure already there, with its fields intact.
GstStructure *addFrameInfo(GstBuffer *buf) {
    GstCustomMeta *m = gst_buffer_get_custom_meta(buf, kFrameMeta);
    if (m == nullptr) m = gst_buffer_add_custom_meta(buf, kFrameMeta);
    return m != nullptr ? gst_custom_meta_get_structure(m) : nullptr;
}

// Corners must not be negative or reversed, since the casts to guint would wrap, and width and
// height must not be 0, as they divide the corners. With width 1920, x1 = 480 and x2 = 960 give a
// region at 480 that is 480 wide, and a normalised 0.25 to 0.5.
void addBox(GstBuffer *buf, int id, const tq_motor_box &b, int width, int height, const std::string &label) {
    GstVideoRegionOfInterestMeta *roi = gst_buffer_add_video_region_of_interest_meta(
        buf, label.c_str(), static_cast<guint>(b.x1), static_cast<guint>(b.y1), static_cast<guint>(b.x2 - b.x1),
        static_cast<guint>(b.y2 - b.y1));
    roi->id = id;
    roi->parent_id = -1;  // none: 0 would name the first box
    const double w = width, h = height;
    GstStructure *s =
        gst_structure_new("detection", "x_min", G_TYPE_DOUBLE, b.x1 / w, "y_min", G_TYPE_DOUBLE, b.y1 / h, "x_max",
                          G_TYPE_DOUBLE, b.x2 / w, "y_max", G_TYPE_DOUBLE, b.y2 / h, "confidence", G_TYPE_DOUBLE,
                          b.score, "label_id", G_TYPE_INT, b.class_id, "label", G_TYPE_STRING, label.c_str(), nullptr);
    // The ROI meta takes ownership of s, so it is not freed here.
    gst_video_region_of_interest_meta_add_param(roi, s);
}

void readBoxes(GstBuffer *buf, int width, int height, tq_motor_result &r,
               std::vector<GstVideoRegionOfInterestMeta *> *rois, std::vector<std::string> *labels) {
    r.num_boxes = 0;
    if (rois != nullptr) rois->clear();
    for (gint id = 0; id < TQ_MOTOR_MAX_BOXES; ++id) {
        GstVideoRegionOfInterestMeta *roi = gst_buffer_get_video_region_of_interest_meta_id(buf, id);
        GstStructure *s = roi != nullptr ? gst_video_region_of_interest_meta_get_param(roi, "detection") : nullptr;
        // The first gap ends the list: with ids 0, 1 and 3 present, two boxes are read.
        if (s == nullptr) break;
        double x1 = 0, y1 = 0, x2 = 0, y2 = 0, score = 0;
        gint cls = 0;
        gst_structure_get(s, "x_min", G_TYPE_DOUBLE, &x1, "y_min", G_TYPE_DOUBLE, &y1, "x_max", G_TYPE_DOUBLE, &x2,
                          "y_max", G_TYPE_DOUBLE, &y2, "confidence", G_TYPE_DOUBLE, &score, "label_id", G_TYPE_INT,
                          &cls, nullptr);
        // Pixels back from the normalised corners: exact, as both are the frame's.
        tq_motor_box &b = r.boxes[r.num_boxes++];
        b.x1 = static_cast<int32_t>(std::lround(x1 * width));
        b.y1 = static_cast<int32_t>(std::lround(y1 * height));
        b.x2 = static_cast<int32_t>(std::lround(x2 * width));
        b.y2 = static_cast<int32_t>(std::lround(y2 * height));
        b.class_id = cls;
        b.score = score;
        if (rois != nullptr) rois->push_back(roi);
        const gchar *label = gst_structure_get_string(s, "label");
        // Unlike rois, labels is not cleared, so names gather over the frames a caller reads into
        // the same vector. Class 3 arriving in an empty vector grows it to four entries, with 0 to
        // 2 left as empty strings until seen.
        if (labels != nullptr && label != nullptr && cls >= 0) {
            if (labels->size() <= static_cast<size_t>(cls)) labels->resize(static_cast<size_t>(cls) + 1);
            (*labels)[static_cast<size_t>(cls)] = label;
        }
    }
}

}  // namespace tq_gst
