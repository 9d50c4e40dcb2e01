// tq_motor_detect on network streams: the ffmpeg command serves a clip as
// MPEG-TS over TCP on a loopback port; a sender that ends and one that comes
// back, a stalled stream, termination. Waits last as long as the tool moves.
// What these check is the tool's handling of its input, so most runs take a
// model with fixed outputs, which costs nothing to run under an emulator.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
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
    const RunResult ref = runTool("--model " + quote(fixedModelPath()) + " --quiet " + quote(clip.video.string()), d);
    ASSERT_EQ(ref.status, 0) << ref.err;
    const std::vector<json> file = parseLines(ref.out);
    ASSERT_EQ(file.size(), 10u);

    const int port = freePort();
    ASSERT_GT(port, 0);
    const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
    // Each sender sends the clip once and ends. The first reads it from a pipe
    // the test holds open, so it ends only when the test closes the pipe: by
    // then the second listens on the same port (free once the tool took the
    // first's connection), and the tool finds it. When the second ends,
    // nobody is there and the tool gives the stream up.
    const std::string to = " -c copy -f mpegts " + quote(url + "?listen=1");
    // MPEG-TS has no length: the first sender reads it until the pipe closes.
    const Clip ts = makeClip(d, "clip_ts", 0, 10, losslessCodec(), ".ts");
    ASSERT_EQ(ts.frames, 10);
    PipeFeed feed(d / "clip.fifo", ts.video);
    ASSERT_TRUE(feed.ok());
    Process first(pipeSender(feed, url + "?listen=1"), d / "send1.out", d / "send1.err");
    const bool senderListens = waitFor([&] { return listening(port); }, scaled(10));
    const fs::path out = d / "live.jsonl", toolErr = d / "tool.err";
    Process tool(toolCommand() + " --model " + quote(fixedModelPath()) +
                     " --quiet --queue 64 --reconnect 2 --timeout " + std::to_string(static_cast<int>(scaled(10))) +
                     " --out " + quote(out.string()) + " " + quote(url),
                 d / "tool.out", toolErr);
    const auto progress = [&] { return fileSize(out) + fileSize(toolErr); };
    // Connected: the first sender no longer listens.
    const bool connected = senderListens && waitWhileMoving([&] { return !listening(port); }, progress, 60);
    Process second("ffmpeg -hide_banner -loglevel error -i " + quote(clip.video.string()) + to, d / "send2.out",
                   d / "send2.err");
    const bool secondListens = connected && waitFor([&] { return listening(port); }, scaled(10));
    ASSERT_TRUE(senderListens) << "the sender does not listen: " << readFile(d / "send1.err");
    ASSERT_TRUE(connected) << readFile(toolErr);
    ASSERT_TRUE(secondListens) << "the second sender does not listen: " << readFile(d / "send2.err");
    feed.end();  // the first sender's clip ends here
    const int status = tool.waitWhileMoving(progress, 60);
    const std::string err = readFile(toolErr);
    EXPECT_EQ(first.wait(scaled(10)), 0) << readFile(d / "send1.err");
    EXPECT_EQ(second.wait(scaled(10)), 0) << readFile(d / "send2.err");
    // Given up after its reconnections: the run fails, and says why.
    ASSERT_EQ(status, 1) << err;
    EXPECT_NE(err.find(url + ": stream ended; reconnecting"), std::string::npos) << err;
    EXPECT_NE(err.find("; gave up after 2 attempts"), std::string::npos) << err;
    EXPECT_NE(err.find("1 reconnects, given up"), std::string::npos) << err;
    EXPECT_NE(err.find("1 stream given up after 2 reconnections"), std::string::npos) << err;

    const std::vector<json> live = parseLines(readFile(out));
    ASSERT_EQ(live.size(), 20u) << err;
    for (size_t i = 0; i < live.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(live[i].at("frame"), i);  // counted on across the reconnection
        EXPECT_EQ(live[i].at("source"), url);
        EXPECT_EQ(live[i].at("stream"), "127.0.0.1_" + std::to_string(port));
        // Each connection the clip from its start, its times from 0.
        EXPECT_EQ(live[i].at("boxes"), file[i % 10].at("boxes"));
        EXPECT_NEAR(live[i].at("pts").get<double>(), file[i % 10].at("pts").get<double>(), 1e-6);
    }
}

