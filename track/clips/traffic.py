"""Synthetic traffic clips with ground-truth tracks, for scoring the tracker.

/usr/bin/python3 track/clips/traffic.py [--ffmpeg PROGRAM] OUTDIR [NAME ...]
writes OUTDIR/NAME.mkv (H.264 at 10 frames per second, 640 x 360 but for the
dense 1080p clip) and OUTDIR/NAME.json (per frame every vehicle's id, class,
visible box, visibility and anchor; the counting lines and the true counts
on each). Vehicles drawn by scenes.draw_object enter and leave at the
edges, at their own speeds, stop and go, overtake one another and cross (a
nearer vehicle hides a farther one). Deterministic.
"""
import json
import os
import subprocess
import sys

import cv2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
# The vehicles are the demo model's own drawings (model/scenes.py).
sys.path.insert(0, os.path.join(HERE, "..", "..", "model"))
import scenes  # noqa: E402

W, H, FPS = 640, 360, 10
LANES = {0: 178, 1: 268, 2: 342}  # bottom row of the vehicles in each lane, far to near
SIZE = {scenes.CAR: (112, 50), scenes.TRUCK: (300, 132), scenes.MOTORBIKE: (64, 52), scenes.BICYCLE: (60, 54)}
MIN_VISIBLE = 0.4  # a vehicle less visible than this is left out of the truth


class Vehicle:
    """A side view's vehicle: cls, lane, first frame, start x of its left edge, speed segments
    [(from_frame, px per frame), ...]."""

    def __init__(self, vid, cls, lane, first, x0, speeds, scale=1.0, seed=0, size=None):
        self.id, self.cls, self.lane, self.first, self.x0, self.speeds = vid, cls, lane, first, x0, speeds
        w, h = size or SIZE[cls]
        self.w, self.h = int(round(w * scale)), int(round(h * scale))
        rng = np.random.default_rng([4242, seed, vid])
        self.img, self.mask = scenes.draw_object(cls, self.w, self.h, rng)
        self.label = scenes.CLASSES[cls]

    def x(self, t):
        """Left edge at frame t (float), or None before it starts."""
        if t < self.first:
            return None
        x = float(self.x0)
        for k, (f0, v) in enumerate(self.speeds):
            f1 = self.speeds[k + 1][0] if k + 1 < len(self.speeds) else 10 ** 9
            a, b = max(f0, self.first), min(f1, t)
            if b > a:
                x += v * (b - a)
        return x

    def place(self, t):
        """(depth order, left edge, bottom row, picture, mask, anchor) at frame t, or None before it starts."""
        x = self.x(t)
        if x is None:
            return None
        return LANES[self.lane], x, LANES[self.lane], self.img, self.mask, [x + self.w / 2.0, float(LANES[self.lane])]


def _view_rng(rng, view):
    """rng for scenes.draw_object whose first random() picks the drawing's view: side (None or "side") or
    front/rear ("front"); every other draw is rng's own."""
    if view is None:
        return rng

    class Forced:
        first = [0.0 if view == "side" else 0.99]

        def random(self):
            return self.first.pop() if self.first else rng.random()

        def __getattr__(self, name):
            return getattr(rng, name)

    return Forced()


class Mover:
    """A vehicle on a path of key frames [(frame, anchor x, anchor y), ...], straight between them, in the
    frame from the first key to the last. Its anchor is its bottom centre; depth(anchor y) scales its size
    (an oblique view: farther is smaller), view picks its drawing ("side" or "front")."""

    def __init__(self, vid, cls, keys, size=None, scale=1.0, depth=None, view="side", seed=0, label=None):
        self.id, self.cls, self.keys, self.depth, self.view = vid, cls, keys, depth, view
        self.label = scenes.CLASSES[cls] if label is None else label
        w, h = size or SIZE[cls]
        self.w, self.h = w * scale, h * scale
        self.seed = seed
        self._pictures = {}
        self.first, self.last = keys[0][0], keys[-1][0]

    def anchor(self, t):
        if t < self.first or t > self.last:
            return None
        for (t0, x0, y0), (t1, x1, y1) in zip(self.keys, self.keys[1:]):
            if t0 <= t <= t1:
                s = (t - t0) / float(t1 - t0)
                return [x0 + s * (x1 - x0), y0 + s * (y1 - y0)]
        return [float(self.keys[0][1]), float(self.keys[0][2])]

    def picture(self, y):
        k = self.depth(y) if self.depth else 1.0
        w, h = max(4, int(round(self.w * k))), max(4, int(round(self.h * k)))
        if (w, h) not in self._pictures:
            # The same draws at every size: one vehicle, one look, near or far.
            rng = np.random.default_rng([4242, self.seed, self.id])
            view = self.view if self.cls in (scenes.CAR, scenes.TRUCK) else None  # two-wheelers: side views only
            self._pictures[(w, h)] = scenes.draw_object(self.cls, w, h, _view_rng(rng, view))
        return self._pictures[(w, h)]

    def place(self, t):
        a = self.anchor(t)
        if a is None:
            return None
        img, mask = self.picture(a[1])
        w = mask.shape[1] - 8
        return a[1], a[0] - w / 2.0, int(round(a[1])), img, mask, a


