// tq_motor_detect --track --line --counts end to end on the traffic clips
// (track/clips/traffic.py, made at build time), scored against their true tracks
// and counts by track/clips/track_score.py; and the options' usage errors.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "tool_support.h"

namespace {

using namespace tq_tool_test;

const fs::path kClips = TQ_TRAFFIC_DIR;

json readJson(const fs::path &p) { return json::parse(readFile(p)); }

// NAME:X1,Y1,X2,Y2 of a clip's counting line.
std::string lineOption(const json &truth) {
    const json &l = truth.at("line");
    std::string s = l.at("name").get<std::string>() + ":";
    for (size_t k = 0; k < 4; ++k) s += (k ? "," : "") + std::to_string(l.at("points")[k].get<int>());
    return s;
}

struct ClipRun {
    const char *clip;
    int every;  // the tool keeps one frame in this many; scored on those
};

void PrintTo(const ClipRun &c, std::ostream *os) { *os << c.clip << " --every " << c.every; }

class ToolTrack : public ::testing::TestWithParam<ClipRun> {
protected:
    void SetUp() override { dir_ = std::make_unique<tq_test::TempDir>("tq_tool_track_"); }
    std::unique_ptr<tq_test::TempDir> dir_;
};

TEST_P(ToolTrack, IdsAndCountsMatchTheTruth) {
    const std::string clip = GetParam().clip;
    const std::string every = std::to_string(GetParam().every);
    const json truth = readJson(kClips / (clip + ".json"));
    const fs::path out = dir_->path() / "tracks.jsonl", counts = dir_->path() / "counts.json";
    const RunResult r = runTool("--model " + quote(modelPath()) + " --quiet --every " + every + " --line " +
                                    quote(lineOption(truth)) + " --counts " + quote(counts.string()) + " --out " +
                                    quote(out.string()) + " " + quote((kClips / (clip + ".mkv")).string()),
                                dir_->path());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<json> lines = parseLines(readFile(out));
    const size_t frames = truth.at("frames").get<size_t>(), step = static_cast<size_t>(GetParam().every);
    ASSERT_EQ(lines.size(), (frames + step - 1) / step);

    // Every box has an id or null; every frame its crossings, and they add up
    // to the counts file, each track once per direction.
    const std::string name = truth.at("line").at("name");
    std::map<std::string, std::map<std::string, int>> fromLines;
    std::set<std::pair<int64_t, std::string>> once;
    for (const json &l : lines) {
        for (const json &b : l.at("boxes")) {
            ASSERT_TRUE(b.contains("track_id")) << b;
            EXPECT_TRUE(b.at("track_id").is_null() || b.at("track_id").get<int64_t>() >= 1) << b;
        }
        ASSERT_TRUE(l.at("crossings").is_array()) << l;
        for (const json &c : l.at("crossings")) {
            EXPECT_EQ(c.at("line"), name);
            ++fromLines[c.at("direction")][c.at("class")];
            EXPECT_TRUE(once.insert({c.at("track_id").get<int64_t>(), c.at("direction")}).second) << c;
        }
    }
    const json countsFile = readJson(counts);
    for (const char *dir : {"in", "out"}) {
        json expected = json::object();
        for (const auto &kv : fromLines[dir]) expected[kv.first] = kv.second;
        EXPECT_EQ(countsFile.at(name).at(dir), expected) << dir;
        EXPECT_EQ(countsFile.at(name).at(dir), truth.at("counts").at(dir)) << dir;
    }
    // The summary shows the same counts.
    EXPECT_NE(r.err.find("line " + name + ": in "), std::string::npos) << r.err;

    const RunResult s =
        runShell(std::string(TQ_PYTHON) + " " + quote(std::string(TQ_SOURCE_DIR) + "/track/clips/track_score.py") +
                     " --json --every " + every + " --counts " + quote(counts.string()) + " " +
                     quote((kClips / (clip + ".json")).string()) + " " + quote(out.string()),
                 dir_->path());
    ASSERT_EQ(s.status, 0) << s.err;
    const json score = json::parse(s.out);
    std::printf("%s --every %s: %s\n", clip.c_str(), every.c_str(), s.out.c_str());
    EXPECT_GE(score.at("idf1").get<double>(), 0.95) << score;
    EXPECT_LE(score.at("id_switches").get<int>(), 1) << score;
    EXPECT_EQ(score.at("count_error").get<int>(), 0) << score;
}

// Every clip at its full rate, and the overtaking one with every second frame
// (the tracker predicts over the frames skipped). Under the emulator, where a
// frame's detection costs about 20 times as much, every clip with every
// second frame: the same goals on half the frames.
const ClipRun kRuns[] = {{"lanes", 1}, {"overtake", 1}, {"stopgo", 1}, {"overtake", 2}};
const ClipRun kEmulatedRuns[] = {{"lanes", 2}, {"overtake", 2}, {"stopgo", 2}};
// Named after the clip, so each run can be its own ctest entry (track.cmake).
INSTANTIATE_TEST_SUITE_P(Clips, ToolTrack,
                         std::string(TQ_TOOL_EMULATOR).empty() ? ::testing::ValuesIn(kRuns)
                                                               : ::testing::ValuesIn(kEmulatedRuns),
                         [](const ::testing::TestParamInfo<ClipRun> &i) {
                             return std::string(i.param.clip) + "_every" + std::to_string(i.param.every);
                         });

// The overtaking clip does hide its car: a second (10 frames) and more with
// nothing of it in sight.
TEST(ToolTrackClips, OvertakeHidesTheCarForASecond) {
    const json truth = readJson(kClips / "overtake.json");
    int run = 0, longest = 0;
    for (const json &f : truth.at("truth")) {
        for (const json &o : f.at("objects")) {
            if (o.at("id") != 1) continue;
            run = o.at("visibility").get<double>() == 0 ? run + 1 : 0;
            longest = std::max(longest, run);
        }
    }
    EXPECT_GE(longest, truth.at("fps").get<int>());
}

// A live stream: the first six seconds of a clip sent twice over TCP, one
// sender after the other, so the tool reconnects in between; then the stream
// is given up and the run ends. Ids go on across the reconnection (none of the
// first pass comes back in the second), the two passes cross the line alike,
// and the end of the run writes the counts.
TEST(ToolTrackClips, StreamCarriesIdsAcrossReconnections) {
    tq_test::TempDir dir("tq_tool_track_stream_");
    const fs::path d = dir.path();
    const json truth = readJson(kClips / "lanes.json");
    const std::string clip = quote((kClips / "lanes.mkv").string());
    const int port = freePort();
    ASSERT_GT(port, 0);
    const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
    // Each sender sends the first six seconds once and ends. The first reads
    // them from a pipe the test holds open, so it ends only once the second
    // listens on the same port (free once the tool took the first's
    // connection). When the second ends, nobody is there: the tool gives the
    // stream up after its reconnections and the run ends by itself, the
    // counts written at its end. No step waits for a guessed time.
    const fs::path ts = d / "lanes.ts";
    ASSERT_EQ(
        runShell("ffmpeg -hide_banner -loglevel error -i " + clip + " -t 6 -c copy -f mpegts " + quote(ts.string()), d)
            .status,
        0);
    PipeFeed feed(d / "lanes.fifo", ts);
    ASSERT_TRUE(feed.ok());
    Process first(pipeSender(feed, url + "?listen=1"), d / "send1.out", d / "send1.err");
    ASSERT_TRUE(waitFor([&] { return listening(port); }, scaled(10))) << "the sender does not listen";
    const fs::path out = d / "live.jsonl", counts = d / "counts.json", toolErr = d / "tool.err";
    // The silence timeout also bounds the tool's own probing of a stream,
    // which runs beside the model's loading: scaled for a loaded machine or
    // an emulator.
    Process tool(toolCommand() + " --model " + quote(modelPath()) + " --quiet --every 2 --queue 1024 --reconnect 2 " +
                     "--timeout " + std::to_string(static_cast<int>(scaled(30))) + " --line " +
                     quote(lineOption(truth)) + " --counts " + quote(counts.string()) + " --out " +
                     quote(out.string()) + " " + quote(url),
                 d / "tool.out", toolErr);
    const auto progress = [&] { return fileSize(out) + fileSize(toolErr); };
    ASSERT_TRUE(waitWhileMoving([&] { return !listening(port); }, progress, 60)) << readFile(toolErr);
    Process second("ffmpeg -hide_banner -loglevel error -i " + quote(ts.string()) + " -c copy -f mpegts " +
                       quote(url + "?listen=1"),
                   d / "send2.out", d / "send2.err");
    ASSERT_TRUE(waitFor([&] { return listening(port); }, scaled(10))) << "the second sender does not listen";
    feed.end();                // the first sender's stream ends here
    const size_t frames = 60;  // two passes of 60 frames, one frame in two
    const int status = tool.waitWhileMoving(progress, 60);
    const std::string err = readFile(toolErr);
    ASSERT_EQ(status, 1) << err;  // given up after its reconnections
    ASSERT_NE(err.find("1 reconnects, given up"), std::string::npos) << err;

    const std::vector<json> live = parseLines(readFile(out));
    ASSERT_EQ(live.size(), frames) << err;
    size_t restart = 0;
    for (size_t i = 1; i < live.size(); ++i) {
        if (live[i].at("pts").get<double>() < live[i - 1].at("pts").get<double>()) restart = i;
    }
    ASSERT_EQ(restart, frames / 2);
    int64_t firstMax = 0, secondMin = -1;
    std::multiset<std::string> crossed[2];
    std::map<std::string, int> total;
    for (size_t i = 0; i < live.size(); ++i) {
        const size_t pass = i < restart ? 0 : 1;
        for (const json &b : live[i].at("boxes")) {
            if (b.at("track_id").is_null()) continue;
            const int64_t id = b.at("track_id");
            if (pass == 0) {
                firstMax = std::max(firstMax, id);
            } else if (secondMin < 0 || id < secondMin) {
                secondMin = id;
            }
        }
        for (const json &c : live[i].at("crossings")) {
            crossed[pass].insert(c.at("direction").get<std::string>() + " " + c.at("class").get<std::string>());
            ++total[c.at("direction").get<std::string>() + " " + c.at("class").get<std::string>()];
        }
    }
    EXPECT_GT(firstMax, 0);
    EXPECT_GT(secondMin, firstMax);
    EXPECT_FALSE(crossed[0].empty());
    EXPECT_EQ(crossed[0], crossed[1]);
    const json got = readJson(counts).at(truth.at("line").at("name"));
    std::map<std::string, int> written;
    for (const char *dir : {"in", "out"}) {
        for (const auto &kv : got.at(dir).items()) written[std::string(dir) + " " + kv.key()] = kv.value();
    }
    EXPECT_EQ(written, total);
}

TEST(ToolTrackOptions, BadLinesAreUsageErrorsNamingTheOption) {
    tq_test::TempDir dir("tq_tool_track_opts_");
    struct Case {
        const char *args;
        const char *option;
        const char *why;
    };
    const Case cases[] = {
        {"--line gate", "--line", "NAME:X1,Y1,X2,Y2"},
        {"--line gate:1,2,3", "--line", "NAME:X1,Y1,X2,Y2"},
        {"--line gate:a,2,3,4", "--line", "NAME:X1,Y1,X2,Y2"},
        {"--line gate:10,10,10,10", "--line", "no length"},
        {"--line gate:-5,10,100,10", "--line", "outside every frame"},
        {"--line gate:0,10,9000,10", "--line", "outside every frame"},
        {"--line a:0,0,9,9 --line a:1,1,5,5", "--line", "two lines named"},
        {"--counts c.json", "--counts", "needs a --line"},
    };
    const std::string clip = quote((kClips / "stopgo.mkv").string());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        // Usage errors: a model with fixed outputs will do.
        const RunResult r =
            runTool("--model " + quote(fixedModelPath()) + " --quiet " + c.args + " " + clip, dir.path());
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.option), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

// Files the run writes: --out and --counts on one file (however spelt), or
// either on a file the run reads, are refused before anything is written;
// a --counts file that cannot be written is found at the start. The files
// already there are left as they were.
TEST(ToolTrackOptions, OutputFilesThatWouldDestroyOthersAreUsageErrors) {
    tq_test::TempDir dir("tq_tool_track_files_");
    const fs::path d = dir.path();
    const std::string old = "{\"previous\": \"counts\"}\n";
    const fs::path model = d / "m.om", picture = d / "p.jpg";
    fs::copy_file(modelPath(), model);
    fs::copy_file(fs::path(TQ_SOURCE_DIR) / "model" / "samples" / "sample_1280x720.jpg", picture);
    const std::string modelBytes = readFile(model), pictureBytes = readFile(picture);
    std::ofstream(d / "old.json") << old;
    std::ofstream(d / "classes.txt") << "car\ntruck\n";
    fs::create_symlink(d / "old.json", d / "link.json");
    fs::create_symlink(d / "new.json", d / "dangling.json");
    fs::create_directories(d / "sub");
    std::ofstream(d / "plain") << "a file";
    struct Case {
        std::string args;
        int status;
        std::vector<std::string> messages;
    };
    const std::string q = quote(d.string());
    const std::string line = "--line gate:0,0,100,100 ";
    const Case cases[] = {
        {"--out " + q + "/old.json --counts " + q + "/old.json", 2, {"--out and --counts", "one file"}},
        {"--out " + q + "/link.json --counts " + q + "/old.json", 2, {"--out and --counts", "one file"}},
        {"--out " + q + "/sub/../old.json --counts " + q + "/old.json", 2, {"--out and --counts", "one file"}},
        // Neither there yet: compared by their paths, links followed.
        {"--out " + q + "/new.json --counts " + q + "/./new.json", 2, {"--out and --counts", "one file"}},
        {"--out " + q + "/dangling.json --counts " + q + "/new.json", 2, {"--out and --counts", "one file"}},
        {"--out " + q + "/m.om", 2, {"--model and --out", "one file"}},
        {"--counts " + q + "/p.jpg", 2, {"INPUT and --counts", "one file"}},
        // The class names beside the model, read when --classes is not given.
        {"--out " + q + "/classes.txt", 2, {"--classes and --out", "one file"}},
        // Standard output goes to the file --counts names.
        {"--counts " + quote((d / "run.out").string()), 2, {"--counts", "standard output"}},
        {"--counts /nonexistent/c.json", 2, {"cannot write /nonexistent/c.json (--counts)"}},
        {"--counts " + q + "/sub", 2, {"(--counts): Is a directory"}},
        {"--counts " + q + "/plain/c.json", 2, {"(--counts): Not a directory"}},
        // A run that fails at the start leaves the counts file it would write as it was.
        {"--classes /nonexistent.txt --counts " + q + "/old.json", 2, {"cannot read class names"}},
        // Different files: a run like any other.
        {"--out " + q + "/lines.json --counts " + q + "/counts.json", 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        const RunResult r = runTool(
            "--model " + quote(model.string()) + " --quiet " + line + c.args + " " + quote(picture.string()), d);
        EXPECT_EQ(r.status, c.status) << r.err;
        for (const std::string &m : c.messages) EXPECT_NE(r.err.find(m), std::string::npos) << r.err;
        EXPECT_EQ(readFile(d / "old.json"), old);
        EXPECT_EQ(readFile(model), modelBytes);
        EXPECT_EQ(readFile(picture), pictureBytes);
        EXPECT_EQ(readFile(d / "classes.txt"), "car\ntruck\n");
        EXPECT_FALSE(fs::exists(d / "new.json"));
    }
    EXPECT_EQ(parseLines(readFile(d / "lines.json")).size(), 1u);
    EXPECT_TRUE(json::parse(readFile(d / "counts.json")).contains("gate"));
}

// --track without lines: ids on the boxes of confirmed tracks (three
// matches: one frame in ten gives them time), no "crossings".
TEST(ToolTrackOptions, TrackAloneGivesIdsWithoutCrossings) {
    tq_test::TempDir dir("tq_tool_track_alone_");
    const RunResult r = runTool(
        "--model " + quote(modelPath()) + " --quiet --track --every 10 " + quote((kClips / "stopgo.mkv").string()),
        dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<json> lines = parseLines(r.out);
    ASSERT_EQ(lines.size(), 12u);
    size_t ids = 0;
    for (const json &l : lines) {
        EXPECT_FALSE(l.contains("crossings"));
        for (const json &b : l.at("boxes")) {
            ASSERT_TRUE(b.contains("track_id"));
            ids += b.at("track_id").is_null() ? 0 : 1;
        }
    }
    EXPECT_GT(ids, 6u);
    EXPECT_EQ(r.err.find("line "), std::string::npos) << r.err;
}

}  // namespace
