/*
 * Turns one frame's detections into a single line of JSON, labelling the boxes from a table of
 * class names read from a text file. The table must be loaded before frames are written; an id
 * without a name in it is labelled with its number, so a short or empty table never stops the
 * output.
 */
#include "frame_json.h"

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

bool ClassNames::load(const std::string &path, const std::string &model, std::string &err) {
    names_.clear();
    // Without a path the file is looked for beside the model, and its absence is no error: the
    // table just stays empty.
    const std::string file =
        path.empty() ? (std::filesystem::path(model).parent_path() / "classes.txt").string() : path;
    std::ifstream in(file);
    if (!in) {
        if (!path.empty()) {
            err = "cannot read class names from " + path;
            return false;
        }
        return true;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        names_.push_back(line);  // line k names class k, blank lines included
    }
    // Only trailing blanks go, as an inner one holds its class's place: "car", "", "bus", ""
    // leaves three entries, and id 1 is shown as "1".
    while (!names_.empty() && names_.back().empty()) {
        names_.pop_back();
    }
    return true;
}

std::string ClassNames::name(int id) const {
    if (id >= 0 && static_cast<size_t>(id) < names_.size() && !names_[static_cast<size_t>(id)].empty()) {
        return names_[static_cast<size_t>(id)];
    }
    return std::to_string(id);
}

std::string frameJson(const std::string &stream, const Frame &f, const tq_motor_result &r, const ClassNames &names,
                      const std::string &drawing) {
    nlohmann::ordered_json j;
    j["stream"] = stream;
    j["source"] = f.source;
    j["frame"] = f.index;
    j["pts"] = f.pts;  // NaN (pictures) is written as null
    j["width"] = f.width;
    j["height"] = f.height;
    nlohmann::ordered_json boxes = nlohmann::ordered_json::array();
    for (int i = 0; i < r.num_boxes; ++i) {
        const tq_motor_box &b = r.boxes[i];
        boxes.push_back({{"class", names.name(b.class_id)},
                         {"class_id", b.class_id},
                         {"score", b.score},
                         {"x1", b.x1},
                         {"y1", b.y1},
                         {"x2", b.x2},
                         {"y2", b.y2}});
    }
    j["boxes"] = std::move(boxes);
    if (!drawing.empty()) {
        j["drawing"] = drawing;
    }
    // Indent -1 keeps everything on one line; bytes that are not valid UTF-8 are replaced instead
    // of making dump throw.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
