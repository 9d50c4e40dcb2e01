"""The Python package against the library and the detector tool: the same
boxes as tq_motor_detect, frames checked before the library sees them,
errors with their status, closed detectors and platforms, threads."""

import ctypes
import json
import os
import shutil
import socket
import subprocess
import sys
import threading
import time
import zlib

import cv2
import numpy
import pytest

import tq_det_motor as tq

BINARY_DIR = os.environ["TQ_BINARY_DIR"]
SOURCE_DIR = os.environ["TQ_SOURCE_DIR"]
MODEL = os.path.join(BINARY_DIR, "model", "demo.om")
SAMPLES = os.path.join(SOURCE_DIR, "model", "samples")
EVAL = os.path.join(SOURCE_DIR, "model", "eval")
TOOL = os.path.join(BINARY_DIR, "tools", "tq_motor_detect")
PACK = os.path.join(BINARY_DIR, "tools", "tq_model_pack")


def const_model(path, output_line):
    """A packed model of a 224 x 224 input whose one output always holds the same floats."""
    desc = str(path) + ".txt"
    with open(desc, "w") as f:
        f.write("input images 1,224,224,3 75264 type=4\n" + output_line + "\n")
    subprocess.run([PACK, "const", desc, "-o", str(path)], check=True, stdout=subprocess.DEVNULL, timeout=120)
    return str(path)


@pytest.fixture
def platform():
    with tq.Platform() as p:
        yield p


@pytest.fixture
def detector(platform):
    with tq.Detector(MODEL) as d:
        yield d


def box_tuples(boxes):
    return [(int(b["class_id"]), int(b["x1"]), int(b["y1"]), int(b["x2"]), int(b["y2"]), float(b["score"]))
            for b in boxes]


def test_the_samples_give_the_tools_boxes(tmp_path, detector):
    out = tmp_path / "detections.jsonl"
    subprocess.run([TOOL, "--model", MODEL, "--threshold", "0.25", "--quiet", "--out", str(out), SAMPLES],
                   check=True, stdout=subprocess.DEVNULL, timeout=300)
    lines = [json.loads(line) for line in out.read_text().splitlines()]
    assert len(lines) == len(os.listdir(SAMPLES))
    total = 0
    for line in lines:
        frame = tq.nv12_from_file(line["source"])
        assert (frame.width, frame.height) == (line["width"], line["height"])
        want = [(b["class_id"], b["x1"], b["y1"], b["x2"], b["y2"], b["score"]) for b in line["boxes"]]
        assert box_tuples(detector.detect(frame)) == want, line["source"]
        total += len(want)
    assert total > 5, "the comparison needs boxes"


def test_batches_packed_frames_and_the_layout_agree(detector):
    names = ["frame_000_1920x1080.jpg", "frame_005_300x100.jpg", "frame_007_480x640.jpg"]
    frames = [tq.bgr_to_nv12(cv2.imread(os.path.join(EVAL, n))) for n in names]
    one_by_one = [box_tuples(detector.detect(f)) for f in frames]
    assert [box_tuples(b) for b in detector.detect_batch(frames)] == one_by_one
    assert sum(map(len, one_by_one)) > 3
    # 300 x 100 packed: 300 is no multiple of 16, so the module lays it out.
    small = frames[1]
    packed = numpy.ascontiguousarray(numpy.asarray(small)[:, :300])
    assert packed.shape == (150, 300)
    assert box_tuples(detector.detect(packed)) == one_by_one[1]
    # The layout with the size given, as a plain array.
    plain = numpy.asarray(small)
    assert box_tuples(detector.detect(plain, width=300, height=100)) == one_by_one[1]
    assert box_tuples(detector.detect_batch([plain], sizes=[(300, 100)])[0]) == one_by_one[1]
    assert detector.detect_batch([]) == []


def test_box_records(detector):
    boxes = detector.detect(tq.nv12_from_file(os.path.join(SAMPLES, "sample_1920x1080.jpg")))
    assert boxes.dtype.names == ("x1", "y1", "x2", "y2", "class_id", "score")
    assert boxes.dtype["x1"] == numpy.int32 and boxes.dtype["score"] == numpy.float64
    assert len(boxes) > 0
    assert (boxes["x1"] <= boxes["x2"]).all() and (boxes["x2"] <= 1919).all()
    assert (boxes["score"] > 0.25).all()
    assert (numpy.diff(boxes["class_id"]) >= 0).all()


