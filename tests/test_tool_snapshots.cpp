// tq_motor_detect --snapshots on the traffic clips (track/clips, made at build
// time): one picture per crossing, named by the crossing's JSON, decoding to
// the crossing box's region of its own frame (the frame's planes cropped and
// scaled the same way) on both decoders, with and without --draw; a full
// queue counts its drops and never holds detection up; stream and line names
// never lead a file out of the folder. And the crop's rule and the safe
// names on their own.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "snapshot_writer.h"
#include "temp_dir.h"
#include "tool_support.h"

namespace {

using namespace tq_tool_test;

const fs::path kClips = TQ_TRAFFIC_DIR;

// Vertical lines across a 640-wide clip's lanes: every vehicle that passes crosses several.
std::string lineOptions(const std::vector<int> &xs) {
    std::string s;
    for (int x : xs)
        s += " --line x" + std::to_string(x) + ":" + std::to_string(x) + ",110," + std::to_string(x) + ",355";
    return s;
}

// A clip's frames as FFmpeg decodes them: the planes of its 4:2:0 pictures,
// the ones the tool's frames hold (not converted to grey or BGR, which would
// change their range).
struct Planes {
    cv::Mat y, u, v;
};

std::vector<Planes> decodeFrames(const fs::path &clip, int w, int h, const fs::path &dir) {
    const fs::path raw = dir / (clip.stem().string() + ".yuv");
    std::vector<Planes> frames;
    const RunResult r = runShell("ffmpeg -hide_banner -loglevel error -y -i " + quote(clip.string()) +
                                     " -f rawvideo -pix_fmt yuv420p " + quote(raw.string()),
                                 dir);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string bytes = readFile(raw);
    const size_t n = size_t(w) * size_t(h), each = n * 3 / 2;
    for (size_t at = 0; at + each <= bytes.size(); at += each) {
        char *p = const_cast<char *>(bytes.data() + at);
        frames.push_back(Planes{cv::Mat(h, w, CV_8UC1, p).clone(), cv::Mat(h / 2, w / 2, CV_8UC1, p + n).clone(),
                                cv::Mat(h / 2, w / 2, CV_8UC1, p + n + n / 4).clone()});
    }
    fs::remove(raw);
    return frames;
}

// A JPEG's planes (TurboJPEG); empty when it does not decode as 4:2:0.
Planes decodeJpeg(const std::string &path) {
    const std::string j = readFile(path);
    Planes p;
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, subsamp = -1, cs = 0;
    const auto *data = reinterpret_cast<const unsigned char *>(j.data());
    if (tj != nullptr && tjDecompressHeader3(tj, data, j.size(), &w, &h, &subsamp, &cs) == 0 && subsamp == TJSAMP_420 &&
        w % 2 == 0 && h % 2 == 0) {
        cv::Mat y(h, w, CV_8UC1), u(h / 2, w / 2, CV_8UC1), v(h / 2, w / 2, CV_8UC1);
        unsigned char *planes[3] = {y.data, u.data, v.data};
        int strides[3] = {w, w / 2, w / 2};
        if (tjDecompressToYUVPlanes(tj, data, j.size(), planes, w, strides, h, 0) == 0) p = Planes{y, u, v};
    }
    if (tj != nullptr) tjDestroy(tj);
    return p;
}

tq_motor_box boxOf(const json &b) {
    tq_motor_box box{};
    box.x1 = b.at("x1");
    box.y1 = b.at("y1");
    box.x2 = b.at("x2");
    box.y2 = b.at("y2");
    return box;
}

// A plane of the frame (luma, or chroma at half the size: div 2) in the
// snapshot's area, scaled to the snapshot's size.
cv::Mat expected(const cv::Mat &plane, const SnapshotArea &a, int div = 1) {
    cv::Mat out;
    cv::resize(plane(cv::Rect(a.x0 / div, a.y0 / div, (a.x1 - a.x0) / div, (a.y1 - a.y0) / div)), out,
               cv::Size(a.width / div, a.height / div), 0, 0, cv::INTER_LINEAR);
    return out;
}

// What the crossings of a run's JSON lines say and hold.
struct Found {
    size_t crossings = 0, pictured = 0, checked = 0;
    std::vector<std::string> paths;
    double worst = 99, bestOfOthers = 0;  // PSNR against the own frame (worst), another frame's (best)
};

// Each crossing's snapshot, when it has one: the file inside dir/stream,
// named LINE-TRACK-FRAME.jpg, decoding to its frame's area of the crossing box.
Found checkSnapshots(const std::vector<json> &lines, const fs::path &dir, const std::string &stream,
                     const std::vector<Planes> &frames) {
    Found f;
    for (const json &l : lines) {
        if (!l.contains("crossings")) continue;
        const int64_t frame = l.at("frame");
        for (const json &c : l.at("crossings")) {
            ++f.crossings;
            if (!c.contains("snapshot")) continue;
            ++f.pictured;
            const std::string path = c.at("snapshot");
            f.paths.push_back(path);
            const std::string name = c.at("line").get<std::string>() + "-" +
                                     std::to_string(c.at("track_id").get<int64_t>()) + "-" + std::to_string(frame) +
                                     ".jpg";
            EXPECT_EQ(fs::path(path), dir / stream / name);
            const json *box = nullptr;
            for (const json &b : l.at("boxes")) {
                if (b.at("track_id") == c.at("track_id")) {
                    box = &b;
                    break;
                }
            }
            if (box == nullptr || frame >= int64_t(frames.size())) {
                ADD_FAILURE() << "no box or frame for " << c;
                continue;
            }
            const SnapshotArea a = snapshotArea(boxOf(*box), l.at("width"), l.at("height"));
            const Planes got = decodeJpeg(path);
            if (got.y.empty()) {
                ADD_FAILURE() << path << " does not decode as a 4:2:0 JPEG";
                continue;
            }
            EXPECT_EQ(got.y.cols, a.width) << path;
            EXPECT_EQ(got.y.rows, a.height) << path;
            if (got.y.cols != a.width || got.y.rows != a.height) continue;
            const Planes &own = frames[size_t(frame)];
            // JPEG at level 90 alone gives 39..46 dB of luma on these; a crop one pixel off, 24..32.
            const double luma = cv::PSNR(got.y, expected(own.y, a));
            EXPECT_GE(luma, 36.0) << path;
            EXPECT_GE(cv::PSNR(got.u, expected(own.u, a, 2)), 34.0) << path;
            EXPECT_GE(cv::PSNR(got.v, expected(own.v, a, 2)), 34.0) << path;
            f.worst = std::min(f.worst, luma);
            // The same area of a frame a few before or after: the vehicle moved.
            const size_t other = frame >= 4 ? size_t(frame) - 4 : size_t(frame) + 4;
            f.bestOfOthers = std::max(f.bestOfOthers, cv::PSNR(got.y, expected(frames[other].y, a)));
            ++f.checked;
        }
    }
    return f;
}

// The regular files under dir, as paths.
std::set<std::string> filesUnder(const fs::path &dir) {
    std::set<std::string> s;
    for (const auto &e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) s.insert(e.path().string());
    }
    return s;
}

