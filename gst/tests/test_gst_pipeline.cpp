// The plugin in whole pipelines with Debian's demuxers and parsers: the JSON
// lines, crossings and counts of tq_motor_detect --decoder vdec on the same
// clips; tqvdec's memory (DVPP, or system memory by a copy) and its copies;
// damaged streams and size changes; gst-inspect-1.0.
#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "acl_env.h"
#include "gst_support.h"
#include "hostacl/testing.h"
#include "mqtt_support.h"

namespace {

using namespace tq_tool_test;
using tq_gst_test::gstQuote;
using tq_gst_test::Messages;

class GstEnvironment : public ::testing::Environment {
public:
    void SetUp() override { tq_gst_test::initGst(true); }
};
::testing::Environment *const kGst = ::testing::AddGlobalTestEnvironment(new GstEnvironment);

// Made by the build: the clips, and beside each a JSON file from which lineOf() reads its counting
// line.
const fs::path kTraffic = fs::path(TQ_BINARY_DIR) / "model" / "traffic";

// Shares one temporary folder of encoded clips among the tests of a suite, and checks after each
// test that no platform objects are left over. A test stops its pipeline and drops the samples it
// pulled before it ends, or TearDown() reports them.
class GstPipeline : public ::testing::Test {
protected:
    // Runs once for each suite built on this fixture. GstToolLines is a suite of its own, so a
    // full run encodes the clips a second time into a new folder.
    static void SetUpTestSuite() {
        dir_ = new tq_test::TempDir("tq_gst_pipeline_");
        // B frames (display order differs from decoding order), and an H.265 stream.
        encode(kTraffic / "lanes.mkv", "lanes.mp4", "-c:v libx264 -bf 2 -g 12 -pix_fmt yuv420p");
        encode(kTraffic / "overtake.mkv", "overtake.mkv", "-c:v libx265 -x265-params log-level=error -pix_fmt yuv420p");
        // A bare stream with start codes and no container, so the damage test can overwrite bytes
        // in the middle without breaking a file index.
        encode(kTraffic / "lanes.mkv", "lanes.h264",
               "-c:v libx264 -bf 2 -g 12 -pix_fmt yuv420p -bsf:v h264_mp4toannexb");
    }
    static void TearDownTestSuite() {
        delete dir_;
        // Set back to null because the next suite on this fixture puts its own folder here.
        dir_ = nullptr;
    }
    // Encodes one clip into the suite's folder and returns its path. The extension of name makes
    // ffmpeg choose the container, and filter goes after the input so that it applies to the
    // output.
    static std::string encode(const fs::path &from, const std::string &name, const std::string &codec,
                              const std::string &filter = "") {
        const std::string out = (dir_->path() / name).string();
        const RunResult r = runShell("ffmpeg -hide_banner -loglevel error -y -i " + quote(from.string()) + " " +
                                         filter + " " + codec + " " + quote(out),
                                     dir_->path());
        EXPECT_EQ(r.status, 0) << r.err;
        return out;
    }
    // Every picture, context and channel the pipelines made is gone once they are.
    void SetUp() override { live_ = hostaclTestLiveTotal(); }
    // Compared with the count from SetUp() and not with zero, since objects that existed before
    // the test are not its own.
    void TearDown() override { EXPECT_EQ(hostaclTestLiveTotal(), live_) << "platform objects left behind"; }
    static fs::path path(const std::string &name) { return dir_->path() / name; }
    // Builds the text that both the tool's --line and tqtrack's lines accept, NAME:x1,y1,x2,y2. A
    // line named mid with the points 0, 180, 640, 180 becomes "mid:0,180,640,180".
    static std::string lineOf(const std::string &clip) {
        const json l = json::parse(readFile(kTraffic / (clip + ".json"))).at("line");
        std::string s = l.at("name").get<std::string>() + ":";
        for (size_t k = 0; k < 4; ++k) s += (k ? "," : "") + std::to_string(l.at("points")[k].get<int>());
        return s;
    }
    static tq_test::TempDir *dir_;
    size_t live_ = 0;
};
tq_test::TempDir *GstPipeline::dir_ = nullptr;

struct ToolCase {
    const char *clip;   // in the suite's folder
    const char *demux;  // demuxer and parser
    const char *stem;   // the traffic clip it came from (its counting line)
    // Given to the tool as --every and to tqdetect as interval, so both detect on the same frames.
    int every;
    // Whether a counting line is set. Without one, neither crossings nor counts are expected.
    bool line;
};

// gtest finds this by argument-dependent lookup, so it has to stay in ToolCase's namespace.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const ToolCase &c, std::ostream *os) {
    *os << c.clip << " every " << c.every << (c.line ? " with a line" : "");
}

