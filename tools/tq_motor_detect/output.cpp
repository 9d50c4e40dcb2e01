/*
 * Hands out unique drawing paths and writes each frame's JSON line to the broker, when there is
 * one, and then to the output file.
 */
#include "output.h"

#include <filesystem>

#include "log.h"
#include "mqtt_publisher.h"

std::string Output::claimDrawing(const std::string &stem, const std::string &ext) {
    std::lock_guard<std::mutex> lk(mu_);
    for (int n = 1;; ++n) {
        const std::string name = stem + "_det" + (n == 1 ? std::string() : "-" + std::to_string(n)) + ext;
        const std::string path = (std::filesystem::path(drawDir_) / name).string();
        if (claimed_.insert(path).second) {
            return path;
        }
    }
}

void Output::write(const std::string &stream, const Frame &f, const tq_motor_result &r, const std::string &drawingPath,
                   const FrameTracks *tracks) {
    const std::string line = frameJson(stream, f, r, names_, drawingPath, tracks);
    if (mqtt_ != nullptr) {
        mqtt_->publish(stream, line);
    }
    // Keeps the text, newline and flush of one line together when several streams write at once;
    // the same mutex guards claimed_.
    std::lock_guard<std::mutex> lk(mu_);
    // One flush per line: readers of a live stream see each frame as it is done.
    if (std::fputs(line.c_str(), json_) < 0 || std::fputc('\n', json_) == EOF || std::fflush(json_) != 0) {
        // Only the first failed write is logged; failed_ then stays set.
        if (!failed_) {
            detect_log::error("cannot write the JSON output");
        }
        failed_ = true;
    }
}