def test_model_info_and_names(platform):
    with tq.Detector(MODEL) as d:
        assert d.model_info == tq.ModelInfo(224, 224, 4, d.model_info.layout, d.model_info.num_anchors)
        assert d.model_info.input_size == (224, 224)
        assert d.model_info.num_anchors > 0
        assert d.names == ["car", "truck", "motorbike", "bicycle"]
        assert d.class_name(1) == "truck" and d.class_name(7) == "7"
    with tq.Detector(os.path.join(BINARY_DIR, "model", "demo_640x384.om")) as d:
        assert d.model_info.input_size == (640, 384)
    with tq.Detector(os.path.join(BINARY_DIR, "model", "demo_640x640_channels.om")) as d:
        assert d.model_info.layout == "channel-major"
        assert d.model_info.num_classes == 4


def test_names_file(tmp_path, platform):
    model = tmp_path / "m.om"
    shutil.copy(MODEL, model)
    with tq.Detector(model) as d:
        assert d.names == []
    (tmp_path / "names.txt").write_text("a\r\n\nc\n\n")
    with tq.Detector(model, names_file=tmp_path / "names.txt") as d:
        assert d.names == ["a", "", "c"]
        assert d.class_name(1) == "1"


def test_helpers(tmp_path):
    bgr = cv2.imread(os.path.join(EVAL, "frame_005_300x100.jpg"))
    frame = tq.bgr_to_nv12(bgr)
    assert isinstance(frame, tq.NV12Frame)
    assert frame.shape == (150, 304) and (frame.width, frame.height) == (300, 100)
    assert (numpy.asarray(frame)[:, 300:] == 0).all(), "padding bytes are 0"
    # A PNG is read as OpenCV reads it, then converted the same way.
    cv2.imwrite(str(tmp_path / "p.png"), bgr)
    assert numpy.array_equal(tq.nv12_from_file(tmp_path / "p.png"), frame)
    # Raw frames in the layout and packed, sized by the name or the arguments.
    numpy.asarray(frame).tofile(tmp_path / "x_300x100.nv12")
    assert numpy.array_equal(tq.nv12_from_file(tmp_path / "x_300x100.nv12"), frame)
    even = tq.bgr_to_nv12(cv2.imread(os.path.join(EVAL, "frame_004_640x480.jpg")))
    numpy.asarray(even).tofile(tmp_path / "noname.yuv")
    raw = tq.nv12_from_file(tmp_path / "noname.yuv", 640, 480)
    assert numpy.array_equal(raw, even) and (raw.width, raw.height) == (640, 480)
    # An odd picture repeats its last column and row, in the layout of 289 x 99.
    odd = tq.bgr_to_nv12(numpy.ascontiguousarray(bgr[:99, :289]))
    assert odd.shape == (150, 304) and (odd.width, odd.height) == (289, 99)
    assert (numpy.asarray(odd)[:100, 289] == numpy.asarray(odd)[:100, 288]).all()
    assert (numpy.asarray(odd)[99, :289] == numpy.asarray(odd)[98, :289]).all()

    for bad, error in [(tmp_path / "missing.jpg", OSError), (tmp_path / "noname.yuv", ValueError),
                       (tmp_path / "x_300x101.nv12", OSError)]:
        with pytest.raises(error):
            tq.nv12_from_file(bad)
    (tmp_path / "junk.jpg").write_bytes(b"not a picture")
    with pytest.raises(ValueError, match="cannot decode"):
        tq.nv12_from_file(tmp_path / "junk.jpg")
    (tmp_path / "short_640x480.nv12").write_bytes(b"\0" * 1000)
    with pytest.raises(ValueError, match="does not fit"):
        tq.nv12_from_file(tmp_path / "short_640x480.nv12")
    with pytest.raises(TypeError):
        tq.bgr_to_nv12(bgr.astype(numpy.float32))
    with pytest.raises(ValueError):
        tq.bgr_to_nv12(bgr[:, :, 0].copy())
    with pytest.raises(ValueError):
        tq.bgr_to_nv12(bgr[:, ::2])


def patched_picture(ext, width, height):
    """A tiny picture whose header claims width x height: JPEG's SOF0 fields, PNG's IHDR with its CRC made good."""
    ok, data = cv2.imencode(ext, numpy.full((8, 8, 3), 90, numpy.uint8))
    assert ok
    data = bytearray(data.tobytes())
    if ext == ".jpg":
        sof = data.index(b"\xff\xc0")
        data[sof + 5:sof + 9] = height.to_bytes(2, "big") + width.to_bytes(2, "big")
    else:
        assert data[12:16] == b"IHDR"
        data[16:24] = width.to_bytes(4, "big") + height.to_bytes(4, "big")
        data[29:33] = zlib.crc32(bytes(data[12:29])).to_bytes(4, "big")
    return bytes(data)


