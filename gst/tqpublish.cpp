// tqpublish: each detected frame's results as the detector tool's JSON line,
// to a file or an MQTT broker; buffers pass through untouched.
#include <gst/base/gstbasetransform.h>
#include <gst/video/video.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "element_class.h"
#include "elements.h"
#include "frame_json.h"
#include "meta.h"
#include "mqtt_publisher.h"

// Runs as a passthrough transform that turns the detection structure and region metas already on a
// buffer into one line of text. start() copies the properties into Impl and opens the one output
// chosen. setCaps() and sinkEvent() then keep the frame size and the time segment current, and
// transformIp() uses both for each detected buffer, builds the line with frameJson() and writes or
// publishes it. stop() closes the open output and warns about messages that did not arrive. The
// property fields may be touched from application threads and are guarded by the object lock; Impl
// has no lock of its own.
GST_DEBUG_CATEGORY_STATIC(tq_publish_debug);
#define GST_CAT_DEFAULT tq_publish_debug

namespace {

// Lives behind a pointer because GObject allocates the instance as plain memory and runs no C++
// constructors for members placed directly in it. At most one of file and mqtt is set while the
// element runs.
struct Impl {
    FILE *file = nullptr;
    std::unique_ptr<MqttPublisher> mqtt;
    // Reused for each frame as the output of readBoxes(), so the streaming path does not allocate
    // it again.
    std::unique_ptr<tq_motor_result> result = std::make_unique<tq_motor_result>();
    // Indexed by class id. readBoxes() fills it, and transformIp() copies it into names, which is
    // the form frameJson() takes.
    std::vector<std::string> labels;
    ClassNames names;
    GstVideoInfo info;
    GstSegment segment;
    std::string stream, source;  // as written: the properties, or what upstream says
};

}  // namespace

// The parent has to stay the first member: self() and the GStreamer cast macros treat a pointer to
// the one as a pointer to the other. The strings are owned here, and null means not set.
struct TqPublish {
    GstBaseTransform parent;
    gchar *location, *mqtt, *credentials, *ca, *stream, *source;
    guint outbox;
    gdouble linger;
    Impl *impl;
};
struct TqPublishClass {
    GstBaseTransformClass parent_class;
};

G_DEFINE_TYPE(TqPublish, tq_publish, GST_TYPE_BASE_TRANSFORM)

