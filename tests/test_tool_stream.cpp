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
    const Clip clip = makeClip(d, "clip", 0, 20, losslessCodec(), ".mkv");
    ASSERT_EQ(clip.frames, 20);
    const RunResult ref = runTool("--model " + quote(modelPath()) + " --quiet " + quote(clip.video.string()), d);
    ASSERT_EQ(ref.status, 0) << ref.err;
    const std::vector<json> file = parseLines(ref.out);
    ASSERT_EQ(file.size(), 20u);

    const int port = freePort();
    ASSERT_GT(port, 0);
    const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
    // -re: at the clip's own rate (10 frames a second), as a camera sends.
    const std::string send = "ffmpeg -hide_banner -loglevel error -re -i " + quote(clip.video.string()) +
                             " -c copy -f mpegts " + quote(url + "?listen=1");
    Process sender(send, d / "send1.out", d / "send1.err");
    ASSERT_TRUE(waitFor([&] { return listening(port); }, 10)) << "the sender does not listen";
    const fs::path out = d / "live.jsonl";
    Process tool(toolCommand() + " --model " + quote(modelPath()) + " --quiet --queue 64 --reconnect 3 --timeout 5 --out " +
                     quote(out.string()) + " " + quote(url),
                 d / "tool.out", d / "tool.err");
    ASSERT_TRUE(waitFor([&] { return readLines(out).size() >= 5; }, 60)) << readFile(d / "tool.err");
    sender.stop(SIGKILL);
    const size_t before = readLines(out).size();
    EXPECT_LT(before, 20u);
    Process again(send, d / "send2.out", d / "send2.err");
    const int status = tool.wait(120);
    again.stop(SIGKILL);
    const std::string err = readFile(d / "tool.err");
    ASSERT_EQ(status, 0) << err;
    EXPECT_NE(err.find(url + ": stream ended; reconnecting"), std::string::npos) << err;
    EXPECT_NE(err.find("1 reconnects"), std::string::npos) << err;

    const std::vector<json> live = parseLines(readFile(out));
    ASSERT_GE(live.size(), before + 20) << err;
    for (size_t i = 0; i < live.size(); ++i) {
        EXPECT_EQ(live[i].at("frame"), i);  // counted on across the reconnection
        EXPECT_EQ(live[i].at("source"), url);
        EXPECT_EQ(live[i].at("stream"), "127.0.0.1_" + std::to_string(port));
    }
    // The second connection got the whole clip again, from its start.
    const size_t second = live.size() - 20;
    for (size_t k = 0; k < 20; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(live[second + k].at("boxes"), file[k].at("boxes"));
        EXPECT_NEAR(live[second + k].at("pts").get<double>(), file[k].at("pts").get<double>(), 1e-6);
    }
}

}  // namespace
