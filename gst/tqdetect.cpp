// tqdetect: the detector in place on NV12 frames, in system memory or in
// DVPP memory (without a host copy), one ROI meta per box.
#include <gst/base/gstbasetransform.h>
#include <gst/video/video.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "acl/acl.h"
#include "dvpp_memory.h"
#include "element_class.h"
#include "elements.h"
#include "frame_json.h"
#include "frame_layout.h"
#include "meta.h"
#include "platform.h"
#include "tq_det_motor.h"

// Wraps the motor detector as a GStreamer base-transform element. Properties are stored under the
// object lock; start copies them, loads the class names, opens the device context and loads the
// model, and stop undoes the device side. For each buffer, transformIp numbers the frame, decides
// by the interval whether it is due, has detect fill the shared result, and turns that result into
// metas on the same buffer. detect relies on the video info stored by setCaps and on the handle
// made by start. The time each detection took feeds the latency that query reports.
GST_DEBUG_CATEGORY_STATIC(tq_detect_debug);
#define GST_CAT_DEFAULT tq_detect_debug

namespace {

// The C++ state behind the element, kept across frames. The result and both frame copies are
// reused from one detection to the next, so a result is good only until the next call of detect.
struct Impl {
    tq_gst::Context ctx;
    // Null whenever no model is loaded; releaseDetector relies on this to know whether there is
    // something to release.
    void *handle = nullptr;
    ClassNames names;
    std::unique_ptr<tq_motor_result> result = std::make_unique<tq_motor_result>();
    std::vector<uint8_t> staging;  // a frame repacked into the library's layout
    void *deviceFrame = nullptr;   // its copy on the device, when the run mode is not the host's
    // Capacity of deviceFrame, not the size of the current frame: it grows when a larger frame
    // comes and otherwise stays until releaseDetector.
    size_t deviceBytes = 0;
    GstVideoInfo info;
    bool dvppCaps = false;
    // Index the next buffer will get; it counts skipped buffers as well as detected ones.
    int64_t frames = 0;
    GstClockTime latency = 0;  // the longest detection so far
};

}  // namespace

// GObject allocates this struct and runs no C++ constructors, so it holds plain fields and a
// pointer to Impl, which tq_detect_init creates and finalize deletes. The parent must stay the
// first member, because GObject casts between the two types.
struct TqDetect {
    GstBaseTransform parent;
    gchar *model;
    gchar *labels;
    gfloat threshold;
    guint interval;
    gint device;
    Impl *impl;
};
struct TqDetectClass {
    GstBaseTransformClass parent_class;
};

// Also defines tq_detect_parent_class, through which finalize, sinkEvent and query chain up.
G_DEFINE_TYPE(TqDetect, tq_detect, GST_TYPE_BASE_TRANSFORM)

