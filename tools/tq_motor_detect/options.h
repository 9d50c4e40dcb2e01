// Command line of tq_motor_detect.
#ifndef TQ_TOOLS_TQ_MOTOR_DETECT_OPTIONS_H
#define TQ_TOOLS_TQ_MOTOR_DETECT_OPTIONS_H

#include <string>
#include <vector>

#include "lines.h"
#include "video_source.h"

struct Options {
    std::string model;
    float threshold = 0.25f;
    int batch = 8;
    bool tiles = false;
    int rawW = 0;
    int rawH = 0;
    std::string classes;
    std::string out;
    std::string draw;
    bool timing = false;
    bool quiet = false;
    int every = 1;
    int reconnect = 5;
    double timeout = 5.0;
    int queue = 8;
    bool realtime = false;
    std::string decoder = "auto";
    std::string mqtt;
    std::string mqttCredentials;
    std::string mqttCa;
    int mqttOutbox = 1000;
    double mqttLinger = 10.0;
    bool track = false;  // implied by lines
    std::vector<LineDef> lines;
    std::string counts;
    std::string snapshots;  // the folder of the crossings' pictures
    std::vector<std::string> inputs;
};

// Parses argv. Returns -1 to go on; otherwise the exit status (help and
// version print and give 0; usage errors print to standard error and give 2).
int parseOptions(int argc, char **argv, Options &o);

// Whether two paths name one file: by device and inode where both exist, else
// by the paths with links followed and normalised.
bool sameFile(const std::string &a, const std::string &b);

// Whether a file could be written now without touching it: an existing one
// opens for writing (not truncated), a new one's directory takes files. Else
// false with the reason.
bool canWriteFile(const std::string &path, std::string &why);

// The options that bear on reading a video.
VideoSettings videoSettings(const Options &o);

#endif