@pytest.mark.parametrize("ext", [".jpg", ".png"])
@pytest.mark.parametrize("width,height", [(8193, 8), (8, 8193), (65500, 65500), (0, 8), (8, 0)])
def test_picture_size_refused_from_the_header(tmp_path, ext, width, height):
    # Refused from the header, before the pixels are allocated (65500 x 65500
    # would take 12 GB); a JPEG of side 0 is refused by TurboJPEG's own header read.
    path = tmp_path / ("claims" + ext)
    path.write_bytes(patched_picture(ext, width, height))
    expected = "cannot decode JPEG" if ext == ".jpg" and 0 in (width, height) else \
        "picture size %d x %d outside 1..8192 x 1..8192" % (width, height)
    with pytest.raises(ValueError, match=expected):
        tq.nv12_from_file(path)


@pytest.mark.parametrize("ext", [".jpg", ".png"])
def test_picture_size_at_the_limit(tmp_path, ext):
    # Real pictures 8192 wide (and 8192 high) are read whole.
    for width, height in [(8192, 16), (16, 8192)]:
        path = tmp_path / ("edge" + ext)
        cv2.imwrite(str(path), numpy.full((height, width, 3), 90, numpy.uint8))
        frame = tq.nv12_from_file(path)
        assert (frame.width, frame.height) == (width, height)


def test_bad_frames_are_refused_before_the_library(detector):
    good = numpy.zeros((720, 640), numpy.uint8)  # 640 x 480 packed
    cases = [
        ([0] * 10, {}, TypeError),
        (good.astype(numpy.int16), {}, TypeError),
        (good.astype(numpy.float32), {}, TypeError),
        (numpy.zeros((720, 640, 1), numpy.uint8), {}, ValueError),
        (numpy.zeros(460800, numpy.uint8), {}, ValueError),
        (numpy.zeros((720, 1280), numpy.uint8)[:, ::2], {}, ValueError),  # not contiguous
        (numpy.zeros((721, 640), numpy.uint8), {}, ValueError),  # rows not height * 3 / 2
        (good, {"width": 640, "height": 482}, ValueError),  # too small for its size
        (good[:700], {"width": 640, "height": 480}, ValueError),
        (good, {"width": 640}, ValueError),
        (numpy.zeros((24, 16), numpy.uint8), {}, ValueError),  # 16 x 16: below 17 wide
        (numpy.zeros((6, 64), numpy.uint8), {}, ValueError),  # 64 x 4: below 6 high
        (numpy.zeros((12, 8208), numpy.uint8), {"width": 8193, "height": 8}, ValueError),
    ]
    for frame, size, error in cases:
        with pytest.raises(error):
            detector.detect(frame, **size)
        with pytest.raises(error):
            detector.detect_batch([good, frame], sizes=[None, (size.get("width"), size.get("height"))])
    with pytest.raises(ValueError):
        detector.detect_batch([good], sizes=[])
    assert len(detector.detect(good)) == 0  # the detector still works


def test_refused_frame_raises_error_with_status(detector, capfd):
    # 7200 x 200 fits the sizes but shrinks more than 32 times into 224.
    wide = numpy.zeros((300, 7200), numpy.uint8)
    good = numpy.zeros((720, 640), numpy.uint8)
    with pytest.raises(tq.Error) as e:
        detector.detect_batch([good, wide])
    assert e.value.status == -1
    assert "frame 1 of 2" in str(e.value)
    assert isinstance(e.value, RuntimeError)
    assert "cannot be letterboxed into the model input 224 x 224" in capfd.readouterr().out


def test_closed_detectors_and_platforms():
    frame = numpy.zeros((720, 640), numpy.uint8)
    with tq.Platform() as p:
        with pytest.raises(tq.Error, match="already open"):
            tq.Platform()
        d = tq.Detector(MODEL)
        e = tq.Detector(MODEL)
        d.close()
        d.close()
        assert d.closed and not e.closed
        with pytest.raises(tq.Error, match="closed") as err:
            d.detect(frame)
        assert err.value.status == -1
    assert p.closed and e.closed, "closing the platform closes its detectors"
    with pytest.raises(tq.Error, match="closed"):
        e.detect(frame)
    with pytest.raises(tq.Error, match="no Platform"):
        tq.Detector(MODEL)
    p.close()
    with tq.Platform() as again:  # a later platform works as the first did
        with tq.Detector(MODEL) as d:
            assert len(d.detect(frame)) == 0
    assert again.closed