class GstToolLines : public GstPipeline, public ::testing::WithParamInterface<ToolCase> {};

// Runs the command-line tool and then the pipeline on the same clip with matching settings, and
// requires the two files of JSON lines to be equal byte for byte. Crossings and counts, which the
// pipeline also posts as bus messages, are then compared with the tool's.
TEST_P(GstToolLines, PipelineWritesTheToolsLinesCrossingsAndCounts) {
    const ToolCase &c = GetParam();
    const std::string clip = path(c.clip).string(), name = fs::path(c.clip).stem().string();
    const std::string line = lineOf(c.stem);
    const fs::path toolOut = path(name + ".tool.jsonl"), counts = path(name + ".counts.json");
    const fs::path gstOut = path(name + ".gst.jsonl");
    const RunResult tool =
        runTool("--model " + quote(modelPath()) + " --quiet --decoder vdec --track --every " + std::to_string(c.every) +
                    (c.line ? " --line " + quote(line) + " --counts " + quote(counts.string()) : "") + " --out " +
                    quote(toolOut.string()) + " " + quote(clip),
                dir_->path());
    ASSERT_EQ(tool.status, 0) << tool.err;
    Messages m;
    // The properties repeat the tool's arguments: interval for --every, lines for --line, and the
    // clip's path as source. They have to be changed together, or the files below differ.
    tq_gst_test::runPipeline(
        "filesrc location=" + gstQuote(clip) + " ! " + c.demux + " ! tqvdec ! tqdetect model=" + gstQuote(modelPath()) +
            " interval=" + std::to_string(c.every) + " ! tqtrack" + (c.line ? " lines=" + gstQuote(line) : "") +
            " ! tqpublish location=" + gstQuote(gstOut.string()) + " source=" + gstQuote(clip) + " ! fakesink",
        m);
    ASSERT_TRUE(m.eos) << m.error;
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(m.warnings.empty()) << m.warnings.front();
    const std::string want = readFile(toolOut);
    // Two empty files would compare equal, so the reference must hold something first.
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(readFile(gstOut), want);
    const std::vector<json> lines = parseLines(want);
    size_t boxes = 0, tracked = 0;
    std::vector<json> crossings;
    for (const json &l : lines) {
        for (const json &b : l.at("boxes")) {
            ++boxes;
            tracked += !b.at("track_id").is_null();
        }
        // The key may be missing from a line, in particular when no counting line is set.
        if (l.contains("crossings")) {
            for (const json &x : l.at("crossings")) crossings.push_back(x);
        }
    }
    EXPECT_GT(boxes, 50u) << "a clip with boxes to compare";
    // More than half of the boxes must have a track: of 200 boxes, at least 101.
    EXPECT_GT(tracked, boxes / 2);
    if (!c.line) {
        EXPECT_TRUE(m.named("tq-crossing").empty());
        // Without a line no tq-counts message may come at all, not even one with an empty list.
        EXPECT_TRUE(m.named("tq-counts").empty());
        return;
    }
    // One message per crossing, in the lines' order; the counts at the end are the tool's.
    const auto msgs = m.named("tq-crossing");
    // ASSERT_ rather than EXPECT_, because the loop below indexes both lists with one counter.
    ASSERT_EQ(msgs.size(), crossings.size());
    ASSERT_FALSE(crossings.empty()) << "a clip whose tracks cross its line";
    for (size_t i = 0; i < msgs.size(); ++i) {
        gint64 id = 0;
        guint64 pts = 0;
        EXPECT_EQ(gst_structure_get_string(msgs[i], "line"), crossings[i].at("line").get<std::string>());
        EXPECT_EQ(gst_structure_get_string(msgs[i], "direction"), crossings[i].at("direction").get<std::string>());
        EXPECT_EQ(gst_structure_get_string(msgs[i], "class"), crossings[i].at("class").get<std::string>());
        ASSERT_TRUE(gst_structure_get_int64(msgs[i], "id", &id));
        EXPECT_EQ(id, crossings[i].at("track_id").get<int64_t>());
        // Only the presence and type of pts are checked here, not its value.
        EXPECT_TRUE(gst_structure_get_uint64(msgs[i], "pts", &pts));
    }
    ASSERT_EQ(m.named("tq-counts").size(), 1u);
    const GValue *list = gst_structure_get_value(m.named("tq-counts")[0], "counts");
    ASSERT_NE(list, nullptr);
    // The tool nests its counts as line, direction, class, while the message is a flat list. The
    // list is rebuilt in the tool's shape here so that one comparison covers both.
    json got = json::object();
    const json toolCounts = json::parse(readFile(counts));
    // Starts each line with an empty in and out, so a direction without an entry in the list still
    // equals the tool's empty object. An entry for line mid, direction in, class car and count 3
    // then sets got["mid"]["in"]["car"] to 3.
    for (auto it = toolCounts.begin(); it != toolCounts.end(); ++it)
        got[it.key()] = {{"in", json::object()}, {"out", json::object()}};
    for (guint i = 0; i < gst_value_array_get_size(list); ++i) {
        const GstStructure *s = gst_value_get_structure(gst_value_array_get_value(list, i));
        gint64 n = 0;
        ASSERT_TRUE(gst_structure_get_int64(s, "count", &n));
        // A line name the tool does not have would add a key here and fail the comparison below.
        got[gst_structure_get_string(s, "line")][gst_structure_get_string(s, "direction")]
           [gst_structure_get_string(s, "class")] = n;
    }
    EXPECT_EQ(got, toolCounts);
}

