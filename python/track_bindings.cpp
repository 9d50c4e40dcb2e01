// The detector tool's tracker and line counter for Python: fed the box
// arrays Detector.detect returns, frame by frame, as tq_motor_detect --track
// and --line feed them.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "line_count.h"
#include "tq_det_motor.h"
#include "track.h"

namespace py = pybind11;

namespace {

// Boxes from a structured array with the fields Detector.detect gives.
std::vector<tq_motor_box> BoxesOf(const py::array &boxes) {
    const py::object names = boxes.dtype().attr("names");
    if (names.is_none()) {
        throw py::type_error("boxes are a structured array as Detector.detect returns them");
    }
    for (const char *field : {"x1", "y1", "x2", "y2", "class_id", "score"}) {
        if (!names.contains(field)) {
            throw py::type_error(std::string("boxes have no field ") + field);
        }
    }
    if (boxes.ndim() != 1) {
        throw py::value_error("boxes are a 1-D array");
    }
    const py::module_ np = py::module_::import("numpy");
    const auto column = [&](const char *f, const char *type) {
        return np.attr("ascontiguousarray")(boxes[py::str(f)], type);
    };
    const py::array_t<int32_t> x1 = column("x1", "int32"), y1 = column("y1", "int32"), x2 = column("x2", "int32"),
                               y2 = column("y2", "int32"), cls = column("class_id", "int32");
    const py::array_t<double> score = column("score", "float64");
    std::vector<tq_motor_box> out(static_cast<size_t>(boxes.shape(0)));
    for (size_t i = 0; i < out.size(); ++i) {
        const py::ssize_t k = static_cast<py::ssize_t>(i);
        out[i].x1 = x1.at(k);
        out[i].y1 = y1.at(k);
        out[i].x2 = x2.at(k);
        out[i].y2 = y2.at(k);
        out[i].class_id = cls.at(k);
        out[i].score = score.at(k);
    }
    return out;
}

class PyTracker {
public:
    explicit PyTracker(double frameRate) : tracker_(SettingsFor(frameRate)) {}

    // Track ids of one frame's boxes (0: no track). frame: the frame's index,
    // else the one after the last. Indices are int64 and increase: the
    // tracker's gaps and ages are exact for any such pair, and an index
    // outside them is refused rather than wrapped or saturated (it would
    // then mean another frame).
    py::array_t<int64_t> Update(const py::array &boxes, py::object frame) {
        const std::vector<tq_motor_box> b = BoxesOf(boxes);
        int64_t index = 0;
        if (frame.is_none()) {
            if (started_ && last_ == std::numeric_limits<int64_t>::max()) {
                throw py::value_error("no frame index after " + std::to_string(last_) + ": give frame=");
            }
            index = started_ ? last_ + 1 : 0;
        } else {
            index = IndexOf(frame);
        }
        if (started_ && index <= last_) {
            throw py::value_error("frame indices increase: " + std::to_string(index) + " after " +
                                  std::to_string(last_));
        }
        std::vector<track::Detection> dets(b.size());
        for (size_t i = 0; i < b.size(); ++i) {
            dets[i] = track::Detection{static_cast<float>(b[i].x1),    static_cast<float>(b[i].y1),
                                       static_cast<float>(b[i].x2),    static_cast<float>(b[i].y2),
                                       static_cast<float>(b[i].score), b[i].class_id};
        }
        std::vector<int64_t> ids;
        tracker_.update(index, dets, ids);
        started_ = true;
        last_ = index;
        py::array_t<int64_t> out(static_cast<py::ssize_t>(ids.size()));
        if (!ids.empty()) std::memcpy(out.mutable_data(), ids.data(), ids.size() * sizeof(int64_t));
        return out;
    }
    std::vector<int64_t> Ended() const { return tracker_.ended(); }
    size_t Live() const { return tracker_.liveTracks(); }
    std::vector<std::pair<float, float>> Trail(int64_t id) const {
        std::vector<std::pair<float, float>> out;
        for (const track::Point &p : tracker_.trail(id)) out.emplace_back(p.x, p.y);
        return out;
    }

private:
    // A track outlives its last match by a second of frames, as in the tool.
    static track::Settings SettingsFor(double frameRate) {
        if (!(frameRate > 0) || !std::isfinite(frameRate)) {
            throw py::value_error("frame_rate must be a finite number above 0, not " +
                                  std::string(py::repr(py::float_(frameRate))));
        }
        track::Settings s;
        s.keepFrames = track::keepFramesFor(frameRate);
        return s;
    }
    // A Python integer (or numpy's) as an int64 frame index.
    static int64_t IndexOf(const py::object &frame) {
        PyObject *index = PyNumber_Index(frame.ptr());  // TypeError for a float, a str, ...
        if (index == nullptr) throw py::error_already_set();
        const py::int_ i = py::reinterpret_steal<py::int_>(index);
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
        if (overflow != 0) {
            throw py::value_error("frame index " + std::string(py::repr(i)) + " outside -2**63 .. 2**63-1");
        }
        return static_cast<int64_t>(v);
    }
    track::Tracker tracker_;
    int64_t last_ = 0;
    bool started_ = false;
};

std::vector<LineSpec> LinesOf(const std::vector<std::string> &texts) {
    std::vector<LineSpec> lines;
    for (const std::string &t : texts) {
        LineSpec l;
        std::string err;
        if (!parseLine(t, l, err)) {
            throw py::value_error(err);
        }
        lines.push_back(l);
    }
    return lines;
}

class PyLineCounter {
public:
    explicit PyLineCounter(const std::vector<std::string> &lines) : counter_(LinesOf(lines)) {}

