// Where a detected frame goes: a JSON line on the output, a message to the
// broker, and the name of its drawing. Shared by all streams.
#ifndef TQ_TOOLS_TQ_MOTOR_DETECT_OUTPUT_H
#define TQ_TOOLS_TQ_MOTOR_DETECT_OUTPUT_H

#include <cstdio>
#include <mutex>
#include <set>
#include <string>

#include "frame.h"
#include "frame_json.h"
#include "lines.h"
#include "tq_det_motor.h"

class MqttPublisher;

class Output {
public:
    Output(std::FILE *json, const ClassNames &names, MqttPublisher *mqtt, std::string drawDir)
        : json_(json), names_(names), mqtt_(mqtt), drawDir_(std::move(drawDir)) {}

    bool drawing() const { return !drawDir_.empty(); }
    // A path in the drawing folder no other drawing of this run has taken:
    // STEM_det.EXT, else STEM_det-2.EXT, -3, ...
    std::string claimDrawing(const std::string &stem, const std::string &ext);
    void write(const std::string &stream, const Frame &f, const tq_motor_result &r, const std::string &drawingPath,
               const FrameTracks *tracks = nullptr);
    bool failed() const { return failed_; }
    const ClassNames &names() const { return names_; }
    CountTotals &counts() { return counts_; }

private:
    std::FILE *json_;
    const ClassNames &names_;
    MqttPublisher *mqtt_;
    std::string drawDir_;
    std::mutex mu_;
    std::set<std::string> claimed_;
    bool failed_ = false;
    CountTotals counts_;
};

#endif