def test_damaged_models(tmp_path, platform, capfd):
    with open(MODEL, "rb") as f:
        whole = f.read()
    (tmp_path / "cut.om").write_bytes(whole[: len(whole) // 2])
    (tmp_path / "junk.om").write_bytes(b"\x00junk" * 100)
    for name in ["cut.om", "junk.om", "missing.om"]:
        with pytest.raises(tq.Error, match="cannot make a detector") as e:
            tq.Detector(tmp_path / name)
        assert e.value.status == -1
    # A model whose output the library cannot read: its own message is quoted.
    unreadable = const_model(tmp_path / "dims.om", "output out 1,4,100 1600 floats " + " ".join(["0.5"] * 400))
    with pytest.raises(tq.Error) as e:
        tq.Detector(unreadable)
    assert "model output dims [1, 4, 100] (400 floats) cannot be read as detection records" in str(e.value)
    assert "cannot be read as detection records" in capfd.readouterr().out, "the library still prints it"
    with pytest.raises(TypeError):
        tq.Detector(MODEL, threshold="high")
    with pytest.raises(TypeError):
        tq.Platform(device="0")


def test_values_the_library_would_misread_are_refused(tmp_path, platform):
    # A threshold as the tool's --threshold takes it, and paths whole.
    cases = [
        ({"threshold": float("nan")}, "threshold"),
        ({"threshold": float("inf")}, "threshold"),
        ({"threshold": -0.1}, "threshold"),
        ({"threshold": 1.5}, "threshold"),
        ({"threshold": 10 ** 400}, "threshold"),
        ({"model_path": MODEL + "\0.junk"}, "NUL"),
        ({"names_file": str(tmp_path / "names.txt\0x")}, "NUL"),
    ]
    for args, what in cases:
        kwargs = {"model_path": MODEL, **args}
        with pytest.raises(ValueError, match=what):
            tq.Detector(**kwargs)
        if "threshold" in args and isinstance(args["threshold"], float):
            with pytest.raises(ValueError, match="threshold"):
                tq._native.Detector(MODEL, args["threshold"])
    with pytest.raises(ValueError, match="NUL"):
        tq._native.Detector(MODEL + "\0.junk", 0.25)
    for path in [str(tmp_path / "p.png\0.jpg"), os.fsencode(str(tmp_path / "p.png\0.jpg"))]:
        with pytest.raises(ValueError, match="NUL"):
            tq.nv12_from_file(path)
    # The ends of the range are thresholds like any other.
    for threshold in [0, 0.0, 1, 1.0]:
        with tq.Detector(MODEL, threshold=threshold) as d:
            assert not d.closed


def test_threads_detect_in_parallel(platform):
    frames = [tq.nv12_from_file(os.path.join(SAMPLES, n)) for n in sorted(os.listdir(SAMPLES))
              if n.endswith(".jpg")]
    with tq.Detector(MODEL) as d:
        want = [box_tuples(b) for b in d.detect_batch(frames)]
    results = {}
    errors = []

    def work(k):
        try:
            with tq.Detector(MODEL) as det:
                results[k] = [[box_tuples(b) for b in det.detect_batch(frames)] for _ in range(3)]
        except Exception as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert all(r == [want] * 3 for r in results.values()) and len(results) == 4

    # While one thread is inside a detection, this one runs Python: the call
    # lets go of the GIL. With a switch interval longer than the test, a
    # thread holding the GIL keeps it until it gives it away itself, so this
    # thread (woken by the detecting thread as its native call starts) can
    # only run before that call returns if the call gave the GIL away.
    long_batch = frames * 8
    started = threading.Event()
    ran_here = [False]
    seen_at_return = []
    with tq.Detector(MODEL) as det:
        def profile(frame, event, arg):
            if getattr(arg, "__name__", "") != "_detect":
                return
            if event == "c_call":
                started.set()
            elif event == "c_return":
                seen_at_return.append(ran_here[0])

        def run():
            sys.setprofile(profile)
            try:
                for _ in range(20):  # another chance, should this thread be scheduled late
                    det.detect_batch(long_batch)
                    if seen_at_return[-1]:
                        break
            finally:
                sys.setprofile(None)

        interval = sys.getswitchinterval()
        sys.setswitchinterval(30.0)
        try:
            t = threading.Thread(target=run)
            t.start()
            assert started.wait(60)
            ran_here[0] = True
            t.join()
        finally:
            sys.setswitchinterval(interval)
    assert seen_at_return, "the native call was never seen"
    assert any(seen_at_return), "this thread never ran during %d detections" % len(seen_at_return)


def boxes_of(rows):
    b = numpy.zeros(len(rows), tq.BOX_DTYPE)
    for i, (x1, y1, x2, y2, cls, score) in enumerate(rows):
        b[i] = (x1, y1, x2, y2, cls, score)
    return b


def test_tracker_and_line_counter():
    tracker = tq.Tracker(frame_rate=10)
    gate = tq.LineCounter(["gate:0,300,639,300"])
    crossings = []
    ids = []
    # A car driving down across the gate, a truck driving up, a bicycle standing still.
    steps = range(15)
    for k in steps:
        down, up = 150 + 20 * k, 450 - 20 * k
        boxes = boxes_of([(100, down - 60, 180, down, 0, 0.65), (300, up - 80, 380, up, 1, 0.65),
                          (500, 100, 530, 160, 3, 0.65)])
        frame_ids = tracker.update(boxes)
        assert frame_ids.dtype == numpy.int64 and len(frame_ids) == 3
        ids.append(tuple(frame_ids))
        crossings += gate.observe(boxes, frame_ids, tracker.ended)
    # Tracks of boxes under 0.7 are confirmed by their second box: no ids in the first frame.
    assert ids[0] == (0, 0, 0)
    assert len(set(ids[1:])) == 1 and 0 not in ids[1], "each object keeps one track"
    car, truck, bike = ids[-1]
    assert sorted(crossings) == sorted([("gate", car, 0, "in"), ("gate", truck, 1, "out")])
    assert gate.counts == {"gate": {"in": {0: 1}, "out": {1: 1}}}
    assert tracker.live_tracks == 3
    trail = tracker.trail(car)
    assert trail and trail[-1] == (140.0, 430.0)

    # Frames skipped keep the track; a frame index that goes back is refused.
    later = tracker.update(boxes_of([(100, 410, 180, 470, 0, 0.65)]), frame=len(steps) + 1)
    assert later[0] == car
    with pytest.raises(ValueError):
        tracker.update(boxes_of([]), frame=2)
    with pytest.raises(TypeError):
        tracker.update(numpy.zeros(3))
    with pytest.raises(ValueError):
        tq.LineCounter(["gate:0,0,0,0"])
    with pytest.raises(ValueError):
        gate.observe(boxes_of([(1, 1, 20, 20, 0, 0.9)]), numpy.zeros(2, numpy.int64))
    with pytest.raises(ValueError, match="two lines named 'gate'"):
        tq.LineCounter(["gate:0,300,639,300", "exit:0,0,9,9", "gate:0,100,639,100"])


def test_tracker_frame_indices_at_the_ends_of_int64():
    lo, hi = -2 ** 63, 2 ** 63 - 1
    car = boxes_of([(100, 100, 180, 160, 0, 0.9)])
    none = boxes_of([])
    # Any increasing pair of int64 indices: a gap past the keep window ends
    # the track (in the sanitizer build, an overflow would abort here).
    for first, last, ended in [(lo, hi, True), (0, hi, True), (lo, -1, True), (hi - 5, hi, False)]:
        tracker = tq.Tracker(frame_rate=10)
        tracker.update(car, frame=first)
        (car_id,) = tracker.update(car, frame=first + 1)  # confirmed by its second box
        tracker.update(none, frame=last)
        assert (tracker.ended == [car_id]) == ended, (first, last)
        assert tracker.live_tracks == (0 if ended else 1)
    # What would wrap around or go back is refused, and the tracker goes on.
    tracker = tq.Tracker()
    tracker.update(car, frame=numpy.int64(hi - 1))
    for frame, error, match in [(2 ** 63, ValueError, "outside"), (lo - 1, ValueError, "outside"),
                                (hi - 1, ValueError, "increase"), (0, ValueError, "increase"),
                                (1.5, TypeError, "integer"), ("7", TypeError, "integer")]:
        with pytest.raises(error, match=match):
            tracker.update(none, frame=frame)
    assert list(tracker.update(car)) == [1]  # hi, the one after the last
    with pytest.raises(ValueError, match="no frame index after"):
        tracker.update(car)
    for rate in [float("nan"), float("inf"), 0, -25]:
        with pytest.raises(ValueError, match="frame_rate"):
            tq.Tracker(frame_rate=rate)


def test_tracker_on_detections(detector):
    # Detector boxes feed the tracker as they come.
    frame = tq.nv12_from_file(os.path.join(SAMPLES, "sample_1920x1080.jpg"))
    tracker = tq.Tracker()
    boxes = detector.detect(frame)
    at_once = tracker.update(boxes)
    first = tracker.update(detector.detect(frame))
    again = tracker.update(detector.detect(frame))
    # A box of 0.7 or more has its track's id at once, the others from their second frame.
    assert len(first) > 0 and (boxes["score"][at_once > 0] >= 0.7).all() and (first > 0).all()
    assert numpy.array_equal(first[at_once > 0], at_once[at_once > 0])
    assert numpy.array_equal(first, again)


def test_box_edges_as_the_header_states(tmp_path, platform):
    # One record over columns 0..119 and rows 0..59 of a 224 x 224 frame
    # (centre 60, 30; size 120, 60), padded to 9 records: x2, y2 are the
    # right and bottom edges.
    floats = [60, 30, 120, 60, 0.9, 0, 0, 0] + [0] * 64
    model = const_model(tmp_path / "edges.om", "output out 1,9,8 288 floats " + " ".join(map(str, floats)))
    with tq.Detector(model) as d:
        assert d.model_info == tq.ModelInfo(224, 224, 4, "anchor-major", 9)
        boxes = d.detect(numpy.zeros((336, 224), numpy.uint8))
    assert box_tuples(boxes) == [(0, 0, 0, 120, 60, float(numpy.float32(0.9)))]


def far_vehicles_frame():
    """A 1920 x 1080 picture with seven cars and trucks 64-86 px long (drawn by the demo model's scene painter),
    which the 224 x 224 model shrinks to 8-10 px in the whole frame; and their boxes as (class, x1, y1, x2, y2)."""
    sys.path.insert(0, os.path.join(SOURCE_DIR, "model"))
    import scenes

    rng = numpy.random.default_rng(5)
    img = numpy.full((1080, 1920, 3), 110, numpy.uint8)
    truth = []
    for k, x in enumerate(range(100, 1800, 260)):
        cls = (scenes.CAR, scenes.TRUCK)[k % 2]
        pic, mask = scenes.draw_object(cls, *((64, 28) if cls == scenes.CAR else (78, 39)), rng)
        h, w = mask.shape[:2]
        y = 300 + (k % 3) * 250
        img[y:y + h, x:x + w][mask > 0] = pic[mask > 0]
        truth.append((cls, x, y, x + w, y + h))
    return img, truth


def found(truth, boxes):
    def iou(a, b):
        w, h = min(a[2], b[2]) - max(a[0], b[0]), min(a[3], b[3]) - max(a[1], b[1])
        if w <= 0 or h <= 0:
            return 0.0
        return w * h / float((a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - w * h)

    return sum(any(b["class_id"] == t[0] and iou(t[1:], (b["x1"], b["y1"], b["x2"], b["y2"])) >= 0.5 for b in boxes)
               for t in truth)


def test_tiles_find_far_vehicles_as_the_tool_does(tmp_path, platform):
    img, truth = far_vehicles_frame()
    picture = tmp_path / "far.png"
    cv2.imwrite(str(picture), img)
    out = tmp_path / "detections.jsonl"
    subprocess.run([TOOL, "--model", MODEL, "--tiles", "--quiet", "--out", str(out), str(picture)], check=True,
                   stdout=subprocess.DEVNULL, timeout=300)
    want = [(b["class_id"], b["x1"], b["y1"], b["x2"], b["y2"], b["score"])
            for b in json.loads(out.read_text())["boxes"]]
    frame = tq.nv12_from_file(picture)
    with tq.Detector(MODEL) as plain, tq.Detector(MODEL, tiles=True) as tiled:
        assert found(truth, plain.detect(frame)) == 0
        assert found(truth, plain.detect(frame, tiles=True)) == len(truth)
        assert box_tuples(plain.detect(frame, tiles=True)) == want
        assert box_tuples(tiled.detect(frame)) == want
        assert [box_tuples(b) for b in tiled.detect_batch([frame, frame])] == [want, want]
        assert found(truth, tiled.detect(frame, tiles=False)) == 0
        with pytest.raises(TypeError):
            tiled.detect(frame, tiles=1)


# ---- Video ------------------------------------------------------------------

LANES_LINE = "middle:320,110,320,355"


@pytest.fixture(scope="session")
def lanes(tmp_path_factory):
    """The traffic clip of the lanes, as the tests' build makes it; made here
    (with ffmpeg) when that build made none."""
    built = os.path.join(BINARY_DIR, "model", "traffic", "lanes.mkv")
    if os.path.isfile(built):
        return built
    out = tmp_path_factory.mktemp("traffic")
    subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "track", "clips", "traffic.py"), str(out), "lanes"],
                   check=True, stdout=subprocess.DEVNULL, timeout=600)
    return str(out / "lanes.mkv")


