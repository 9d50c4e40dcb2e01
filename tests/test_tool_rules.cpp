// The tool's rules on their own: the exit status from a run's tally, the
// closing messages that go with it, and the broker URL of --mqtt.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "broker_url.h"
#include "exit_status.h"

namespace {

// One row for each cause in README's exit-status paragraph that a run can
// meet while running; the first row is the run with nothing wrong.
struct StatusCase {
    // Names the row in failure output, through SCOPED_TRACE.
    const char *cause;
    // Assigns its fields rather than adding to them, because the rows run in two ways: on a fresh
    // tally each, and one after another on a shared tally. In the shared case a later row
    // overwrites an earlier one that sets the same field.
    std::function<void(RunTally &)> set;
    // 0, 1 or 2. The combined test picks its rows by this value, so a new row with 1 also joins
    // that test and may need a line in its list.
    int status;
    // Must not be null, since the test builds a std::string from it.
    const char *line;  // the closing message it gives, or "" for none
};

// The table is a function-local static, built on the first call and then shared by both tests, so
// they cannot drift apart.
const std::vector<StatusCase> &statusCases() {
    static const std::vector<StatusCase> cases = {
        {"nothing wrong", [](RunTally &) {}, 0, ""},
        {"a frame the detector refuses", [](RunTally &t) { t.refusedFrames = 1; }, 1,
         "1 frame refused by the detector"},
        {"frames that fail to decode", [](RunTally &t) { t.failedDecodes = 3; }, 1, "3 frames failed to decode"},
        {"a frame the Annex-B filter drops", [](RunTally &t) { t.filterDrops = 1; }, 1,
         "1 frame dropped by the Annex-B filter"},
        {"a frame lost in the decoder", [](RunTally &t) { t.lostAtEnd = 2; }, 1,
         "2 frames lost in the decoder at the end"},
        {"a stream that finds all channels in use", [](RunTally &t) { t.noChannel = 1; }, 1,
         "1 stream without a detector: all 256 DVPP channels in use"},
        {"an input missing or unreadable", [](RunTally &t) { t.unreadable = 2; }, 1, "2 inputs could not be read"},
        {"a damaged picture", [](RunTally &t) { t.damaged = 1; }, 1, "1 picture damaged"},
        {"a network stream given up",
         [](RunTally &t) {
             // Two streams but one reconnection: singular and plural are chosen for each count
             // separately, even within one line.
             t.gaveUp = 2;
             t.reconnect = 1;
         },
         1, "2 streams given up after 1 reconnection"},
        {"a stream ended by an exception", [](RunTally &t) { t.ended = 1; }, 1, "1 stream ended by an error"},
        {"an input that yields no frame", [](RunTally &t) { t.noFrame = 1; }, 1, "1 input with no frame"},
        {"MQTT messages not delivered", [](RunTally &t) { t.mqttLost = 4; }, 1, "4 MQTT messages not delivered"},
        {"MQTT messages refused",
         [](RunTally &t) {
             // Run after the row above on a shared tally, this replaces its 4, so the combined
             // line speaks of 1 message.
             t.mqttLost = 1;
             // The reason joins the line of the lost messages in parentheses and does not make a
             // second line.
             t.mqttRefusals = "not authorized";
         },
         1, "1 MQTT message not delivered (refused: not authorized)"},
        {"a detector that cannot start", [](RunTally &t) { t.modelFailed = true; }, 1, ""},
        {"JSON lines not written", [](RunTally &t) { t.outputFailed = true; }, 1, ""},
        {"the counts file not written", [](RunTally &t) { t.countsFailed = true; }, 1, ""},
        {"the model refused (a usage error)", [](RunTally &t) { t.modelRefused = true; }, 2, ""},
        {"the model refused beside run failures",
         [](RunTally &t) {
             // Status 2 wins over 1: the refused frames and the failed output would each give 1 on
             // their own. The refused frames still get their closing line, while the other two
             // flags add none.
             t.modelRefused = true;
             t.refusedFrames = 5;
             t.outputFailed = true;
         },
         2, "5 frames refused by the detector"},
    };
    return cases;
}

TEST(ToolRules, ExitStatusAndClosingLineForEachCause) {
    for (const StatusCase &c : statusCases()) {
        SCOPED_TRACE(c.cause);
        RunTally t;
        c.set(t);
        EXPECT_EQ(exitStatus(t), c.status);
        // 256 is the channel count that the "without a detector" line prints; the other expected
        // lines do not show it.
        const std::vector<std::string> lines = failureLines(t, 256);
        if (std::string(c.line).empty()) {
            // The streamed part is evaluated only when the expectation fails, so front() is not
            // called on an empty vector.
            EXPECT_TRUE(lines.empty()) << lines.front();
        } else {
            // Has to be an ASSERT: with no lines, the next check would read past the end of the
            // vector.
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], c.line);
        }
    }
}

