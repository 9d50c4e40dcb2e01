/*
 * Turns a run's summed tally into the process's exit status and its closing messages. Both
 * functions only read the tally and test the same counters, so a count that yields a message also
 * makes the status nonzero. The model, output and counts-file flags affect the status alone and
 * add no line here.
 */
#include "exit_status.h"

namespace {

// Zero takes the plural as well: 1 gives "1 frame", 0 and 2 give "0 frames" and "2 frames".
std::string plural(int64_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// Refusal is tested before the counters, so it outranks them: modelRefused with refusedFrames at 5
// still returns 2.
int exitStatus(const RunTally &t) {
    // The model file named by --model is wrong: a usage error like the others.
    if (t.modelRefused) {
        return 2;
    }
    // A new kind of failure has to join this condition as well as failureLines, or it would be
    // told and the run still exit with 0.
    const bool failed = t.refusedFrames > 0 || t.failedDecodes > 0 || t.filterDrops > 0 || t.lostAtEnd > 0 ||
                        t.noChannel > 0 || t.unreadable > 0 || t.damaged > 0 || t.gaveUp > 0 || t.ended > 0 ||
                        t.noFrame > 0 || t.mqttLost > 0 || t.modelFailed || t.outputFailed || t.countsFailed;
    return failed ? 1 : 0;
}

std::vector<std::string> failureLines(const RunTally &t, size_t dvppChannels) {
    std::vector<std::string> lines;
    if (t.refusedFrames > 0) {
        lines.push_back(plural(t.refusedFrames, "frame", "frames") + " refused by the detector");
    }
    if (t.failedDecodes > 0) {
        lines.push_back(plural(t.failedDecodes, "frame", "frames") + " failed to decode");
    }
    if (t.filterDrops > 0) {
        lines.push_back(plural(t.filterDrops, "frame", "frames") + " dropped by the Annex-B filter");
    }
    if (t.lostAtEnd > 0) {
        lines.push_back(plural(t.lostAtEnd, "frame", "frames") + " lost in the decoder at the end");
    }
    if (t.noChannel > 0) {
        lines.push_back(plural(t.noChannel, "stream", "streams") + " without a detector: all " +
                        std::to_string(dvppChannels) + " DVPP channels in use");
    }
    if (t.unreadable > 0) {
        lines.push_back(plural(t.unreadable, "input", "inputs") + " could not be read");
    }
    if (t.damaged > 0) {
        lines.push_back(plural(t.damaged, "picture", "pictures") + " damaged");
    }
    if (t.gaveUp > 0) {
        lines.push_back(plural(t.gaveUp, "stream", "streams") + " given up after " + std::to_string(t.reconnect) +
                        (t.reconnect == 1 ? " reconnection" : " reconnections"));
    }
    if (t.ended > 0) {
        lines.push_back(plural(t.ended, "stream", "streams") + " ended by an error");
    }
    if (t.noFrame > 0) {
        lines.push_back(plural(t.noFrame, "input", "inputs") + " with no frame");
    }
    if (t.mqttLost > 0) {
        // Messages can be lost without a refusal, dropped or left undelivered, so the reasons are
        // added only when there are some.
        lines.push_back(plural(t.mqttLost, "MQTT message", "MQTT messages") + " not delivered" +
                        (t.mqttRefusals.empty() ? std::string() : " (refused: " + t.mqttRefusals + ")"));
    }
    return lines;
}
