"""Object detection on NV12 frames with the tq_det_motor library.

    import tq_det_motor as tq
    with tq.Platform(), tq.Detector("demo.om") as det:
        boxes = det.detect(tq.nv12_from_file("frame.jpg"))

A frame is a C-contiguous uint8 numpy array in NV12: either packed, shape
(height * 3 / 2, width) with an even height, or in the library's layout,
shape (rows * 3 / 2, stride) with stride = width rounded up to 16 and rows =
height rounded up to 2; in the second case the width and height come from
the frame (bgr_to_nv12 and nv12_from_file return frames that carry them) or
from the arguments. A packed frame whose width is not a multiple of 16 is
copied into the layout first; every other frame is read where it lies.

Boxes come as a numpy structured array per frame, fields x1, y1, x2, y2,
class_id (int32) and score (float64): (x1, y1) is the box's top-left pixel,
x2 and y2 its right and bottom edges, clamped into the frame; by ascending
class, then descending score, at most 1000.

Detection runs without the GIL: detectors on several threads run in
parallel (one call at a time per detector).
"""

import os

import numpy

from . import _native

Error = _native.Error
Error.__doc__ = """A call of the detector library failed.

    status: the library's status (-1, -250 or -252); the message says what
    failed, with the library's own message where it could be read (the
    library still prints its "[ERROR]" lines on standard output)."""

__all__ = [
    "Error",
    "Platform",
    "Detector",
    "ModelInfo",
    "NV12Frame",
    "BOX_DTYPE",
    "Tracker",
    "LineCounter",
    "bgr_to_nv12",
    "nv12_from_file",
    "library_version",
]


# The dtype of the box arrays: x1, y1, x2, y2, class_id (int32), score
# (float64), laid out as tq_motor_box.
BOX_DTYPE = _native.box_dtype

Tracker = _native.Tracker
Tracker.__doc__ = """Tracks of one stream, as tq_motor_detect --track makes them (ByteTrack-style:
a Kalman filter per track, high-score boxes matched first, then low-score ones).

    Tracker(frame_rate=25.0): a track outlives its last match by a second of
        frames (frame_rate: a finite number above 0, else ValueError).
    update(boxes, frame=None): the track id of each box of one frame (0: none),
        as an int64 array; frame is the frame's index (an int64, increasing,
        gaps where frames were skipped), else the one after the last; an
        index that does not increase or lies outside int64 is a ValueError.
    ended: ids of the tracks the last update ended; live_tracks: how many live.
    trail(track_id): bottom centres of the track's matched boxes, oldest first."""

LineCounter = _native.LineCounter
LineCounter.__doc__ = """Counts tracks crossing lines, as tq_motor_detect --line does.

    LineCounter(["NAME:X1,Y1,X2,Y2", ...]): a track's bottom centre crossing a
        segment from the side where (X2-X1)(y-Y1) - (Y2-Y1)(x-X1) < 0 to the other
        is "in", back is "out"; each track counts once per direction per line.
        Names are unique (ValueError for two lines of one name).
    observe(boxes, ids, ended=[]): one frame's boxes and their ids from
        Tracker.update (and Tracker.ended, forgotten first); the crossings of
        this frame as (line, track_id, class_id, "in" or "out").
    counts: {line: {"in": {class_id: n}, "out": {...}}}."""


def _path(value, what):
    """value as a path (str or bytes); a NUL in it would cut it short where
    the C side reads it."""
    path = os.fspath(value)
    if ("\0" if isinstance(path, str) else b"\0") in path:
        raise ValueError("%s holds a NUL character: %r" % (what, path))
    return path


def library_version():
    """The library's version text (tq_motor_getversion)."""
    return _native.version()


class NV12Frame(numpy.ndarray):
    """An NV12 frame in the library's layout, shape (rows * 3 / 2, stride),
    with its width and height."""

    def __new__(cls, array, width, height):
        frame = numpy.asarray(array).view(cls)
        frame.width = int(width)
        frame.height = int(height)
        return frame

    def __array_finalize__(self, obj):
        self.width = getattr(obj, "width", None)
        self.height = getattr(obj, "height", None)

    def __reduce__(self):
        return (NV12Frame, (numpy.asarray(self), self.width, self.height))


def bgr_to_nv12(image):
    """A BGR picture (uint8, shape (height, width, 3), as cv2.imread gives it)
    as an NV12Frame, converted exactly as tq_motor_detect converts pictures
    (BT.601 through OpenCV's I420, odd sizes repeating the last column or row,
    padding bytes 0)."""
    if not isinstance(image, numpy.ndarray):
        raise TypeError("a BGR picture is a numpy.ndarray, not %s" % type(image).__name__)
    return NV12Frame(*_native.bgr_to_nv12(image))


def nv12_from_file(path, width=None, height=None):
    """A JPEG or PNG picture, or a raw NV12 frame (.nv12, .yuv: in the layout
    or packed; its size from width and height or from _WxH in the name), read
    and converted as tq_motor_detect reads it, as an NV12Frame."""
    if (width is None) != (height is None):
        raise ValueError("give both width and height, or neither")
    if width is not None and (int(width) <= 0 or int(height) <= 0):
        raise ValueError("width and height must be positive")
    return NV12Frame(*_native.nv12_from_file(_path(path, "path"), int(width or 0), int(height or 0)))