namespace {

enum { PROP_0, PROP_MODEL, PROP_THRESHOLD, PROP_LABELS, PROP_INTERVAL, PROP_DEVICE };

TqDetect *self(gpointer p) { return reinterpret_cast<TqDetect *>(p); }

// May run on an application thread while the element works, hence the lock: start and transformIp
// read these fields under the same one. The model, labels, threshold and device are read only in
// start, so a new value counts from the next start; the interval is read for each buffer.
void setProperty(GObject *obj, guint id, const GValue *v, GParamSpec *pspec) {
    TqDetect *d = self(obj);
    GST_OBJECT_LOCK(d);
    switch (id) {
        case PROP_MODEL:
            g_free(d->model);
            // The old string is freed under the lock, which is why start takes its own copies
            // before it lets the lock go.
            d->model = g_value_dup_string(v);
            break;
        case PROP_THRESHOLD:
            d->threshold = g_value_get_float(v);
            break;
        case PROP_LABELS:
            g_free(d->labels);
            d->labels = g_value_dup_string(v);
            break;
        case PROP_INTERVAL:
            d->interval = g_value_get_uint(v);
            break;
        case PROP_DEVICE:
            d->device = g_value_get_int(v);
            break;
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
    }
    GST_OBJECT_UNLOCK(d);
}

void getProperty(GObject *obj, guint id, GValue *v, GParamSpec *pspec) {
    TqDetect *d = self(obj);
    GST_OBJECT_LOCK(d);
    switch (id) {
        case PROP_MODEL:
            // g_value_set_string makes a copy, so the caller's string outlives a later change of
            // the property.
            g_value_set_string(v, d->model);
            break;
        case PROP_THRESHOLD:
            g_value_set_float(v, d->threshold);
            break;
        case PROP_LABELS:
            g_value_set_string(v, d->labels);
            break;
        case PROP_INTERVAL:
            g_value_set_uint(v, d->interval);
            break;
        case PROP_DEVICE:
            g_value_set_int(v, d->device);
            break;
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
    }
    GST_OBJECT_UNLOCK(d);
}

// Frees what tq_detect_init and setProperty allocated, then chains up, which must come last
// because the parent frees the rest of the object. The model handle and the device copy are not
// released here but in stop.
void finalize(GObject *obj) {
    TqDetect *d = self(obj);
    g_free(d->model);
    g_free(d->labels);
    delete d->impl;
    G_OBJECT_CLASS(tq_detect_parent_class)->finalize(obj);
}

void releaseDetector(Impl &m) {
    // The handle and the device memory belong to the element's context, and stop may run on
    // another thread than the one that detected, so the context is made current first. It is
    // closed last, once nothing made in it is left. Fields are nulled on the way, so a second call
    // releases nothing twice.
    if (m.handle != nullptr || m.deviceFrame != nullptr) m.ctx.bind();
    if (m.handle != nullptr) tq_motor_release(m.handle);
    m.handle = nullptr;
    if (m.deviceFrame != nullptr) aclrtFree(m.deviceFrame);
    m.deviceFrame = nullptr;
    m.deviceBytes = 0;
    m.ctx.close();
}

// Checks go from cheap to costly: the model path and the labels are settled before the context is
// opened, so those failures leave no device resource to undo.
gboolean start(GstBaseTransform *bt) {
    TqDetect *d = self(bt);
    Impl &m = *d->impl;
    GST_OBJECT_LOCK(d);
    // Copied under the lock so that the slow loading below, and the error messages, run without
    // it. Posting a message takes the object lock itself and would deadlock if it were held here.
    const std::string model = d->model != nullptr ? d->model : "";
    const std::string labels = d->labels != nullptr ? d->labels : "";
    const float threshold = d->threshold;
    const int device = d->device;
    GST_OBJECT_UNLOCK(d);
    if (model.empty()) {
        GST_ELEMENT_ERROR(d, RESOURCE, NOT_FOUND, ("No model: set the model property to an offline model file"),
                          (nullptr));
        return FALSE;
    }
    struct stat st {};
    // A missing path and a directory both end here with a clear message, rather than as a general
    // load failure later.
    if (stat(model.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        GST_ELEMENT_ERROR(d, RESOURCE, NOT_FOUND, ("Model file %s does not exist", model.c_str()), (nullptr));
        return FALSE;
    }
    std::string err;
    if (!m.names.load(labels, model, err)) {
        GST_ELEMENT_ERROR(d, RESOURCE, OPEN_READ, ("Cannot read the labels file %s", labels.c_str()), (nullptr));
        return FALSE;
    }
    if (!m.ctx.open(device, err)) {
        GST_ELEMENT_ERROR(d, RESOURCE, FAILED, ("%s", err.c_str()), (nullptr));
        return FALSE;
    }
    tq_motor_param p{};
    p.model_path = model.c_str();
    p.conf_threshold = threshold;
    // On failure the handle is put back to null and the context closed, so the element is left as
    // if it had not been started.
    if (tq_motor_init(&m.handle, &p) != 0) {
        m.handle = nullptr;
        m.ctx.close();
        GST_ELEMENT_ERROR(d, RESOURCE, OPEN_READ, ("Cannot load model %s", model.c_str()),
                          ("tq_motor_init failed: not an offline model the detector can read"));
        return FALSE;
    }
    m.frames = 0;
    m.latency = 0;
    return TRUE;
}

gboolean stop(GstBaseTransform *bt) {
    releaseDetector(*self(bt)->impl);
    return TRUE;
}

gboolean setCaps(GstBaseTransform *bt, GstCaps *in, GstCaps *) {
    Impl &m = *self(bt)->impl;
    if (!gst_video_info_from_caps(&m.info, in)) return FALSE;
    GstCapsFeatures *f = gst_caps_get_features(in, 0);
    m.dvppCaps = f != nullptr && gst_caps_features_contains(f, TQ_GST_DVPP_FEATURE);
    return TRUE;
}

gboolean sinkEvent(GstBaseTransform *bt, GstEvent *e) {
    // A new stream counts its frames from 0.
    if (GST_EVENT_TYPE(e) == GST_EVENT_STREAM_START || GST_EVENT_TYPE(e) == GST_EVENT_FLUSH_STOP) {
        // The flush case matters after a flushing seek: with an interval of 5 the first frame at
        // the new position is index 0 and is detected, instead of waiting for the next multiple of
        // 5.
        self(bt)->impl->frames = 0;
    }
    return GST_BASE_TRANSFORM_CLASS(tq_detect_parent_class)->sink_event(bt, e);
}

gboolean query(GstBaseTransform *bt, GstPadDirection dir, GstQuery *q) {
    if (dir == GST_PAD_SRC && GST_QUERY_TYPE(q) == GST_QUERY_LATENCY) {
        // Upstream's latency and the detection's: a frame leaves once it is detected.
        if (!gst_pad_peer_query(GST_BASE_TRANSFORM_SINK_PAD(bt), q)) return FALSE;
        gboolean live = FALSE;
        GstClockTime min = 0, max = 0;
        gst_query_parse_latency(q, &live, &min, &max);
        // The query can come from another thread than the one in transformIp that raises the
        // latency, so the value is read under the lock.
        GST_OBJECT_LOCK(bt);
        const GstClockTime own = self(bt)->impl->latency;
        GST_OBJECT_UNLOCK(bt);
        min += own;
        // GST_CLOCK_TIME_NONE means no upper limit and must stay as it is; adding to it would wrap
        // round to a small number. With 20 ms and no limit from upstream and 30 ms of our own, the
        // answer is 50 ms and still no limit.
        if (max != GST_CLOCK_TIME_NONE) max += own;
        gst_query_set_latency(q, live, min, max);
        return TRUE;
    }
    return GST_BASE_TRANSFORM_CLASS(tq_detect_parent_class)->query(bt, dir, q);
}

// Runs the detector on the frame into m.result; false with a message.
bool detect(TqDetect *d, GstBuffer *buf, std::string &err) {
    Impl &m = *d->impl;
    const int w = GST_VIDEO_INFO_WIDTH(&m.info), h = GST_VIDEO_INFO_HEIGHT(&m.info);
    const size_t stride = frame_convert::strideOf(w), rows = frame_convert::rowsOf(h);
    const size_t bytes = frame_convert::nv12Bytes(w, h);
    zr_img img{};
    img.width = w;
    img.height = h;
    // A context is current per thread, and the streaming thread need not be the one that ran
    // start, so it is bound for every detection.
    if (!m.ctx.bind()) {
        err = "cannot make the element's context current on the streaming thread";
        return false;
    }
    // Only a buffer made of a single memory is considered for the direct path; one split into
    // several goes through the mapping below.
    GstMemory *mem = gst_buffer_n_memory(buf) == 1 ? gst_buffer_peek_memory(buf, 0) : nullptr;
    if (tq_gst::isDvppMemory(mem)) {
        // The decoder's layout is the library's: checked against the video meta when there is one.
        GstVideoMeta *vm = gst_buffer_get_video_meta(buf);
        if (vm != nullptr &&
            (vm->stride[0] != static_cast<gint>(stride) || vm->offset[0] != 0 || vm->offset[1] != stride * rows)) {
            err = "DVPP frame not in the detector's layout (rows of width rounded up to 16)";
            return false;
        }
        if (gst_memory_get_sizes(mem, nullptr, nullptr) < bytes) {
            err = "DVPP frame shorter than its size";
            return false;
        }
        img.data = tq_gst::dvppData(mem);
        if (tq_motor_process_batch_dvpp(m.handle, &img, 1, m.result.get()) != 0) {
            err = "the detector failed on a DVPP frame";
            return false;
        }
        return true;
    }
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &m.info, buf, GST_MAP_READ)) {
        err = "cannot map the frame";
        return false;
    }
    const uint8_t *y = static_cast<const uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
    const uint8_t *uv = static_cast<const uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 1));
    const size_t ys = static_cast<size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0));
    const size_t uvs = static_cast<size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 1));
    // The frame can be used as it lies only if both strides match and the chroma plane follows
    // directly after the padded luma rows. A width of 1916 with a stride of 1916 fails this, since
    // the library's rows are then 1920 bytes.
    const bool packed = ys == stride && uvs == stride && uv == y + stride * rows;
    if (packed && m.ctx.hostMode()) {
        // Points into the mapped buffer, so the frame must stay mapped until the detector has
        // returned.
        img.data = const_cast<uint8_t *>(y);
    } else {
        // Repacked into the library's layout (an odd last row repeated).
        m.staging.resize(bytes);
        for (size_t r = 0; r < rows; ++r) {
            // The source row is held at the last real one. If 5 rows are padded to 6, row 5 reads
            // min(5, 4) = 4, which repeats the last row instead of reading past the plane.
            std::copy_n(y + std::min(r, static_cast<size_t>(h) - 1) * ys, static_cast<size_t>(w),
                        m.staging.data() + r * stride);
        }
        // Bytes in a chroma row: one interleaved pair for every two pixels, rounded up. A width of
        // 5 gives 3 pairs, 6 bytes.
        const size_t cw = static_cast<size_t>((w + 1) / 2) * 2;
        for (size_t r = 0; r < rows / 2; ++r) {
            std::copy_n(uv + std::min(r, static_cast<size_t>((h + 1) / 2) - 1) * uvs, cw,
                        m.staging.data() + stride * rows + r * stride);
        }
        img.data = m.staging.data();
    }
    // When the run mode is not the host's, the detector needs the frame in device memory, so it is
    // copied there from the mapped buffer or from staging.
    if (!m.ctx.hostMode()) {
        if (m.deviceBytes < bytes) {
            if (m.deviceFrame != nullptr) aclrtFree(m.deviceFrame);
            // Cleared before the new allocation, so that if it fails neither the next frame nor
            // releaseDetector touches the freed block.
            m.deviceFrame = nullptr;
            m.deviceBytes = 0;
            if (aclrtMalloc(&m.deviceFrame, bytes, ACL_MEM_MALLOC_HUGE_FIRST) != ACL_SUCCESS) {
                gst_video_frame_unmap(&frame);
                err = "cannot allocate a frame on the device";
                return false;
            }
            m.deviceBytes = bytes;
        }
        if (aclrtMemcpy(m.deviceFrame, m.deviceBytes, img.data, bytes, ACL_MEMCPY_HOST_TO_DEVICE) != ACL_SUCCESS) {
            gst_video_frame_unmap(&frame);
            err = "cannot copy the frame to the device";
            return false;
        }
        img.data = static_cast<uint8_t *>(m.deviceFrame);
    }
    const int32_t rc = tq_motor_process_batch(m.handle, &img, 1, m.result.get());
    gst_video_frame_unmap(&frame);
    if (rc != 0) {
        err = "the detector failed with status " + std::to_string(rc);
        return false;
    }
    return true;
}

