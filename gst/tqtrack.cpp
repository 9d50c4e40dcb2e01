// tqtrack: the project's tracker over tqdetect's boxes. Each box of a track
// gets an "object_id" structure; with lines, each crossing is an element
// message "tq-crossing" and the counts are one "tq-counts" at the end of the
// stream. Frames that were not detected (tqdetect's interval) pass as they
// are: the tracker predicts over them, as it is given frame numbers.
#include <gst/base/gstbasetransform.h>
#include <gst/video/video.h>

#include <memory>
#include <string>
#include <vector>

#include "element_class.h"
#include "elements.h"
#include "frame_json.h"
#include "lines.h"
#include "meta.h"
#include "tracking.h"

// Feeds the boxes found on each detected buffer to a StreamTracking and writes the results back
// onto the same buffer, where tqpublish can read them. start() parses the counting lines, and
// transformIp() builds the tracker at the first detected frame, once the caps have given a frame
// rate. Crossings add up in CountTotals, which sinkEvent() has posted at the end of the stream and
// renewed when another stream begins. Lines and labels outlast such a change of stream; tracks and
// totals do not.
GST_DEBUG_CATEGORY_STATIC(tq_track_debug);
#define GST_CAT_DEFAULT tq_track_debug

namespace {

struct Impl {
    std::vector<LineDef> lines;
    // Declared before tracking, which is built with a reference to it. Members are destroyed in
    // reverse order, so the tracker goes first.
    std::unique_ptr<CountTotals> totals = std::make_unique<CountTotals>();
    std::unique_ptr<StreamTracking> tracking;
    // Reused from frame to frame as the output of readBoxes().
    std::unique_ptr<tq_motor_result> result = std::make_unique<tq_motor_result>();
    std::vector<std::string> labels;  // by class id, as the boxes named them
    GstVideoInfo info;
    bool counted = false;  // tq-counts posted for this stream
};

}  // namespace

struct TqTrack {
    GstBaseTransform parent;
    gchar *lines;
    Impl *impl;
};
struct TqTrackClass {
    GstBaseTransformClass parent_class;
};

G_DEFINE_TYPE(TqTrack, tq_track, GST_TYPE_BASE_TRANSFORM)

namespace {

enum { PROP_0, PROP_LINES };

TqTrack *self(gpointer p) { return reinterpret_cast<TqTrack *>(p); }

// Takes effect at the next start(), which parses the text; a running tracker keeps its lines.
void setProperty(GObject *obj, guint id, const GValue *v, GParamSpec *pspec) {
    TqTrack *t = self(obj);
    if (id != PROP_LINES) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
        return;
    }
    GST_OBJECT_LOCK(t);
    g_free(t->lines);
    t->lines = g_value_dup_string(v);
    GST_OBJECT_UNLOCK(t);
}

void getProperty(GObject *obj, guint id, GValue *v, GParamSpec *pspec) {
    TqTrack *t = self(obj);
    if (id != PROP_LINES) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
        return;
    }
    GST_OBJECT_LOCK(t);
    g_value_set_string(v, t->lines);
    GST_OBJECT_UNLOCK(t);
}

void finalize(GObject *obj) {
    TqTrack *t = self(obj);
    g_free(t->lines);
    delete t->impl;
    G_OBJECT_CLASS(tq_track_parent_class)->finalize(obj);
}

// Falls back to the number when no box has named the class: class 3 without a label becomes "3".
// The sign is tested first, since a negative id cast to size_t would turn into a huge index.
std::string labelOf(const Impl &m, int c) {
    if (c >= 0 && static_cast<size_t>(c) < m.labels.size() && !m.labels[static_cast<size_t>(c)].empty()) {
        return m.labels[static_cast<size_t>(c)];
    }
    return std::to_string(c);
}

