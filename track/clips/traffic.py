"""Synthetic traffic clips with ground-truth tracks, for scoring the tracker.

/usr/bin/python3 track/clips/traffic.py [--ffmpeg PROGRAM] OUTDIR [NAME ...]
writes OUTDIR/NAME.mkv (H.264, lossless, 640 x 360 at 10 frames per second)
and OUTDIR/NAME.json (per frame every vehicle's id, class, visible box and
visibility; the counting line and the true counts). A side view of a
three-lane road: vehicles drawn by scenes.draw_object enter and leave at the
edges, at their own speeds, stop and go, and overtake one another (a nearer
vehicle hides a farther one). Deterministic.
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
    """cls, lane, first frame, start x of its left edge, speed segments [(from_frame, px per frame), ...]."""

    def __init__(self, vid, cls, lane, first, x0, speeds, scale=1.0, seed=0, size=None):
        self.id, self.cls, self.lane, self.first, self.x0, self.speeds = vid, cls, lane, first, x0, speeds
        w, h = size or SIZE[cls]
        self.w, self.h = int(round(w * scale)), int(round(h * scale))
        rng = np.random.default_rng([4242, seed, vid])
        self.img, self.mask = scenes.draw_object(cls, self.w, self.h, rng)
        self.direction = 1 if speeds[0][1] >= 0 else -1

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


def render(vehicles, frames):
    base = background()
    rng = np.random.default_rng(99)
    out_frames, truth = [], []
    for t in range(frames):
        img = base.copy()
        label = np.zeros((H, W), np.int32)
        placed = []
        for v in sorted(vehicles, key=lambda v: LANES[v.lane]):
            x = v.x(t)
            if x is None:
                continue
            m = 4  # the painter's margin around the object
            ox, oy = int(round(x)) - m, LANES[v.lane] - v.h - m
            hh, ww = v.mask.shape
            sx0, sy0, sx1, sy1 = max(0, -ox), max(0, -oy), min(ww, W - ox), min(hh, H - oy)
            total = int((v.mask >= 128).sum())
            if sx1 <= sx0 or sy1 <= sy0:
                placed.append((v, total, None))
                continue
            obj, mask = v.img[sy0:sy1, sx0:sx1], v.mask[sy0:sy1, sx0:sx1]
            a = (mask.astype(np.float32) / 255.0)[..., None]
            roi = img[oy + sy0:oy + sy1, ox + sx0:ox + sx1]
            roi[:] = (roi * (1 - a) + obj * a + 0.5).astype(np.uint8)
            lroi = label[oy + sy0:oy + sy1, ox + sx0:ox + sx1]
            lroi[mask >= 128] = v.id
            placed.append((v, total, (ox, oy)))
        objects = []
        for v, total, at in placed:
            ys, xs = np.nonzero(label == v.id)
            vis = len(xs) / float(total)
            # the anchor of the whole vehicle, whether seen or not
            x = v.x(t)
            anchor = [x + v.w / 2.0, float(LANES[v.lane])]
            o = {"id": v.id, "class": scenes.CLASSES[v.cls], "visibility": round(vis, 4), "anchor": anchor}
            if len(xs) > 0:
                o["box"] = [int(xs.min()), int(ys.min()), int(xs.max()), int(ys.max())]
            objects.append(o)
        noisy = np.clip(img.astype(np.int16) + rng.normal(0, 2, img.shape).astype(np.int16), 0, 255).astype(np.uint8)
        out_frames.append(noisy)
        truth.append({"frame": t, "objects": objects})
    return out_frames, truth


def line_counts(truth, line):
    """True crossings of the whole vehicles' anchors over the segment, by the counting rule."""
    x1, y1, x2, y2 = line["points"]
    dx, dy = x2 - x1, y2 - y1
    last = {}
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
                    if 0 <= along <= 1:
                        d = counts["in" if z > 0 else "out"]
                        d[o["class"]] = d.get(o["class"], 0) + 1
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


CLIPS = {"lanes": clip_lanes, "overtake": clip_overtake, "stopgo": clip_stopgo}


def write_clip(outdir, name, ffmpeg="ffmpeg"):
    vehicles, frames, line = CLIPS[name]()
    imgs, truth = render(vehicles, frames)
    video = os.path.join(outdir, name + ".mkv")
    cmd = [ffmpeg, "-hide_banner", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "bgr24",
           "-s", "%dx%d" % (W, H), "-r", str(FPS), "-i", "-", "-c:v", "libx264", "-qp", "0", "-preset", "ultrafast",
           "-pix_fmt", "yuv420p", "-g", "10", video]
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE)
    p.stdin.write(b"".join(i.tobytes() for i in imgs))
    p.stdin.close()
    if p.wait() != 0:
        raise SystemExit("ffmpeg failed for " + video)
    doc = {"clip": name, "width": W, "height": H, "fps": FPS, "frames": frames,
           "min_visibility": MIN_VISIBLE,
           "boxes": "inclusive frame pixels of the visible part; anchor: the whole vehicle's bottom centre",
           "line": line, "counts": line_counts(truth, line), "truth": truth}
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
              for o in fr["objects"]}), json.dumps(doc["counts"])))


if __name__ == "__main__":
    main()