TEST(ToolRules, EveryFailureToldInTurn) {
    // All at once: one line each, in the order the summary gives them.
    RunTally t;
    for (const StatusCase &c : statusCases()) {
        // The rows with status 2 stay out: they would turn the status into 2, and the last one
        // would change the first line from 1 refused frame to 5.
        if (c.status == 1) {
            c.set(t);
        }
    }
    EXPECT_EQ(exitStatus(t), 1);
    // Eleven lines, although three more causes are set: modelFailed, outputFailed and countsFailed
    // count towards the status but give no line here.
    const std::vector<std::string> want = {"1 frame refused by the detector",
                                           "3 frames failed to decode",
                                           "1 frame dropped by the Annex-B filter",
                                           "2 frames lost in the decoder at the end",
                                           "1 stream without a detector: all 256 DVPP channels in use",
                                           "2 inputs could not be read",
                                           "1 picture damaged",
                                           "2 streams given up after 1 reconnection",
                                           "1 stream ended by an error",
                                           "1 input with no frame",
                                           "1 MQTT message not delivered (refused: not authorized)"};
    // Comparing whole vectors catches a missing, extra or misplaced line alike.
    EXPECT_EQ(failureLines(t, 256), want);
}

struct UrlCase {
    const char *url;
    // Whether --mqtt-ca is given. It picks the port when the URL names none, 1883 without and 8883
    // with it; a port in the URL stands, as in the row with broker:1883.
    bool tls;
    const char *host;  // nullptr: refused
    // Not compared for a refused URL, where the rows hold 0.
    int port;
    const char *topicOrError;  // the topic, or the message of a refused URL
};

TEST(ToolRules, BrokerUrl) {
    // Accepted rows first, then refused ones. Brackets let an IPv6 host hold colons and are
    // stripped from the result: [::1]:1885 gives host ::1 and port 1885. A slash at the topic's
    // end is dropped, so /a/b/ gives a/b.
    const UrlCase cases[] = {
        {"mqtt://127.0.0.1:1884/detections", false, "127.0.0.1", 1884, "detections"},
        {"mqtt://broker/a/b/", false, "broker", 1883, "a/b"},
        {"mqtt://broker/t", true, "broker", 8883, "t"},
        {"mqtt://broker:1883/t", true, "broker", 1883, "t"},
        {"mqtt://[::1]:1885/t", false, "::1", 1885, "t"},
        {"mqtt://[fe80::1]/t", false, "fe80::1", 1883, "t"},
        {"mqtt://[fe80::1]/t", true, "fe80::1", 8883, "t"},
        {"mqtt://h:65535/t", false, "h", 65535, "t"},
        // TLS is asked for by --mqtt-ca, not by the scheme.
        {"mqtts://broker/t", true, nullptr, 0, "bad --mqtt 'mqtts://broker/t' (mqtt://HOST:PORT/TOPIC)"},
        {"tcp://broker/t", false, nullptr, 0, "bad --mqtt 'tcp://broker/t' (mqtt://HOST:PORT/TOPIC)"},
        {"mqtt://broker", false, nullptr, 0, "bad --mqtt 'mqtt://broker' (mqtt://HOST:PORT/TOPIC)"},
        {"mqtt://broker/", false, nullptr, 0, "bad --mqtt 'mqtt://broker/' (mqtt://HOST:PORT/TOPIC)"},
        {"mqtt:///t", false, nullptr, 0, "bad --mqtt 'mqtt:///t' (mqtt://HOST:PORT/TOPIC)"},
        {"mqtt://:1883/t", false, nullptr, 0, "bad --mqtt 'mqtt://:1883/t' (no host)"},
        {"mqtt://[]:1883/t", false, nullptr, 0, "bad --mqtt 'mqtt://[]:1883/t' (no host)"},
        {"mqtt://h:0/t", false, nullptr, 0, "bad --mqtt port '0'"},
        {"mqtt://h:65536/t", false, nullptr, 0, "bad --mqtt port '65536'"},
        {"mqtt://h:12x/t", false, nullptr, 0, "bad --mqtt port '12x'"},
        {"mqtt://[::1/t", false, nullptr, 0, "bad --mqtt host '[::1'"},
        {"mqtt://[::1]x/t", false, nullptr, 0, "bad --mqtt host '[::1]x'"},
        {"mqtt://h/a/+", false, nullptr, 0, "bad --mqtt topic 'a/+' (no wildcards)"},
        {"mqtt://h/#", false, nullptr, 0, "bad --mqtt topic '#' (no wildcards)"},
        {"mqtt://h/a\x01", false, nullptr, 0,
         "bad --mqtt topic 'a\x01' (not valid UTF-8, or a control character in it)"},
        {"mqtt://h/\xff", false, nullptr, 0, "bad --mqtt topic '\xff' (not valid UTF-8, or a control character in it)"},
    };
    for (const UrlCase &c : cases) {
        SCOPED_TRACE(std::string(c.url) + (c.tls ? " with --mqtt-ca" : ""));
        // Fresh for each row, so a result left by an earlier URL cannot satisfy a later check.
        BrokerUrl b;
        std::string err;
        const bool ok = parseBrokerUrl(c.url, c.tls, b, err);
        if (c.host == nullptr) {
            EXPECT_FALSE(ok);
            // The whole message is compared, so the row also fixes which rule refuses the URL and
            // which part of it is quoted.
            EXPECT_EQ(err, c.topicOrError);
        } else {
            // Stops here on a refusal, printing the reason, because the fields below are worth
            // checking only after a successful parse.
            ASSERT_TRUE(ok) << err;
            EXPECT_EQ(b.host, c.host);
            EXPECT_EQ(b.port, c.port);
            EXPECT_EQ(b.topic, c.topicOrError);
        }
    }
}

}  // namespace