def standin_copies():
    """The stand-in's count of bytes copied from device to host memory, read
    from the platform library the module has loaded (the module's own
    interface has no test hooks)."""
    with open("/proc/self/maps") as maps:
        paths = {line.split()[-1] for line in maps if "libascendcl" in line}
    assert len(paths) == 1, paths
    lib = ctypes.CDLL(paths.pop())
    lib.hostaclTestMemcpyBytes.restype = ctypes.c_uint64
    lib.hostaclTestMemcpyBytes.argtypes = [ctypes.c_int]
    return lib.hostaclTestMemcpyBytes(2)  # ACL_MEMCPY_DEVICE_TO_HOST


@pytest.mark.parametrize("decoder", ["cpu", "vdec"])
def test_a_video_read_and_tracked_gives_the_tools_lines_and_counts(tmp_path, detector, decoder, lanes):
    out, counts = tmp_path / "lines.jsonl", tmp_path / "counts.json"
    subprocess.run([TOOL, "--model", MODEL, "--quiet", "--decoder", decoder, "--line", LANES_LINE, "--counts",
                    str(counts), "--out", str(out), lanes], check=True, stdout=subprocess.DEVNULL, timeout=300)
    want = [json.loads(line) for line in out.read_text().splitlines()]

    got = []
    copied = standin_copies()
    with tq.open_video(lanes, decoder=decoder) as video:
        assert video.frame_rate == 10
        tracker = tq.Tracker(frame_rate=video.frame_rate)
        counter = tq.LineCounter([LANES_LINE], names=detector.names)
        for frame in video:
            assert isinstance(frame, tq.DvppFrame if decoder == "vdec" else tq.NV12Frame)
            boxes = detector.detect(frame)
            ids = tracker.update(boxes, frame.index)
            counter.observe(boxes, ids, tracker.ended)
            got.append((frame.index, frame.pts, (frame.width, frame.height),
                        [(detector.class_name(b["class_id"]), int(b["class_id"]), float(b["score"]), int(b["x1"]),
                          int(b["y1"]), int(b["x2"]), int(b["y2"]), t)
                         for b, t in zip(boxes, tq.track_ids(ids))]))
        assert video.on_vdec == (decoder == "vdec")
    if decoder == "vdec":
        # What detecting copies back anyway (the model's output), per frame, from a host frame.
        copied = standin_copies() - copied
        host = tq.bgr_to_nv12(numpy.zeros((360, 640, 3), numpy.uint8))
        before = standin_copies()
        detector.detect(host)
        assert copied == (standin_copies() - before) * len(got), "a VDEC frame went through host memory"
    assert got == [(w["frame"], w["pts"], (w["width"], w["height"]),
                    [(b["class"], b["class_id"], b["score"], b["x1"], b["y1"], b["x2"], b["y2"], b["track_id"])
                     for b in w["boxes"]]) for w in want]
    assert sum(len(g[3]) for g in got) > 50, "the comparison needs boxes"
    assert any(t is None for g in got for b in g[3] for t in [b[7]]), "and boxes of no track"
    assert counter.counts == json.loads(counts.read_text())
    by_id = counter.counts_by_id["middle"]["in"]
    assert {detector.class_name(c): n for c, n in by_id.items()} == counter.counts["middle"]["in"]
    assert all(isinstance(c, int) for c in by_id)


