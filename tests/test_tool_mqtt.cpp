// tq_motor_detect publishing to a real broker: mosquitto on a free loopback
// port, a subscriber of the test's own; one message per frame equal to the
// file output; the broker stopped mid-run and started again. The messages,
// not the detections, are what is checked: the tool runs a model with fixed
// outputs.
#include <gtest/gtest.h>

#include <mosquitto.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "mqtt_support.h"
#include "temp_dir.h"
#include "tool_clips.h"
#include "tool_support.h"

namespace {

using namespace tq_tool_test;

// N of "N what" in the tool's summary, -1 when it is not there.
int64_t reported(const std::string &err, const std::string &what) {
    // The leading space keeps "delivered" from matching inside "undelivered". The first match
    // counts: in "13 delivered, 3 dropped (outbox full)", "delivered" is found with its space at
    // index 2.
    const size_t at = err.find(" " + what);
    if (at == std::string::npos) {
        return -1;
    }
    // Walks back over the digits before that space: from 2 down to 0 in the example, which gives
    // "13". With no digit there b stays at the space, and -1 is returned instead of handing stoll
    // an empty string, which would throw.
    size_t b = at;
    while (b > 0 && std::isdigit(static_cast<unsigned char>(err[b - 1]))) {
        --b;
    }
    return b < at ? std::stoll(err.substr(b, at - b)) : -1;
}

// Gives each test a running broker and a subscriber whose subscription is acknowledged.
class ToolMqtt : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = freePort();
        ASSERT_GT(port_, 0);
        broker_ = std::make_unique<Broker>(tmp_.path(), port_);
        ASSERT_TRUE(broker_->start());
        sub_ = std::make_unique<Subscriber>(port_, "tq/#");
        // A broker discards a message that no subscription matches, so a tool started before this
        // point could lose its first frames for the test.
        ASSERT_TRUE(waitFor([&] { return sub_->subscribed(); }, scaled(10)));
    }
    void TearDown() override {
        // The subscriber goes first, while the broker is still there to take its disconnect.
        sub_.reset();
        broker_.reset();
    }
    // The URL's path is the topic prefix; the tool adds the stream name, so the video "clip" is
    // published under "tq/clip".
    std::string mqttArgs() const { return "--mqtt mqtt://127.0.0.1:" + std::to_string(port_) + "/tq"; }

    // Declared first and so destroyed last, after the broker that keeps its configuration, logs
    // and database in it.
    tq_test::TempDir tmp_{"tq_tool_mqtt_"};
    int port_ = 0;
    std::unique_ptr<Broker> broker_;
    std::unique_ptr<Subscriber> sub_;
};

TEST_F(ToolMqtt, OneMessagePerFrameEqualToTheFileOutput) {
    const Clip clip = makeClip(tmp_.path(), "clip", 0, 9, losslessCodec(), ".mkv");
    ASSERT_EQ(clip.frames, 9);
    const fs::path out = tmp_.path() / "det.jsonl";
    // File and broker are fed by one run, so the two outputs describe the same detections and can
    // be compared value by value.
    const RunResult r = runTool("--model " + quote(fixedModelPath()) + " --quiet " + mqttArgs() + " --out " +
                                    quote(out.string()) + " " + quote(clip.video.string()),
                                tmp_.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("9 delivered, 0 dropped (outbox full), 0 undelivered"), std::string::npos) << r.err;
    const std::vector<json> file = parseLines(readFile(out));
    ASSERT_EQ(file.size(), 9u);
    // Waiting for nine shows that enough came, but not that nothing more follows. drained() then
    // flushes what is still on its way, and only after that does the exact count mean something.
    ASSERT_TRUE(waitFor([&] { return sub_->messages().size() >= 9; }, scaled(10)));
    ASSERT_TRUE(sub_->drained(scaled(10)));
    EXPECT_EQ(sub_->messages().size(), 9u);
    const auto got = sub_->byFrame();
    // Nine messages and nine distinct frames together rule out a frame sent twice in place of a
    // missing one.
    ASSERT_EQ(got.size(), 9u);
    for (const json &line : file) {
        const auto &msg = got.at(line.at("frame").get<int64_t>());
        EXPECT_EQ(msg.first, "tq/clip");
        // Compares parsed values, so spacing and the order of keys play no part.
        EXPECT_EQ(msg.second, line);
    }
}

