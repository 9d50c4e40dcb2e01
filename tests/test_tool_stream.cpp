// tq_motor_detect on a network stream: the ffmpeg command serves a clip as
// MPEG-TS over TCP on a loopback port; the sender is killed mid-run and started
// again, and the tool reconnects and goes on.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "temp_dir.h"
#include "tool_clips.h"
#include "tool_support.h"

namespace {

using namespace tq_tool_test;

TEST(ToolStream, ReconnectsWhenTheSenderComesBack) {
    tq_test::TempDir tmp("tq_tool_stream_");
    const fs::path d = tmp.path();
    const Clip clip = makeClip(d, "clip", 0, 10, losslessCodec(), ".mkv");
    ASSERT_EQ(clip.frames, 10);
    const RunResult ref = runTool("--model " + quote(modelPath()) + " --quiet " + quote(clip.video.string()), d);
    ASSERT_EQ(ref.status, 0) << ref.err;
    const std::vector<json> file = parseLines(ref.out);
    ASSERT_EQ(file.size(), 10u);

    const int port = freePort();
    ASSERT_GT(port, 0);
    const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
    // The first sender sends the clip over and over, slowly (2.5 frames a
    // second), until it is killed; the second sends it once at its own rate.
    const std::string listen = " -c copy -f mpegts " + quote(url + "?listen=1");
    Process first(
        "ffmpeg -hide_banner -loglevel error -readrate 0.25 -stream_loop -1 -i " + quote(clip.video.string()) + listen,
        d / "send1.out", d / "send1.err");
    ASSERT_TRUE(waitFor([&] { return listening(port); }, 10)) << "the sender does not listen";
    const fs::path out = d / "live.jsonl";
    Process tool(toolCommand() + " --model " + quote(modelPath()) +
                     " --quiet --queue 64 --reconnect 2 --timeout 10 --out " + quote(out.string()) + " " + quote(url),
                 d / "tool.out", d / "tool.err");
    ASSERT_TRUE(waitFor([&] { return readLines(out).size() >= 3; }, 90)) << readFile(d / "tool.err");
    // The sender comes back on the same port (its first run no longer listens
    // once connected), then the first run dies.
    Process second("ffmpeg -hide_banner -loglevel error -re -i " + quote(clip.video.string()) + listen, d / "send2.out",
                   d / "send2.err");
    ASSERT_TRUE(waitFor([&] { return listening(port); }, 10)) << "the second sender does not listen";
    first.stop(SIGKILL);
    const int status = tool.wait(180);
    second.wait(10);
    const std::string err = readFile(d / "tool.err");
    ASSERT_EQ(status, 0) << err;
    EXPECT_NE(err.find(url + ": stream ended; reconnecting"), std::string::npos) << err;
    EXPECT_NE(err.find("1 reconnects"), std::string::npos) << err;

    const std::vector<json> live = parseLines(readFile(out));
    size_t restart = 0;  // where the times start again: the second connection
    for (size_t i = 0; i < live.size(); ++i) {
        EXPECT_EQ(live[i].at("frame"), i);  // counted on across the reconnection
        EXPECT_EQ(live[i].at("source"), url);
        EXPECT_EQ(live[i].at("stream"), "127.0.0.1_" + std::to_string(port));
        if (i > 0 && live[i].at("pts").get<double>() < live[i - 1].at("pts").get<double>()) {
            EXPECT_EQ(restart, 0u) << "times start again twice";
            restart = i;
        }
    }
    EXPECT_GE(restart, 3u) << err;
    ASSERT_EQ(live.size() - restart, 10u) << err;
    for (size_t k = 0; k < 10; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(live[restart + k].at("boxes"), file[k].at("boxes"));
        EXPECT_NEAR(live[restart + k].at("pts").get<double>(), file[k].at("pts").get<double>(), 1e-6);
    }
    // Before the drop, the clip from its start, over and over.
    for (size_t k = 0; k < restart; ++k) {
        EXPECT_EQ(live[k].at("boxes"), file[k % file.size()].at("boxes"));
    }
}

// A stream that connects and then sends nothing holds up no other stream:
// the file's frames all come out while it waits; it ends when its sender goes.
TEST(ToolStream, StalledStreamHoldsUpNoOther) {
    tq_test::TempDir tmp("tq_tool_stall_");
    const fs::path d = tmp.path();
    const Clip clip = makeClip(d, "clip", 0, 6, losslessCodec(), ".mkv");
    ASSERT_EQ(clip.frames, 6);
    // A listener that does not accept yet: connections complete, no byte comes.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(s, 4), 0);
    ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len), 0);
    const std::string url = "tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    const fs::path out = d / "det.jsonl";
    Process tool(toolCommand() + " --model " + quote(modelPath()) + " --quiet --reconnect 0 --timeout 600 --out " +
                     quote(out.string()) + " " + quote(url) + " " + quote(clip.video.string()),
                 d / "tool.out", d / "tool.err");
    ASSERT_TRUE(waitFor([&] { return readLines(out).size() >= 6; }, 120)) << readFile(d / "tool.err");
    EXPECT_TRUE(tool.alive()) << "the stalled stream ended before the file's frames were out";
    EXPECT_EQ(readFile(d / "tool.err").find("no data"), std::string::npos);
    // Now take the waiting connection and end it.
    const int c = ::accept(s, nullptr, nullptr);
    EXPECT_GE(c, 0);
    ::close(c);
    ::close(s);
    const int status = tool.wait(60);
    const std::string err = readFile(d / "tool.err");
    EXPECT_EQ(status, 1) << err;  // the stalled stream never gave a frame
    EXPECT_NE(err.find(url + ": cannot"), std::string::npos) << err;
    EXPECT_NE(err.find("stream clip: 6 frames"), std::string::npos) << err;
    EXPECT_NE(err.find("1 input could not be read"), std::string::npos) << err;
    const std::vector<json> lines = parseLines(readFile(out));
    ASSERT_EQ(lines.size(), 6u);
    for (const json &l : lines) {
        EXPECT_EQ(l.at("stream"), "clip");
    }
}

