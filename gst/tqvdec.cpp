// tqvdec: H.264 and H.265 byte-stream decoded on the platform's video decoder
// (VDEC) into NV12 pictures in DVPP memory, handed downstream as they are
// (caps feature memory:DVPP) or, for a peer that cannot take them, copied to
// system memory. Frames the decoder fails are counted, each with a warning,
// and the stream goes on.
#include <gst/video/gstvideodecoder.h>
#include <gst/video/video.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "acl/acl.h"
#include "dvpp_memory.h"
#include "element_class.h"
#include "elements.h"
#include "frame_layout.h"
#include "platform.h"
#include "vdec_decoder.h"

// Ties GStreamer's frame bookkeeping to a hardware channel that returns pictures later than it
// takes frames. handleFrame() sends each input under its system frame number, and outputPicture()
// uses the number that comes back with a picture to find the waiting frame. The channel opens with
// the first frame after a start, drain or flush, using the parameters setFormat() stored. drain()
// empties it before closing, while flush() closes it and discards what is inside. Device calls
// need the element's context current on the calling thread, hence the bind() calls ahead of them.
GST_DEBUG_CATEGORY_STATIC(tq_vdec_debug);
#define GST_CAT_DEFAULT tq_vdec_debug

namespace {

// Pictures in the pool: the decoder's lag, what downstream holds, a few more.
constexpr int kPictures = 24;
// A frame not out this many frames after a later one was failed by the decoder.
constexpr guint32 kReorder = 32;

struct Impl {
    // Shared with the pictures handed downstream, which may be let go after
    // the element stopped (a sink's queue, the base class's frames).
    std::shared_ptr<tq_gst::Context> ctx;
    // Null while no channel is open, which drain(), takePictures() and closeDecoder() test for.
    std::unique_ptr<VdecDecoder> dec;
    AVCodecParameters *par = nullptr;
    GstVideoCodecState *input = nullptr;  // the stream's caps, for the output state
    // Atomic because the thread that flushes or changes state sets it while the streaming thread
    // waits in handleFrame().
    std::atomic<bool> stop{false};
    bool dvpp = false;  // downstream takes DVPP memory
    // Size of the output caps last negotiated. setFormat() zeroes it so that the next picture
    // negotiates again, even at the same size.
    int width = 0, height = 0;
    // How many of the open channel's failures have been warned about. It restarts with each
    // channel, whereas TqVdec::failed runs on until the next start().
    int64_t failedSeen = 0;
    // Frames sent and pictures out of the channel: the decoder's lag, the
    // most of which (in frames) is the latency reported.
    int64_t sent = 0, out = 0, lag = 0;
    std::vector<uint8_t> host;  // a picture on its way to system memory
};

}  // namespace

struct TqVdec {
    GstVideoDecoder parent;
    gint device;
    gint64 failed;
    Impl *impl;
};
struct TqVdecClass {
    GstVideoDecoderClass parent_class;
};

G_DEFINE_TYPE(TqVdec, tq_vdec, GST_TYPE_VIDEO_DECODER)