gboolean start(GstBaseTransform *bt) {
    TqTrack *t = self(bt);
    Impl &m = *t->impl;
    GST_OBJECT_LOCK(t);
    const std::string text = t->lines != nullptr ? t->lines : "";
    GST_OBJECT_UNLOCK(t);
    std::vector<std::string> definitions;
    // Cuts the text at semicolons and skips empty pieces. "a:0,0,9,0;;b:1,1,2,2" gives a piece
    // from 0 to 9, nothing at 10 where end equals from, then the piece from 11 to 20. A trailing
    // semicolon leaves from at the size and ends the loop.
    for (size_t from = 0; from < text.size();) {
        size_t end = text.find(';', from);
        if (end == std::string::npos) end = text.size();
        if (end > from) definitions.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    std::string err;
    m.lines.clear();
    if (!parseLines(definitions, m.lines, err)) {
        GST_ELEMENT_ERROR(t, RESOURCE, SETTINGS, ("Bad lines \"%s\": %s", text.c_str(), err.c_str()), (nullptr));
        return FALSE;
    }
    // The tracker goes before the totals it was built with are replaced; sinkEvent() keeps the
    // same order.
    m.tracking.reset();
    m.totals = std::make_unique<CountTotals>();
    m.labels.clear();
    m.counted = false;
    return TRUE;
}

gboolean stop(GstBaseTransform *bt) {
    self(bt)->impl->tracking.reset();
    return TRUE;
}

gboolean setCaps(GstBaseTransform *bt, GstCaps *in, GstCaps *) {
    return gst_video_info_from_caps(&self(bt)->impl->info, in);
}

// Posts one message per stream that holds a structure for each line, direction and class in the
// table.
void postCounts(TqTrack *t) {
    Impl &m = *t->impl;
    // Without lines there is nothing to report, and the flag stops a second end of stream from
    // posting the same counts again.
    if (m.lines.empty() || m.counted) return;
    m.counted = true;
    const CountTotals::Table table = m.totals->table(m.lines);
    GValue counts = G_VALUE_INIT;
    gst_value_array_init(&counts, 0);
    for (const LineDef &l : m.lines) {
        const auto it = table.find(l.name);
        // A line missing from the table adds no entry. The message is posted all the same, with an
        // empty array if no line has any.
        if (it == table.end()) continue;
        for (int dir = 0; dir < 2; ++dir) {
            // The first map of the pair holds the "in" counts and the second the "out" counts,
            // each from class id to number.
            for (const auto &kv : dir == 0 ? it->second.first : it->second.second) {
                GValue v = G_VALUE_INIT;
                g_value_init(&v, GST_TYPE_STRUCTURE);
                GstStructure *s = gst_structure_new("count", "line", G_TYPE_STRING, l.name.c_str(), "direction",
                                                    G_TYPE_STRING, dir == 0 ? "in" : "out", "class", G_TYPE_STRING,
                                                    labelOf(m, kv.first).c_str(), "class_id", G_TYPE_INT, kv.first,
                                                    "count", G_TYPE_INT64, static_cast<gint64>(kv.second), nullptr);
                // Setting copies the structure, so s is freed here. The append then takes over v,
                // which therefore must not be unset.
                gst_value_set_structure(&v, s);
                gst_structure_free(s);
                gst_value_array_append_and_take_value(&counts, &v);
            }
        }
    }
    GstStructure *s = gst_structure_new_empty("tq-counts");
    gst_structure_take_value(s, "counts", &counts);
    gst_element_post_message(GST_ELEMENT(t), gst_message_new_element(GST_OBJECT(t), s));
}

gboolean sinkEvent(GstBaseTransform *bt, GstEvent *e) {
    TqTrack *t = self(bt);
    if (GST_EVENT_TYPE(e) == GST_EVENT_EOS) {
        // Posted before the event travels on, so the counts are on the bus before a sink can
        // report the end of the stream. An application that quits on that report still gets them.
        postCounts(t);
    } else if (GST_EVENT_TYPE(e) == GST_EVENT_STREAM_START) {
        // Another stream: tracks and counts of its own.
        t->impl->tracking.reset();
        t->impl->totals = std::make_unique<CountTotals>();
        t->impl->counted = false;
    }
    return GST_BASE_TRANSFORM_CLASS(tq_track_parent_class)->sink_event(bt, e);
}

GstFlowReturn transformIp(GstBaseTransform *bt, GstBuffer *buf) {
    TqTrack *t = self(bt);
    Impl &m = *t->impl;
    gint64 index = 0;
    GstStructure *info = tq_gst::detectedFrameInfo(buf, index);
    // An undetected buffer does not reach the tracker and gets no "tracked" flag; the next
    // detected one shows the gap through its index.
    if (info == nullptr) return GST_FLOW_OK;
    const int w = GST_VIDEO_INFO_WIDTH(&m.info), h = GST_VIDEO_INFO_HEIGHT(&m.info);
    std::vector<GstVideoRegionOfInterestMeta *> rois;
    tq_gst::readBoxes(buf, w, h, *m.result, &rois, &m.labels);
    Frame f;
    f.index = index;
    f.width = w;
    f.height = h;
    FrameTracks tracks;
    // Allocation can fail both in building the tracker and in running it. An exception let out of
    // here would unwind through the C code of the base class.
    try {
        if (!m.tracking) {
            // Caps with a variable rate carry 0 as the numerator, which gives 0.0 here. 30000/1001
            // gives about 29.97.
            const double rate = GST_VIDEO_INFO_FPS_N(&m.info) > 0 && GST_VIDEO_INFO_FPS_D(&m.info) > 0
                                    ? static_cast<double>(GST_VIDEO_INFO_FPS_N(&m.info)) / GST_VIDEO_INFO_FPS_D(&m.info)
                                    : 0.0;
            m.tracking = std::make_unique<StreamTracking>(GST_OBJECT_NAME(t), rate, m.lines, *m.totals);
        }
        m.tracking->process(f, *m.result, false, tracks);
    } catch (const std::bad_alloc &) {
        GST_ELEMENT_ERROR(t, RESOURCE, NO_SPACE_LEFT, ("Out of memory in the tracker"), (nullptr));
        return GST_FLOW_ERROR;
    }
    // ids[i] belongs to rois[i], and the shorter of the two lists ends the loop. An id of 0 or
    // less means no track, so that box gets no structure. The meta takes ownership of the one
    // added.
    for (size_t i = 0; i < rois.size() && i < tracks.ids.size(); ++i) {
        if (tracks.ids[i] > 0) {
            gst_video_region_of_interest_meta_add_param(
                rois[i], gst_structure_new("object_id", "id", G_TYPE_INT, static_cast<gint>(tracks.ids[i]), nullptr));
        }
    }
    // Set before the early return below, so that tqpublish reports tracks also when there are no
    // counting lines.
    gst_structure_set(info, "tracked", G_TYPE_BOOLEAN, TRUE, nullptr);
    if (!tracks.lines) return GST_FLOW_OK;
    GValue list = G_VALUE_INIT;
    // The size is a preallocation; the array starts empty and is attached even if it stays so.
    gst_value_array_init(&list, static_cast<guint>(tracks.crossings.size()));
    for (const Crossing &c : tracks.crossings) {
        GValue v = G_VALUE_INIT;
        g_value_init(&v, GST_TYPE_STRUCTURE);
        // Field names and types are a contract with tqpublish, whose typed getters find nothing if
        // "id" stops being an INT64 or "class_id" an INT.
        GstStructure *s = gst_structure_new("crossing", "line", G_TYPE_STRING, c.line.c_str(), "id", G_TYPE_INT64,
                                            static_cast<gint64>(c.trackId), "class_id", G_TYPE_INT, c.classId,
                                            "direction", G_TYPE_STRING, c.in ? "in" : "out", nullptr);
        gst_value_set_structure(&v, s);
        gst_structure_free(s);
        gst_value_array_append_and_take_value(&list, &v);
        // The application gets the label as well as the class id. "pts" is the buffer's raw
        // timestamp in nanoseconds, not the stream time tqpublish writes, and is
        // GST_CLOCK_TIME_NONE when the buffer has none.
        GstStructure *msg =
            gst_structure_new("tq-crossing", "line", G_TYPE_STRING, c.line.c_str(), "direction", G_TYPE_STRING,
                              c.in ? "in" : "out", "id", G_TYPE_INT64, static_cast<gint64>(c.trackId), "class",
                              G_TYPE_STRING, labelOf(m, c.classId).c_str(), "class_id", G_TYPE_INT, c.classId, "pts",
                              G_TYPE_UINT64, static_cast<guint64>(GST_BUFFER_PTS(buf)), nullptr);
        gst_element_post_message(GST_ELEMENT(t), gst_message_new_element(GST_OBJECT(t), msg));
    }
    // Moves the array into the structure on the buffer, so list needs no unset.
    gst_structure_take_value(info, "crossings", &list);
    return GST_FLOW_OK;
}

}  // namespace

