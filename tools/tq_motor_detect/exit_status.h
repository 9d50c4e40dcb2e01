// What a run did, and the exit status and closing messages that follow from
// it; kept apart from the program so that every rule can be tested alone.
#ifndef TQ_TOOLS_TQ_MOTOR_DETECT_EXIT_STATUS_H
#define TQ_TOOLS_TQ_MOTOR_DETECT_EXIT_STATUS_H

#include <cstdint>
#include <string>
#include <vector>

// The run's failures, summed over its streams.
struct RunTally {
    int64_t refusedFrames = 0;  // frames the detector refused
    int64_t failedDecodes = 0;  // frames that failed to decode
    int64_t filterDrops = 0;    // frames the Annex-B filter dropped
    int64_t lostAtEnd = 0;      // frames left in a decoder at the end
    int64_t noChannel = 0;      // streams that found all DVPP channels in use
    int64_t unreadable = 0;     // inputs missing or that could not be read
    int64_t damaged = 0;        // damaged pictures
    int64_t gaveUp = 0;         // network streams given up after their reconnections
    int64_t ended = 0;          // streams ended by an exception on one of their threads
    int64_t noFrame = 0;        // inputs that opened and gave no frame
    int64_t mqttLost = 0;       // MQTT messages dropped, refused or unsent at the end
    std::string mqttRefusals;   // the broker's or the client's reasons, when some were refused
    int reconnect = 0;          // --reconnect, for the message of a stream given up
    bool modelFailed = false;   // a stream's detector could not start
    bool modelRefused = false;  // the model named by --model cannot be used: a usage error
    bool outputFailed = false;  // the JSON lines could not all be written
    bool countsFailed = false;  // the --counts file could not be written
};

// 0 when nothing failed, 2 when the model was refused, else 1.
int exitStatus(const RunTally &t);

// One line for each kind of failure counted, in the order they are told.
std::vector<std::string> failureLines(const RunTally &t, size_t dvppChannels);

#endif