namespace {

enum { PROP_0, PROP_DEVICE, PROP_FAILED };

TqVdec *self(gpointer p) { return reinterpret_cast<TqVdec *>(p); }

// "failed" can be read but not set, so its id ends in the warning. A new device is used from the
// next start().
void setProperty(GObject *obj, guint id, const GValue *v, GParamSpec *pspec) {
    TqVdec *d = self(obj);
    if (id == PROP_DEVICE) {
        GST_OBJECT_LOCK(d);
        d->device = g_value_get_int(v);
        GST_OBJECT_UNLOCK(d);
    } else {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
    }
}

void getProperty(GObject *obj, guint id, GValue *v, GParamSpec *pspec) {
    TqVdec *d = self(obj);
    GST_OBJECT_LOCK(d);
    if (id == PROP_DEVICE) {
        g_value_set_int(v, d->device);
    } else if (id == PROP_FAILED) {
        g_value_set_int64(v, d->failed);
    } else {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
    }
    GST_OBJECT_UNLOCK(d);
}

// The codec parameters and the input state outlive start() and stop(), so they are released here.
void finalize(GObject *obj) {
    TqVdec *d = self(obj);
    avcodec_parameters_free(&d->impl->par);
    if (d->impl->input != nullptr) gst_video_codec_state_unref(d->impl->input);
    delete d->impl;
    G_OBJECT_CLASS(tq_vdec_parent_class)->finalize(obj);
}

// Does nothing without an open channel. The context is bound first, as the caller may be on a
// thread where it is not current.
void closeDecoder(Impl &m) {
    if (m.dec) {
        m.ctx->bind();
        m.dec->close();
        m.dec.reset();
    }
}

gboolean start(GstVideoDecoder *vd) {
    TqVdec *d = self(vd);
    GST_OBJECT_LOCK(d);
    const int device = d->device;
    d->failed = 0;
    GST_OBJECT_UNLOCK(d);
    std::string err;
    // A new context for each start; pictures still held downstream from an earlier run keep their
    // own reference to the old one.
    d->impl->ctx = std::make_shared<tq_gst::Context>();
    if (!d->impl->ctx->open(device, err)) {
        d->impl->ctx.reset();
        GST_ELEMENT_ERROR(d, RESOURCE, FAILED, ("%s", err.c_str()), (nullptr));
        return FALSE;
    }
    d->impl->failedSeen = 0;
    d->impl->lag = 0;
    return TRUE;
}

gboolean stop(GstVideoDecoder *vd) {
    Impl &m = *self(vd)->impl;
    closeDecoder(m);
    // The channel has to be closed before this, since closing binds the context.
    m.ctx.reset();  // closed with the last picture downstream
    return TRUE;
}

// Declared early because setFormat() has to empty the old channel.
GstFlowReturn drain(GstVideoDecoder *vd);

// Stores the parameters for openDecoder() without opening anything, so a stream that sends no
// frame takes up no channel.
gboolean setFormat(GstVideoDecoder *vd, GstVideoCodecState *state) {
    TqVdec *d = self(vd);
    Impl &m = *d->impl;
    const GstStructure *s = gst_caps_get_structure(state->caps, 0);
    if (m.par == nullptr) m.par = avcodec_parameters_alloc();
    AVCodecParameters *par = m.par;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = gst_structure_has_name(s, "video/x-h265") ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
    par->format = AV_PIX_FMT_YUV420P;
    par->color_range = AVCOL_RANGE_MPEG;
    gint w = 0, h = 0;
    gst_structure_get_int(s, "width", &w);
    gst_structure_get_int(s, "height", &h);
    par->width = w;
    par->height = h;
    const gchar *profile = gst_structure_get_string(s, "profile");
    const std::string p = profile != nullptr ? profile : "";
    par->profile = p == "baseline"               ? FF_PROFILE_H264_BASELINE
                   : p == "constrained-baseline" ? FF_PROFILE_H264_CONSTRAINED_BASELINE
                   : p == "main"                 ? FF_PROFILE_H264_MAIN
                                                 : FF_PROFILE_H264_HIGH;
    // Checked before the drain, so an unsuitable stream is refused without touching the open
    // channel.
    const std::string why = vdecUnsuitable(par);
    if (!why.empty()) {
        GST_ELEMENT_ERROR(d, STREAM, WRONG_TYPE, ("VDEC cannot decode this stream: %s", why.c_str()), (nullptr));
        return FALSE;
    }
    drain(vd);  // the old stream's pictures go out first, in its caps
    if (m.input != nullptr) gst_video_codec_state_unref(m.input);
    // Swapped after the drain because outputPicture() builds its output caps from m.input, and the
    // old pictures need the old state.
    m.input = gst_video_codec_state_ref(state);
    m.width = m.height = 0;
    return TRUE;
}

// Returns at once if a channel is open. The caller must have bound the context, as handleFrame()
// does. The per-channel counters start again here; the reported lag does not.
bool openDecoder(TqVdec *d) {
    Impl &m = *d->impl;
    if (m.dec) return true;
    std::string err;
    m.dec = std::make_unique<VdecDecoder>();
    if (!m.dec->open(m.par, kPictures, GST_OBJECT_NAME(d), false, err)) {
        m.dec.reset();
        GST_ELEMENT_ERROR(d, RESOURCE, FAILED, ("Cannot open the video decoder: %s", err.c_str()), (nullptr));
        return false;
    }
    m.failedSeen = 0;
    m.sent = m.out = 0;
    return true;
}

// Chooses the memory type by asking the peer whether it accepts the caps with the DVPP feature,
// and leaves the answer in m.dvpp for outputPicture(). It runs from gst_video_decoder_negotiate(),
// after an output state has been set; without one it fails.
gboolean negotiate(GstVideoDecoder *vd) {
    TqVdec *d = self(vd);
    Impl &m = *d->impl;
    GstVideoCodecState *state = gst_video_decoder_get_output_state(vd);
    if (state == nullptr) return FALSE;
    GstCaps *caps = gst_video_info_to_caps(&state->info);
    GstCaps *dvpp = gst_caps_copy(caps);
    gst_caps_set_features(dvpp, 0, gst_caps_features_new(TQ_GST_DVPP_FEATURE, nullptr));
    m.dvpp = gst_pad_peer_query_accept_caps(GST_VIDEO_DECODER_SRC_PAD(vd), dvpp);
    // The output state owns its caps, so the previous ones are released. One of the two new sets
    // is handed over and the other is unreferenced.
    if (state->caps != nullptr) gst_caps_unref(state->caps);
    if (m.dvpp) {
        state->caps = dvpp;
        gst_caps_unref(caps);
    } else {
        state->caps = caps;
        gst_caps_unref(dvpp);
    }
    GST_INFO_OBJECT(d, "pictures go downstream in %s memory", m.dvpp ? "DVPP" : "system");
    gst_video_codec_state_unref(state);
    // The parent's negotiate pushes the caps placed in the state above, so the choice has to be
    // made before this call.
    return GST_VIDEO_DECODER_CLASS(tq_vdec_parent_class)->negotiate(vd);
}

// Catches up with the channel's own count: from 2 seen to 5 failed posts three warnings with three
// successive totals.
void countFailures(TqVdec *d) {
    Impl &m = *d->impl;
    const int64_t failed = m.dec ? m.dec->failed() : 0;
    while (m.failedSeen < failed) {
        ++m.failedSeen;
        GST_OBJECT_LOCK(d);
        const gint64 total = ++d->failed;
        // Released before the warning, because posting a message takes this same lock.
        GST_OBJECT_UNLOCK(d);
        // A warning on the bus; the stream goes on.
        GST_ELEMENT_WARNING(d, STREAM, DECODE, ("The video decoder failed a frame"),
                            ("%" G_GINT64_FORMAT " frames failed so far", total));
    }
}

// Pairs a picture with its frame, attaches or copies the pixels and pushes the result. Once the
// frame has been fetched, each way out either releases or finishes it; otherwise the base class
// would keep it pending.
GstFlowReturn outputPicture(TqVdec *d, VdecDecoder::Picture &pic) {
    GstVideoDecoder *vd = GST_VIDEO_DECODER(d);
    Impl &m = *d->impl;
    // The number handleFrame() passed to send() comes back as the picture's pts.
    const guint32 id = static_cast<guint32>(pic.pts);
    // Frames older than this one by more than any reordering were failed by the decoder.
    GList *frames = gst_video_decoder_get_frames(vd);
    for (GList *l = frames; l != nullptr; l = l->next) {
        auto *f = static_cast<GstVideoCodecFrame *>(l->data);
        // For picture 100, frame 67 goes, as 67 + 32 is below 100, while frame 68 stays.
        if (f->system_frame_number + kReorder < id) {
            // Releasing uses up a reference, so one is added here; the list's own references are
            // dropped with the list.
            gst_video_decoder_release_frame(vd, gst_video_codec_frame_ref(f));
        }
    }
    g_list_free_full(frames, reinterpret_cast<GDestroyNotify>(gst_video_codec_frame_unref));
    GstVideoCodecFrame *frame = gst_video_decoder_get_frame(vd, static_cast<int>(id));
    // The frame was already let go, so there is nothing to attach the picture to and the stream
    // goes on.
    if (frame == nullptr) return GST_FLOW_OK;
    if (pic.width != m.width || pic.height != m.height) {
        // A new size: new caps from this picture on.
        GstVideoCodecState *out = gst_video_decoder_set_output_state(
            vd, GST_VIDEO_FORMAT_NV12, static_cast<guint>(pic.width), static_cast<guint>(pic.height), m.input);
        gst_video_codec_state_unref(out);
        // Negotiating settles m.dvpp, which the branches below depend on. The size is stored after
        // it succeeds, so a failure is tried again with the next picture.
        if (!gst_video_decoder_negotiate(vd)) {
            gst_video_decoder_release_frame(vd, frame);
            return GST_FLOW_NOT_NEGOTIATED;
        }
        m.width = pic.width;
        m.height = pic.height;
    }
    // The picture's planes are padded: the chroma starts at stride * rows, not at stride * height.
    const size_t stride = frame_convert::strideOf(pic.width), rows = frame_convert::rowsOf(pic.height);
    const size_t bytes = frame_convert::nv12Bytes(pic.width, pic.height);
    if (m.dvpp) {
        GstBuffer *buf = gst_buffer_new();
        // The picture goes back to the decoder's pool (its last one freed)
        // on whatever thread lets it go: with the element's context current.
        std::shared_ptr<uint8_t> held(pic.data.get(), [picture = pic.data, ctx = m.ctx](uint8_t *) mutable {
            ctx->bind();
            picture.reset();
        });
        gst_buffer_append_memory(buf, tq_gst::wrapDvpp(std::move(held), bytes));
        gsize offset[GST_VIDEO_MAX_PLANES] = {0, stride * rows, 0, 0};
        gint strides[GST_VIDEO_MAX_PLANES] = {static_cast<gint>(stride), static_cast<gint>(stride), 0, 0};
        // Downstream would otherwise work out strides and plane offsets from width and height
        // alone and miss the padding.
        gst_buffer_add_video_meta_full(buf, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_NV12,
                                       static_cast<guint>(pic.width), static_cast<guint>(pic.height), 2, offset,
                                       strides);
        frame->output_buffer = buf;
    } else {
        GstFlowReturn r = gst_video_decoder_allocate_output_frame(vd, frame);
        if (r != GST_FLOW_OK) {
            gst_video_decoder_release_frame(vd, frame);
            return r;
        }
        // Copying takes two steps, device to this buffer and then row by row, because the output
        // frame may have strides of its own. The buffer is kept between pictures to avoid an
        // allocation each time.
        m.host.resize(bytes);
        if (aclrtMemcpy(m.host.data(), bytes, pic.data.get(), bytes, ACL_MEMCPY_DEVICE_TO_HOST) != ACL_SUCCESS) {
            gst_video_decoder_release_frame(vd, frame);
            GST_ELEMENT_ERROR(d, RESOURCE, READ, ("Cannot copy a picture to system memory"), (nullptr));
            return GST_FLOW_ERROR;
        }
        GstVideoCodecState *out = gst_video_decoder_get_output_state(vd);
        GstVideoFrame vf;
        const bool mapped = gst_video_frame_map(&vf, &out->info, frame->output_buffer, GST_MAP_WRITE);
        gst_video_codec_state_unref(out);
        if (!mapped) {
            gst_video_decoder_release_frame(vd, frame);
            GST_ELEMENT_ERROR(d, RESOURCE, WRITE, ("Cannot map an output frame"), (nullptr));
            return GST_FLOW_ERROR;
        }
        for (int plane = 0; plane < 2; ++plane) {
            auto *dst = static_cast<uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&vf, plane));
            const size_t ds = static_cast<size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&vf, plane));
            // Chroma has half the rows, rounded up: a height of 719 gives 719 luma rows and 360
            // chroma rows.
            const size_t n = static_cast<size_t>(plane == 0 ? pic.height : (pic.height + 1) / 2);
            const uint8_t *src = m.host.data() + (plane == 0 ? 0 : stride * rows);
            for (size_t r = 0; r < n; ++r) {
                // The same byte count serves both planes, as the chroma row holds interleaved U
                // and V pairs. A width of 1279 gives 640 pairs, so 1280 bytes.
                std::copy_n(src + r * stride, static_cast<size_t>((pic.width + 1) / 2 * 2), dst + r * ds);
            }
        }
        gst_video_frame_unmap(&vf);
    }
    // pic belongs to takePictures() and lives on during the push below. Without the reset it would
    // hold the picture back from the pool even after downstream had let it go.
    pic.data.reset();
    ++m.out;
    // Takes over the frame and pushes it, so the frame must not be used afterwards.
    return gst_video_decoder_finish_frame(vd, frame);
}