INSTANTIATE_TEST_SUITE_P(Clips, GstToolLines,
                         ::testing::Values(ToolCase{"lanes.mp4", "qtdemux ! h264parse", "lanes", 1, false},
                                           ToolCase{"lanes.mp4", "qtdemux ! h264parse", "lanes", 3, true},
                                           ToolCase{"overtake.mkv", "matroskademux ! h265parse", "overtake", 1, true}));

// The bytes each copy direction carried while a pipeline ran.
struct Copies {
    uint64_t toDevice = 0, toHost = 0;
};

// Runs the same clip twice, with the decoder's pictures left in DVPP memory and with them copied
// to system memory, and compares how many bytes went each way.
TEST_F(GstPipeline, DvppMemoryGoesFromDecoderToDetectorWithoutAHostCopy) {
    const std::string clip = path("lanes.mp4").string();
    std::map<bool, Copies> copies;
    std::map<bool, std::string> out;
    for (bool dvpp : {true, false}) {
        SCOPED_TRACE(dvpp ? "DVPP memory" : "system memory");
        const fs::path lines = path(std::string("copies_") + (dvpp ? "dvpp" : "system") + ".jsonl");
        // The counters are running totals, so the values before the pipeline are subtracted once
        // it has finished.
        const uint64_t h2d = hostaclTestMemcpyBytes(ACL_MEMCPY_HOST_TO_DEVICE);
        const uint64_t d2h = hostaclTestMemcpyBytes(ACL_MEMCPY_DEVICE_TO_HOST);
        Messages m;
        // A caps filter without the feature makes tqvdec copy its pictures to system memory.
        tq_gst_test::runPipeline("filesrc location=" + gstQuote(clip) + " ! qtdemux ! h264parse ! tqvdec ! " +
                                     (dvpp ? "" : "video/x-raw,format=NV12 ! ") +
                                     "tqdetect model=" + gstQuote(modelPath()) +
                                     " ! tqpublish location=" + gstQuote(lines.string()) + " ! fakesink",
                                 m);
        ASSERT_TRUE(m.eos) << m.error;
        copies[dvpp] = {hostaclTestMemcpyBytes(ACL_MEMCPY_HOST_TO_DEVICE) - h2d,
                        hostaclTestMemcpyBytes(ACL_MEMCPY_DEVICE_TO_HOST) - d2h};
        out[dvpp] = readFile(lines);
    }
    const size_t frames = parseLines(out[true]).size();
    ASSERT_EQ(frames, 130u);
    // Where the pictures lie must not change what is detected.
    EXPECT_EQ(out[true], out[false]);
    // One 640x360 NV12 picture has 640 * 360 * 3 / 2 = 345600 bytes, so the 130 pictures make
    // 44928000.
    const uint64_t pictures = frames * (640 * 360 * 3 / 2);
    // To the device: the bitstream alone; back: the model's outputs, and the pictures only when asked for.
    EXPECT_GT(copies[true].toDevice, 0u);
    // The file holds the bitstream and the container's own data, so its size is an upper limit for
    // what the decoder is fed.
    EXPECT_LE(copies[true].toDevice, fileSize(clip));
    // An exact sum: the system-memory run brings back each picture once, without padding, on top
    // of the same model outputs.
    EXPECT_EQ(copies[false].toHost, copies[true].toHost + pictures);
    // The pictures copied to system memory have to go up again for the detector.
    EXPECT_GE(copies[false].toDevice, copies[true].toDevice + pictures);
    // A quarter of the pictures is 11232000 bytes. The outputs alone must stay below it, which
    // they could not if the pictures came along.
    EXPECT_LT(copies[true].toHost, pictures / 4);
}

