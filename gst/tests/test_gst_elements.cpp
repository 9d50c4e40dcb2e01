// tqdetect, tqtrack and tqpublish in GstHarness, our plugin alone: the ROI
// metas against the library's boxes on the sample frames (system and DVPP
// memory), caps, the interval, the end of the stream, the latency query, and
// properties that cannot work (an error naming what is wrong, no crash).
#include <gst/check/gstharness.h>
#include <gst/video/video.h>

#include <opencv2/imgcodecs.hpp>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "acl/acl.h"
#include "acl_env.h"
#include "dvpp_memory.h"
#include "frame_convert.h"
#include "gst_support.h"
#include "hostacl/testing.h"
#include "tq_det_motor.h"

namespace {

using namespace tq_tool_test;
using frame_convert::bgrToNv12;
using frame_convert::rowsOf;
using frame_convert::strideOf;
using tq_gst_test::Messages;

class GstEnvironment : public ::testing::Environment {
public:
    // An environment is set up after main() has started and before the first test, so the
    // variables initGst() sets are in place when gst_init() reads them.
    void SetUp() override { tq_gst_test::initGst(false); }
};
::testing::Environment *const kGst = ::testing::AddGlobalTestEnvironment(new GstEnvironment);

const std::string kModelDir = std::string(TQ_SOURCE_DIR) + "/model";

// The line number in classes.txt, counted from 0, is the class id. Blank lines are kept, as
// dropping one would shift the names after it.
std::vector<std::string> classNames() {
    std::vector<std::string> names;
    std::ifstream in(kModelDir + "/classes.txt");
    for (std::string l; std::getline(in, l);) names.push_back(l);
    return names;
}

// A frame in the library's layout and the boxes the library finds in it,
// with a context of the test's own (the elements make theirs current on
// the thread that pushes).
struct Sample {
    std::string name;
    int width = 0, height = 0;
    std::vector<uint8_t> nv12;
    // On the heap, so moving a Sample into the vector moves a pointer and not the whole result.
    std::unique_ptr<tq_motor_result> boxes = std::make_unique<tq_motor_result>();
};

// Owns a context on device 0 and a detector made in it, the reference the elements are compared
// with. The constructor uses EXPECT_ because gtest's ASSERT_ macros return a void value, which a
// constructor cannot do.
class Library {
public:
    Library() {
        // Creating the context also makes it current on this thread, which tq_motor_init() below
        // relies on.
        EXPECT_EQ(aclrtCreateContext(&ctx_, 0), ACL_SUCCESS);
        tq_motor_param p{};
        p.model_path = modelPath().c_str();
        // detectDesc() names no threshold, so the exact comparisons hold only while this value
        // picks the same boxes as the element's default.
        p.conf_threshold = 0.25f;
        EXPECT_EQ(tq_motor_init(&handle_, &p), 0);
    }
    ~Library() {
        // The detector is released in the context it was made in, and that context is destroyed
        // last.
        aclrtSetCurrentContext(ctx_);
        tq_motor_release(handle_);
        aclrtDestroyContext(ctx_);
    }
    void detect(Sample &s) {
        ASSERT_EQ(aclrtSetCurrentContext(ctx_), ACL_SUCCESS);
        // Width and height are the picture's own, while the buffer behind them is padded to
        // strideOf(width) by rowsOf(height). The image points into s.nv12, which has to outlive
        // the call.
        zr_img img{s.nv12.data(), s.width, s.height, 0};
        ASSERT_EQ(tq_motor_process_batch(handle_, &img, 1, s.boxes.get()), 0);
    }

private:
    aclrtContext ctx_ = nullptr;
    void *handle_ = nullptr;
};

// Detects the sample frames once, on the first call, and hands out the same vector afterwards.
// Tests that need one frame take front() and some assert that it has boxes, so the first file in
// the list has to be a picture in which the detector finds something.
std::vector<Sample> &samples() {
    static std::vector<Sample> all = [] {
        std::vector<Sample> v;
        // Lives only inside this lambda, so its context and detector are gone before a test
        // creates its elements.
        Library lib;
        // Widths that are and are not a multiple of 16 (the element repacks those), portrait and landscape.
        for (const char *f :
             {"samples/sample_1920x1080.jpg", "samples/sample_1080x1920.jpg", "samples/sample_300x100.jpg",
              "samples/sample_640x480.jpg", "eval/frame_000_1920x1080.jpg", "eval/frame_001_960x540.jpg"}) {
            Sample s;
            s.name = f;
            const cv::Mat bgr = cv::imread(kModelDir + "/" + f, cv::IMREAD_COLOR);
            EXPECT_FALSE(bgr.empty()) << f;
            s.width = bgr.cols;
            s.height = bgr.rows;
            s.nv12 = bgrToNv12(bgr);
            lib.detect(s);
            v.push_back(std::move(s));
        }
        return v;
    }();
    return all;
}

// The memory feature stands directly after the media type: a 640x480 sample in DVPP memory gives
// "video/x-raw(memory:DVPP),format=NV12,width=640,height=480,framerate=10/1".
std::string capsOf(const Sample &s, bool dvpp = false) {
    return std::string("video/x-raw") + (dvpp ? "(memory:DVPP)" : "") +
           ",format=NV12,width=" + std::to_string(s.width) + ",height=" + std::to_string(s.height) + ",framerate=10/1";
}

// The frame in a system-memory buffer of GStreamer's own layout for its caps.
GstBuffer *systemBuffer(const Sample &s) {
    GstVideoInfo info;
    gst_video_info_set_format(&info, GST_VIDEO_FORMAT_NV12, static_cast<guint>(s.width), static_cast<guint>(s.height));
    GstBuffer *buf = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
    GstVideoFrame f;
    EXPECT_TRUE(gst_video_frame_map(&f, &info, buf, GST_MAP_WRITE));
    // These describe the source only. The destination takes its strides from the mapped
    // GstVideoFrame, and the two can differ for a width such as 1080 that is not a multiple of 16.
    // That is why the loop copies row by row: one block copy would slant the picture.
    const size_t stride = strideOf(s.width), rows = rowsOf(s.height);
    for (int plane = 0; plane < 2; ++plane) {
        // NV12 has one chroma row for two luma rows, rounded up: 480 rows give 240, and 481 would
        // give 241.
        const size_t n = plane == 0 ? static_cast<size_t>(s.height) : static_cast<size_t>((s.height + 1) / 2);
        // Chroma starts after the padded luma rows, at stride * rows, and not at stride * height.
        const uint8_t *src = s.nv12.data() + (plane == 0 ? 0 : stride * rows);
        for (size_t r = 0; r < n; ++r) {
            std::memcpy(static_cast<uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&f, plane)) +
                            r * static_cast<size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&f, plane)),
                        src + r * stride, static_cast<size_t>(s.width));
        }
    }
    gst_video_frame_unmap(&f);
    return buf;
}