// Puts out what the channel has ready and warns of failures between pictures, so that warnings and
// pictures stay roughly in step. A result other than OK from downstream ends the loop at once and
// is returned.
GstFlowReturn takePictures(TqVdec *d) {
    Impl &m = *d->impl;
    countFailures(d);
    VdecDecoder::Picture pic;
    while (m.dec && m.dec->take(pic)) {
        GstFlowReturn r = outputPicture(d, pic);
        if (r != GST_FLOW_OK) return r;
        countFailures(d);
    }
    return GST_FLOW_OK;
}

// A frame leaves once the decoder has given out its picture, which may take
// as many frames as it holds back: that many frame durations of latency,
// raised (with a latency message) whenever the lag grows.
void reportLag(TqVdec *d) {
    Impl &m = *d->impl;
    const int64_t failed = m.dec ? m.dec->failed() : 0;
    // Failed frames give no picture and must not count as held back: 10 sent, 6 out and 1 failed
    // leave a lag of 3.
    const int64_t lag = m.sent - m.out - failed;
    // The largest lag since start() stands; a smaller one does not lower the latency.
    if (lag <= m.lag || m.input == nullptr) return;
    m.lag = lag;
    const GstVideoInfo &info = m.input->info;
    if (GST_VIDEO_INFO_FPS_N(&info) <= 0 || GST_VIDEO_INFO_FPS_D(&info) <= 0) return;
    // At 25/1 a frame lasts 40 ms, so a lag of 3 reports 120 ms. Without a frame rate there is no
    // duration to multiply, hence the return above.
    const GstClockTime frame = gst_util_uint64_scale(GST_SECOND, static_cast<guint64>(GST_VIDEO_INFO_FPS_D(&info)),
                                                     static_cast<guint64>(GST_VIDEO_INFO_FPS_N(&info)));
    gst_video_decoder_set_latency(GST_VIDEO_DECODER(d), frame * static_cast<guint64>(lag),
                                  frame * static_cast<guint64>(lag));
}