class Platform:
    """The platform set-up a program makes before its first detector
    (aclInit, aclrtSetDevice, a context), and its teardown at close().

    One at a time per process: opening a second while one is open raises
    Error. Closing it closes every detector made under it. A context manager.
    """

    def __init__(self, device=0):
        if not isinstance(device, int) or isinstance(device, bool):
            raise TypeError("device is an int")
        self._native = _native.Platform(device)

    @property
    def device(self):
        return self._native.device

    @property
    def closed(self):
        return self._native.closed

    def close(self):
        self._native.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __repr__(self):
        return "Platform(device=%d%s)" % (self.device, ", closed" if self.closed else "")


class ModelInfo:
    """What a detector's model is: input_width, input_height, num_classes,
    layout ("anchor-major", "channel-major" or "records-of-8") and
    num_anchors (candidate boxes per frame)."""

    __slots__ = ("input_width", "input_height", "num_classes", "layout", "num_anchors")

    def __init__(self, input_width, input_height, num_classes, layout, num_anchors):
        self.input_width = input_width
        self.input_height = input_height
        self.num_classes = num_classes
        self.layout = layout
        self.num_anchors = num_anchors

    @property
    def input_size(self):
        """(width, height) of the model input."""
        return (self.input_width, self.input_height)

    def __eq__(self, other):
        return isinstance(other, ModelInfo) and all(getattr(self, k) == getattr(other, k) for k in self.__slots__)

    def __repr__(self):
        return "ModelInfo(%s)" % ", ".join("%s=%r" % (k, getattr(self, k)) for k in self.__slots__)


def _read_names(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        names = [line.rstrip("\r\n") for line in f]
    while names and not names[-1]:
        names.pop()
    return names


class Detector:
    """A detector for one model (a packed .om file) and confidence threshold
    (a number in [0, 1]: a box is kept when its score is greater).

    names: class names, read from names_file, by default classes.txt beside
    the model (one per line, line k names class k, as tq_motor_detect reads
    it); [] when there is none. Needs an open Platform. A context manager.

    tiles: whether detect and detect_batch also cut each frame into
    overlapping tiles of the model's input size, as tq_motor_detect --tiles
    does (for objects too small in the whole frame; one model run more per
    tile); each call can say otherwise.
    """

    def __init__(self, model_path, threshold=0.25, names_file=None, tiles=False):
        model_path = os.fspath(model_path)
        if not isinstance(model_path, str):
            raise TypeError("model_path is a str or a path")
        model_path = _path(model_path, "model_path")
        if isinstance(threshold, bool) or not isinstance(threshold, (int, float)):
            raise TypeError("threshold is a number")
        # As tq_motor_detect --threshold: a number in [0, 1] (NaN compares false).
        if not 0 <= threshold <= 1:
            raise ValueError("threshold must be a number in [0, 1], not %r" % threshold)
        if names_file is None:
            default = os.path.join(os.path.dirname(model_path), "classes.txt")
            self.names = _read_names(default) if os.path.isfile(default) else []
        else:
            self.names = _read_names(_path(names_file, "names_file"))
        if not isinstance(tiles, bool):
            raise TypeError("tiles is a bool")
        self.tiles = tiles
        self._native = _native.Detector(model_path, float(threshold))
        self.model_info = ModelInfo(*self._native._info())

    @property
    def closed(self):
        return self._native.closed

    def close(self):
        self._native.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _tiles(self, tiles):
        if tiles is None:
            return self.tiles
        if not isinstance(tiles, bool):
            raise TypeError("tiles is a bool or None")
        return tiles

    def detect(self, frame, width=None, height=None, tiles=None):
        """Boxes in one NV12 frame (see the module's doc), as a structured array.
        tiles: True to detect in the frame's tiles too (None: the detector's
        tiles), the boxes merged as tq_motor_detect --tiles merges them: the
        frame and its tiles go to the library as one batch."""
        return self._native._detect([frame], [(width, height)], self._tiles(tiles))[0]

    def detect_batch(self, frames, sizes=None, tiles=None):
        """Boxes in each frame of a list, in one call of the library (with
        tiles, one call per frame and its tiles): a list of structured
        arrays. sizes: (width, height) per frame, or None."""
        frames = list(frames)
        if sizes is None:
            sizes = [(None, None)] * len(frames)
        else:
            sizes = [tuple(s) if s is not None else (None, None) for s in sizes]
            if len(sizes) != len(frames) or any(len(s) != 2 for s in sizes):
                raise ValueError("sizes holds one (width, height) per frame")
        return self._native._detect(frames, sizes, self._tiles(tiles))

    def class_name(self, class_id):
        """The name of a class, or its number when it has none."""
        if 0 <= class_id < len(self.names) and self.names[class_id]:
            return self.names[class_id]
        return str(class_id)

    def __repr__(self):
        return "Detector(%s%s)" % (self.model_info, ", closed" if self.closed else "")