// The frame in one DVPP block of the plugin's allocator, in the library's layout.
GstBuffer *dvppBuffer(const Sample &s) {
    GstAllocator *a = gst_allocator_find("DVPP");
    EXPECT_NE(a, nullptr);
    // ASSERT_ cannot be used in a function that returns a value, so a missing allocator is
    // recorded above and an empty buffer goes back to the caller.
    if (a == nullptr) return gst_buffer_new();
    // The block holds the whole padded picture but not its pixels yet; the caller puts them there
    // with fillDvpp().
    GstMemory *mem = gst_allocator_alloc(a, s.nv12.size(), nullptr);
    gst_object_unref(a);
    EXPECT_NE(mem, nullptr);
    GstMapInfo no;
    // An ordinary read map has to be refused, since the memory's address is the device's.
    // fillDvpp() gets through with the plugin's own map flag.
    EXPECT_FALSE(gst_memory_map(mem, &no, GST_MAP_READ)) << "DVPP memory is not the host's to map";
    GstBuffer *buf = gst_buffer_new();
    // The buffer takes over the reference to mem, so there is no unref here.
    gst_buffer_append_memory(buf, mem);
    return buf;
}

// The frame's bytes put where a decoder would have written them, by a copy
// onto the device of the test's own.
void fillDvpp(GstMemory *mem, const std::vector<uint8_t> &bytes) {
    GstMapInfo map;
    // With this flag the map yields a device address. The bytes therefore go through aclrtMemcpy,
    // and a plain memcpy to map.data would be wrong.
    ASSERT_TRUE(gst_memory_map(mem, &map, TQ_GST_MAP_DVPP));
    ASSERT_EQ(aclrtMemcpy(map.data, map.size, bytes.data(), bytes.size(), ACL_MEMCPY_HOST_TO_DEVICE), ACL_SUCCESS);
    gst_memory_unmap(mem, &map);
}