// The caps tqvdec settles on and the memory of its buffers, for a peer that
// takes DVPP memory and for one that does not.
TEST_F(GstPipeline, DecoderNegotiatesDvppMemoryOrSystemMemoryAndTheSamePixels) {
    const std::string clip = path("lanes.mp4").string();
    struct Case {
        const char *tail;
        bool dvpp;
    } cases[] = {
        {"appsink name=out caps=video/x-raw(memory:DVPP)", true},
        {"appsink name=out", true},
        {"video/x-raw,format=NV12 ! appsink name=out", false},
    };
    // Rows without padding: 360 luma and 180 chroma rows of 640 bytes, 345600 in all. Each case
    // builds the same form, so the strides of the two decoders do not matter.
    std::vector<uint8_t> reference;
    GstClockTime referencePts = GST_CLOCK_TIME_NONE;
    {
        // FFmpeg's decoder through Debian's libav plugin: the same pixels.
        GstElement *p = gst_parse_launch(("filesrc location=" + gstQuote(clip) +
                                          " ! qtdemux ! h264parse ! avdec_h264 ! videoconvert ! "
                                          "video/x-raw,format=NV12 ! appsink name=out")
                                             .c_str(),
                                         nullptr);
        ASSERT_NE(p, nullptr);
        GstElement *sink = gst_bin_get_by_name(GST_BIN(p), "out");
        gst_element_set_state(p, GST_STATE_PLAYING);
        // The change to PLAYING goes on in the background, so this waits for the first picture. It
        // returns null when the time runs out or the stream ends without one.
        GstSample *s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), static_cast<GstClockTime>(scaled(30) * 1e9));
        ASSERT_NE(s, nullptr);
        GstVideoInfo info;
        ASSERT_TRUE(gst_video_info_from_caps(&info, gst_sample_get_caps(s)));
        // Taken from FFmpeg's output rather than assumed to be 0, as the first picture of a stream
        // with B frames need not start there.
        referencePts = GST_BUFFER_PTS(gst_sample_get_buffer(s));
        GstVideoFrame f;
        ASSERT_TRUE(gst_video_frame_map(&f, &info, gst_sample_get_buffer(s), GST_MAP_READ));
        for (int plane = 0; plane < 2; ++plane) {
            const auto *d = static_cast<const uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&f, plane));
            for (int r = 0; r < (plane == 0 ? 360 : 180); ++r) {
                reference.insert(reference.end(), d + r * GST_VIDEO_FRAME_PLANE_STRIDE(&f, plane),
                                 d + r * GST_VIDEO_FRAME_PLANE_STRIDE(&f, plane) + 640);
            }
        }
        // Unmapped before the sample goes, since the mapped buffer belongs to the sample.
        gst_video_frame_unmap(&f);
        gst_sample_unref(s);
        gst_element_set_state(p, GST_STATE_NULL);
        gst_object_unref(sink);
        gst_object_unref(p);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tail);
        GstElement *p = gst_parse_launch(
            ("filesrc location=" + gstQuote(clip) + " ! qtdemux ! h264parse ! tqvdec ! " + c.tail).c_str(), nullptr);
        ASSERT_NE(p, nullptr);
        GstElement *sink = gst_bin_get_by_name(GST_BIN(p), "out");
        gst_element_set_state(p, GST_STATE_PLAYING);
        GstSample *s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), static_cast<GstClockTime>(scaled(30) * 1e9));
        ASSERT_NE(s, nullptr);
        // Borrowed from the sample, like the buffer below: neither is unreferenced here, and both
        // are used only until the sample is released.
        GstCaps *caps = gst_sample_get_caps(s);
        GstCapsFeatures *features = gst_caps_get_features(caps, 0);
        EXPECT_EQ(bool(gst_caps_features_contains(features, "memory:DVPP")), c.dvpp);
        GstVideoInfo info;
        ASSERT_TRUE(gst_video_info_from_caps(&info, caps));
        EXPECT_EQ(GST_VIDEO_INFO_FORMAT(&info), GST_VIDEO_FORMAT_NV12);
        EXPECT_EQ(GST_VIDEO_INFO_WIDTH(&info), 640);
        EXPECT_EQ(GST_VIDEO_INFO_HEIGHT(&info), 360);
        GstBuffer *buf = gst_sample_get_buffer(s);
        EXPECT_EQ(GST_BUFFER_PTS(buf), referencePts);
        GstMemory *mem = gst_buffer_peek_memory(buf, 0);
        // The caps only announce the memory type. This checks that the buffer really holds it.
        EXPECT_EQ(bool(gst_memory_is_type(mem, "DVPP")), c.dvpp);
        std::vector<uint8_t> got;
        if (c.dvpp) {
            // Read back with a copy of the test's own.
            GstMapInfo map;
            // A flag beyond GStreamer's own range, which DVPP memory has to recognise: a plain
            // read map of it is refused. The address it yields is the device's, so the bytes are
            // fetched with aclrtMemcpy.
            ASSERT_TRUE(gst_memory_map(mem, &map, static_cast<GstMapFlags>(GST_MAP_FLAG_LAST << 1)));
            // Takes the whole block including its padding; the visible rows are picked out below.
            std::vector<uint8_t> all(map.size);
            ASSERT_EQ(aclrtMemcpy(all.data(), all.size(), map.data, map.size, ACL_MEMCPY_DEVICE_TO_HOST), ACL_SUCCESS);
            gst_memory_unmap(mem, &map);
            GstVideoMeta *vm = gst_buffer_get_video_meta(buf);
            // The block may have padding between the planes, so the chroma offset has to come from
            // this meta and cannot be worked out as 640 * 360.
            ASSERT_NE(vm, nullptr);
            EXPECT_EQ(vm->stride[0], 640);
            for (int plane = 0; plane < 2; ++plane) {
                for (int r = 0; r < (plane == 0 ? 360 : 180); ++r) {
                    const uint8_t *row = all.data() + vm->offset[plane] + r * vm->stride[plane];
                    got.insert(got.end(), row, row + 640);
                }
            }
        } else {
            GstVideoFrame f;
            ASSERT_TRUE(gst_video_frame_map(&f, &info, buf, GST_MAP_READ));
            for (int plane = 0; plane < 2; ++plane) {
                const auto *d = static_cast<const uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&f, plane));
                for (int r = 0; r < (plane == 0 ? 360 : 180); ++r) {
                    got.insert(got.end(), d + r * GST_VIDEO_FRAME_PLANE_STRIDE(&f, plane),
                               d + r * GST_VIDEO_FRAME_PLANE_STRIDE(&f, plane) + 640);
                }
            }
            gst_video_frame_unmap(&f);
        }
        // A plain comparison inside EXPECT_TRUE, because EXPECT_EQ would print the contents of
        // both vectors on a failure.
        EXPECT_TRUE(got == reference) << "the first picture differs from FFmpeg's";
        // The decoder's lag in frames (10 per second), once a picture is out: B frames hold some back.
        GstQuery *q = gst_query_new_latency();
        GstPad *in = gst_element_get_static_pad(sink, "sink");
        // Asks the pad that feeds the appsink, so the answer is what the elements before it
        // report, without the sink's own share.
        ASSERT_TRUE(gst_pad_peer_query(in, q));
        gst_object_unref(in);
        GstClockTime min = 0, max = 0;
        // Starts as TRUE so that the FALSE expected below must come from the answer.
        gboolean live = TRUE;
        gst_query_parse_latency(q, &live, &min, &max);
        gst_query_unref(q);
        EXPECT_FALSE(live);
        EXPECT_GE(min, 100 * GST_MSECOND);
        // The lag is a whole number of frames: two pictures held back at 10 per second give 200
        // ms.
        EXPECT_EQ(min % (100 * GST_MSECOND), 0u);
        // The sample still holds a decoder picture in the DVPP cases, which would count as left
        // behind in TearDown().
        gst_sample_unref(s);
        gst_element_set_state(p, GST_STATE_NULL);
        gst_object_unref(sink);
        gst_object_unref(p);
    }
}