TEST_F(ToolMqtt, BrokerAwayAndBackDetectionGoesOnMessagesResume) {
    // 16 frames at 10 a second last 1.6 seconds. The broker goes after at least 3 messages and
    // stays away for 8 more output lines, which leaves some frames to be published after its
    // return if the test keeps up.
    const int frames = 16;
    const Clip clip = makeClip(tmp_.path(), "clip", 0, frames, losslessCodec(), ".mkv");
    ASSERT_EQ(clip.frames, frames);
    const fs::path out = tmp_.path() / "det.jsonl";
    // At the clip's own rate (10 frames a second) with room for 3 messages.
    Process tool(toolCommand() + " --model " + quote(fixedModelPath()) + " --quiet --realtime --mqtt-outbox 3 " +
                     mqttArgs() + " --out " + quote(out.string()) + " " + quote(clip.video.string()),
                 tmp_.path() / "tool.out", tmp_.path() / "tool.err");
    const fs::path toolErr = tmp_.path() / "tool.err";
    // Sum of the bytes the tool has written to its output and its error log. It grows while the
    // tool works, which tells the waits below a slow run from one that hangs.
    const auto progress = [&] { return fileSize(out) + fileSize(toolErr); };
    ASSERT_TRUE(waitWhileMoving([&] { return sub_->messages().size() >= 3; }, progress, 60)) << readFile(toolErr);
    broker_->stop();
    // Taken after the stop, so it covers what arrived before the outage; the final count must
    // exceed it to show that messages resumed.
    const size_t before = sub_->byFrame().size();
    // The output file goes on growing without the broker, so its line count measures the outage in
    // frames: 8 more against an outbox of 3 forces drops.
    const size_t detectedBefore = readLines(out).size();
    // Long enough for more frames than the outbox holds.
    ASSERT_TRUE(waitWhileMoving([&] { return readLines(out).size() >= detectedBefore + 8; }, progress, 60));
    // Same port and same database, so the tool can reconnect to the address it was given and the
    // subscriber finds its session again.
    ASSERT_TRUE(broker_->start());
    const int status = tool.waitWhileMoving(progress, 60);
    const std::string err = readFile(toolErr);
    // Messages lost to the full outbox fail the run.
    ASSERT_EQ(status, 1) << err;
    const std::vector<json> file = parseLines(readFile(out));
    ASSERT_EQ(file.size(), static_cast<size_t>(frames)) << err;  // detection went on

    const int64_t dropped = reported(err, "dropped (outbox full)");
    const int64_t delivered = reported(err, "delivered");
    EXPECT_GT(dropped, 0) << err;
    EXPECT_EQ(reported(err, "undelivered at exit"), 0) << err;
    // A frame is either delivered or dropped, never both and never neither: with 3 dropped, 13
    // must be delivered to make 16.
    EXPECT_EQ(delivered + dropped, frames) << err;
    EXPECT_NE(err.find(std::to_string(dropped) + " MQTT messages not delivered"), std::string::npos) << err;
    // The tool has exited, but the subscriber may still be reconnecting or receiving. Distinct
    // frames are counted, so a repeated QoS 1 delivery cannot end the wait early.
    ASSERT_TRUE(waitFor([&] { return static_cast<int64_t>(sub_->byFrame().size()) + dropped >= frames; }, scaled(15)));
    const auto got = sub_->byFrame();
    EXPECT_EQ(static_cast<int64_t>(got.size()) + dropped, frames);
    EXPECT_GT(got.size(), before);                // messages resumed
    EXPECT_EQ(got.count(frames - 1), 1u) << err;  // the newest are kept
    for (const auto &g : got) {
        EXPECT_EQ(g.second.first, "tq/clip");
        // Frame numbers start at 0 and the file has a line for each frame, so the number serves as
        // the index into it.
        EXPECT_EQ(g.second.second, file.at(static_cast<size_t>(g.first)));
    }
}

