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

Video files and network streams are read by the detector tool's own video
layer (FFmpeg's demuxers, the CPU decoder or VDEC):

    with tq.Platform(), tq.Detector("demo.om") as det, \
            tq.open_video("clip.mp4", decoder="auto") as video:
        for frame in video:
            boxes = det.detect(frame)   # frame.index, frame.pts

A frame decoded on the CPU is an NV12Frame; one decoded on VDEC is a
DvppFrame, its picture left in DVPP memory where the detector takes it.

Tracking: Tracker.update gives an int64 array with 0 for a box of no track
(Tracker.track_ids gives the same as a list with None, as the tool's
"track_id": null); LineCounter(lines, names=det.names).counts is keyed by
class name as tq_motor_detect --counts writes it, counts_by_id by class id.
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
    "DvppFrame",
    "Video",
    "open_video",
    "BOX_DTYPE",
    "Tracker",
    "LineCounter",
    "track_ids",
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

Tracker.__doc__ += """

    A box of no track is 0 in update's array (ids start at 1); track_ids(ids)
    gives the same as a list with None there, as tq_motor_detect writes
    "track_id": null."""


def track_ids(ids):
    """Tracker.update's ids as a list of ints, None for a box of no track
    (0 in the array), as tq_motor_detect writes "track_id": null."""
    return [int(i) if i > 0 else None for i in numpy.asarray(ids, dtype=numpy.int64)]


class LineCounter(_native.LineCounter):
    """Counts tracks crossing lines, as tq_motor_detect --line does.

    LineCounter(["NAME:X1,Y1,X2,Y2", ...], names=None): a track's bottom centre
        crossing a segment from the side where (X2-X1)(y-Y1) - (Y2-Y1)(x-X1) < 0
        to the other is "in", back is "out"; each track counts once per
        direction per line. Names are unique (ValueError for two lines of one
        name). names: the class names (Detector.names), by which counts is keyed.
    observe(boxes, ids, ended=[]): one frame's boxes and their ids from
        Tracker.update (and Tracker.ended, forgotten first); the crossings of
        this frame as (line, track_id, class_id, "in" or "out").
    counts: {line: {"in": {class: n}, "out": {...}}}, the class by its name
        as tq_motor_detect --counts writes it (a class without a name by its
        number, as a str) when names were given; by class id without names.
    counts_by_id: the same keyed by class id (an int), names or not."""

    def __init__(self, lines, names=None):
        super().__init__(lines)
        self.names = None if names is None else [str(n) for n in names]

    def class_name(self, class_id):
        """A class's name as the tool writes it: its name, else its number."""
        if self.names is not None and 0 <= class_id < len(self.names) and self.names[class_id]:
            return self.names[class_id]
        return str(class_id)

    @property
    def counts_by_id(self):
        return _native.LineCounter.counts.fget(self)

    @property
    def counts(self):
        by_id = self.counts_by_id
        if self.names is None:
            return by_id
        return {
            line: {way: {self.class_name(c): n for c, n in per.items()} for way, per in ways.items()}
            for line, ways in by_id.items()
        }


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
    with its width and height; a frame of a video also carries its index in
    the stream (counting frames skipped by every=) and pts (presentation time
    in seconds), else both are None."""

    def __new__(cls, array, width, height, index=None, pts=None):
        frame = numpy.asarray(array).view(cls)
        frame.width = int(width)
        frame.height = int(height)
        frame.index = index
        frame.pts = pts
        return frame

    def __array_finalize__(self, obj):
        self.width = getattr(obj, "width", None)
        self.height = getattr(obj, "height", None)
        self.index = getattr(obj, "index", None)
        self.pts = getattr(obj, "pts", None)

    def __reduce__(self):
        return (NV12Frame, (numpy.asarray(self), self.width, self.height, self.index, self.pts))


DvppFrame = _native.DvppFrame
DvppFrame.__doc__ = """A frame decoded on VDEC: its picture stays in DVPP memory, where
Detector.detect and detect_batch take it with no copy through host memory.

    width, height, index, pts, source: as an NV12Frame of a video has them.
    to_numpy(): the pixels copied to host memory, as an NV12Frame.
    release(): gives the picture back to the decoder now (else when the
        frame is freed); released tells whether it was.

The decoder keeps max(16, 3 * batch + 8) pictures for the caller (batch:
open_video's): reading on while a program holds that many DvppFrames of
one video raises Error rather than wait for one that never comes back;
release() them, or keep to_numpy() copies. Closing the Platform closes
its videos and lets go of the pictures still held."""


def _dvpp_to_numpy(self):
    array, width, height = self._to_numpy()
    return NV12Frame(array, width, height, self.index, self.pts)


DvppFrame.to_numpy = _dvpp_to_numpy


class Video:
    """A video file or network stream ("scheme://..."), read as
    tq_motor_detect reads it; iterating gives its frames in display order.

    decoder: "cpu" (FFmpeg's decoder: NV12Frame), "vdec" (the media engine:
        DvppFrame; needs an open Platform) or "auto" (VDEC when the stream
        suits it and a Platform is open, else the CPU).
    every: every n-th frame is given, the others skipped (their indices too).
    batch: frames a VDEC decoder keeps ahead (the most DvppFrames a program
        may hold at once; the detector's batch).
    realtime: a file paced at its frame rate, as a live stream comes.
    reconnect, timeout: attempts to reopen a network stream, seconds of
        silence before it counts as lost.

Decoding runs without the GIL. A file's first frame is read when the Video
is made: one that cannot be opened raises Error there, and frame_rate is
known before the loop (a stream's first frame is waited for by frame_rate
or the loop, where close() on another thread can stop the wait); a stream
given up after its reconnections raises
Error when the iteration reaches it (FFmpeg's messages on standard error); a damaged frame is skipped with a
message there, as in the tool. close() (or leaving the with block) stops
the source, a read blocked on another thread too; frames already given stay
valid."""

    def __init__(self, source, decoder="auto", every=1, batch=8, realtime=False, reconnect=5, timeout=5.0):
        source = os.fspath(source)
        if isinstance(source, bytes):
            source = os.fsdecode(source)
        if not isinstance(source, str):
            raise TypeError("source is a path or a URL")
        for name, value in (("every", every), ("batch", batch), ("reconnect", reconnect)):
            if isinstance(value, bool) or not isinstance(value, int):
                raise TypeError("%s is an int" % name)
        if not isinstance(realtime, bool):
            raise TypeError("realtime is a bool")
        if not isinstance(decoder, str):
            raise TypeError("decoder is a str")
        self.source = _path(source, "source")
        self._native = _native.Video(self.source, decoder, every, batch, realtime, reconnect, float(timeout))
        # A file's first frame is read here: one that cannot be read fails at
        # once, and the frame rate is known before the loop. A stream's waits
        # for frame_rate or the loop, so that close() can stop the wait.
        self._first = None
        self._peeked = False
        self._started = False
        if not _native._is_stream_url(self.source):
            self._peek()

    def _peek(self):
        if not self._peeked and not self._started:
            self._first = self._native._next()
            self._peeked = True

    def __iter__(self):
        return self

    def __next__(self):
        if not self._started:
            self._peek()
            self._started = True
            got, self._first = self._first, None
        else:
            got = self._native._next()
        if got is None:
            raise StopIteration
        if isinstance(got, DvppFrame):
            return got
        return NV12Frame(*got)

    @property
    def closed(self):
        return self._native.closed

    @property
    def on_vdec(self):
        """True once frames were decoded on VDEC."""
        return self._native.on_vdec

    @property
    def frame_rate(self):
        """Frames per second (0 when unknown); of a stream, once its first
        frame came (waited for here when the loop has not begun)."""
        self._peek()
        return self._native.frame_rate

    def close(self):
        self._first = None
        self._started = True
        self._native.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __repr__(self):
        return "Video(%r%s)" % (self.source, ", closed" if self.closed else "")


def open_video(source, decoder="auto", **settings):
    """A Video of a file or stream URL (see Video): for frame in
    open_video(path): ..."""
    return Video(source, decoder, **settings)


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
