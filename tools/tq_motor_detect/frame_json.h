// One frame's detections as a JSON object (one line of the tool's output).
#ifndef TQ_TOOLS_TQ_MOTOR_DETECT_FRAME_JSON_H
#define TQ_TOOLS_TQ_MOTOR_DETECT_FRAME_JSON_H

#include <string>
#include <vector>

#include "frame.h"
#include "tq_det_motor.h"
#include "tracking.h"

// Class names read from a names file, one per line; a class without a name
// is shown by its number.
class ClassNames {
public:
    // An empty path means classes.txt beside the model, if there is one.
    // False (with a message) only when a file given by name cannot be read.
    bool load(const std::string &path, const std::string &model, std::string &err);
    std::string name(int id) const;
    // Names class id (as another part of the program read the names).
    void set(int id, const std::string &name);

private:
    std::vector<std::string> names_;
};

// {"stream", "source", "frame", "pts", "width", "height", "boxes": [...]} and
// "drawing" when one was written; with tracks, "track_id" on every box (null
// for a box of no track) and, with lines, "crossings" (each with its
// "snapshot" when one was queued). Valid JSON whatever the bytes of the names:
// bytes that are not UTF-8 become U+FFFD, scores that are not finite null.
std::string frameJson(const std::string &stream, const Frame &f, const tq_motor_result &r, const ClassNames &names,
                      const std::string &drawing, const FrameTracks *tracks = nullptr);

// s with every byte that is not part of valid UTF-8 made U+FFFD, as the JSON
// output makes names.
std::string validUtf8(const std::string &s);

// {"NAME": {"in": {"car": 3, ...}, "out": {...}}, ...}, lines in the order given.
std::string countsJson(const CountTotals::Table &t, const std::vector<LineDef> &lines, const ClassNames &names);

#endif