struct SnapshotRun {
    const char *clip;
    const char *decoder;
    bool draw;
};

void PrintTo(const SnapshotRun &r, std::ostream *os) {
    *os << r.clip << " on " << r.decoder << (r.draw ? " with --draw" : "");
}

class ToolSnapshots : public ::testing::TestWithParam<SnapshotRun> {};

TEST_P(ToolSnapshots, EveryCrossingHasItsPictureOfItsBoxInItsFrame) {
    const SnapshotRun &p = GetParam();
    tq_test::TempDir tmp("tq_tool_snapshots_");
    const fs::path d = tmp.path(), clip = kClips / (std::string(p.clip) + ".mkv");
    const json truth = json::parse(readFile(kClips / (std::string(p.clip) + ".json")));
    const json &line = truth.at("line");
    std::string lineOption = line.at("name").get<std::string>() + ":";
    for (size_t k = 0; k < 4; ++k) lineOption += (k ? "," : "") + std::to_string(line.at("points")[k].get<int>());
    const fs::path snaps = d / "snaps", out = d / "out.jsonl";
    const RunResult r = runTool("--model " + quote(modelPath()) + " --quiet --decoder " + p.decoder + " --line " +
                                    quote(lineOption) + " --snapshots " + quote(snaps.string()) +
                                    (p.draw ? " --draw " + quote((d / "drawn").string()) : "") + " --out " +
                                    quote(out.string()) + " " + quote(clip.string()),
                                d);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::string(p.decoder) == "vdec", r.err.find("decoded on VDEC") != std::string::npos) << r.err;
    const std::vector<json> lines = parseLines(readFile(out));
    ASSERT_FALSE(lines.empty());
    const std::vector<Planes> frames = decodeFrames(clip, lines[0].at("width"), lines[0].at("height"), d);
    ASSERT_EQ(frames.size(), truth.at("frames").get<size_t>());
    const Found f = checkSnapshots(lines, snaps, p.clip, frames);
    // Each crossing with its picture, and no file beside them.
    const size_t counted = f.crossings;
    EXPECT_GE(counted, 5u);
    EXPECT_EQ(f.pictured, f.crossings);
    EXPECT_EQ(f.checked, f.crossings);
    EXPECT_EQ(filesUnder(snaps), std::set<std::string>(f.paths.begin(), f.paths.end()));
    EXPECT_NE(r.err.find("snapshots " + std::string(p.clip) + ": " + std::to_string(counted) +
                         " written, 0 dropped (queue full), 0 failed"),
              std::string::npos)
        << r.err;
    // Its own frame's area, not the same area a few frames away.
    std::printf("%s: PSNR against the own frame at worst %.1f dB, against another at best %.1f dB\n",
                ::testing::PrintToString(p).c_str(), f.worst, f.bestOfOthers);
    EXPECT_GT(f.worst, f.bestOfOthers + 3) << "the pictures match other frames as well as their own";
}