TEST_F(GstPipeline, DamagedFramesAreWarningsAndTheStreamGoesOn) {
    std::string bytes = readFile(path("lanes.h264"));
    // A fixed seed writes the same damage in each run, so a failure can be repeated.
    std::mt19937 rng(7);
    // Overwrites 3000 bytes from a third of the way in. The start of the stream stays whole, so
    // decoding gets going before it meets the damage.
    for (size_t i = bytes.size() / 3; i < bytes.size() / 3 + 3000; ++i) bytes[i] = static_cast<char>(rng());
    const fs::path damaged = path("damaged.h264"), lines = path("damaged.jsonl");
    std::ofstream(damaged, std::ios::binary) << bytes;
    GError *err = nullptr;
    // Not done through runPipeline(), which destroys the pipeline, because the decoder's failed
    // property is read after the end of the stream.
    GstElement *p = gst_parse_launch(("filesrc location=" + gstQuote(damaged.string()) +
                                      " ! h264parse ! tqvdec name=dec ! tqdetect model=" + gstQuote(modelPath()) +
                                      " ! tqpublish location=" + gstQuote(lines.string()) + " ! fakesink")
                                         .c_str(),
                                     &err);
    ASSERT_NE(p, nullptr);
    GstBus *bus = gst_element_get_bus(p);
    gst_element_set_state(p, GST_STATE_PLAYING);
    Messages m;
    tq_gst_test::collect(bus, m, 120);
    ASSERT_TRUE(m.eos) << m.error;
    GstElement *dec = gst_bin_get_by_name(GST_BIN(p), "dec");
    // Has to be 64 bits wide: g_object_get writes a value of the property's own size through this
    // pointer.
    gint64 failed = 0;
    g_object_get(dec, "failed", &failed, nullptr);
    EXPECT_GT(failed, 0);
    // One warning for each failed frame, no more and no fewer.
    EXPECT_EQ(m.warnings.size(), static_cast<size_t>(failed));
    for (const std::string &w : m.warnings) EXPECT_NE(w.find("failed a frame"), std::string::npos) << w;
    const std::vector<json> out = parseLines(readFile(lines));
    EXPECT_GT(out.size(), 60u);
    // A picture may come out or be counted as failed, but not both: 120 and 10 fit the clip's 130,
    // 125 and 10 do not. The sum may fall short of 130.
    EXPECT_LE(out.size() + static_cast<size_t>(failed), 130u);
    // Strictly rising times rule out pictures repeated or sent in decoding order after the damage.
    for (size_t i = 1; i < out.size(); ++i) EXPECT_GT(out[i].at("pts"), out[i - 1].at("pts"));
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(dec);
    gst_object_unref(bus);
    gst_object_unref(p);
}