// Sends one frame and puts out whatever has become ready, which is often the picture of an earlier
// frame. It is given a reference to the frame and has to drop or release it on each path.
GstFlowReturn handleFrame(GstVideoDecoder *vd, GstVideoCodecFrame *frame) {
    TqVdec *d = self(vd);
    Impl &m = *d->impl;
    // Read now because the frame is unreferenced before the function ends.
    const guint32 id = frame->system_frame_number;
    // The base class may call from a different streaming thread after a restart, and the current
    // context is a property of the thread.
    if (!m.ctx || !m.ctx->bind()) {
        gst_video_decoder_release_frame(vd, frame);
        GST_ELEMENT_ERROR(d, RESOURCE, FAILED, ("Cannot make the element's context current"), (nullptr));
        return GST_FLOW_ERROR;
    }
    if (!openDecoder(d)) {
        gst_video_decoder_release_frame(vd, frame);
        return GST_FLOW_ERROR;
    }
    GstMapInfo map;
    if (!gst_buffer_map(frame->input_buffer, &map, GST_MAP_READ)) {
        gst_video_decoder_release_frame(vd, frame);
        return GST_FLOW_ERROR;
    }
    GstFlowReturn r = GST_FLOW_OK;
    // Taking pictures can itself make room, so waiting comes second. The wait gives up once m.stop
    // is set, and the frame then ends as FLUSHING, not as an error.
    while (r == GST_FLOW_OK && !m.dec->roomToSend()) {
        r = takePictures(d);
        // The stream lock is held while waiting: downstream gives pictures back as it goes.
        if (r == GST_FLOW_OK && !m.dec->roomToSend() && !m.dec->waitForRoom(m.stop)) r = GST_FLOW_FLUSHING;
    }
    if (r == GST_FLOW_OK) {
        AVPacket *pkt = av_packet_alloc();
        // The packet borrows the mapped bytes and owns no buffer, so the input must stay mapped
        // until send() returns, and freeing the packet leaves the bytes alone.
        pkt->data = map.data;
        pkt->size = static_cast<int>(map.size);
        std::string err;
        if (!m.dec->send(pkt, id, err)) {
            GST_ELEMENT_ERROR(d, STREAM, DECODE, ("The video decoder refused a frame"), ("%s", err.c_str()));
            r = GST_FLOW_ERROR;
        }
        pkt->data = nullptr;
        pkt->size = 0;
        av_packet_free(&pkt);
    }
    gst_buffer_unmap(frame->input_buffer, &map);
    gst_video_codec_frame_unref(frame);  // the base class keeps it until its picture or a release
    if (r == GST_FLOW_OK) {
        ++m.sent;
        // Pictures are taken before reportLag() runs, so those already finished do not inflate the
        // lag.
        r = takePictures(d);
    }
    reportLag(d);
    return r;
}

