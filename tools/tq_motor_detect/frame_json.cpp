/*
 * Keeps the class names and builds the JSON text for frames and for line counts. ClassNames is
 * filled by load or set, and both writers then look each class id up through it. Objects are
 * ordered_json, so keys come out in the order they are inserted. Strings go in with their bytes
 * untouched, and bad UTF-8 is replaced only when the text is dumped.
 */
#include "frame_json.h"

#include <filesystem>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

// The old names go first, so a failed load leaves the list empty and every class shown by its
// number.
bool ClassNames::load(const std::string &path, const std::string &model, std::string &err) {
    names_.clear();
    // With no path, a model at models/a.om leads to models/classes.txt.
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
        // getline strips only the newline; a file with CRLF endings would otherwise leave a
        // carriage return in every name.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        names_.push_back(line);  // line k names class k, blank lines included
    }
    // Blank lines at the end name nothing. "car", "", "bus", "" keeps three entries, and class 1
    // is then shown as "1".
    while (!names_.empty() && names_.back().empty()) {
        names_.pop_back();
    }
    return true;
}

// Ids skipped over get empty names, which name() shows as numbers: set(3, "bus") on an empty list
// makes four entries. A negative id must stop here, since the cast to size_t would make it huge.
void ClassNames::set(int id, const std::string &name) {
    if (id < 0) return;
    if (names_.size() <= static_cast<size_t>(id)) names_.resize(static_cast<size_t>(id) + 1);
    names_[static_cast<size_t>(id)] = name;
}

std::string ClassNames::name(int id) const {
    if (id >= 0 && static_cast<size_t>(id) < names_.size() && !names_[static_cast<size_t>(id)].empty()) {
        return names_[static_cast<size_t>(id)];
    }
    return std::to_string(id);
}

// Without the replace handler, dump throws on bytes that are not UTF-8.
std::string validUtf8(const std::string &s) {
    // The JSON writer's own replacement, read back.
    return nlohmann::json::parse(nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        .get<std::string>();
}

std::string frameJson(const std::string &stream, const Frame &f, const tq_motor_result &r, const ClassNames &names,
                      const std::string &drawing, const FrameTracks *tracks) {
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
        if (tracks != nullptr) {
            // ids runs parallel to r.boxes; a box beyond its end gets 0, which is written as null
            // like any id not above zero.
            const int64_t id = static_cast<size_t>(i) < tracks->ids.size() ? tracks->ids[static_cast<size_t>(i)] : 0;
            boxes.back()["track_id"] = id > 0 ? nlohmann::ordered_json(id) : nlohmann::ordered_json(nullptr);
        }
    }
    j["boxes"] = std::move(boxes);
    // With lines in use the array is written even when empty, so a frame without crossings still
    // has the key.
    if (tracks != nullptr && tracks->lines) {
        nlohmann::ordered_json crossings = nlohmann::ordered_json::array();
        for (const Crossing &c : tracks->crossings) {
            crossings.push_back({{"line", c.line},
                                 {"track_id", c.trackId},
                                 {"class", names.name(c.classId)},
                                 {"direction", c.in ? "in" : "out"}});
            if (!c.snapshot.empty()) crossings.back()["snapshot"] = c.snapshot;
        }
        j["crossings"] = std::move(crossings);
    }
    if (!drawing.empty()) {
        j["drawing"] = drawing;
    }
    // An indent of -1 keeps the object on one line, and newlines inside strings are escaped, so a
    // frame never spans two lines.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string countsJson(const CountTotals::Table &t, const std::vector<LineDef> &lines, const ClassNames &names) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const LineDef &l : lines) {
        auto byClass = [&](const std::map<int, int64_t> &m) {
            nlohmann::ordered_json c = nlohmann::ordered_json::object();
            for (const auto &kv : m) c[names.name(kv.first)] = kv.second;
            return c;
        };
        // A line missing from the table still gets its entry, with empty "in" and "out" objects.
        const auto it = t.find(l.name);
        const std::map<int, int64_t> none;
        j[l.name] = {{"in", byClass(it != t.end() ? it->second.first : none)},
                     {"out", byClass(it != t.end() ? it->second.second : none)}};
    }
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