// Checks the ROIs of buf against the library's boxes.
void expectBoxes(GstBuffer *buf, const Sample &s) {
    static const std::vector<std::string> names = classNames();
    const tq_motor_result &r = *s.boxes;
    for (int i = 0; i < r.num_boxes; ++i) {
        SCOPED_TRACE("box " + std::to_string(i));
        const tq_motor_box &b = r.boxes[i];
        GstVideoRegionOfInterestMeta *roi = gst_buffer_get_video_region_of_interest_meta_id(buf, i);
        ASSERT_NE(roi, nullptr);
        // A class id beyond the names in classes.txt is expected to give an empty label: with 3
        // names, id 3 already does.
        const std::string label = b.class_id < static_cast<int>(names.size()) ? names[b.class_id] : "";
        EXPECT_EQ(g_quark_to_string(roi->roi_type), label);
        EXPECT_EQ(roi->parent_id, -1);
        EXPECT_EQ(roi->x, static_cast<guint>(b.x1));
        EXPECT_EQ(roi->y, static_cast<guint>(b.y1));
        // The meta stores a corner and a size where the library has two corners: x1 = 100 and x2 =
        // 180 become x = 100 and w = 80.
        EXPECT_EQ(roi->w, static_cast<guint>(b.x2 - b.x1));
        EXPECT_EQ(roi->h, static_cast<guint>(b.y2 - b.y1));
        GstStructure *d = gst_video_region_of_interest_meta_get_param(roi, "detection");
        ASSERT_NE(d, nullptr);
        double v = -1;
        // Corners are expected as fractions of the frame, each divided by the width or the height:
        // x1 = 480 in a frame 1920 wide is 0.25.
        const std::pair<const char *, double> want[] = {{"x_min", double(b.x1) / s.width},
                                                        {"y_min", double(b.y1) / s.height},
                                                        {"x_max", double(b.x2) / s.width},
                                                        {"y_max", double(b.y2) / s.height},
                                                        {"confidence", b.score}};
        for (const auto &w : want) {
            ASSERT_TRUE(gst_structure_get_double(d, w.first, &v)) << w.first;
            // Equality is exact, without a tolerance, so the element has to do the same division
            // in double precision.
            EXPECT_EQ(v, w.second) << w.first;
        }
        gint id = -1;
        ASSERT_TRUE(gst_structure_get_int(d, "label_id", &id));
        EXPECT_EQ(id, b.class_id);
        // Checked for null first, because comparing a null char pointer with a std::string is
        // undefined.
        ASSERT_NE(gst_structure_get_string(d, "label"), nullptr);
        EXPECT_EQ(gst_structure_get_string(d, "label"), label);
    }
    // Ids run from 0 to num_boxes - 1, so the id num_boxes must find nothing. The count below also
    // catches a surplus ROI whose id lies elsewhere or repeats.
    EXPECT_EQ(gst_buffer_get_video_region_of_interest_meta_id(buf, r.num_boxes), nullptr) << "one ROI too many";
    guint rois = 0;
    // Has to start as null: gst_buffer_iterate_meta_filtered keeps its position here between
    // calls.
    gpointer state = nullptr;
    while (gst_buffer_iterate_meta_filtered(buf, &state, GST_VIDEO_REGION_OF_INTEREST_META_API_TYPE)) ++rois;
    EXPECT_EQ(rois, static_cast<guint>(r.num_boxes));
}