// Sends the end of the stream, puts out every picture and lets the frames
// that have none go; the next frame opens a new channel.
GstFlowReturn drain(GstVideoDecoder *vd) {
    TqVdec *d = self(vd);
    Impl &m = *d->impl;
    if (!m.dec) return GST_FLOW_OK;
    m.ctx->bind();
    std::string err;
    GstFlowReturn r = GST_FLOW_OK;
    // A failed flush is just a warning: pictures already decoded are still put out below, and the
    // channel is closed either way.
    if (!m.dec->flush(err)) {
        GST_ELEMENT_WARNING(d, STREAM, DECODE, ("The video decoder did not finish the stream"), ("%s", err.c_str()));
    }
    r = takePictures(d);
    // Closed after the pictures are taken, since closing resets m.dec, the source takePictures()
    // reads from.
    closeDecoder(m);
    GList *frames = gst_video_decoder_get_frames(vd);
    for (GList *l = frames; l != nullptr; l = l->next) {
        gst_video_decoder_release_frame(vd, gst_video_codec_frame_ref(static_cast<GstVideoCodecFrame *>(l->data)));
    }
    g_list_free_full(frames, reinterpret_cast<GDestroyNotify>(gst_video_codec_frame_unref));
    return r;
}

// Unlike drain(), puts nothing out: after a seek the old pictures are not wanted. The output size
// is kept, so pictures of the same size need no new caps.
gboolean flush(GstVideoDecoder *vd) {
    closeDecoder(*self(vd)->impl);
    return TRUE;
}