def background():
    img = np.zeros((H, W, 3), np.uint8)
    for y in range(H):
        if y < 96:
            img[y] = (200 - y // 2, 170 - y // 3, 120)
        else:
            g = 92 + (y - 96) // 8
            img[y] = (g, g, g + 4)
    rng = np.random.default_rng(77)
    for k in range(9):  # buildings and trees behind the road
        x = int(rng.integers(0, W))
        bw, bh = int(rng.integers(40, 110)), int(rng.integers(30, 80))
        cv2.rectangle(img, (x, 96 - bh), (x + bw, 96), scenes._rand_colour(rng, 60, 200), -1)
    for y in (LANES[0] + 22, LANES[1] + 18):  # dashed lane markings
        for x in range(0, W, 60):
            cv2.line(img, (x, y), (x + 30, y), (225, 225, 225), 3)
    cv2.line(img, (0, 100), (W, 100), (210, 210, 210), 2)
    noise = rng.normal(0, 4, (H, W, 3))
    return np.clip(img + noise, 0, 255).astype(np.uint8)


def render(vehicles, frames, base):
    """The frames and their truth: vehicles composited farthest first (the lower its bottom row, the nearer),
    each one's visible part found from which vehicle owns each pixel."""
    fh, fw = base.shape[:2]
    rng = np.random.default_rng(99)
    out_frames, truth = [], []
    for t in range(frames):
        img = base.copy()
        label = np.zeros((fh, fw), np.int32)
        placed = []
        todo = [(p, v) for p, v in ((v.place(t), v) for v in vehicles) if p is not None]
        for p, v in sorted(todo, key=lambda pv: pv[0][0]):
            _, left, bottom, vimg, vmask, anchor = p
            m = 4  # the painter's margin around the object
            hh, ww = vmask.shape
            ox, oy = int(round(left)) - m, bottom - (hh - 2 * m) - m
            sx0, sy0, sx1, sy1 = max(0, -ox), max(0, -oy), min(ww, fw - ox), min(hh, fh - oy)
            own = vmask >= 128
            total = int(own.sum())
            rows, cols = np.nonzero(own.any(axis=1))[0], np.nonzero(own.any(axis=0))[0]
            whole = [ox + int(cols[0]), oy + int(rows[0]), ox + int(cols[-1]), oy + int(rows[-1])]
            if sx1 <= sx0 or sy1 <= sy0:
                placed.append((v, total, None, anchor, whole))
                continue
            obj, mask = vimg[sy0:sy1, sx0:sx1], vmask[sy0:sy1, sx0:sx1]
            a = (mask.astype(np.float32) / 255.0)[..., None]
            roi = img[oy + sy0:oy + sy1, ox + sx0:ox + sx1]
            roi[:] = (roi * (1 - a) + obj * a + 0.5).astype(np.uint8)
            lroi = label[oy + sy0:oy + sy1, ox + sx0:ox + sx1]
            lroi[mask >= 128] = v.id
            placed.append((v, total, (ox + sx0, oy + sy0, ox + sx1, oy + sy1), anchor, whole))
        objects = []
        for v, total, roi, anchor, whole in placed:
            o = {"id": v.id, "class": v.label, "visibility": 0.0, "anchor": anchor, "whole": whole}
            if roi is not None:
                # Only its own rectangle can hold its pixels.
                ys, xs = np.nonzero(label[roi[1]:roi[3], roi[0]:roi[2]] == v.id)
                o["visibility"] = round(len(xs) / float(total), 4)
                if len(xs) > 0:
                    o["box"] = [int(xs.min()) + roi[0], int(ys.min()) + roi[1], int(xs.max()) + roi[0],
                                int(ys.max()) + roi[1]]
            objects.append(o)
        noisy = np.clip(img.astype(np.int16) + rng.normal(0, 2, img.shape).astype(np.int16), 0, 255).astype(np.uint8)
        out_frames.append(noisy)
        truth.append({"frame": t, "objects": objects})
    return out_frames, truth


COUNTING_RULE = ("a vehicle's anchor (its whole body's bottom centre, seen or not) crossing the segment between "
                 "two frames; with z = (X2 - X1)(py - Y1) - (Y2 - Y1)(px - X1), z < 0 to z > 0 is in, z > 0 to "
                 "z < 0 out; each vehicle counts at most once per direction and line")


def line_counts(truth, line):
    """True crossings of the whole vehicles' anchors over the segment, by the counting rule."""
    x1, y1, x2, y2 = line["points"]
    dx, dy = x2 - x1, y2 - y1
    last, done = {}, set()
    counts = {"in": {}, "out": {}}
    for fr in truth:
        for o in fr["objects"]:
            px, py = o["anchor"]
            z = dx * (py - y1) - dy * (px - x1)
            if o["id"] in last and z != 0:
                (qx, qy), z0 = last[o["id"]]
                if z0 != 0 and (z0 > 0) != (z > 0):
                    s = z0 / (z0 - z)
                    ix, iy = qx + s * (px - qx), qy + s * (py - qy)
                    along = ((ix - x1) * dx + (iy - y1) * dy) / float(dx * dx + dy * dy)
                    way = "in" if z > 0 else "out"
                    if 0 <= along <= 1 and (o["id"], way) not in done:
                        done.add((o["id"], way))
                        counts[way][o["class"]] = counts[way].get(o["class"], 0) + 1
            if z != 0:
                last[o["id"]] = ((px, py), z)
    return counts


C, T, M, B = scenes.CAR, scenes.TRUCK, scenes.MOTORBIKE, scenes.BICYCLE


def clip_lanes():
    """Three lanes, four classes, different speeds, both directions, in and out at the edges."""
    v = [Vehicle(1, C, 1, 0, -130, [(0, 9)]),
         Vehicle(2, T, 0, 60, 660, [(0, -9)], scale=0.8),
         Vehicle(3, M, 0, 0, 660, [(0, -7)], scale=0.9),
         Vehicle(4, B, 1, 30, -70, [(0, 5)]),
         Vehicle(5, C, 0, 40, 650, [(0, -10)], scale=0.9),
         Vehicle(6, C, 2, 90, -120, [(0, 14)]),
         Vehicle(7, M, 2, 40, -70, [(0, 12)])]
    return v, 130, {"name": "middle", "points": [320, 110, 320, 355]}


def clip_overtake():
    """A truck in the near lane overtakes a car: the car is wholly hidden for most of a second."""
    v = [Vehicle(1, C, 1, 0, -60, [(0, 6)]),
         Vehicle(2, T, 2, 24, -250, [(0, 19)], size=(250, 132)),
         Vehicle(3, M, 0, 10, 650, [(0, -9)], scale=0.9),
         Vehicle(4, C, 0, 60, 660, [(0, -10)], scale=0.9)]
    return v, 120, {"name": "gate", "points": [430, 110, 430, 355]}


def clip_stopgo():
    """Vehicles stop before the line and start again; one stops astride it."""
    v = [Vehicle(1, C, 1, 0, -110, [(0, 8), (25, 0), (50, 6)]),
         Vehicle(2, T, 0, 0, 660, [(0, -10), (48, 0), (70, -9)], scale=0.8),
         Vehicle(3, C, 2, 0, 660, [(0, -8), (20, -3), (35, 0), (60, -7)]),
         Vehicle(4, B, 1, 45, -60, [(0, 4)])]
    return v, 120, {"name": "stop", "points": [300, 110, 300, 355]}


def side_clip(make):
    """A clip of the three-lane side view from (vehicles, frames, line)."""
    def clip():
        vehicles, frames, line = make()
        return {"vehicles": vehicles, "frames": frames, "lines": [line], "base": background()}
    clip.__doc__ = make.__doc__
    return clip


def clip_queue():
    """A queue stands 3 s across the line, the truck at its end half out of the frame, and moves on; the other
    lanes flow."""
    y = LANES[1]
    v = [Mover(1, C, [(0, 276, y), (30, 516, y), (60, 516, y), (66, 540, y), (100, 820, y)]),
         Mover(2, C, [(0, 158, y), (30, 398, y), (60, 398, y), (68, 420, y), (100, 700, y)]),
         Mover(3, C, [(0, 40, y), (30, 280, y), (60, 280, y), (70, 300, y), (110, 620, y)]),
         Mover(4, T, [(0, -142, y), (30, 98, y), (60, 98, y), (72, 118, y), (119, 420, y)], scale=0.8),
         Mover(5, C, [(0, 700, LANES[0]), (80, -100, LANES[0])], scale=0.9),
         Mover(6, M, [(20, 680, LANES[0]), (90, -60, LANES[0])], scale=0.9),
         Mover(7, C, [(10, -60, LANES[2]), (70, 700, LANES[2])]),
         Mover(8, B, [(50, -40, LANES[2]), (119, 310, LANES[2])])]
    return {"vehicles": v, "frames": 120, "lines": [{"name": "stop", "points": [400, 110, 400, 355]}],
            "base": background()}


def clip_reverse():
    """A car crosses the line, reverses back over it and leaves the way it came; in the near lane, vehicles
    whose boxes hold the line's lower end pass under it (their anchors 17 px below the end)."""
    v = [Mover(1, C, [(0, -60, LANES[1]), (30, 380, LANES[1]), (38, 400, LANES[1]), (45, 400, LANES[1]),
                      (75, 250, LANES[1]), (110, -80, LANES[1])]),
         Mover(2, C, [(0, 700, LANES[2]), (70, -60, LANES[2])]),
         Mover(3, T, [(30, 760, LANES[2]), (110, -120, LANES[2])], scale=0.7),
         Mover(4, C, [(5, 680, LANES[0]), (75, -60, LANES[0])], scale=0.9),
         Mover(5, M, [(78, -40, LANES[0]), (119, 560, LANES[0])], scale=0.9)]
    return {"vehicles": v, "frames": 120, "lines": [{"name": "gate", "points": [330, 115, 330, 325]}],
            "base": background()}


def clip_passthrough():
    """Two cars of one size in one lane, the faster drawn over the slower as it passes through it (their whole
    boxes at IoU 0.84 and 0.86 at the peak), in the middle lane before the line and in the far one on it."""
    y1, y0 = LANES[1], LANES[0]
    v = [Mover(1, C, [(0, 100, y1), (119, 576, y1)]),
         Mover(2, C, [(0, -60, y1 + 3), (80, 660, y1 + 3)]),
         Mover(3, C, [(0, 600, y0), (119, 124, y0)], scale=0.9),
         Mover(4, C, [(10, 700, y0 + 3), (85, -50, y0 + 3)], scale=0.9),
         Mover(5, T, [(40, -250, LANES[2]), (119, 540, LANES[2])], scale=0.8)]
    return {"vehicles": v, "frames": 120, "lines": [{"name": "gate", "points": [480, 110, 480, 355]}],
            "base": background()}


def clip_edges():
    """In and out at the frame's edges with the boxes cut by them: a truck waits half out of the frame, a car
    shows its nose and backs out, a line near each edge."""
    L = LANES
    v = [Mover(1, C, [(0, -60, L[1]), (90, 660, L[1])]),
         Mover(2, T, [(0, 780, L[2]), (15, 640, L[2]), (40, 640, L[2]), (100, -130, L[2])], scale=0.8),
         Mover(3, C, [(0, 700, L[0]), (85, -60, L[0])], scale=0.9),
         Mover(4, C, [(40, -70, L[1]), (55, 20, L[1]), (70, 20, L[1]), (85, -80, L[1])]),
         Mover(5, M, [(104, -40, L[2]), (119, 300, L[2])]),
         Mover(6, B, [(50, 680, L[0]), (119, 335, L[0])], scale=0.9),
         Mover(7, C, [(88, -70, L[1]), (119, 330, L[1])])]
    # The lines as near the edges as lets every vehicle come wholly into sight before its anchor reaches them:
    # a box cut by the edge has its bottom centre ahead of the whole vehicle's, but short of the line.
    return {"vehicles": v, "frames": 120, "lines": [{"name": "left", "points": [130, 110, 130, 355]},
                                                   {"name": "right", "points": [510, 110, 510, 355]}],
            "base": background()}


def background_crossroads():
    """An oblique view of a crossroads: a road across the frame, one down it, grass, trees and clutter."""
    rng = np.random.default_rng(78)
    img = np.zeros((H, W, 3), np.uint8)
    img[:] = (60, 130, 80)
    for y in range(H):
        img[y] = np.clip(np.array([60, 130, 80]) * (0.8 + 0.3 * y / H), 0, 255)
    cv2.rectangle(img, (0, 190), (W, 298), (96, 98, 102), -1)
    cv2.rectangle(img, (272, 0), (388, H), (96, 98, 102), -1)
    for x in range(0, W, 50):  # centre dashes of the road across
        if not 262 < x < 392:
            cv2.line(img, (x, 252), (x + 25, 252), (225, 225, 225), 2)
    for y in range(0, H, 40):  # and of the road down
        if not 180 < y < 300:
            cv2.line(img, (330, y), (330, y + 18), (225, 225, 225), 2)
    for x in range(280, 385, 14):  # a zebra below the junction
        cv2.rectangle(img, (x, 302), (x + 7, 318), (215, 215, 215), -1)
    for k in range(14):  # trees and bushes
        x, y = int(rng.integers(0, W)), int(rng.integers(0, 180))
        if 250 < x < 410:
            continue
        r = int(rng.integers(8, 22))
        cv2.circle(img, (x, y), r, (int(rng.integers(20, 60)), int(rng.integers(90, 160)), int(rng.integers(20, 70))),
                   -1, cv2.LINE_AA)
    for k in range(10):  # stains and patches on the ground
        x, y = int(rng.integers(0, W)), int(rng.integers(0, H))
        cv2.ellipse(img, (x, y), (int(rng.integers(4, 18)), int(rng.integers(2, 7))), float(rng.uniform(0, 180)), 0,
                    360, scenes._rand_colour(rng, 40, 200), -1, cv2.LINE_AA)
    noise = rng.normal(0, 4, (H, W, 3))
    return np.clip(img + noise, 0, 255).astype(np.uint8)


def crossroads_depth(y):
    """Size at anchor row y of the road coming down the frame: farther (higher) is smaller."""
    return min(1.0, max(0.45, 0.45 + 0.55 * y / H))


def clip_crossroads():
    """Two flows crossing: along the road across the frame (side views, two lanes), and down and up the road
    through it (front and rear views, smaller when farther); a motorbike passes over a truck; three lines:
    upright on the left, level below the junction and slanted on the right."""
    far, near, down, up = 238, 288, 305, 355
    d = crossroads_depth

    def across(vid, cls, t0, x0, t1, x1, y, scale):
        return Mover(vid, cls, [(t0, x0, y), (t1, x1, y)], scale=scale, view="side")

    def along(vid, cls, t0, y0, t1, y1, x, size):
        return Mover(vid, cls, [(t0, x, y0), (t1, x, y1)], size=size, depth=d, view="front")

    car_front, truck_front = (84, 56), (100, 96)
    v = [across(1, C, 0, -60, 90, 660, near, 0.8),
         across(2, T, 15, -130, 119, 600, near, 0.6),
         across(3, M, 40, -40, 100, 680, near + 3, 0.8),
         across(4, C, 70, -60, 119, 430, near, 0.8),
         across(5, C, 0, 700, 80, -60, far, 0.75),
         across(6, C, 35, 700, 110, -50, far, 0.75),
         across(7, B, 10, 660, 119, 220, far, 0.8),
         across(8, T, 70, 760, 119, 340, far, 0.55),
         along(9, C, 0, 20, 60, 420, down, car_front),
         along(10, C, 45, 10, 110, 420, down, car_front),
         along(11, T, 75, 0, 119, 250, down, truck_front),
         along(12, C, 0, 400, 80, -10, up, car_front),
         along(13, C, 40, 420, 119, 120, up, car_front),
         along(14, T, 15, 440, 119, 40, up, truck_front),
         across(15, C, 92, -60, 119, 200, near, 0.8)]
    lines = [{"name": "west", "points": [150, 190, 150, 300]},
             {"name": "south", "points": [270, 330, 390, 330]},
             {"name": "east", "points": [430, 200, 560, 320]}]
    return {"vehicles": v, "frames": 120, "lines": lines, "base": background_crossroads()}


DW, DH = 1920, 1080
DENSE_LANES = [(470, 0.5, -1), (590, 1.1, -1), (760, 1.6, 1), (1010, 2.3, 1)]  # bottom row, scale, direction


def background_dense():
    """The side view at 1080p, four lanes: the far one small, behind a kerb."""
    rng = np.random.default_rng(79)
    img = np.zeros((DH, DW, 3), np.uint8)
    for y in range(DH):
        if y < 360:
            img[y] = (210 - y // 4, 180 - y // 5, 130)
        else:
            g = 90 + (y - 360) // 20
            img[y] = (g, g, g + 4)
    for k in range(16):
        x = int(rng.integers(0, DW))
        bw, bh = int(rng.integers(80, 260)), int(rng.integers(60, 240))
        cv2.rectangle(img, (x, 360 - bh), (x + bw, 360), scenes._rand_colour(rng, 60, 200), -1)
    cv2.line(img, (0, 364), (DW, 364), (210, 210, 210), 4)
    for y in (500, 650, 850):
        for x in range(0, DW, 160):
            cv2.line(img, (x, y), (x + 80, y), (225, 225, 225), 6)
    noise = rng.normal(0, 4, (DH, DW, 3))
    return np.clip(img + noise, 0, 255).astype(np.uint8)


def clip_dense():
    """1080p, four lanes full of traffic: the far lane's vehicles 40-80 px long, the nearer lanes' trucks
    hiding the lower parts of the vehicles behind them. 60 frames."""
    rng = np.random.default_rng(80)
    v, vid = [], 1
    far_sizes = {C: (64, 28), T: (78, 39), M: (42, 34), B: (40, 36)}
    speeds = [5, 10, 15, 22]
    gaps = [(30, 110), (50, 170), (80, 240), (120, 320)]
    for k, (bottom, scale, way) in enumerate(DENSE_LANES):
        x = float(rng.uniform(0, 200))
        while x < DW + 400:
            cls = int(rng.choice([C, C, C, T, M, B] if k < 2 else [C, C, T, M]))
            if k == 0:
                size, sc = far_sizes[cls], 1.0
            else:
                size, sc = SIZE[cls], scale * (0.9 if cls == T and k == 3 else 1.0)
            w = size[0] * sc
            sp = speeds[k]  # one speed a lane: none drives through another
            x0 = x if way < 0 else DW - x  # anchors spread over the frame and past its far edge
            x1 = x0 + way * sp * 59
            v.append(Mover(vid, cls, [(0, x0, bottom), (59, x1, bottom)], size=size, scale=sc, view="side",
                           seed=7))
            vid += 1
            x += w + float(rng.uniform(*gaps[k]))
    lines = [{"name": "middle", "points": [960, 370, 960, 1075]},
             {"name": "west", "points": [560, 370, 560, 1075]}]
    return {"vehicles": v, "frames": 60, "lines": lines, "base": background_dense(), "crf": 20}


class Hybrid(Mover):
    """A vehicle between a car and a truck: a car's and a truck's drawing of one size, "cab" the car's left half
    on the truck's right half (a box van), "mix" the two half and half. Its truth class is label."""

    def __init__(self, vid, label, keys, size, how, scale=1.0):
        super().__init__(vid, C, keys, size=size, scale=scale, label=label)
        self.how = how

    def picture(self, y):
        if not self._pictures:
            w, h = int(round(self.w)), int(round(self.h))
            car, cmask = scenes.draw_object(C, w, h, _view_rng(np.random.default_rng([4243, self.id]), "side"))
            truck, tmask = scenes.draw_object(T, w, h, _view_rng(np.random.default_rng([4244, self.id]), "side"))
            if self.how == "mix":
                img = ((car.astype(np.uint16) + truck) // 2).astype(np.uint8)
                mask = np.maximum(cmask, tmask)
            else:
                img, mask, k = truck.copy(), tmask.copy(), car.shape[1] // 2
                img[:, :k], mask[:, :k] = car[:, :k], cmask[:, :k]
            self._pictures[0] = (img, mask)
        return self._pictures[0]


def clip_flicker():
    """Vehicles the detector takes now for a car, now for a truck (between the two drawings: a box van, a mix);
    each keeps one identity and one class in the truth."""
    L = LANES
    v = [Hybrid(1, "car", [(0, -100, L[1]), (90, 740, L[1])], (170, 80), "cab"),
         Hybrid(2, "truck", [(10, 720, L[0]), (110, -90, L[0])], (150, 70), "mix", scale=0.9),
         Mover(3, C, [(20, -70, L[2]), (90, 700, L[2])]),
         Hybrid(4, "truck", [(45, -100, L[2]), (119, 520, L[2])], (170, 80), "cab"),
         Hybrid(5, "car", [(60, -90, L[1]), (119, 420, L[1])], (150, 70), "mix")]
    return {"vehicles": v, "frames": 120, "lines": [{"name": "gate", "points": [320, 110, 320, 355]}],
            "base": background()}


CLIPS = {"lanes": side_clip(clip_lanes), "overtake": side_clip(clip_overtake), "stopgo": side_clip(clip_stopgo),
         "crossroads": clip_crossroads, "queue": clip_queue, "reverse": clip_reverse,
         "passthrough": clip_passthrough, "edges": clip_edges, "dense": clip_dense, "flicker": clip_flicker}


def write_clip(outdir, name, ffmpeg="ffmpeg"):
    clip = CLIPS[name]()
    frames, lines = clip["frames"], clip["lines"]
    imgs, truth = render(clip["vehicles"], frames, clip["base"])
    fh, fw = clip["base"].shape[:2]
    video = os.path.join(outdir, name + ".mkv")
    # Lossless but for the dense clip, whose 1080p noise would take 70 MB so: 8 MB at CRF 20 (its truth is the
    # geometry's).
    quality = ["-crf", str(clip["crf"])] if "crf" in clip else ["-qp", "0"]
    cmd = [ffmpeg, "-hide_banner", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "bgr24",
           "-s", "%dx%d" % (fw, fh), "-r", str(FPS), "-i", "-", "-c:v", "libx264"] + quality + \
          ["-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "10", video]
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE)
    p.stdin.write(b"".join(i.tobytes() for i in imgs))
    p.stdin.close()
    if p.wait() != 0:
        raise SystemExit("ffmpeg failed for " + video)
    counts = {l["name"]: line_counts(truth, l) for l in lines}
    doc = {"clip": name, "width": fw, "height": fh, "fps": FPS, "frames": frames,
           "min_visibility": MIN_VISIBLE,
           "boxes": "inclusive frame pixels of the visible part; whole: of the whole vehicle, in the frame or "
                    "not; anchor: the whole vehicle's bottom centre",
           # line and counts: the first line's, as before there were several
           "line": lines[0], "counts": counts[lines[0]["name"]], "lines": lines, "line_counts": counts,
           "counting_rule": COUNTING_RULE, "truth": truth}
    with open(os.path.join(outdir, name + ".json"), "w") as f:
        json.dump(doc, f, separators=(",", ":"))
        f.write("\n")
    return imgs, doc


def main():
    args = sys.argv[1:]
    ffmpeg = "ffmpeg"
    if len(args) >= 2 and args[0] == "--ffmpeg":
        ffmpeg, args = args[1], args[2:]
    if not args:
        raise SystemExit(__doc__)
    outdir = args[0]
    os.makedirs(outdir, exist_ok=True)
    for name in args[1:] or sorted(CLIPS):
        _, doc = write_clip(outdir, name, ffmpeg)
        print("%s: %d frames, %d vehicles, counts %s" % (name, doc["frames"], len({o["id"] for fr in doc["truth"]
              for o in fr["objects"]}), json.dumps(doc["line_counts"])))


if __name__ == "__main__":
    main()