GstFlowReturn transformIp(GstBaseTransform *bt, GstBuffer *buf) {
    TqDetect *d = self(bt);
    Impl &m = *d->impl;
    GST_OBJECT_LOCK(d);
    // The interval may change while playing, so it is read afresh for each buffer. Its property
    // has a minimum of 1, which keeps the modulo below defined.
    const guint interval = d->interval;
    GST_OBJECT_UNLOCK(d);
    const int64_t index = m.frames++;
    const bool due = index % static_cast<int64_t>(interval) == 0;
    // Added before the interval is checked, so skipped frames carry their index too. With an
    // interval of 3, frames 0 and 3 are marked detected, 1 and 2 not.
    GstStructure *info = tq_gst::addFrameInfo(buf);
    gst_structure_set(info, "frame", G_TYPE_INT64, index, "detected", G_TYPE_BOOLEAN, due, nullptr);
    if (!due) return GST_FLOW_OK;
    const auto t0 = std::chrono::steady_clock::now();
    std::string err;
    if (!detect(d, buf, err)) {
        GST_ELEMENT_ERROR(d, STREAM, FAILED, ("Detection failed on frame %" G_GINT64_FORMAT, index),
                          ("%s", err.c_str()));
        return GST_FLOW_ERROR;
    }
    // Covers all of detect: mapping, repacking and the device copy as well as the model itself,
    // but not the attaching of metas.
    const auto took = static_cast<GstClockTime>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
    tq_gst::addBoxes(buf, *m.result, GST_VIDEO_INFO_WIDTH(&m.info), GST_VIDEO_INFO_HEIGHT(&m.info),
                     [&](int c) { return m.names.name(c); });
    // A detection slower than the latency reported tells the pipeline to ask again.
    GST_OBJECT_LOCK(d);
    // The margin of a quarter keeps small variations from causing a stream of latency messages.
    // From 40 ms, a detection of 45 ms changes nothing, while one of 52 ms becomes the new value.
    // After start the latency is 0, so the first detection normally reports.
    const bool grew = took > m.latency + m.latency / 4;
    if (grew) m.latency = took;
    GST_OBJECT_UNLOCK(d);
    // Posted after the lock is released, because posting takes the object lock itself.
    if (grew) gst_element_post_message(GST_ELEMENT(d), gst_message_new_latency(GST_OBJECT(d)));
    return GST_FLOW_OK;
}

}  // namespace