static void tq_track_class_init(TqTrackClass *klass) {
    GObjectClass *oc = G_OBJECT_CLASS(klass);
    GstBaseTransformClass *bc = GST_BASE_TRANSFORM_CLASS(klass);
    tq_gst::setUpElementClass(klass,
                              {"TQ motor tracker", "Filter/Analyzer/Video",
                               "Follows tqdetect's boxes from frame to frame: an \"object_id\" structure (id) "
                               "on each box of a track, crossings of counting lines as element messages",
                               TQ_GST_ANY_VIDEO_CAPS, TQ_GST_ANY_VIDEO_CAPS, setProperty, getProperty, finalize});
    g_object_class_install_property(
        oc, PROP_LINES,
        g_param_spec_string("lines", "Lines",
                            "Counting lines NAME:X1,Y1,X2,Y2;... in frame pixels: a \"tq-crossing\" element message "
                            "(line, direction, id, class, pts) for each track that crosses one, \"tq-counts\" at the "
                            "end of the stream",
                            nullptr, tq_gst::kStartParam));
    bc->start = start;
    bc->stop = stop;
    bc->set_caps = setCaps;
    bc->sink_event = sinkEvent;
    bc->transform_ip = transformIp;
    bc->transform_ip_on_passthrough = FALSE;
    GST_DEBUG_CATEGORY_INIT(tq_track_debug, "tqtrack", 0, "TQ motor tracker");
}

static void tq_track_init(TqTrack *t) {
    t->lines = nullptr;
    t->impl = new Impl();
    // The metas are changed on the incoming buffer. In place and without passthrough, the base
    // class first makes that buffer writable, copying it if it is shared.
    gst_base_transform_set_in_place(GST_BASE_TRANSFORM(t), TRUE);
}