// Stream names a topic may not hold, beside a good one: each is published
// under a topic made valid (bytes that are not UTF-8 as U+FFFD, as in the
// JSON; wildcards and control characters as '_'), and every message of every
// stream arrives. A name libmosquitto refused stopped the publisher for all.
TEST_F(ToolMqtt, EveryStreamNameGivesAValidTopic) {
    const Clip clip = makeClip(tmp_.path(), "clip", 0, 6, losslessCodec(), ".mkv");
    ASSERT_EQ(clip.frames, 6);
    const struct Case {
        std::string stem, topic;
    } cases[] = {
        {"bad\xff\xfe", "tq/bad\xef\xbf\xbd\xef\xbf\xbd"},
        {"wild+card#s", "tq/wild_card_s"},
        {"tab\tand\x7f"
         "del",
         "tq/tab_and_del"},
        {"c1\xc2\x85"
         "next",
         "tq/c1_next"},
        {"good", "tq/good"},
    };
    std::string inputs;
    std::map<std::string, std::string> topicOf;  // by the JSON's stream name
    for (const Case &c : cases) {
        const fs::path v = tmp_.path() / (c.stem + ".mkv");
        fs::copy_file(clip.video, v);
        inputs += " " + quote(v.string());
        topicOf[json(c.stem).dump(-1, ' ', false, json::error_handler_t::replace)] = c.topic;
    }
    const RunResult r = runTool("--model " + quote(fixedModelPath()) + " --quiet " + mqttArgs() + inputs, tmp_.path());
    const size_t total = std::size(cases) * 6;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(
        r.err.find(std::to_string(total) + " delivered, 0 dropped (outbox full), 0 undelivered at exit, 0 refused"),
        std::string::npos)
        << r.err;
    ASSERT_TRUE(waitFor([&] { return sub_->messages().size() >= total; }, scaled(10))) << r.err;
    ASSERT_TRUE(sub_->drained(scaled(10)));
    std::map<std::string, std::set<int64_t>> frames;  // by topic
    for (const auto &m : sub_->messages()) {
        const json j = json::parse(m.second);
        const std::string stream = j.at("stream").dump();
        ASSERT_EQ(topicOf.count(stream), 1u) << stream;
        EXPECT_EQ(m.first, topicOf.at(stream));
        frames[m.first].insert(j.at("frame").get<int64_t>());
    }
    for (const Case &c : cases) {
        EXPECT_EQ(frames[c.topic].size(), 6u) << c.topic;
    }
}