TEST_F(GstPipeline, ASizeChangeGivesNewCapsAndFramesOfTheNewSize) {
    // Has B frames, so the decoder can still be holding pictures of the small size when the new
    // size arrives. They have to come out first and in full.
    const std::string a = encode(kTraffic / "lanes.mkv", "small.h264",
                                 "-frames:v 20 -c:v libx264 -bf 2 -pix_fmt yuv420p", "-vf scale=320:176");
    const std::string b = encode(kTraffic / "lanes.mkv", "big.h264", "-frames:v 15 -c:v libx264 -pix_fmt yuv420p");
    const fs::path both = path("sizes.h264"), lines = path("sizes.jsonl");
    // Streams with start codes can simply be joined end to end. The second begins with its own
    // parameter sets, which announce the new size.
    std::ofstream(both, std::ios::binary) << readFile(a) << readFile(b);
    Messages m;
    tq_gst_test::runPipeline("filesrc location=" + gstQuote(both.string()) +
                                 " ! h264parse ! tqvdec ! tqdetect model=" + gstQuote(modelPath()) +
                                 " ! tqpublish location=" + gstQuote(lines.string()) + " ! fakesink",
                             m);
    ASSERT_TRUE(m.eos) << m.error;
    const std::vector<json> out = parseLines(readFile(lines));
    // The 20 small and 15 big pictures, none lost at the change.
    ASSERT_EQ(out.size(), 35u);
    for (size_t i = 0; i < out.size(); ++i) {
        // The numbering runs on across the new caps and does not start again at 0.
        EXPECT_EQ(out[i].at("frame"), i);
        EXPECT_EQ(out[i].at("width"), i < 20 ? 320 : 640) << i;
        EXPECT_EQ(out[i].at("height"), i < 20 ? 176 : 360) << i;
    }
}