// The frame meta tqdetect leaves: its number and whether it was detected.
void expectFrame(GstBuffer *buf, gint64 index, bool detected) {
    GstCustomMeta *m = gst_buffer_get_custom_meta(buf, "TqFrameMeta");
    ASSERT_NE(m, nullptr);
    GstStructure *s = gst_custom_meta_get_structure(m);
    gint64 frame = -1;
    // Starts as the opposite of what is expected, so a value that was never written cannot pass.
    gboolean was = !detected;
    ASSERT_TRUE(gst_structure_get_int64(s, "frame", &frame));
    ASSERT_TRUE(gst_structure_get_boolean(s, "detected", &was));
    EXPECT_EQ(frame, index);
    EXPECT_EQ(bool(was), detected);
}

std::string detectDesc(const std::string &extra = "") { return "tqdetect model=" + modelPath() + " " + extra; }

TEST(GstDetect, RoiMetasAreTheLibrarysBoxesInSystemMemory) {
    int withBoxes = 0;
    for (const Sample &s : samples()) {
        SCOPED_TRACE(s.name);
        // Counts the samples with at least one box. The check after the loop wants three of them,
        // as comparing empty results would prove little.
        withBoxes += s.boxes->num_boxes > 0;
        GstHarness *h = gst_harness_new_parse(detectDesc().c_str());
        gst_harness_set_src_caps_str(h, capsOf(s).c_str());
        // The push takes over the buffer, whereas the pulled one belongs to the test and is
        // unreferenced below.
        ASSERT_EQ(gst_harness_push(h, systemBuffer(s)), GST_FLOW_OK);
        GstBuffer *out = gst_harness_pull(h);
        ASSERT_NE(out, nullptr);
        expectBoxes(out, s);
        // Each harness holds a new element, whose numbering starts at 0 again.
        expectFrame(out, 0, true);
        gst_buffer_unref(out);
        gst_harness_teardown(h);
    }
    EXPECT_GE(withBoxes, 3) << "the samples should give boxes to compare";
}

// Bytes each copy direction carried while f ran.
struct Copies {
    uint64_t toDevice = 0, toHost = 0, onHost = 0;
};
// The counters are running totals, so only the difference around f() says anything: 1000 before
// and 1600 after means f() copied 600 bytes.
template <typename F>
Copies copiesDuring(F f) {
    const Copies before{hostaclTestMemcpyBytes(ACL_MEMCPY_HOST_TO_DEVICE),
                        hostaclTestMemcpyBytes(ACL_MEMCPY_DEVICE_TO_HOST),
                        hostaclTestMemcpyBytes(ACL_MEMCPY_HOST_TO_HOST)};
    f();
    return {hostaclTestMemcpyBytes(ACL_MEMCPY_HOST_TO_DEVICE) - before.toDevice,
            hostaclTestMemcpyBytes(ACL_MEMCPY_DEVICE_TO_HOST) - before.toHost,
            hostaclTestMemcpyBytes(ACL_MEMCPY_HOST_TO_HOST) - before.onHost};
}

TEST(GstDetect, RoiMetasAreTheLibrarysBoxesInDvppMemoryWithoutAHostCopy) {
    for (const Sample &s : samples()) {
        SCOPED_TRACE(s.name);
        // Indexed by the loop's bool: [0] is the run from system memory, [1] the run from DVPP
        // memory.
        Copies copies[2];
        for (bool dvpp : {false, true}) {
            GstHarness *h = gst_harness_new_parse(detectDesc().c_str());
            gst_harness_set_src_caps_str(h, capsOf(s, dvpp).c_str());
            GstBuffer *in = dvpp ? dvppBuffer(s) : systemBuffer(s);
            // A borrowed pointer, taken before the push gives the buffer away. It serves later to
            // compare the output's memory for identity.
            GstMemory *mem = gst_buffer_peek_memory(in, 0);
            if (dvpp) {
                ASSERT_TRUE(gst_memory_is_type(mem, "DVPP"));
                // Filled before copiesDuring() starts, otherwise the test's own upload would count
                // as the element's.
                fillDvpp(mem, s.nv12);
            }
            GstBuffer *out = nullptr;
            copies[dvpp] = copiesDuring([&] {
                // Inside the lambda a failing ASSERT_ leaves only the lambda. out then stays null,
                // and the check after it ends the test.
                ASSERT_EQ(gst_harness_push(h, in), GST_FLOW_OK);
                out = gst_harness_pull(h);
            });
            ASSERT_NE(out, nullptr);
            if (dvpp) {
                EXPECT_EQ(gst_buffer_peek_memory(out, 0), mem) << "in place: the same DVPP block";
            }
            expectBoxes(out, s);
            gst_buffer_unref(out);
            gst_harness_teardown(h);
        }
        // The frame goes to the device from system memory only; back come the model's outputs alone, alike.
        EXPECT_GE(copies[0].toDevice, s.nv12.size());
        EXPECT_EQ(copies[1].toDevice, 0u);
        EXPECT_EQ(copies[1].toHost, copies[0].toHost);
        EXPECT_EQ(copies[1].onHost, 0u);
    }
}