gboolean sinkEvent(GstVideoDecoder *vd, GstEvent *e) {
    Impl &m = *self(vd)->impl;
    // A flush wakes a send waiting for a picture downstream still holds.
    if (GST_EVENT_TYPE(e) == GST_EVENT_FLUSH_START) m.stop = true;
    // Cleared when the flush is over, as otherwise the next wait for room would end at once.
    if (GST_EVENT_TYPE(e) == GST_EVENT_FLUSH_STOP) m.stop = false;
    return GST_VIDEO_DECODER_CLASS(tq_vdec_parent_class)->sink_event(vd, e);
}

GstStateChangeReturn changeState(GstElement *el, GstStateChange t) {
    Impl &m = *self(el)->impl;
    // Set before chaining up: the parent stops the pads and waits for the streaming thread, which
    // may itself be waiting in handleFrame() for a picture.
    if (t == GST_STATE_CHANGE_PAUSED_TO_READY) m.stop = true;
    if (t == GST_STATE_CHANGE_READY_TO_PAUSED) m.stop = false;
    return GST_ELEMENT_CLASS(tq_vdec_parent_class)->change_state(el, t);
}

}  // namespace

static void tq_vdec_class_init(TqVdecClass *klass) {
    GObjectClass *oc = G_OBJECT_CLASS(klass);
    GstElementClass *ec = GST_ELEMENT_CLASS(klass);
    GstVideoDecoderClass *vc = GST_VIDEO_DECODER_CLASS(klass);
    tq_gst::setUpElementClass(
        klass, {"TQ VDEC video decoder", "Codec/Decoder/Video/Hardware",
                "Decodes H.264 and H.265 byte-stream on the platform's video decoder into NV12 in DVPP memory "
                "(memory:DVPP), or in system memory by a copy for a peer that cannot take DVPP memory",
                "video/x-h264, stream-format=byte-stream, alignment=au, width=[128,4096], height=[128,4096]; "
                "video/x-h265, stream-format=byte-stream, alignment=au, width=[128,4096], height=[128,4096]",
                TQ_GST_NV12_CAPS, setProperty, getProperty, finalize});
    g_object_class_install_property(oc, PROP_DEVICE,
                                    tq_gst::deviceParam("Device whose video decoder decodes the stream"));
    g_object_class_install_property(
        oc, PROP_FAILED,
        g_param_spec_int64("failed", "Failed frames",
                           "Frames the decoder failed (damaged, or of a size it cannot take), each also a warning", 0,
                           G_MAXINT64, 0, static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
    ec->change_state = changeState;
    vc->start = start;
    vc->stop = stop;
    vc->set_format = setFormat;
    vc->negotiate = negotiate;
    vc->handle_frame = handleFrame;
    vc->drain = drain;
    // The end of the stream needs the same work as a drain: flush the channel, put out the rest
    // and release frames without a picture.
    vc->finish = drain;
    vc->flush = flush;
    vc->sink_event = sinkEvent;
    GST_DEBUG_CATEGORY_INIT(tq_vdec_debug, "tqvdec", 0, "TQ VDEC video decoder");
}

static void tq_vdec_init(TqVdec *d) {
    d->device = 0;
    d->failed = 0;
    d->impl = new Impl();
    // Each input buffer is one whole access unit, as alignment=au in the sink caps requires, so
    // the base class need not look for frame boundaries.
    gst_video_decoder_set_packetized(GST_VIDEO_DECODER(d), TRUE);
    // Data before caps is refused, which ensures setFormat() has filled m.par when openDecoder()
    // uses it.
    gst_video_decoder_set_needs_format(GST_VIDEO_DECODER(d), TRUE);
}