// tqpublish to a broker that takes a user and password from the credentials
// file, as the tool's: one message per frame on TOPIC/STREAM, the tool's lines.
TEST_F(GstPipeline, PublishesTheToolsLinesToAnMqttBroker) {
    tq_test::TempDir tmp("tq_gst_mqtt_");
    const fs::path d = tmp.path(), passwords = d / "passwords", credentials = d / "credentials";
    ASSERT_EQ(runShell("mosquitto_passwd -b -c " + quote(passwords.string()) + " camera s3cret", d).status, 0);
    ::chmod(passwords.c_str(), 0644);  // the broker may run as another user
    // User on the first line, password on the second, matching the account made for the broker
    // above.
    std::ofstream(credentials) << "camera\ns3cret\n";
    const int port = freePort();
    ASSERT_GT(port, 0);
    Broker broker(d, port, passwords);
    ASSERT_TRUE(broker.start());
    Subscriber sub(port, "tq/#", "camera", "s3cret");
    // The subscription has to stand before the pipeline starts, as a broker does not pass earlier
    // unretained messages on to a later subscriber.
    ASSERT_TRUE(waitFor([&] { return sub.subscribed(); }, scaled(10)));
    const std::string clip = path("lanes.mp4").string();
    const fs::path toolOut = d / "tool.jsonl";
    const RunResult tool = runTool("--model " + quote(modelPath()) + " --quiet --decoder vdec --track --out " +
                                       quote(toolOut.string()) + " " + quote(clip),
                                   d);
    ASSERT_EQ(tool.status, 0) << tool.err;
    Messages m;
    // No stream property is given, and the topic checked below ends in lanes, the stem of the
    // source path. As neither side gets a counting line, the lines hold no crossings to compare.
    tq_gst_test::runPipeline(
        "filesrc location=" + gstQuote(clip) + " ! qtdemux ! h264parse ! tqvdec ! tqdetect model=" +
            gstQuote(modelPath()) + " ! tqtrack ! tqpublish mqtt=mqtt://127.0.0.1:" + std::to_string(port) +
            "/tq mqtt-credentials=" + gstQuote(credentials.string()) + " source=" + gstQuote(clip) + " ! fakesink",
        m);
    ASSERT_TRUE(m.eos) << m.error;
    EXPECT_TRUE(m.warnings.empty()) << m.warnings.front();  // every message delivered
    // The pipeline's end does not mean the subscriber has read everything, so this waits for it to
    // catch up.
    ASSERT_TRUE(sub.drained(scaled(30)));
    const std::vector<json> want = parseLines(readFile(toolOut));
    const auto got = sub.byFrame();
    ASSERT_EQ(got.size(), want.size());
    // Matched by frame number and compared as parsed JSON, so neither the order of arrival nor the
    // spacing of the text matters.
    for (const json &w : want) {
        const auto it = got.find(w.at("frame").get<int64_t>());
        ASSERT_NE(it, got.end()) << w.at("frame");
        EXPECT_EQ(it->second.first, "tq/lanes");
        EXPECT_EQ(it->second.second, w);
    }
}

