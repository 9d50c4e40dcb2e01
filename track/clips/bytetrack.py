"""ByteTrack (Zhang et al., "ByteTrack: Multi-Object Tracking by Associating Every Detection Box", ECCV 2022),
written from the paper's text as a baseline for the tool's tracker; track_score.py --bytetrack runs it.

BYTE, the paper's Algorithm 1, per frame: the boxes split by score into high (> 0.6) and low (0.1 .. 0.6); every
track (tracked or lost) is predicted by its Kalman filter; the high boxes are assigned to the tracks by IoU with the
Hungarian method, a pair under IoU 0.2 rejected; the tracks left are assigned the low boxes the same way (IoU only:
the paper's point is that the low boxes are mostly occluded objects); tracks still unmatched are lost, and deleted
once lost for more than 30 frames; high boxes left start tracks when they score above 0.7. Those are the paper's
defaults (its implementation details); the 30 frames are for MOT17's 30 frames per second, so they are scaled by
the clip's frame rate (a second: 10 frames at 10 per second).

The Kalman filter is the one the paper takes from SORT and DeepSORT: constant velocity on the 8-state (x, y, a, h,
x', y', a', h'), the box's centre, aspect ratio (width / height) and height and their velocities, the box measured
directly. DeepSORT's text gives no noise values; these are in proportion to the box's height: measurement and
position noise a twentieth of it, velocity noise a 160th, the aspect ratio's small constants.

The paper tracks one class; here every class is tracked on its own (a box is only matched to tracks of its class),
as the tool's tracker does. A track's boxes are the detections it was matched to, so the tool and the baseline are
scored on the same boxes and differ only in their ids.
"""
import numpy as np
from scipy.optimize import linear_sum_assignment

HIGH = 0.6  # tau_high
LOW = 0.1  # tau_low
NEW = 0.7  # epsilon: the score a box needs to start a track
MIN_IOU = 0.2  # a pair under this IoU is rejected
BUFFER = 30  # frames a lost track is kept, at 30 frames per second


def to_xyah(b):
    w, h = b[2] - b[0] + 1.0, b[3] - b[1] + 1.0
    return np.array([b[0] + w / 2.0, b[1] + h / 2.0, w / h, h])


def to_box(m):
    x, y, a, h = m[:4]
    w = a * h
    return [x - w / 2.0, y - h / 2.0, x + w / 2.0 - 1.0, y + h / 2.0 - 1.0]


class Kalman:
    """Constant velocity on (x, y, a, h) and their velocities, one step a frame."""

    F = np.eye(8) + np.eye(8, k=4)
    Hm = np.eye(4, 8)

    def __init__(self, box):
        z = to_xyah(box)
        h = z[3]
        self.x = np.concatenate([z, np.zeros(4)])
        std = [2 * h / 20, 2 * h / 20, 1e-2, 2 * h / 20, 10 * h / 160, 10 * h / 160, 1e-5, 10 * h / 160]
        self.P = np.diag(np.square(std))

    def predict(self):
        h = self.x[3]
        q = [h / 20, h / 20, 1e-2, h / 20, h / 160, h / 160, 1e-5, h / 160]
        self.x = self.F @ self.x
        self.P = self.F @ self.P @ self.F.T + np.diag(np.square(q))

    def update(self, box):
        z = to_xyah(box)
        h = self.x[3]
        R = np.diag(np.square([h / 20, h / 20, 1e-1, h / 20]))
        S = self.Hm @ self.P @ self.Hm.T + R
        K = np.linalg.solve(S, self.Hm @ self.P).T  # P H^T S^-1 (S symmetric)
        self.x = self.x + K @ (z - self.Hm @ self.x)
        self.P = (np.eye(8) - K @ self.Hm) @ self.P

    def box(self):
        return to_box(self.x)


def iou_matrix(a, b):
    """IoU of every box of a with every box of b (inclusive pixel corners)."""
    if not len(a) or not len(b):
        return np.zeros((len(a), len(b)))
    a, b = np.asarray(a, float)[:, None, :], np.asarray(b, float)[None, :, :]
    iw = np.clip(np.minimum(a[..., 2], b[..., 2]) - np.maximum(a[..., 0], b[..., 0]) + 1, 0, None)
    ih = np.clip(np.minimum(a[..., 3], b[..., 3]) - np.maximum(a[..., 1], b[..., 1]) + 1, 0, None)
    inter = iw * ih
    area = lambda q: (q[..., 2] - q[..., 0] + 1) * (q[..., 3] - q[..., 1] + 1)  # noqa: E731
    return inter / (area(a) + area(b) - inter)


def associate(tracks, boxes):
    """Hungarian assignment on 1 - IoU; pairs under MIN_IOU rejected. (track index, box index) pairs."""
    ious = iou_matrix([t.kf.box() for t in tracks], [b["box"] for b in boxes])
    if ious.size == 0:
        return []
    rows, cols = linear_sum_assignment(1.0 - ious)
    return [(r, c) for r, c in zip(rows, cols) if ious[r, c] >= MIN_IOU]


class Track:
    def __init__(self, tid, det):
        self.id, self.cls, self.kf, self.lost = tid, det["class"], Kalman(det["box"]), 0


class ByteTracker:
    def __init__(self, fps=30.0):
        self.buffer = max(1, int(round(BUFFER * fps / 30.0)))
        self.tracks = []
        self.next_id = 1

    def step(self, dets):
        """One frame's detections ({"class", "score", "box"}) -> [{"id", "class", "box"}] of the tracks matched."""
        out = []
        for t in self.tracks:
            t.kf.predict()
        for cls in sorted({d["class"] for d in dets} | {t.cls for t in self.tracks}):
            out += self._step_class([t for t in self.tracks if t.cls == cls], [d for d in dets if d["class"] == cls])
        self.tracks = [t for t in self.tracks if t.lost <= self.buffer]
        return out

    def _step_class(self, tracks, dets):
        high = [d for d in dets if d["score"] > HIGH]
        low = [d for d in dets if LOW < d["score"] <= HIGH]
        out, matched = [], set()
        first = associate(tracks, high)
        for r, c in first:
            matched.add(r)
        used_high = {c for _, c in first}
        remain = [k for k in range(len(tracks)) if k not in matched]
        second = [(remain[r], c) for r, c in associate([tracks[k] for k in remain], low)]
        for pairs, boxes in ((first, high), (second, low)):
            for r, c in pairs:
                t = tracks[r]
                t.kf.update(boxes[c]["box"])
                t.lost = 0
                matched.add(r)
                out.append({"id": t.id, "class": t.cls, "box": boxes[c]["box"]})
        for k, t in enumerate(tracks):
            if k not in matched:
                t.lost += 1
        for c, d in enumerate(high):
            if c not in used_high and d["score"] > NEW:
                t = Track(self.next_id, d)
                self.next_id += 1
                self.tracks.append(t)
                out.append({"id": t.id, "class": t.cls, "box": d["box"]})
        return out


def bytetrack(dets, fps=30.0):
    """{frame: [{"class", "score", "box"}]} -> {frame: [{"id", "class", "box"}]}, frames in order."""
    tracker, out = ByteTracker(fps), {}
    for t in sorted(dets):
        out[t] = tracker.step(dets[t])
    return out