def test_a_clip_with_b_frames_comes_in_display_order_as_the_tool_reads_it(tmp_path, detector, lanes):
    clip = tmp_path / "bframes.mp4"
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-i", lanes, "-frames:v", "60", "-c:v", "libx264",
                    "-pix_fmt", "yuv420p", "-bf", "3", "-g", "15", str(clip)], check=True, timeout=300)
    for decoder in ("cpu", "vdec"):
        out = tmp_path / ("%s.jsonl" % decoder)
        subprocess.run([TOOL, "--model", MODEL, "--quiet", "--decoder", decoder, "--out", str(out), str(clip)],
                       check=True, stdout=subprocess.DEVNULL, timeout=300)
        want = [(w["frame"], w["pts"], [(b["class_id"], b["x1"], b["y1"], b["x2"], b["y2"], b["score"])
                                        for b in w["boxes"]]) for w in map(json.loads, out.read_text().splitlines())]
        with tq.open_video(clip, decoder=decoder) as video:
            got = [(f.index, f.pts, box_tuples(detector.detect(f))) for f in video]
        assert got == want, decoder
        assert [g[0] for g in got] == list(range(60))
        assert [g[1] for g in got] == sorted(g[1] for g in got)
        assert sum(len(g[2]) for g in got) > 10, "the comparison needs boxes"