// SIGTERM (or Ctrl-C) on a live stream ends the run cleanly: what was read is
// written, the annotated video is finished and plays, the summary is there.
TEST(ToolStream, TerminationFinishesTheRun) {
    tq_test::TempDir tmp("tq_tool_term_");
    const fs::path d = tmp.path();
    const Clip clip = makeClip(d, "clip", 0, 10, losslessCodec(), ".mkv");
    ASSERT_EQ(clip.frames, 10);
    const int port = freePort();
    ASSERT_GT(port, 0);
    const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
    Process sender("ffmpeg -hide_banner -loglevel error -re -stream_loop -1 -i " + quote(clip.video.string()) +
                       " -c copy -f mpegts " + quote(url + "?listen=1"),
                   d / "send.out", d / "send.err");
    ASSERT_TRUE(waitFor([&] { return listening(port); }, 10)) << "the sender does not listen";
    const fs::path out = d / "det.jsonl";
    Process tool(toolCommand() + " --model " + quote(modelPath()) + " --quiet --draw " + quote((d / "drawn").string()) +
                     " --out " + quote(out.string()) + " " + quote(url),
                 d / "tool.out", d / "tool.err");
    ASSERT_TRUE(waitFor([&] { return readLines(out).size() >= 3; }, 90)) << readFile(d / "tool.err");
    tool.signal(SIGTERM);
    const int status = tool.wait(60);
    const std::string err = readFile(d / "tool.err");
    EXPECT_EQ(status, 0) << err;
    EXPECT_NE(err.find("stopping: "), std::string::npos) << err;
    const std::vector<json> lines = parseLines(readFile(out));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_NE(err.find("stream 127.0.0.1_" + std::to_string(port) + ": " + std::to_string(lines.size()) + " frames"),
              std::string::npos)
        << err;
    const std::string video = lines.back().at("drawing");
    const RunResult probe = runShell(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
        "stream=nb_read_frames -of csv=p=0 " +
            quote(video),
        d);
    EXPECT_EQ(probe.status, 0) << probe.err;
    EXPECT_EQ(probe.out, std::to_string(lines.size()) + "\n");
}

}  // namespace