TEST(GstDetect, TakesNv12InSystemOrDvppMemoryOnly) {
    const Sample &s = samples().front();
    const struct {
        std::string caps;
        bool takes;
    } cases[] = {
        {capsOf(s), true},
        {capsOf(s, true), true},
        {"video/x-raw,format=I420,width=640,height=480,framerate=10/1", false},
        {"video/x-raw,format=NV12,width=16,height=480,framerate=10/1", false},  // narrower than the detector takes
        {"video/x-raw(memory:NVMM),format=NV12,width=640,height=480,framerate=10/1", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.caps);
        GstHarness *h = gst_harness_new_parse(detectDesc().c_str());
        GstCaps *caps = gst_caps_from_string(c.caps.c_str());
        GstPad *sink = gst_element_get_static_pad(h->element, "sink");
        // The query asks the pad whether it would take the caps without setting them, so no frame
        // has to be pushed.
        EXPECT_EQ(bool(gst_pad_query_accept_caps(sink, caps)), c.takes);
        gst_object_unref(sink);
        gst_caps_unref(caps);
        gst_harness_teardown(h);
    }
}

TEST(GstDetect, IntervalDetectsEveryNthFrameAndPassesTheOthersBare) {
    const Sample &s = samples().front();
    ASSERT_GT(s.boxes->num_boxes, 0);
    for (guint interval : {1u, 2u, 3u}) {
        SCOPED_TRACE("interval " + std::to_string(interval));
        GstHarness *h = gst_harness_new_parse(detectDesc("interval=" + std::to_string(interval)).c_str());
        gst_harness_set_src_caps_str(h, capsOf(s).c_str());
        // Seven frames reach past a second detection for each interval: with 3, frames 0, 3 and 6
        // are detected and 1, 2, 4 and 5 are not.
        for (gint64 i = 0; i < 7; ++i) {
            ASSERT_EQ(gst_harness_push(h, systemBuffer(s)), GST_FLOW_OK);
            GstBuffer *out = gst_harness_pull(h);
            const bool due = i % interval == 0;
            // Skipped frames keep their number and carry detected = false, which tells a frame
            // that was not looked at from one in which nothing was found.
            expectFrame(out, i, due);
            if (due) {
                expectBoxes(out, s);
            } else {
                EXPECT_EQ(gst_buffer_get_meta(out, GST_VIDEO_REGION_OF_INTEREST_META_API_TYPE), nullptr) << i;
            }
            gst_buffer_unref(out);
        }
        gst_harness_teardown(h);
    }
}

TEST(GstDetect, AnswersTheLatencyQueryWithUpstreamsAndItsOwn) {
    const Sample &s = samples().front();
    GstHarness *h = gst_harness_new_parse(detectDesc().c_str());
    gst_harness_set_src_caps_str(h, capsOf(s).c_str());
    const GstClockTime upstream = 40 * GST_MSECOND;
    gst_harness_set_upstream_latency(h, upstream);
    gst_harness_set_live(h, TRUE);
    // The frame has to go through before the query, as the element has no detection time to report
    // until then.
    ASSERT_EQ(gst_harness_push(h, systemBuffer(s)), GST_FLOW_OK);
    gst_buffer_unref(gst_harness_pull(h));
    // After a detection: upstream's latency and the time the detection took.
    EXPECT_GT(gst_harness_query_latency(h), upstream);
    gst_harness_teardown(h);
}

