// The tracking library (tq_track.h) for Python: fed the box arrays
// Detector.detect returns, frame by frame, as tq_motor_detect --track and
// --line feed it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tq_det_motor.h"
#include "tq_track.h"

namespace py = pybind11;

namespace {

// Boxes from a structured array with the fields Detector.detect gives.
std::vector<tq_motor_box> BoxesOf(const py::array &boxes) {
    // A plain, unstructured dtype has names None, so it is turned away here before the field
    // lookup below.
    const py::object names = boxes.dtype().attr("names");
    if (names.is_none()) {
        throw py::type_error("boxes are a structured array as Detector.detect returns them");
    }
    // Only presence is tested: field order doesn't matter and extra fields are ignored.
    for (const char *field : {"x1", "y1", "x2", "y2", "class_id", "score"}) {
        if (!names.contains(field)) {
            throw py::type_error(std::string("boxes have no field ") + field);
        }
    }
    // Must come before shape(0) and the one-index at(k) calls below, which hold only for a 1-D
    // array.
    if (boxes.ndim() != 1) {
        throw py::value_error("boxes are a 1-D array");
    }
    const py::module_ np = py::module_::import("numpy");
    // A field of a structured array is a strided view, its values lying one whole record apart.
    // This turns it into a packed array of the asked type, so the loop below reads plain int32 and
    // double values whatever numeric width the caller's fields have.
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

// A library status as Python sees it.
void Check(int32_t status) {
    if (status == TQ_TRACK_ERROR_MEMORY) throw std::bad_alloc();
    if (status != TQ_TRACK_OK)
        throw py::value_error("the tracking library refused the call (status " + std::to_string(status) + ")");
}

// Owns one library tracker and remembers the last index it accepted, so that update can number
// frames itself and refuse one that doesn't move forward.
class PyTracker {
public:
    explicit PyTracker(double frameRate) : tracker_(Make(frameRate), tq_track_destroy) {}

    // Track ids of one frame's boxes (0: no confirmed track). frame: the frame's index,
    // else the one after the last. Indices are int64 and increase: the
    // tracker's gaps and ages are exact for any such pair, and an index
    // outside them is refused rather than wrapped or saturated (it would
    // then mean another frame).
    py::array_t<int64_t> Update(const py::array &boxes, py::object frame) {
        const std::vector<tq_motor_box> b = BoxesOf(boxes);
        int64_t index = 0;
        if (frame.is_none()) {
            // last_ + 1 would overflow a signed integer here, which is undefined behaviour, so the
            // caller has to name a frame.
            if (started_ && last_ == std::numeric_limits<int64_t>::max()) {
                throw py::value_error("no frame index after " + std::to_string(last_) + ": give frame=");
            }
            // The first frame is 0 unless given. After update(frame=10), a call without frame gets
            // 11.
            index = started_ ? last_ + 1 : 0;
        } else {
            index = IndexOf(frame);
        }
        // Gaps are allowed, repeats are not: after 11, 15 passes and 11 is refused. The first
        // index may be anything, even negative, since started_ is still false.
        if (started_ && index <= last_) {
            throw py::value_error("frame indices increase: " + std::to_string(index) + " after " +
                                  std::to_string(last_));
        }
        std::vector<int64_t> ids(b.size());
        // Also called for a frame with no boxes, so the tracker gets to see empty frames.
        Check(tq_track_update(tracker_.get(), index, b.data(), static_cast<int32_t>(b.size()), ids.data()));
        // Set only once Check has passed: a refused call throws before this, and the same index
        // can then be given again.
        started_ = true;
        last_ = index;
        py::array_t<int64_t> out(static_cast<py::ssize_t>(ids.size()));
        // An empty vector may hand out a null pointer, which memcpy doesn't allow even for zero
        // bytes.
        if (!ids.empty()) std::memcpy(out.mutable_data(), ids.data(), ids.size() * sizeof(int64_t));
        return out;
    }
    // Copies the ids out of the library's array, so the list Python gets is its own. A count of
    // zero or below gives an empty list.
    std::vector<int64_t> Ended() const {
        const int64_t *ids = nullptr;
        const int32_t n = tq_track_ended(tracker_.get(), &ids);
        return std::vector<int64_t>(ids, ids + (n > 0 ? n : 0));
    }
    size_t Live() const { return static_cast<size_t>(tq_track_live(tracker_.get())); }
    // Tries a buffer of 64 points first. A result above that is taken as the length needed: for
    // 100 the buffer grows to 100 and the call is made again. A negative result is an error status
    // and goes to Check.
    std::vector<std::pair<float, float>> Trail(int64_t id) const {
        std::vector<tq_track_point> p(64);
        int32_t n = tq_track_trail(tracker_.get(), id, p.data(), static_cast<int32_t>(p.size()));
        if (n > static_cast<int32_t>(p.size())) {
            p.resize(static_cast<size_t>(n));
            n = tq_track_trail(tracker_.get(), id, p.data(), n);
        }
        Check(n < 0 ? n : TQ_TRACK_OK);
        std::vector<std::pair<float, float>> out;
        for (int32_t i = 0; i < n; ++i) out.emplace_back(p[static_cast<size_t>(i)].x, p[static_cast<size_t>(i)].y);
        return out;
    }

private:
    // A track outlives its last match by a second of frames, as in the tool.
    static tq_tracker *Make(double frameRate) {
        // Written as !(x > 0) because every comparison with NaN is false, so NaN fails here along
        // with 0 and negatives. isfinite then catches infinity.
        if (!(frameRate > 0) || !std::isfinite(frameRate)) {
            throw py::value_error("frame_rate must be a finite number above 0, not " +
                                  std::string(py::repr(py::float_(frameRate))));
        }
        tq_tracker *t = nullptr;
        Check(tq_track_create(&t, frameRate, nullptr));
        return t;
    }
    // A Python integer (or numpy's) as an int64 frame index.
    static int64_t IndexOf(const py::object &frame) {
        PyObject *index = PyNumber_Index(frame.ptr());  // TypeError for a float, a str, ...
        if (index == nullptr) throw py::error_already_set();
        // PyNumber_Index returns a new reference. Stealing it hands it to i, which releases it on
        // the throw below too.
        const py::int_ i = py::reinterpret_steal<py::int_>(index);
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
        // Out of range gives -1 with overflow set, so overflow has to be tested, not the value: -1
        // is also a valid index.
        if (overflow != 0) {
            throw py::value_error("frame index " + std::string(py::repr(i)) + " outside -2**63 .. 2**63-1");
        }
        return static_cast<int64_t>(v);
    }
    std::unique_ptr<tq_tracker, void (*)(tq_tracker *)> tracker_;
    // Means nothing until started_ is true.
    int64_t last_ = 0;
    bool started_ = false;
};

// Builds the library's lines from their text definitions; the caller owns the result. An empty
// list gives null, which PyLineCounter treats as having no lines.
tq_lines *LinesOf(const std::vector<std::string> &texts) {
    if (texts.empty()) return nullptr;
    std::vector<const char *> definitions;
    for (const std::string &t : texts) {
        // The library gets C strings, which end at the first NUL, so the rest of such a text would
        // be dropped unnoticed.
        if (t.find('\0') != std::string::npos)
            throw py::value_error("a NUL character in line " + py::repr(py::str(t)).cast<std::string>());
        // Borrowed from texts, which outlives the create call below.
        definitions.push_back(t.c_str());
    }
    tq_lines *l = nullptr;
    char why[512];
    const int32_t st =
        tq_lines_create(&l, definitions.data(), static_cast<int32_t>(definitions.size()), why, sizeof why);
    if (st == TQ_TRACK_ERROR_MEMORY) throw std::bad_alloc();
    if (st != TQ_TRACK_OK) throw py::value_error(why);
    return l;
}

// Counts crossings over a fixed set of lines. For each frame, Tracker.update comes first; its ids,
// and the tracker's ended list, then go to observe with the same boxes.
class PyLineCounter {
public:
    explicit PyLineCounter(const std::vector<std::string> &lines) : lines_(LinesOf(lines), tq_lines_destroy) {}

    // Crossings of one frame's tracked boxes (ids from Tracker.update), as
    // (line, track id, class id, "in" or "out"); each track counts once per
    // direction per line. ended: the tracker's ended ids, forgotten first.
    std::vector<py::tuple> Observe(const py::array &boxes, const py::array_t<int64_t> &ids,
                                   const std::vector<int64_t> &ended) {
        const std::vector<tq_motor_box> b = BoxesOf(boxes);
        if (ids.ndim() != 1 || static_cast<size_t>(ids.shape(0)) != b.size()) {
            throw py::value_error("one track id per box");
        }
        std::vector<py::tuple> out;
        // Comes after the checks, so bad boxes or ids are refused even when there are no lines.
        if (!lines_) return out;
        std::vector<int64_t> id(b.size());
        for (size_t i = 0; i < b.size(); ++i) id[i] = ids.at(static_cast<py::ssize_t>(i));
        // Room for one crossing per box and line, plus one so the buffer isn't empty in a frame
        // without boxes: 3 boxes and 2 lines give 7.
        std::vector<tq_crossing> c(b.size() * static_cast<size_t>(tq_lines_count(lines_.get())) + 1);
        const int32_t n =
            tq_lines_observe(lines_.get(), b.data(), id.data(), static_cast<int32_t>(b.size()), ended.data(),
                             static_cast<int32_t>(ended.size()), c.data(), static_cast<int32_t>(c.size()));
        Check(n < 0 ? n : TQ_TRACK_OK);
        for (int32_t i = 0; i < n; ++i) {
            const tq_crossing &x = c[static_cast<size_t>(i)];
            out.push_back(py::make_tuple(tq_lines_name(lines_.get(), x.line), x.track_id, x.class_id,
                                         x.direction == TQ_CROSSING_IN ? "in" : "out"));
        }
        return out;
    }

    // line -> {"in": {class id: count}, "out": {...}}, every line present.
    py::dict Counts() const {
        py::dict out;
        // Without lines both numbers are 0 and the result is an empty dict.
        const int32_t lines = lines_ ? tq_lines_count(lines_.get()) : 0;
        const int32_t classes = lines_ ? tq_lines_classes(lines_.get()) : 0;
        for (int32_t l = 0; l < lines; ++l) {
            py::dict dirs;
            for (int32_t dir : {TQ_CROSSING_IN, TQ_CROSSING_OUT}) {
                py::dict byClass;
                for (int32_t k = 0; k < classes; ++k) {
                    const int64_t n = tq_lines_total(lines_.get(), l, dir, k);
                    // Classes with no crossings are left out, but "in" and "out" are both set, if
                    // need be to an empty dict.
                    if (n > 0) byClass[py::int_(k)] = n;
                }
                dirs[dir == TQ_CROSSING_IN ? "in" : "out"] = byClass;
            }
            out[py::str(tq_lines_name(lines_.get(), l))] = dirs;
        }
        return out;
    }

private:
    // Null when built from an empty list; unique_ptr doesn't call its deleter then.
    std::unique_ptr<tq_lines, void (*)(tq_lines *)> lines_;
};

}  // namespace

// Registers both classes on the module. Vectors cross as copies through pybind11/stl.h, so each
// read of ended asks the tracker again and gives a new list, and changing that list doesn't reach
// the tracker.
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