static void tq_detect_class_init(TqDetectClass *klass) {
    GObjectClass *oc = G_OBJECT_CLASS(klass);
    GstBaseTransformClass *bc = GST_BASE_TRANSFORM_CLASS(klass);
    tq_gst::setUpElementClass(
        klass, {"TQ motor detector", "Filter/Analyzer/Video",
                "Detects objects in NV12 frames (system or DVPP memory) and attaches one region-of-interest meta per "
                "box, ids 0..n-1, with a \"detection\" structure",
                TQ_GST_NV12_CAPS, TQ_GST_NV12_CAPS, setProperty, getProperty, finalize});
    const GParamFlags flags = tq_gst::kStartParam;
    g_object_class_install_property(
        oc, PROP_MODEL, g_param_spec_string("model", "Model", "Offline model file of the detector", nullptr, flags));
    g_object_class_install_property(
        oc, PROP_THRESHOLD,
        g_param_spec_float("threshold", "Threshold", "A box is kept when its score is greater than this", 0.0f, 1.0f,
                           0.25f, flags));
    g_object_class_install_property(
        oc, PROP_LABELS,
        g_param_spec_string("labels", "Labels",
                            "Class names file, one per line (default: classes.txt beside the model; a class without a "
                            "name is shown by its number)",
                            nullptr, flags));
    g_object_class_install_property(
        oc, PROP_INTERVAL,
        g_param_spec_uint(
            "interval", "Interval",
            "Detect every Nth frame (1: every frame; N: frames 0, N, 2N, ... of the stream); the others "
            "pass with no new meta",
            1, G_MAXINT, 1,
            static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING)));
    g_object_class_install_property(oc, PROP_DEVICE, tq_gst::deviceParam("Device the detector runs on"));
    bc->start = start;
    bc->stop = stop;
    bc->set_caps = setCaps;
    bc->sink_event = sinkEvent;
    bc->query = query;
    bc->transform_ip = transformIp;
    // Input and output caps are the same here, and with TRUE the base class would go into
    // passthrough, where it does not make the buffer writable; metas can be added only to a
    // writable buffer.
    bc->passthrough_on_same_caps = FALSE;
    GST_DEBUG_CATEGORY_INIT(tq_detect_debug, "tqdetect", 0, "TQ motor detector");
}

static void tq_detect_init(TqDetect *d) {
    d->model = nullptr;
    d->labels = nullptr;
    // The starting values here must agree with the defaults declared in the class's property
    // specs, since GObject does not apply those to the fields by itself.
    d->threshold = 0.25f;
    d->interval = 1;
    d->device = 0;
    d->impl = new Impl();
    gst_base_transform_set_in_place(GST_BASE_TRANSFORM(d), TRUE);
    gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(d), FALSE);
}