namespace {

// The string ids all lie between PROP_LOCATION and PROP_SOURCE, the range finalize() walks. A
// string property added outside that range would leak.
enum {
    PROP_0,
    PROP_LOCATION,
    PROP_MQTT,
    PROP_CREDENTIALS,
    PROP_CA,
    PROP_OUTBOX,
    PROP_LINGER,
    PROP_STREAM,
    PROP_SOURCE
};

TqPublish *self(gpointer p) { return reinterpret_cast<TqPublish *>(p); }

// Gives the address of the field, not its value, so that setting, getting and freeing share one
// mapping. Null means the id is no string property, and the callers then go on to the numeric
// ones.
gchar **stringProp(TqPublish *p, guint id) {
    switch (id) {
        case PROP_LOCATION:
            return &p->location;
        case PROP_MQTT:
            return &p->mqtt;
        case PROP_CREDENTIALS:
            return &p->credentials;
        case PROP_CA:
            return &p->ca;
        case PROP_STREAM:
            return &p->stream;
        case PROP_SOURCE:
            return &p->source;
        default:
            return nullptr;
    }
}

// Just stores the value. start() takes its own copies, so a running element keeps what it read
// then, except for linger, which finish() reads at the end.
void setProperty(GObject *obj, guint id, const GValue *v, GParamSpec *pspec) {
    TqPublish *p = self(obj);
    GST_OBJECT_LOCK(p);
    if (gchar **s = stringProp(p, id)) {
        g_free(*s);
        *s = g_value_dup_string(v);
    } else if (id == PROP_OUTBOX) {
        p->outbox = g_value_get_uint(v);
    } else if (id == PROP_LINGER) {
        p->linger = g_value_get_double(v);
    } else {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
    }
    GST_OBJECT_UNLOCK(p);
}

void getProperty(GObject *obj, guint id, GValue *v, GParamSpec *pspec) {
    TqPublish *p = self(obj);
    GST_OBJECT_LOCK(p);
    if (gchar **s = stringProp(p, id)) {
        g_value_set_string(v, *s);
    } else if (id == PROP_OUTBOX) {
        g_value_set_uint(v, p->outbox);
    } else if (id == PROP_LINGER) {
        g_value_set_double(v, p->linger);
    } else {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
    }
    GST_OBJECT_UNLOCK(p);
}

// Walks the whole id range; stringProp() answers null for outbox and linger, which are skipped.
// Chaining up comes last because the instance must not be touched after the parent's finalize.
void finalize(GObject *obj) {
    TqPublish *p = self(obj);
    for (guint id = PROP_LOCATION; id <= PROP_SOURCE; ++id) {
        if (gchar **s = stringProp(p, id)) g_free(*s);
    }
    delete p->impl;
    G_OBJECT_CLASS(tq_publish_parent_class)->finalize(obj);
}

// Building a std::string from null is undefined, so an unset property becomes an empty string,
// which the rest of the code tests for "not given".
std::string str(const gchar *s) { return s != nullptr ? s : ""; }

gboolean start(GstBaseTransform *bt) {
    TqPublish *p = self(bt);
    Impl &m = *p->impl;
    // One lock covers all the copies, so they form a consistent set. It is released before any
    // error is posted, because posting a message takes the same non-recursive lock and would
    // deadlock.
    GST_OBJECT_LOCK(p);
    const std::string location = str(p->location), url = str(p->mqtt);
    MqttSettings s;
    s.url = url;
    s.credentialsFile = str(p->credentials);
    s.caFile = str(p->ca);
    s.outbox = p->outbox;
    m.stream = str(p->stream);
    m.source = str(p->source);
    GST_OBJECT_UNLOCK(p);
    // Equal emptiness means that both or neither were given. With only a location the test is
    // false == true and start goes on; with both it is false == false and start fails.
    if (location.empty() == url.empty()) {
        GST_ELEMENT_ERROR(p, RESOURCE, SETTINGS, ("Set one of location (a file) and mqtt (a broker URL)"), (nullptr));
        return FALSE;
    }
    if (!location.empty()) {
        // Mode "w" empties an existing file, so each start begins the lines anew.
        m.file = std::fopen(location.c_str(), "w");
        if (m.file == nullptr) {
            GST_ELEMENT_ERROR(p, RESOURCE, OPEN_WRITE, ("Cannot write %s", location.c_str()), GST_ERROR_SYSTEM);
            return FALSE;
        }
    } else {
        m.mqtt = std::make_unique<MqttPublisher>();
        std::string err;
        if (!m.mqtt->start(s, err)) {
            // Dropped here so that finish() does not later wait on a publisher that did not start.
            m.mqtt.reset();
            GST_ELEMENT_ERROR(p, RESOURCE, SETTINGS, ("MQTT: %s", err.c_str()), (nullptr));
            return FALSE;
        }
    }
    m.names = ClassNames();
    m.labels.clear();
    gst_segment_init(&m.segment, GST_FORMAT_TIME);
    return TRUE;
}

// Clears each output after closing it, so a second call finds nothing to do.
void finish(TqPublish *p) {
    Impl &m = *p->impl;
    if (m.file != nullptr) std::fclose(m.file);
    m.file = nullptr;
    if (m.mqtt) {
        GST_OBJECT_LOCK(p);
        // Copied out so that the lock is not held during the wait below, which would block
        // property access for that long.
        const double linger = p->linger;
        GST_OBJECT_UNLOCK(p);
        m.mqtt->finish(linger);
        // 98 delivered and 2 dropped gives one warning; 100 delivered with the other counts at
        // zero gives none. The counts are read before the reset destroys the publisher.
        if (m.mqtt->undelivered() > 0 || m.mqtt->dropped() > 0 || m.mqtt->refused() > 0) {
            GST_ELEMENT_WARNING(p, RESOURCE, WRITE, ("Not every message reached the broker"),
                                ("%" G_GINT64_FORMAT " delivered, %" G_GINT64_FORMAT " dropped, %" G_GINT64_FORMAT
                                 " undelivered, %" G_GINT64_FORMAT " refused",
                                 m.mqtt->delivered(), m.mqtt->dropped(), m.mqtt->undelivered(), m.mqtt->refused()));
        }
        m.mqtt.reset();
    }
}

gboolean stop(GstBaseTransform *bt) {
    finish(self(bt));
    return TRUE;
}

// Keeps the frame size for transformIp(). Caps that do not parse as video are refused.
gboolean setCaps(GstBaseTransform *bt, GstCaps *in, GstCaps *) {
    return gst_video_info_from_caps(&self(bt)->impl->info, in);
}

// The source upstream names (a file's path, else its URI), when no property gives one.
void learnSource(TqPublish *p) {
    Impl &m = *p->impl;
    // A source from the property or from an earlier answer stays until the next start(). While
    // upstream names none, the query is repeated for each detected frame.
    if (!m.source.empty()) return;
    GstQuery *q = gst_query_new_uri();
    if (gst_pad_peer_query(GST_BASE_TRANSFORM_SINK_PAD(p), q)) {
        gchar *uri = nullptr;
        gst_query_parse_uri(q, &uri);
        if (uri != nullptr) {
            // Null for a URI that is not a local file, in which case the URI itself becomes the
            // source. For a file the escapes are undone: "a%20b.mp4" becomes "a b.mp4".
            gchar *file = g_filename_from_uri(uri, nullptr, nullptr);
            m.source = file != nullptr ? file : uri;
            g_free(file);
        }
        g_free(uri);
    }
    gst_query_unref(q);
}

gboolean sinkEvent(GstBaseTransform *bt, GstEvent *e) {
    TqPublish *p = self(bt);
    if (GST_EVENT_TYPE(e) == GST_EVENT_SEGMENT) {
        const GstSegment *seg = nullptr;
        gst_event_parse_segment(e, &seg);
        // Segments in other formats are passed on but not kept, since the conversion in
        // transformIp() is done in TIME.
        if (seg->format == GST_FORMAT_TIME) gst_segment_copy_into(seg, &p->impl->segment);
    } else if (GST_EVENT_TYPE(e) == GST_EVENT_EOS && p->impl->file != nullptr) {
        std::fflush(p->impl->file);
    }
    // The base class takes ownership of the event, so it must not be used after this call.
    return GST_BASE_TRANSFORM_CLASS(tq_publish_parent_class)->sink_event(bt, e);
}

GstFlowReturn transformIp(GstBaseTransform *bt, GstBuffer *buf) {
    TqPublish *p = self(bt);
    Impl &m = *p->impl;
    gint64 index = 0;
    GstStructure *info = tq_gst::detectedFrameInfo(buf, index);
    // A buffer without detection results produces no line and still flows on.
    if (info == nullptr) return GST_FLOW_OK;
    learnSource(p);
    // Settled at the first detected frame and then kept, even if a source becomes known later. A
    // source of /data/cam1.mp4 gives "cam1"; just the last extension goes, so "a.b.mp4" gives
    // "a.b".
    if (m.stream.empty()) {
        m.stream = m.source.empty() ? std::string(GST_OBJECT_NAME(p)) : std::filesystem::path(m.source).stem().string();
    }
    Frame f;
    f.source = m.source;
    f.index = index;
    f.width = GST_VIDEO_INFO_WIDTH(&m.info);
    f.height = GST_VIDEO_INFO_HEIGHT(&m.info);
    // Invalid for a buffer without a timestamp or outside the segment, and f.pts then keeps its
    // default. Otherwise 33366667 ns is 33366.667 us, rounded to 33367, and stored as 0.033367
    // seconds.
    const guint64 t = gst_segment_to_stream_time(&m.segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buf));
    // Microseconds, as the tool rounds them.
    if (GST_CLOCK_TIME_IS_VALID(t)) f.pts = std::round(static_cast<double>(t) / 1e3) / 1e6;
    std::vector<GstVideoRegionOfInterestMeta *> rois;
    tq_gst::readBoxes(buf, f.width, f.height, *m.result, &rois, &m.labels);
    for (size_t c = 0; c < m.labels.size(); ++c) {
        // An empty slot is a class id that no box has named; skipping it keeps blank names out of
        // the map.
        if (!m.labels[c].empty()) m.names.set(static_cast<int>(c), m.labels[c]);
    }
    FrameTracks tracks;
    gboolean tracked = FALSE;
    // The flag is set by tqtrack even on a frame without boxes, so "tracked, nothing found"
    // differs from "no tracker in the pipeline".
    const bool withTracks = gst_structure_get_boolean(info, "tracked", &tracked) && tracked;
    if (withTracks) {
        for (GstVideoRegionOfInterestMeta *roi : rois) {
            GstStructure *o = gst_video_region_of_interest_meta_get_param(roi, "object_id");
            gint id = 0;
            // One id is pushed per region, 0 where the box belongs to no track, so that ids stay
            // aligned with rois.
            tracks.ids.push_back(o != nullptr && gst_structure_get_int(o, "id", &id) ? id : 0);
        }
        const GValue *list = gst_structure_get_value(info, "crossings");
        // tqtrack attaches the list, possibly empty, when it has counting lines. Its presence
        // therefore says that lines exist, not that one was crossed.
        tracks.lines = list != nullptr;
        for (guint i = 0; list != nullptr && i < gst_value_array_get_size(list); ++i) {
            const GstStructure *c = gst_value_get_structure(gst_value_array_get_value(list, i));
            Crossing x;
            x.line = str(gst_structure_get_string(c, "line"));
            gint64 id = 0;
            gint cls = 0;
            // The getters match on exact type: "id" is an INT64 in a crossing but an INT in
            // "object_id". A missing or differently typed field leaves the 0 set above.
            gst_structure_get_int64(c, "id", &id);
            gst_structure_get_int(c, "class_id", &cls);
            x.trackId = id;
            x.classId = cls;
            x.in = str(gst_structure_get_string(c, "direction")) == "in";
            tracks.crossings.push_back(x);
        }
    }
    const std::string line = frameJson(m.stream, f, *m.result, m.names, "", withTracks ? &tracks : nullptr);
    if (m.file != nullptr) {
        // fprintf() may merely fill the stdio buffer, so the flush is what brings out a full disk
        // at this frame. It also lets a reader follow the file line by line.
        if (std::fprintf(m.file, "%s\n", line.c_str()) < 0 || std::fflush(m.file) != 0) {
            GST_ELEMENT_ERROR(p, RESOURCE, WRITE, ("Cannot write the JSON lines"), GST_ERROR_SYSTEM);
            return GST_FLOW_ERROR;
        }
    } else if (m.mqtt) {
        // No result is checked here; losses show up in the counts that finish() reads.
        m.mqtt->publish(m.stream, line);
    }
    return GST_FLOW_OK;
}

}  // namespace