    // Crossings of one frame's tracked boxes (ids from Tracker.update), as
    // (line, track id, class id, "in" or "out"); each track counts once per
    // direction per line. ended: the tracker's ended ids, forgotten first.
    std::vector<py::tuple> Observe(const py::array &boxes, const py::array_t<int64_t> &ids,
                                   const std::vector<int64_t> &ended) {
        const std::vector<tq_motor_box> b = BoxesOf(boxes);
        if (ids.ndim() != 1 || static_cast<size_t>(ids.shape(0)) != b.size()) {
            throw py::value_error("one track id per box");
        }
        for (int64_t id : ended) counter_.forget(id);
        std::vector<Crossing> crossings;
        for (size_t i = 0; i < b.size(); ++i) {
            const int64_t id = ids.at(static_cast<py::ssize_t>(i));
            if (id == 0) continue;
            counter_.observe(id, b[i].class_id, (b[i].x1 + b[i].x2) / 2.0, b[i].y2, b[i].y2 - b[i].y1 + 1.0, crossings);
        }
        totals_.add(crossings);
        std::vector<py::tuple> out;
        for (const Crossing &c : crossings)
            out.push_back(py::make_tuple(c.line, c.trackId, c.classId, c.in ? "in" : "out"));
        return out;
    }

    // line -> {"in": {class id: count}, "out": {...}}, every line present.
    py::dict Counts() const {
        py::dict out;
        for (const auto &line : totals_.table(counter_.lines())) {
            py::dict dirs;
            dirs["in"] = line.second.first;
            dirs["out"] = line.second.second;
            out[py::str(line.first)] = dirs;
        }
        return out;
    }

private:
    LineCounter counter_;
    CountTotals totals_;
};

}  // namespace

void BindTracking(py::module_ &m) {
    py::class_<PyTracker>(m, "Tracker")
        .def(py::init<double>(), py::arg("frame_rate") = 25.0)
        .def("update", &PyTracker::Update, py::arg("boxes"), py::arg("frame") = py::none())
        .def_property_readonly("ended", &PyTracker::Ended)
        .def_property_readonly("live_tracks", &PyTracker::Live)
        .def("trail", &PyTracker::Trail, py::arg("track_id"));
    py::class_<PyLineCounter>(m, "LineCounter")
        .def(py::init<const std::vector<std::string> &>(), py::arg("lines"))
        .def("observe", &PyLineCounter::Observe, py::arg("boxes"), py::arg("ids"),
             py::arg("ended") = std::vector<int64_t>{})
        .def_property_readonly("counts", &PyLineCounter::Counts);
}