// An element that cannot start: the state change fails with an error naming the cause.
struct StartCase {
    const char *desc;  // factory and properties, as gst-launch takes them
    const char *says;  // in the error message
};

TEST(GstElements, SettingsThatCannotWorkFailTheStateChangeWithAMessage) {
    tq_test::TempDir dir("tq_gst_bad_");
    const std::string notModel = (dir.path() / "not_a_model.om").string();
    std::ofstream(notModel) << "this is no offline model";
    const std::string missing = (dir.path() / "missing.om").string();
    const std::string model = modelPath();
    // The first string is the element with its settings, the second a text its error must contain,
    // mostly the offending value or path. Among the cases are a line whose two ends coincide, a
    // line name used twice, and tqpublish with no destination or with two.
    const std::string cases[][2] = {
        {"tqdetect", "No model"},
        {"tqdetect model=" + missing, missing},
        {"tqdetect model=" + notModel, notModel},
        {"tqdetect model=" + (dir.path()).string(), dir.path().string()},
        {"tqdetect model=" + model + " labels=" + (dir.path() / "none.txt").string(),
         (dir.path() / "none.txt").string()},
        {"tqtrack lines=middle", "middle"},
        {"tqtrack lines=\"a:1,1,1,1\"", "a:1,1,1,1"},
        {"tqtrack lines=\"a:0,0,10,10;a:5,5,20,20\"", "a:"},
        {"tqpublish", "location"},
        {"tqpublish location=/x mqtt=mqtt://127.0.0.1/t", "location"},
        {"tqpublish location=" + (dir.path() / "no" / "dir.jsonl").string(), (dir.path() / "no").string()},
        {"tqpublish mqtt=http://127.0.0.1/topic", "MQTT"},
        {"tqpublish mqtt=mqtt://127.0.0.1/t mqtt-credentials=" + (dir.path() / "none").string(),
         (dir.path() / "none").string()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c[0]);
        GError *err = nullptr;
        GstElement *e = gst_parse_launch(c[0].c_str(), &err);
        ASSERT_NE(e, nullptr);
        // gst_parse_launch can return an element and an error together. Both are checked, so that
        // the failure tested comes from the state change and not from parsing.
        ASSERT_EQ(err, nullptr) << err->message;
        // A single element is not wrapped in a pipeline and so has no bus of its own. Without this
        // one its error message would be lost.
        GstBus *bus = gst_bus_new();
        gst_element_set_bus(e, bus);
        EXPECT_EQ(gst_element_set_state(e, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
        // Does not wait: the error must already be on the bus when the state change returns.
        // Messages of other types before it are dropped.
        GstMessage *m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
        ASSERT_NE(m, nullptr);
        const std::string text = tq_gst_test::messageText(m);
        EXPECT_NE(text.find(c[1]), std::string::npos) << text;
        gst_message_unref(m);
        // GStreamer wants an element back in the NULL state before its last reference goes, even
        // after a failed start.
        gst_element_set_state(e, GST_STATE_NULL);
        gst_element_set_bus(e, nullptr);
        gst_object_unref(bus);
        gst_object_unref(e);
    }
}

TEST(GstElements, DetectTrackPublishWriteTheFramesDetectedAndCountAtTheEnd) {
    tq_test::TempDir dir("tq_gst_eos_");
    const Sample &s = samples().front();
    ASSERT_GT(s.boxes->num_boxes, 0);
    const std::string out = (dir.path() / "lines.jsonl").string();
    GstHarness *h =
        gst_harness_new_parse((detectDesc("interval=2") +
                               " ! tqtrack lines=\"down:0,0,0,100\" ! tqpublish stream=cam source=test location=" + out)
                                  .c_str());
    GstBus *bus = gst_bus_new();
    gst_element_set_bus(h->element, bus);
    gst_harness_set_src_caps_str(h, capsOf(s).c_str());
    for (int i = 0; i < 5; ++i) {
        GstBuffer *b = systemBuffer(s);
        // Frames are 100 ms apart, so the detected frames 0, 2 and 4 have the times 0, 0.2 and 0.4
        // s, which the written lines are checked against.
        GST_BUFFER_PTS(b) = static_cast<GstClockTime>(i) * 100 * GST_MSECOND;
        ASSERT_EQ(gst_harness_push(h, b), GST_FLOW_OK);
        GstBuffer *o = gst_harness_pull(h);
        if (i % 2 == 0) {
            // Every box of this still frame is a track's from its second detection on.
            for (int k = 0; k < s.boxes->num_boxes; ++k) {
                GstVideoRegionOfInterestMeta *roi = gst_buffer_get_video_region_of_interest_meta_id(o, k);
                ASSERT_NE(roi, nullptr);
                GstStructure *id = gst_video_region_of_interest_meta_get_param(roi, "object_id");
                // On frame 0 an object_id is optional, as the tracker has seen each box once. From
                // frame 2, the second detection, it is required and at least 1.
                if (i > 0) {
                    ASSERT_NE(id, nullptr) << "frame " << i << " box " << k;
                    gint v = 0;
                    EXPECT_TRUE(gst_structure_get_int(id, "id", &v));
                    EXPECT_GE(v, 1);
                }
            }
        }
        gst_buffer_unref(o);
    }
    // Empties the bus before the end of the stream is sent, so the tq-counts message collected
    // later can only have come from the EOS.
    while (GstMessage *early = gst_bus_pop(bus)) {
        const GstStructure *st = gst_message_get_structure(early);
        EXPECT_FALSE(st != nullptr && gst_structure_has_name(st, "tq-counts")) << "counts before the end";
        gst_message_unref(early);
    }
    ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_eos()));
    Messages m;
    // The harness ends in a bare pad and not in a sink element, so no EOS message is expected. The
    // short deadline is what ends this call.
    tq_gst_test::collect(bus, m, 0.5);
    ASSERT_EQ(m.named("tq-counts").size(), 1u);
    const GValue *counts = gst_structure_get_value(m.named("tq-counts")[0], "counts");
    ASSERT_NE(counts, nullptr);
    // An array is required even when no box crossed the line, as with this still frame.
    EXPECT_TRUE(GST_VALUE_HOLDS_ARRAY(counts));
    const std::vector<json> lines = parseLines(readFile(out));
    ASSERT_EQ(lines.size(), 3u);  // frames 0, 2 and 4
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].at("stream"), "cam");
        EXPECT_EQ(lines[i].at("source"), "test");
        EXPECT_EQ(lines[i].at("frame"), 2 * i);
        // Compared with a small tolerance, because products such as 0.2 * 2 need not equal the
        // parsed decimal bit for bit.
        EXPECT_DOUBLE_EQ(lines[i].at("pts").get<double>(), 0.2 * i);
        EXPECT_EQ(lines[i].at("width"), s.width);
        ASSERT_EQ(lines[i].at("boxes").size(), static_cast<size_t>(s.boxes->num_boxes));
        for (int k = 0; k < s.boxes->num_boxes; ++k) {
            const json &b = lines[i].at("boxes")[k];
            EXPECT_EQ(b.at("x1"), s.boxes->boxes[k].x1);
            EXPECT_EQ(b.at("y2"), s.boxes->boxes[k].y2);
            EXPECT_EQ(b.at("score"), s.boxes->boxes[k].score);
            EXPECT_EQ(b.at("class_id"), s.boxes->boxes[k].class_id);
            // The same rule as for the object_id above: null is allowed on the first line only,
            // and an id is never below 1.
            EXPECT_TRUE(i == 0 ? b.at("track_id").is_null() || b.at("track_id") >= 1 : b.at("track_id") >= 1) << b;
        }
        EXPECT_TRUE(lines[i].at("crossings").is_array());
    }
    gst_harness_teardown(h);
    gst_object_unref(bus);
}

}  // namespace