TEST(GstInspect, EveryElementShowsDocumentedPropertiesWithoutWarnings) {
    tq_test::TempDir dir("tq_gst_inspect_");
    // Runs as a process of its own, which finds the plugin through the variables initGst() put
    // into the environment.
    const std::string inspect = std::string(TQ_GST_PRELOAD) + " gst-inspect-1.0 ";
    const RunResult plugin = runShell(inspect + "tqdetmotor", dir.path());
    EXPECT_EQ(plugin.status, 0) << plugin.err;
    // Nothing at all may appear on the error output, since a plugin that loads with complaints can
    // still exit with status 0.
    EXPECT_EQ(plugin.err, "");
    for (const char *name : {"tqvdec", "tqdetect", "tqtrack", "tqpublish"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(plugin.out.find(name), std::string::npos) << plugin.out;
        const RunResult r = runShell(inspect + name, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "") << "warnings";
        EXPECT_EQ(r.out.find("WARN"), std::string::npos);
        EXPECT_EQ(r.out.find("CRITICAL"), std::string::npos);
        // Each property of its own has a description of more than its name.
        GstElementFactory *f = gst_element_factory_find(name);
        ASSERT_NE(f, nullptr);
        GstElement *e = gst_element_factory_create(f, nullptr);
        ASSERT_NE(e, nullptr);
        guint n = 0;
        GParamSpec **props = g_object_class_list_properties(G_OBJECT_GET_CLASS(e), &n);
        int own = 0;
        for (guint i = 0; i < n; ++i) {
            // Leaves out what is inherited, such as name and parent from GstObject, whose
            // descriptions are not the plugin's.
            if (props[i]->owner_type != G_OBJECT_TYPE(e)) continue;
            ++own;
            const std::string blurb = g_param_spec_get_blurb(props[i]);
            EXPECT_GT(blurb.size(), 20u) << props[i]->name;
            // The space after the name keeps a longer one from matching in its place: "mqtt " is
            // not found in "mqtt-credentials".
            EXPECT_NE(r.out.find(std::string(props[i]->name) + " "), std::string::npos) << props[i]->name;
        }
        // Without a property of its own the loop above would have checked nothing.
        EXPECT_GE(own, 1);
        // Frees the array only; the property specs in it belong to the class.
        g_free(props);
        gst_object_unref(e);
        gst_object_unref(f);
    }
}

}  // namespace