def test_vdec_frames_copy_to_the_cpu_frames_and_close_stops_the_source(detector, lanes):
    with tq.open_video(lanes, decoder="cpu", every=20) as cpu, \
            tq.open_video(lanes, decoder="vdec", every=20) as vdec:
        compared = 0
        for k, (a, b) in enumerate(zip(cpu, vdec)):
            # DVPP pictures and host frames in one batch go in runs of one kind.
            mixed = detector.detect_batch([b, a, b, a])
            assert [box_tuples(x) for x in mixed] == [box_tuples(detector.detect(a))] * 4
            compared += len(mixed[0])
            host = b.to_numpy()
            assert (host.index, host.pts, host.width, host.height) == (a.index, a.pts, a.width, a.height)
            assert numpy.array_equal(host[:a.height], a[:a.height]), k
            b.release()
            assert b.released
            with pytest.raises(ValueError):
                b.to_numpy()
            if k == 3:
                break
        vdec.close()
        assert vdec.closed and list(vdec) == []
        assert next(cpu).index == 80
    assert compared > 0, "the comparison needs boxes"


def test_a_vdec_video_and_its_frames_outlived_by_the_platform(lanes):
    with tq.Platform() as p:
        video = tq.open_video(lanes, decoder="vdec")
        frame = next(video)
    assert p.closed and frame.released
    with pytest.raises(ValueError):
        frame.to_numpy()
    assert video.closed  # its VDEC channel went with the Platform
    with pytest.raises(tq.Error, match="Platform was closed"):
        next(video)
    video.close()
    assert list(video) == []
    # Nothing of it is left behind: the next video gets a channel.
    with tq.Platform():
        assert next(tq.open_video(lanes, decoder="vdec")).index == 0