// A stream that connects and then sends nothing holds up no other stream:
// the file's frames all come out while it waits; it ends when its sender goes.
TEST(ToolStream, StalledStreamHoldsUpNoOther) {
    tq_test::TempDir tmp("tq_tool_stall_");
    const fs::path d = tmp.path();
    const Clip clip = makeClip(d, "clip", 0, 6, losslessCodec(), ".mkv");
    ASSERT_EQ(clip.frames, 6);
    // A listener that does not accept yet.
    LoopbackListener listener;
    ASSERT_TRUE(listener.ok());
    const std::string url = listener.url();
    const fs::path out = d / "det.jsonl";
    Process tool(toolCommand() + " --model " + quote(fixedModelPath()) + " --quiet --reconnect 0 --timeout 600 --out " +
                     quote(out.string()) + " " + quote(url) + " " + quote(clip.video.string()),
                 d / "tool.out", d / "tool.err");
    const auto progress = [&] { return fileSize(out) + fileSize(d / "tool.err"); };
    ASSERT_TRUE(waitWhileMoving([&] { return readLines(out).size() >= 6; }, progress, 60)) << readFile(d / "tool.err");
    EXPECT_TRUE(tool.alive()) << "the stalled stream ended before the file's frames were out";
    EXPECT_EQ(readFile(d / "tool.err").find("no data"), std::string::npos);
    // Now take the waiting connection and end it.
    const int c = listener.accept();
    EXPECT_GE(c, 0);
    ::close(c);
    listener.close();
    const int status = tool.waitWhileMoving(progress, 60);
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

// Silence is time without bytes: a stream that sends its frames and then
// stays connected but mute is given up once the silence lasts --timeout,
// and every frame it sent is still detected.
TEST(ToolStream, SilenceAfterTheFramesEndsTheStream) {
    tq_test::TempDir tmp("tq_tool_mute_");
    const fs::path d = tmp.path();
    const fs::path ts = d / "clip.ts";
    ASSERT_EQ(runShell("ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=160x120:rate=10 -frames:v 6 "
                       "-c:v libx264 -g 3 -pix_fmt yuv420p -f mpegts " +
                           quote(ts.string()),
                       d)
                  .status,
              0);
    const std::string bytes = readFile(ts);
    ASSERT_FALSE(bytes.empty());
    LoopbackListener listener;
    ASSERT_TRUE(listener.ok());
    const std::string url = listener.url();
    const fs::path out = d / "det.jsonl", err = d / "tool.err";
    Process tool(toolCommand() + " --model " + quote(fixedModelPath()) +
                     " --quiet --decoder cpu --reconnect 0 --timeout " + std::to_string(scaled(2)) + " --out " +
                     quote(out.string()) + " " + quote(url),
                 d / "tool.out", err);
    const int c = listener.accept();
    ASSERT_GE(c, 0);
    ASSERT_EQ(::write(c, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    const auto progress = [&] { return fileSize(out) + fileSize(err); };
    tool.waitWhileMoving(progress, 60);
    const std::string text = readFile(err);
    EXPECT_FALSE(tool.alive()) << text;
    ::close(c);
    listener.close();
    const size_t said = text.find(url + ": no data for ");
    ASSERT_NE(said, std::string::npos) << text;
    // The silence in seconds as written by hand: no trailing zeros or point.
    const size_t from = said + url.size() + 14, to = text.find(" s", from);
    ASSERT_NE(to, std::string::npos) << text;
    const std::string secs = text.substr(from, to - from);
    EXPECT_NEAR(std::stod(secs), scaled(2), 1e-3) << text;
    EXPECT_TRUE(secs.find('.') == std::string::npos || (secs.back() != '0' && secs.back() != '.')) << secs;
    EXPECT_EQ(parseLines(readFile(out)).size(), 6u) << text;
}

// A sender that closes its connection ends the stream at once, --timeout
// notwithstanding: what the decoder and the demuxer still hold is detected,
// every frame of it, and counted.
TEST(ToolStream, ClosedConnectionGivesEveryFrameItSent) {
    tq_test::TempDir tmp("tq_tool_close_");
    const fs::path d = tmp.path();
    // B frames: the decoder holds pictures back until the end. A size VDEC takes.
    const fs::path ts = d / "clip.ts";
    ASSERT_EQ(runShell("ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=192x144:rate=10 -frames:v 40 "
                       "-c:v libx264 -bf 3 -g 10 -pix_fmt yuv420p -f mpegts " +
                           quote(ts.string()),
                       d)
                  .status,
              0);
    const std::string bytes = readFile(ts);
    ASSERT_FALSE(bytes.empty());
    for (const std::string decoder : {"cpu", "vdec"}) {
        SCOPED_TRACE(decoder);
        // At its own pace, which the detector keeps up with: only the flush comes at once.
        const int port = freePort();
        ASSERT_GT(port, 0);
        const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
        Process sender("ffmpeg -hide_banner -loglevel error -re -i " + quote(ts.string()) + " -c copy -f mpegts " +
                           quote(url + "?listen=1"),
                       d / "send.out", d / "send.err");
        ASSERT_TRUE(waitFor([&] { return listening(port); }, scaled(10))) << "the sender does not listen";
        const fs::path out = d / (decoder + ".jsonl"), err = d / (decoder + ".err");
        // Room for every frame: the frames probed at the start come at once
        // too, and none may be dropped for that.
        Process tool(toolCommand() + " --model " + quote(fixedModelPath()) + " --quiet --decoder " + decoder +
                         " --queue 64 --reconnect 0 --timeout 600 --out " + quote(out.string()) + " " + quote(url),
                     d / "tool.out", err);
        // Idle far less than --timeout: a tool that waits for it is killed (-1).
        const int status = tool.waitWhileMoving([&] { return fileSize(out) + fileSize(err); }, 60);
        const std::string text = readFile(err);
        EXPECT_EQ(sender.wait(scaled(10)), 0) << readFile(d / "send.err");
        EXPECT_EQ(status, 0) << text;
        EXPECT_NE(text.find(url + ": stream ended"), std::string::npos) << text;
        const std::vector<json> lines = parseLines(readFile(out));
        ASSERT_EQ(lines.size(), 40u) << text;
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].at("frame"), i);
        }
        const StreamCounts n = streamCounts(text, "127.0.0.1_" + std::to_string(port));
        EXPECT_EQ(n.read, 40) << text;
        EXPECT_EQ(n.detected, 40) << text;
        EXPECT_EQ(n.failed(), 0) << text;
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
    ASSERT_TRUE(waitFor([&] { return listening(port); }, scaled(10))) << "the sender does not listen";
    const fs::path out = d / "det.jsonl", toolErr = d / "tool.err";
    Process tool(toolCommand() + " --model " + quote(fixedModelPath()) + " --quiet --draw " +
                     quote((d / "drawn").string()) + " --out " + quote(out.string()) + " " + quote(url),
                 d / "tool.out", toolErr);
    const auto progress = [&] { return fileSize(out) + fileSize(toolErr); };
    ASSERT_TRUE(waitWhileMoving([&] { return readLines(out).size() >= 3; }, progress, 60)) << readFile(toolErr);
    tool.signal(SIGTERM);
    const int status = tool.waitWhileMoving(progress, 60);
    const std::string err = readFile(toolErr);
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

// A second Ctrl-C ends the run at once; the annotated video written so far
// still plays (a fragmented MP4). The file is read into a long queue faster
// than it is detected, so the run is still busy when the second one comes:
// this run needs the real network's cost.
TEST(ToolStream, SecondInterruptLeavesAPlayableVideo) {
    tq_test::TempDir tmp("tq_tool_twice_");
    const fs::path d = tmp.path();
    const fs::path clip = d / "long.mkv";
    ASSERT_EQ(runShell("ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=160x120:rate=10 -frames:v 120 "
                       "-c:v libx264 -preset ultrafast " +
                           quote(clip.string()),
                       d)
                  .status,
              0);
    const fs::path out = d / "det.jsonl", toolErr = d / "tool.err";
    Process tool(toolCommand() + " --model " + quote(modelPath()) + " --quiet --queue 1024 --draw " +
                     quote((d / "drawn").string()) + " --out " + quote(out.string()) + " " + quote(clip.string()),
                 d / "tool.out", toolErr);
    const auto progress = [&] { return fileSize(out) + fileSize(toolErr); };
    ASSERT_TRUE(waitWhileMoving([&] { return readLines(out).size() >= 3; }, progress, 60)) << readFile(toolErr);
    const size_t before = readLines(out).size();
    tool.signal(SIGINT);
    // The second once the first is taken (a signal sent while another is
    // pending would merge with it).
    ASSERT_TRUE(
        waitWhileMoving([&] { return readFile(toolErr).find("stopping: ") != std::string::npos; }, progress, 60))
        << readFile(toolErr);
    tool.signal(SIGINT);
    const int status = tool.waitWhileMoving(progress, 60);
    const std::string err = readFile(toolErr);
    EXPECT_EQ(status, -1) << err;  // ended by the signal
    EXPECT_EQ(err.find("stream long: "), std::string::npos) << "the run was not cut short: " << err;
    const std::vector<json> lines = parseLines(readFile(out));
    ASSERT_GE(lines.size(), before);
    ASSERT_LT(lines.size(), 120u);
    const std::string video = lines.front().at("drawing");
    const RunResult probe =
        runShell("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 " +
                     quote(video),
                 d);
    EXPECT_EQ(probe.status, 0) << probe.err;
    EXPECT_EQ(probe.err, "");
    // Every frame written before the signals is in it, but the last, which
    // the muxer holds until the next comes.
    EXPECT_GE(std::atoi(probe.out.c_str()), static_cast<int>(before) - 1) << probe.out;
    const RunResult decode = runShell("ffmpeg -hide_banner -v error -i " + quote(video) + " -f null -", d);
    EXPECT_EQ(decode.status, 0) << decode.err;
    EXPECT_EQ(decode.err, "");
}

}  // namespace