static void tq_publish_class_init(TqPublishClass *klass) {
    GObjectClass *oc = G_OBJECT_CLASS(klass);
    GstBaseTransformClass *bc = GST_BASE_TRANSFORM_CLASS(klass);
    tq_gst::setUpElementClass(klass,
                              {"TQ motor publisher", "Sink/Analyzer/Video",
                               "Writes each detected frame's boxes, tracks and crossings as tq_motor_detect's "
                               "JSON line to a file or an MQTT broker; buffers pass through",
                               TQ_GST_ANY_VIDEO_CAPS, TQ_GST_ANY_VIDEO_CAPS, setProperty, getProperty, finalize});
    const GParamFlags flags = tq_gst::kStartParam;
    g_object_class_install_property(
        oc, PROP_LOCATION,
        g_param_spec_string("location", "Location", "File the JSON lines are written to (one of location and mqtt)",
                            nullptr, flags));
    g_object_class_install_property(
        oc, PROP_MQTT,
        g_param_spec_string("mqtt", "MQTT broker",
                            "MQTT v5 broker mqtt://HOST[:PORT]/TOPIC: each line goes to TOPIC/STREAM (QoS 1)", nullptr,
                            flags));
    g_object_class_install_property(
        oc, PROP_CREDENTIALS,
        g_param_spec_string("mqtt-credentials", "MQTT credentials",
                            "File with the broker user name on its first line and the password on its second (else "
                            "TQ_MQTT_USERNAME and TQ_MQTT_PASSWORD from the environment)",
                            nullptr, flags));
    g_object_class_install_property(
        oc, PROP_CA,
        g_param_spec_string("mqtt-ca", "MQTT CA", "CA certificate file: connect to the broker with TLS", nullptr,
                            flags));
    g_object_class_install_property(
        oc, PROP_OUTBOX,
        g_param_spec_uint("mqtt-outbox", "MQTT outbox", "Messages kept while the broker is away (the oldest dropped)",
                          1, 10000000, 1000, flags));
    g_object_class_install_property(
        oc, PROP_LINGER,
        g_param_spec_double("mqtt-linger", "MQTT linger", "Seconds to wait at the end for unsent messages", 0, 3600, 10,
                            flags));
    g_object_class_install_property(
        oc, PROP_STREAM,
        g_param_spec_string("stream", "Stream",
                            "The lines' \"stream\" (default: the source's file name without "
                            "its extension, else the element's name)",
                            nullptr, flags));
    g_object_class_install_property(
        oc, PROP_SOURCE,
        g_param_spec_string("source", "Source", "The lines' \"source\" (default: the file or URI upstream names)",
                            nullptr, flags));
    bc->start = start;
    bc->stop = stop;
    bc->set_caps = setCaps;
    bc->sink_event = sinkEvent;
    bc->transform_ip = transformIp;
    // With passthrough set in tq_publish_init(), the base class would skip transform_ip altogether
    // if this were FALSE.
    bc->transform_ip_on_passthrough = TRUE;
    GST_DEBUG_CATEGORY_INIT(tq_publish_debug, "tqpublish", 0, "TQ motor publisher");
}

static void tq_publish_init(TqPublish *p) {
    p->location = p->mqtt = p->credentials = p->ca = p->stream = p->source = nullptr;
    // These repeat the defaults declared in tq_publish_class_init(), because GObject does not
    // write a declared default into the instance unless the property is a construct one. Change
    // both together.
    p->outbox = 1000;
    p->linger = 10;
    p->impl = new Impl();
    // Reads the metas only: the buffer goes on as it came.
    gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(p), TRUE);
}