// A message beyond the broker's maximum packet size (MQTT v5 tells the
// client) is counted as refused, and the messages after it go on: the
// publisher waited for a reconnection that never came.
TEST(ToolMqttLimits, OversizeMessageRefusedOthersDelivered) {
    tq_test::TempDir tmp("tq_tool_mqtt_size_");
    const fs::path d = tmp.path();
    const int port = freePort();
    ASSERT_GT(port, 0);
    // A frame's message here is about 500 bytes; one whose source and topic
    // carry a name of 250 characters is about 1000.
    Broker broker(d, port, {}, "max_packet_size 800\n");
    ASSERT_TRUE(broker.start());
    Subscriber sub(port, "tq/#");
    ASSERT_TRUE(waitFor([&] { return sub.subscribed(); }, scaled(10)));
    const Clip clip = makeClip(d, "clip", 0, 4, losslessCodec(), ".mkv");
    ASSERT_EQ(clip.frames, 4);
    const std::string longName(250, 'n');
    fs::copy_file(clip.video, d / (longName + ".mkv"));
    fs::copy_file(clip.video, d / "short.mkv");
    // The long one first: its refusals come before the short one's messages.
    const RunResult r =
        runTool("--model " + quote(fixedModelPath()) + " --quiet --mqtt mqtt://127.0.0.1:" + std::to_string(port) +
                    "/tq " + quote((d / (longName + ".mkv")).string()) + " " + quote((d / "short.mkv").string()),
                d);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("4 delivered, 0 dropped (outbox full), 0 undelivered at exit, 4 refused"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("not sent: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("4 MQTT messages not delivered (refused: 4 not sent: "), std::string::npos) << r.err;
    ASSERT_TRUE(waitFor([&] { return sub.messages().size() >= 4; }, scaled(10))) << r.err;
    ASSERT_TRUE(sub.drained(scaled(10)));
    const auto got = sub.messages();
    EXPECT_EQ(got.size(), 4u);
    for (const auto &m : got) {
        EXPECT_EQ(m.first, "tq/short");
        EXPECT_LE(m.second.size() + m.first.size(), 800u);
    }
}

// User name and password from a file or from the environment, never the
// command line; a wrong password leaves the messages undelivered, and says so.
TEST(ToolMqttLogin, CredentialsFromAFileOrTheEnvironment) {
    tq_test::TempDir tmp("tq_tool_mqtt_login_");
    const fs::path d = tmp.path();
    const fs::path passwords = d / "passwords";
    // -c creates the file and -b takes the password from the command line, so nothing prompts.
    ASSERT_EQ(runShell("mosquitto_passwd -b -c " + quote(passwords.string()) + " camera s3cret", d).status, 0);
    ::chmod(passwords.c_str(), 0644);  // the broker may run as another user
    const int port = freePort();
    ASSERT_GT(port, 0);
    Broker broker(d, port, passwords);
    ASSERT_TRUE(broker.start());
    Subscriber sub(port, "tq/#", "camera", "s3cret");
    ASSERT_TRUE(waitFor([&] { return sub.subscribed(); }, scaled(10)));
    const Clip clip = makeClip(d, "clip", 0, 3, losslessCodec(), ".mkv");
    ASSERT_EQ(clip.frames, 3);
    // The credentials file holds the user name on its first line and the password on its second.
    std::ofstream(d / "good") << "camera\ns3cret\n";
    std::ofstream(d / "bad") << "camera\nwrong\n";
    // Kept as a shell command because the environment case puts variable assignments in front of
    // it, and these need a shell.
    const std::string run = toolCommand() + " --model " + quote(fixedModelPath()) +
                            " --quiet --mqtt-linger 1 --mqtt mqtt://127.0.0.1:" + std::to_string(port) + "/tq " +
                            quote(clip.video.string());
    // Expected statuses: 0 when the messages were delivered, 1 when the run finished but messages
    // were not, 2 when an option could not be used.
    struct Case {
        std::string name, cmd;
        int status;
        std::string summary;
    } cases[] = {
        {"file", run + " --mqtt-credentials " + quote((d / "good").string()), 0, "3 delivered, 0 dropped"},
        {"environment", "TQ_MQTT_USERNAME=camera TQ_MQTT_PASSWORD=s3cret " + run, 0, "3 delivered, 0 dropped"},
        {"wrong password", run + " --mqtt-credentials " + quote((d / "bad").string()), 1,
         "0 delivered, 0 dropped (outbox full), 3 undelivered at exit"},
        {"none", run, 1, "0 delivered, 0 dropped (outbox full), 3 undelivered at exit"},
        {"unreadable file", run + " --mqtt-credentials " + quote((d / "absent").string()), 2,
         "cannot read credentials from " + (d / "absent").string()},
    };
    // The subscriber keeps what it received across the cases, so this is a running total: 3 after
    // "file", 6 after "environment", and still 6 after the failing ones.
    size_t expected = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = runShell(c.cmd, d);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.summary), std::string::npos) << r.err;
        if (c.status == 0) {
            expected += 3;
        } else if (c.status == 1) {
            // The log must give the reason as well as the count. Status 2 is left out, as that run
            // ends over the unreadable file with a message of its own.
            EXPECT_NE(r.err.find("connection refused"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("3 MQTT messages not delivered"), std::string::npos) << r.err;
        }
        EXPECT_TRUE(waitFor([&] { return sub.messages().size() >= expected; }, scaled(10)));
        // The wait above is met at once when a case adds nothing; this equality is what notices a
        // message that got through with a wrong or missing login.
        EXPECT_EQ(sub.messages().size(), expected);
    }
}

// TLS when a CA file is given: the broker's certificate, made here for
// 127.0.0.1, is accepted from its CA and refused from another.
TEST(ToolMqttTls, CaFileGivesTls) {
    tq_test::TempDir tmp("tq_tool_mqtt_tls_");
    const fs::path d = tmp.path();
    const std::string q = quote(d.string());
    // Makes two unrelated authorities and a server certificate signed by the first. The
    // subjectAltName entry is there because a client connecting to an IP address checks it against
    // the certificate's IP entries. -nodes leaves the keys without a passphrase, so nothing
    // prompts, and the chmod lets a broker under another account read them.
    const RunResult certs = runShell(
        "cd " + q +
            " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 "
            "-subj /CN=tq-test-ca && openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.crt "
            "-days 2 -subj /CN=tq-other-ca && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
            "-subj /CN=127.0.0.1 && printf 'subjectAltName=IP:127.0.0.1\\n' > ext && openssl x509 -req -in server.csr "
            "-CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 -extfile ext && chmod 644 *.key",
        d);
    ASSERT_EQ(certs.status, 0) << certs.err;
    const int plain = freePort(), tls = freePort();
    ASSERT_GT(plain, 0);
    ASSERT_GT(tls, 0);
    // The two ports are picked one after the other with nothing bound in between, so the same one
    // could come up twice.
    ASSERT_NE(plain, tls);
    // One broker with two listeners: the tool publishes over TLS, the subscriber listens in the
    // clear, and the broker passes messages from one to the other.
    Broker broker(d, plain, {},
                  "listener " + std::to_string(tls) + " 127.0.0.1\ncafile " + (d / "ca.crt").string() + "\ncertfile " +
                      (d / "server.crt").string() + "\nkeyfile " + (d / "server.key").string() + "\n");
    ASSERT_TRUE(broker.start());
    // start() has waited for the plain port only.
    ASSERT_TRUE(waitFor([&] { return listening(tls); }, scaled(10)));
    Subscriber sub(plain, "tq/#");
    ASSERT_TRUE(waitFor([&] { return sub.subscribed(); }, scaled(10)));
    const Clip clip = makeClip(d, "clip", 0, 3, losslessCodec(), ".mkv");
    ASSERT_EQ(clip.frames, 3);
    // Ends in "--mqtt-ca ", so that each run below appends its own CA file.
    const std::string run = toolCommand() + " --model " + quote(fixedModelPath()) +
                            " --quiet --mqtt-linger 1 --mqtt mqtt://127.0.0.1:" + std::to_string(tls) + "/tq " +
                            quote(clip.video.string()) + " --mqtt-ca ";
    RunResult r = runShell(run + quote((d / "ca.crt").string()), d);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("3 delivered, 0 dropped"), std::string::npos) << r.err;
    EXPECT_TRUE(waitFor([&] { return sub.messages().size() >= 3; }, scaled(10)));
    // The other authority is a valid file, so the tool starts and detects, but the handshake fails
    // and the three messages remain undelivered: status 1, not 2.
    r = runShell(run + quote((d / "other.crt").string()), d);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("certificate verify failed"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("0 delivered, 0 dropped (outbox full), 3 undelivered at exit"), std::string::npos) << r.err;
    // A CA file that cannot be read is a usage error, status 2, and not a delivery failure.
    r = runShell(run + "/nonexistent/ca.crt", d);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("cannot use CA file /nonexistent/ca.crt"), std::string::npos) << r.err;
    // The marker comes after whatever the broker accepted earlier, so a total still at 3 shows
    // that the last two runs published nothing.
    ASSERT_TRUE(sub.drained(scaled(10)));
    EXPECT_EQ(sub.messages().size(), 3u);
}