// Both decoders on the 640x360 clip (crops smaller than the bound: not
// scaled), VDEC with the drawing on, and the 1080p clip's larger vehicles
// scaled down. Under the emulator, where a run takes about 20 times as long,
// one run of each kind.
const SnapshotRun kRuns[] = {
    {"lanes", "cpu", false}, {"lanes", "vdec", false}, {"lanes", "vdec", true},
    {"dense", "cpu", false}, {"dense", "vdec", false},
};
const SnapshotRun kEmulatedRuns[] = {{"lanes", "cpu", false}, {"lanes", "vdec", true}, {"dense", "vdec", false}};
INSTANTIATE_TEST_SUITE_P(Clips, ToolSnapshots,
                         std::string(TQ_TOOL_EMULATOR).empty() ? ::testing::ValuesIn(kRuns)
                                                               : ::testing::ValuesIn(kEmulatedRuns),
                         [](const ::testing::TestParamInfo<SnapshotRun> &i) {
                             return std::string(i.param.clip) + "_" + i.param.decoder + (i.param.draw ? "_draw" : "");
                         });

// The snapshot thread held until the stream ends (TQ_DETECT_SNAPSHOTS_HELD):
// the first crossings fill the queue, every later one is dropped and
// counted, detection goes on to the last frame, and the pictures queued
// (VDEC's held in DVPP memory meanwhile) are still their own frames'.
TEST(ToolSnapshotsQueue, AFullQueueDropsAndCountsWithoutHoldingDetectionUp) {
    tq_test::TempDir tmp("tq_tool_snapshots_full_");
    const fs::path d = tmp.path(), clip = kClips / "lanes.mkv", snaps = d / "snaps", out = d / "out.jsonl";
    for (const char *decoder : {"vdec", "cpu"}) {
        SCOPED_TRACE(decoder);
        fs::remove_all(snaps);
        const RunResult r =
            runShell("TQ_DETECT_SNAPSHOTS_HELD=1 " + toolCommand() + " --model " + quote(modelPath()) +
                         " --quiet --decoder " + decoder + lineOptions({160, 240, 320, 400, 480}) + " --snapshots " +
                         quote(snaps.string()) + " --out " + quote(out.string()) + " " + quote(clip.string()),
                     d);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<json> lines = parseLines(readFile(out));
        ASSERT_EQ(lines.size(), 130u);
        const std::vector<Planes> frames = decodeFrames(clip, 640, 360, d);
        const Found f = checkSnapshots(lines, snaps, "lanes", frames);
        const size_t queue = SnapshotWriter::kQueue;
        ASSERT_GT(f.crossings, queue + 5);
        EXPECT_EQ(f.pictured, queue);
        EXPECT_EQ(f.checked, queue);
        // The first ones, in the order of the JSON lines.
        size_t seen = 0;
        for (const json &l : lines) {
            for (const json &c : l.value("crossings", json::array())) {
                EXPECT_EQ(c.contains("snapshot"), seen < queue) << c;
                ++seen;
            }
        }
        EXPECT_EQ(filesUnder(snaps), std::set<std::string>(f.paths.begin(), f.paths.end()));
        EXPECT_NE(r.err.find("snapshots lanes: " + std::to_string(queue) + " written, " +
                             std::to_string(f.crossings - queue) + " dropped (queue full), 0 failed"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("stream lanes: 130 frames"), std::string::npos) << r.err;
    }
}

// Stream and line names that would lead a path out of the folder ("..",
// "/") are made safe: every file stays inside it, two streams whose names
// come out the same get two folders, and nothing is written beside it.
TEST(ToolSnapshotsNames, NamesWithSlashesOrDotsStayInsideTheFolder) {
    tq_test::TempDir tmp("tq_tool_snapshots_names_");
    const fs::path d = tmp.path(), work = d / "work", snaps = work / "snaps", out = d / "out.jsonl";
    fs::create_directories(work);
    // Streams named ".." and "_." (their files' stems), both "_." once safe.
    fs::create_symlink(kClips / "lanes.mkv", d / "...mkv");
    fs::create_symlink(kClips / "lanes.mkv", d / "_..mkv");
    const std::string line = "../../up/x:320,110,320,355";
    const RunResult r = runTool("--model " + quote(modelPath()) + " --quiet --line " + quote(line) + " --snapshots " +
                                    quote(snaps.string()) + " --out " + quote(out.string()) + " " +
                                    quote((d / "...mkv").string()) + " " + quote((d / "_..mkv").string()),
                                work);
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::set<std::string>> byStream;
    size_t crossings = 0;
    const fs::path inside = fs::canonical(snaps);
    for (const json &l : parseLines(readFile(out))) {
        for (const json &c : l.at("crossings")) {
            ++crossings;
            ASSERT_TRUE(c.contains("snapshot")) << c;
            const fs::path p = fs::weakly_canonical(c.at("snapshot").get<std::string>());
            EXPECT_EQ(p.parent_path().parent_path(), inside) << p;
            EXPECT_EQ(p.filename().string().rfind("_._.__up_x-", 0), 0u) << p;
            byStream[l.at("stream")].insert(p.parent_path().filename().string());
        }
    }
    ASSERT_EQ(byStream.size(), 2u);
    std::set<std::string> folders;
    for (const auto &kv : byStream) {
        EXPECT_EQ(kv.second.size(), 1u) << kv.first;
        folders.insert(kv.second.begin(), kv.second.end());
    }
    EXPECT_EQ(folders, (std::set<std::string>{"_.", "_.-2"}));
    EXPECT_EQ(filesUnder(snaps).size(), crossings);
    // Nothing beside the folder: the run's own output files only.
    std::set<std::string> beside;
    for (const auto &e : fs::directory_iterator(work)) beside.insert(e.path().filename().string());
    EXPECT_EQ(beside, (std::set<std::string>{"snaps", "run.out", "run.err"}));
    std::set<std::string> above;
    for (const auto &e : fs::directory_iterator(d)) above.insert(e.path().filename().string());
    EXPECT_EQ(above, (std::set<std::string>{"work", "...mkv", "_..mkv", "out.jsonl"}));
}

// A stream whose folder cannot be made (a file in its place) has no
// snapshots: it says why once, its crossings have no "snapshot" and are
// counted as failed, and the run goes on to its end.
TEST(ToolSnapshotsFailures, AStreamWhoseFolderCannotBeMadeCountsItsSnapshotsFailedAndGoesOn) {
    tq_test::TempDir tmp("tq_tool_snapshots_fail_");
    const fs::path d = tmp.path(), snaps = d / "snaps", out = d / "out.jsonl";
    fs::create_directories(snaps);
    std::ofstream(snaps / "lanes") << "in the way";
    const RunResult r = runTool("--model " + quote(modelPath()) +
                                    " --quiet --line middle:320,110,320,355 --snapshots " + quote(snaps.string()) +
                                    " --out " + quote(out.string()) + " " + quote((kClips / "lanes.mkv").string()),
                                d);
    ASSERT_EQ(r.status, 0) << r.err;
    size_t crossings = 0;
    for (const json &l : parseLines(readFile(out))) {
        for (const json &c : l.at("crossings")) {
            ++crossings;
            EXPECT_FALSE(c.contains("snapshot")) << c;
        }
    }
    EXPECT_GE(crossings, 5u);
    EXPECT_NE(r.err.find("lanes: no snapshots: cannot create " + (snaps / "lanes").string()), std::string::npos)
        << r.err;
    EXPECT_NE(
        r.err.find("snapshots lanes: 0 written, 0 dropped (queue full), " + std::to_string(crossings) + " failed"),
        std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("stream lanes: 130 frames"), std::string::npos) << r.err;
    EXPECT_EQ(readFile(snaps / "lanes"), "in the way");
}

TEST(ToolSnapshotsOptions, SnapshotsNeedALineAndAFolderThatCanBeMade) {
    tq_test::TempDir tmp("tq_tool_snapshots_opts_");
    const fs::path d = tmp.path();
    std::ofstream(d / "plain") << "a file";
    struct Case {
        std::string args;
        const char *message;
    };
    const Case cases[] = {
        {"--snapshots " + quote((d / "s").string()), "--snapshots: needs a --line"},
        {"--line a:0,0,100,100 --snapshots " + quote((d / "plain" / "s").string()), "cannot create"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        const RunResult r = runTool(
            "--model " + quote(fixedModelPath()) + " --quiet " + c.args + " " + quote((kClips / "stopgo.mkv").string()),
            d);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    EXPECT_FALSE(fs::exists(d / "s"));
}

// The crop's rule: the box and its margin inside the frame, even, at least
// 32 pixels, scaled to at most 320 a side and never up; where the frame has
// room, the margin is there whole.
TEST(SnapshotArea, TheBoxAndItsMarginInsideTheFrameEvenAndBounded) {
    struct Case {
        tq_motor_box box;
        int w, h;
    };
    const Case cases[] = {
        {{100, 100, 200, 150, 0, 0}, 640, 360},    // inside, small
        {{0, 0, 50, 40, 0, 0}, 640, 360},          // at the corner: the margin cut off
        {{600, 330, 639, 359, 0, 0}, 640, 360},    // at the far corner
        {{300, 200, 304, 203, 0, 0}, 640, 360},    // tiny: grown to 32
        {{0, 0, 1919, 1079, 0, 0}, 1920, 1080},    // the whole frame
        {{101, 51, 1601, 251, 0, 0}, 1920, 1080},  // wide, scaled
        {{10, 10, 30, 1000, 0, 0}, 1920, 1080},    // tall and thin
        {{3, 5, 200, 121, 0, 0}, 641, 363},        // odd frame
        {{-20, -10, 700, 400, 0, 0}, 640, 360},    // reaching out of the frame
        {{10, 10, 20, 20, 0, 0}, 32, 32},          // the smallest frame
    };
    for (const Case &c : cases) {
        const tq_motor_box &b = c.box;
        SCOPED_TRACE(std::to_string(b.x1) + "," + std::to_string(b.y1) + "," + std::to_string(b.x2) + "," +
                     std::to_string(b.y2) + " in " + std::to_string(c.w) + "x" + std::to_string(c.h));
        const SnapshotArea a = snapshotArea(b, c.w, c.h);
        ASSERT_TRUE(a.ok);
        for (int v : {a.x0, a.y0, a.x1, a.y1, a.width, a.height}) EXPECT_EQ(v % 2, 0) << v;
        EXPECT_GE(a.x0, 0);
        EXPECT_GE(a.y0, 0);
        EXPECT_LE(a.x1, c.w);
        EXPECT_LE(a.y1, c.h);
        const int cw = a.x1 - a.x0, ch = a.y1 - a.y0;
        EXPECT_GE(cw, 32);
        EXPECT_GE(ch, 32);
        EXPECT_GE(a.width, 32);
        EXPECT_GE(a.height, 32);
        EXPECT_LE(a.width, cw);
        EXPECT_LE(a.height, ch);
        EXPECT_LE(std::max(a.width, a.height), SnapshotWriter::kLongestSide);
        // The longer side at the bound, or the crop unscaled.
        EXPECT_TRUE(std::max(a.width, a.height) >= SnapshotWriter::kLongestSide - 2 ||
                    (a.width == cw && a.height == ch))
            << a.width << "x" << a.height << " of " << cw << "x" << ch;
        // The margin where the frame has room for it, else up to the frame's edge.
        const int mx = (b.x2 - b.x1 + 5) / 10, my = (b.y2 - b.y1 + 5) / 10;
        EXPECT_LE(a.x0, std::max(0, b.x1 - mx));
        EXPECT_LE(a.y0, std::max(0, b.y1 - my));
        EXPECT_GE(a.x1, std::min(c.w & ~1, b.x2 + mx));
        EXPECT_GE(a.y1, std::min(c.h & ~1, b.y2 + my));
        // Scaled alike both ways (but where the least size takes over).
        if (a.width > 32 && a.height > 32) {
            EXPECT_NEAR(double(a.width) / cw, double(a.height) / ch, 0.02);
        }
    }
    // The margin itself, where nothing clamps: a tenth of the box a side.
    const SnapshotArea a = snapshotArea(tq_motor_box{100, 100, 200, 150, 0, 0}, 640, 360);
    EXPECT_EQ(a.x0, 90);
    EXPECT_EQ(a.x1, 210);
    EXPECT_EQ(a.y0, 94);
    EXPECT_EQ(a.y1, 156);
    EXPECT_EQ(a.width, 120);
    EXPECT_EQ(a.height, 62);
    // Frames too small for JPEGE give none.
    EXPECT_FALSE(snapshotArea(tq_motor_box{0, 0, 10, 10, 0, 0}, 30, 100).ok);
    EXPECT_FALSE(snapshotArea(tq_motor_box{0, 0, 10, 10, 0, 0}, 100, 31).ok);
}

TEST(SnapshotNames, SafeNamesHoldNoSlashNoDotDotAndStayReadable) {
    struct Case {
        const char *in, *out;
    };
    const Case cases[] = {
        {"gate", "gate"},
        {"north-lane_2", "north-lane_2"},
        {"v1.2", "v1.2"},
        {"..", "_."},
        {".", "_"},
        {"", "_"},
        {"../../etc/passwd", "_._.__etc_passwd"},
        {"a/b", "a_b"},
        {"a..b", "a._b"},
        {".hidden", "_hidden"},
        {"caf\xc3\xa9 lane", "caf___lane"},
        {"a:b\\c*d", "a_b_c_d"},
    };
    for (const Case &c : cases) EXPECT_EQ(safeFileName(c.in), c.out) << c.in;
    const std::string longName(300, 'x');
    EXPECT_EQ(safeFileName(longName), std::string(64, 'x'));
    // Whatever the bytes, never a path of more than one part nor a way up.
    for (int c = 0; c < 256; ++c) {
        for (const std::string &s : {std::string(1, char(c)), std::string(2, char(c)), "." + std::string(1, char(c))}) {
            const std::string n = safeFileName(s);
            EXPECT_EQ(n.find('/'), std::string::npos) << c;
            EXPECT_EQ(n.find(".."), std::string::npos) << c;
            EXPECT_NE(n.front(), '.') << c;
            EXPECT_FALSE(n.empty());
        }
    }
}

}  // namespace