def test_a_program_keeping_every_vdec_frame_is_refused_rather_than_hung(platform, lanes):
    with tq.open_video(lanes, decoder="vdec", batch=2) as video:
        kept = []
        with pytest.raises(tq.Error, match="held at once"):
            for frame in video:
                kept.append(frame)
        assert len(kept) == 16  # 3 * batch + 8, at least 16
        kept.pop(0).release()
        kept.pop(0)  # freed with its last reference
        assert [next(video).index for _ in range(2)] == [16, 17]


def test_videos_that_cannot_be_read(tmp_path, platform, lanes):
    for decoder in ("cpu", "vdec", "auto"):
        with pytest.raises(tq.Error):
            tq.open_video(tmp_path / "none.mkv", decoder=decoder)
    with pytest.raises(ValueError):
        tq.open_video(lanes, decoder="gpu")
    with pytest.raises(ValueError):
        tq.open_video(lanes, every=0)
    every = [f.index for f in tq.open_video(lanes, decoder="cpu", every=10)]
    assert every == list(range(0, 130, 10))


def test_closing_a_video_stops_a_stream_read_blocked_on_another_thread():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    # A stream that waits for a sender that never comes (nor goes silent: no
    # connection yet), on a thread that decodes without the GIL.
    video = tq.open_video("tcp://127.0.0.1:%d?listen=1" % port, decoder="cpu", reconnect=0, timeout=3600.0)
    got = []
    reader = threading.Thread(target=lambda: got.append([f.index for f in video]))
    reader.start()
    reader.join(0.2)  # leaves the reader in its read; the test holds however long that takes
    video.close()
    reader.join(300)
    assert not reader.is_alive() and got == [[]]
    assert video.closed