// MQTT v5: a publish the broker's access rules refuse is acknowledged with
// "not authorised"; it counts as refused, not delivered, and fails the run.
TEST(ToolMqttAcl, RefusedPublishesAreNotDelivered) {
    tq_test::TempDir tmp("tq_tool_mqtt_acl_");
    const fs::path d = tmp.path();
    std::ofstream(d / "acl") << "topic readwrite tq/#\n";
    ::chmod((d / "acl").c_str(), 0644);
    const int port = freePort();
    ASSERT_GT(port, 0);
    Broker broker(d, port, {}, "acl_file " + (d / "acl").string() + "\n");
    ASSERT_TRUE(broker.start());
    Subscriber sub(port, "#");
    ASSERT_TRUE(waitFor([&] { return sub.subscribed(); }, scaled(10)));
    const Clip clip = makeClip(d, "clip", 0, 3, losslessCodec(), ".mkv");
    ASSERT_EQ(clip.frames, 3);
    const struct Case {
        std::string topic;
        int status;
        std::vector<std::string> messages;
        size_t received;
    } cases[] = {
        {"tq", 0, {"3 delivered, 0 dropped (outbox full), 0 undelivered at exit, 0 refused"}, 3},
        {"denied",
         1,
         {"message refused: ", "0 delivered, 0 dropped (outbox full), 0 undelivered at exit, 3 refused",
          "3 MQTT messages not delivered (refused: 3 "},
         0},
    };
    size_t expected = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.topic);
        const RunResult r =
            runTool("--model " + quote(fixedModelPath()) + " --quiet --mqtt mqtt://127.0.0.1:" + std::to_string(port) +
                        "/" + c.topic + " " + quote(clip.video.string()),
                    d);
        EXPECT_EQ(r.status, c.status) << r.err;
        for (const std::string &m : c.messages) {
            EXPECT_NE(r.err.find(m), std::string::npos) << r.err;
        }
        expected += c.received;
        EXPECT_TRUE(waitFor([&] { return sub.messages().size() >= expected; }, scaled(10)));
    }
    ASSERT_TRUE(sub.drained(scaled(10)));
    EXPECT_EQ(sub.messages().size(), 3u);
}

}  // namespace
