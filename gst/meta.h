// What the elements leave on a buffer for the ones after them.
//
// Each box is a GstVideoRegionOfInterestMeta of the class name, numbered
// 0..n-1 in the library's order (Python can look an ROI up by id only),
// with a structure "detection" (x_min, y_min, x_max, y_max normalised to
// 0..1, confidence, label_id, label) and, from tqtrack, "object_id" (id).
// The frame itself carries a custom meta "TqFrameMeta", structure
// "tq-frame": frame (gint64, its place in the stream, counting the frames
// that were not detected), detected (gboolean), and from tqtrack tracked
// (gboolean) and, when it counts lines, crossings (an array of structures
// "crossing": line, id, class_id, direction "in" or "out").
#ifndef TQ_GST_META_H
#define TQ_GST_META_H

#include <gst/gst.h>
#include <gst/video/video.h>

#include <string>
#include <vector>

#include "tq_det_motor.h"

namespace tq_gst {

extern const char *const kFrameMeta;

void registerFrameMeta();
// The frame's structure, or null when tqdetect has not seen the buffer.
GstStructure *frameInfo(GstBuffer *buf);
// The frame's structure when tqdetect detected it, with the frame's place in
// the stream in index; null for a frame it skipped or did not see.
GstStructure *detectedFrameInfo(GstBuffer *buf, gint64 &index);
// Adds (or finds) the frame's structure; the buffer must be writable.
GstStructure *addFrameInfo(GstBuffer *buf);

// The boxes of r as ROI metas with their "detection" structures; label(k)
// names class k.
template <typename Label>
void addBoxes(GstBuffer *buf, const tq_motor_result &r, int width, int height, Label label);

// A frame's boxes read back from ROIs 0, 1, ... (as long as each has its
// "detection" structure): into r, their ROIs into rois, the labels by class
// into labels (class id -> name, as far as seen).
void readBoxes(GstBuffer *buf, int width, int height, tq_motor_result &r,
               std::vector<GstVideoRegionOfInterestMeta *> *rois, std::vector<std::string> *labels);

// Adds one ROI for a box; the template's work.
void addBox(GstBuffer *buf, int id, const tq_motor_box &b, int width, int height, const std::string &label);

template <typename Label>
void addBoxes(GstBuffer *buf, const tq_motor_result &r, int width, int height, Label label) {
    for (int i = 0; i < r.num_boxes; ++i) addBox(buf, i, r.boxes[i], width, height, label(r.boxes[i].class_id));
}

}  // namespace tq_gst

#endif
