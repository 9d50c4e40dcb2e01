"""Synthetic road-like scenes with vehicle silhouettes and exact boxes.

generate_scene(rng) -> (bgr image uint8 HxWx3, boxes) where boxes is a list
of (class_index, x1, y1, x2, y2) in frame pixels; x2/y2 are one past the last
covered column/row. The same seed gives the same scenes.
"""
import os

import cv2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))


def load_classes():
    with open(os.path.join(HERE, "classes.txt")) as f:
        return [ln.strip() for ln in f if ln.strip()]


CLASSES = load_classes()
CAR, TRUCK, MOTORBIKE, BICYCLE = (CLASSES.index(n) for n in ("car", "truck", "motorbike", "bicycle"))

# Even sizes only: frames go through I420 on their way to NV12.
FRAME_SIZES = [
    (1920, 1080), (1280, 720), (1080, 1920), (640, 480), (300, 100),
    (720, 1280), (1024, 768), (800, 800), (352, 288), (1366, 768),
    (480, 640), (960, 540), (100, 300), (2048, 1080), (1600, 1200), (224, 224),
]
SIZE_WEIGHTS = np.array([4, 3, 2, 2, 1, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 1], dtype=np.float64)
SIZE_WEIGHTS /= SIZE_WEIGHTS.sum()

NET = 224  # the model input side: object sizes are chosen in these pixels


def _rand_colour(rng, lo=0, hi=255):
    return tuple(int(v) for v in rng.integers(lo, hi + 1, 3))


def _shade(c, f):
    return tuple(int(np.clip(v * f, 0, 255)) for v in c)


class _Painter:
    """Draws on a local colour canvas and its coverage mask at once."""

    def __init__(self, w, h, margin):
        self.m = margin
        self.img = np.zeros((h + 2 * margin, w + 2 * margin, 3), np.uint8)
        self.mask = np.zeros((h + 2 * margin, w + 2 * margin), np.uint8)

    def _p(self, pts):
        return np.array([[int(round(x + self.m)), int(round(y + self.m))] for x, y in pts], np.int32)

    def poly(self, pts, colour, shape=True):
        p = self._p(pts)
        cv2.fillPoly(self.img, [p], colour, cv2.LINE_AA)
        if shape:
            cv2.fillPoly(self.mask, [p], 255, cv2.LINE_AA)

    def circle(self, c, r, colour, thickness=-1, shape=True):
        cc = tuple(self._p([c])[0])
        r = max(1, int(round(r)))
        t = thickness if thickness < 0 else max(1, int(round(thickness)))
        cv2.circle(self.img, cc, r, colour, t, cv2.LINE_AA)
        if shape:
            cv2.circle(self.mask, cc, r, 255, t, cv2.LINE_AA)

    def line(self, a, b, colour, thickness, shape=True):
        pa, pb = self._p([a, b])
        t = max(1, int(round(thickness)))
        cv2.line(self.img, tuple(pa), tuple(pb), colour, t, cv2.LINE_AA)
        if shape:
            cv2.line(self.mask, tuple(pa), tuple(pb), 255, t, cv2.LINE_AA)

    def rect(self, x0, y0, x1, y1, colour, shape=True):
        self.poly([(x0, y0), (x1, y0), (x1, y1), (x0, y1)], colour, shape)


def _wheel(p, c, r, rng, tyre=(30, 30, 30), thick=True):
    if thick:
        p.circle(c, r, tyre)
        p.circle(c, r * rng.uniform(0.45, 0.6), _rand_colour(rng, 120, 220), shape=False)
        p.circle(c, r * 0.15, (40, 40, 40), shape=False)
    else:
        p.circle(c, r, tyre, thickness=max(1.0, r * 0.14))
        p.line((c[0] - r, c[1]), (c[0] + r, c[1]), _shade(tyre, 1.6), max(1.0, r * 0.04), shape=False)
        p.line((c[0], c[1] - r), (c[0], c[1] + r), _shade(tyre, 1.6), max(1.0, r * 0.04), shape=False)


def _car(w, h, rng):
    p = _Painter(w, h, 4)
    body = _rand_colour(rng, 20, 240)
    glass = _rand_colour(rng, 90, 200)
    if rng.random() < 0.7:  # side view
        r = h * rng.uniform(0.17, 0.22)
        base = h - r * 0.9
        belt = h * rng.uniform(0.42, 0.55)
        roof = h * rng.uniform(0.0, 0.06)
        fa, fb = w * rng.uniform(0.18, 0.3), w * rng.uniform(0.62, 0.75)
        p.poly([(0, belt + h * 0.05), (w * 0.05, belt), (fa, belt), (fa + w * 0.1, roof), (fb - w * 0.05, roof),
                (fb + w * 0.08, belt), (w * 0.97, belt + h * 0.04), (w, base - h * 0.05), (w, base), (0, base)], body)
        p.poly([(fa + w * 0.03, belt - h * 0.02), (fa + w * 0.12, roof + h * 0.07),
                (fb - w * 0.06, roof + h * 0.07), (fb + w * 0.04, belt - h * 0.02)], glass, shape=False)
        p.line(((fa + fb) / 2, roof + h * 0.05), ((fa + fb) / 2 + w * 0.01, belt), body, max(1.0, w * 0.02), shape=False)
        p.rect(w * 0.94, belt + h * 0.07, w, belt + h * 0.14, (200, 230, 255), shape=False)
        p.rect(0, belt + h * 0.07, w * 0.03, belt + h * 0.14, (30, 30, 200), shape=False)
        for cx in (w * rng.uniform(0.17, 0.23), w * rng.uniform(0.77, 0.83)):
            _wheel(p, (cx, h - r), r, rng)
    else:  # front or rear view
        wr = h * rng.uniform(0.12, 0.18)
        p.rect(w * 0.06, h - wr * 1.6, w * 0.22, h, (25, 25, 25))
        p.rect(w * 0.78, h - wr * 1.6, w * 0.94, h, (25, 25, 25))
        top = h * rng.uniform(0.0, 0.08)
        belt = h * rng.uniform(0.4, 0.5)
        p.poly([(w * 0.18, top), (w * 0.82, top), (w * 0.95, belt), (w, belt + h * 0.05), (w, h - wr * 1.1),
                (0, h - wr * 1.1), (0, belt + h * 0.05), (w * 0.05, belt)], body)
        p.poly([(w * 0.22, top + h * 0.05), (w * 0.78, top + h * 0.05), (w * 0.88, belt - h * 0.02),
                (w * 0.12, belt - h * 0.02)], glass, shape=False)
        lamp = (200, 230, 255) if rng.random() < 0.5 else (30, 30, 210)
        p.rect(w * 0.05, belt + h * 0.1, w * 0.22, belt + h * 0.2, lamp, shape=False)
        p.rect(w * 0.78, belt + h * 0.1, w * 0.95, belt + h * 0.2, lamp, shape=False)
        p.rect(w * 0.35, belt + h * 0.12, w * 0.65, belt + h * 0.25, _shade(body, 0.5), shape=False)
    return p


def _truck(w, h, rng):
    p = _Painter(w, h, 4)
    box = _rand_colour(rng, 20, 250)
    cab = _rand_colour(rng, 20, 240)
    glass = _rand_colour(rng, 90, 200)
    if rng.random() < 0.75:  # side view
        r = h * rng.uniform(0.1, 0.14)
        split = w * rng.uniform(0.66, 0.76)
        chassis = h - r * 1.3
        p.rect(0, 0, split, chassis, box)
        for k in range(1, int(rng.integers(2, 6))):
            x = split * k / 5.0
            p.line((x, h * 0.03), (x, chassis - h * 0.03), _shade(box, 0.8), max(1.0, w * 0.006), shape=False)
        ctop = h * rng.uniform(0.25, 0.4)
        p.poly([(split + w * 0.01, ctop), (w * 0.9, ctop), (w, ctop + h * 0.2), (w, chassis),
                (split + w * 0.01, chassis)], cab)
        p.poly([(split + w * 0.12, ctop + h * 0.04), (w * 0.89, ctop + h * 0.04), (w * 0.97, ctop + h * 0.2),
                (split + w * 0.12, ctop + h * 0.2)], glass, shape=False)
        p.rect(0, chassis, w, chassis + h * 0.04, (40, 40, 40))
        xs = [w * 0.1, w * 0.22, w * 0.86] if rng.random() < 0.6 else [w * 0.15, w * 0.86]
        for cx in xs:
            _wheel(p, (cx, h - r), r, rng)
    else:  # front view: tall cab with a big windscreen
        wr = h * rng.uniform(0.08, 0.12)
        p.rect(w * 0.05, h - wr * 1.8, w * 0.2, h, (25, 25, 25))
        p.rect(w * 0.8, h - wr * 1.8, w * 0.95, h, (25, 25, 25))
        p.rect(0, 0, w, h - wr * 1.2, cab)
        p.rect(w * 0.08, h * 0.08, w * 0.92, h * 0.4, glass, shape=False)
        for k in range(4):
            y = h * (0.55 + 0.06 * k)
            p.line((w * 0.25, y), (w * 0.75, y), _shade(cab, 0.5), max(1.0, h * 0.02), shape=False)
        p.rect(w * 0.04, h * 0.7, w * 0.18, h * 0.78, (200, 230, 255), shape=False)
        p.rect(w * 0.82, h * 0.7, w * 0.96, h * 0.78, (200, 230, 255), shape=False)
    return p


def _rider(p, hip, hand, w, h, rng, thick):
    head = (hip[0] + w * 0.06, h * 0.1)
    cloth = _rand_colour(rng, 0, 255)
    p.line(hip, (head[0], head[1] + h * 0.12), cloth, thick)
    p.line((head[0] + w * 0.02, head[1] + h * 0.2), hand, cloth, thick * 0.6)
    p.circle(head, h * 0.09, _rand_colour(rng, 20, 230))


def _two_wheeler(w, h, rng, motor):
    p = _Painter(w, h, 4)
    rider = rng.random() < 0.6
    r = min(w * 0.23, h * (0.32 if rider else 0.48))
    yb = h - r
    rear, front = (r, yb), (w - r, yb)
    colour = _rand_colour(rng, 20, 240)
    if motor:
        _wheel(p, rear, r, rng, thick=True)
        _wheel(p, front, r, rng, thick=True)
        top = yb - r * rng.uniform(1.0, 1.3)
        p.poly([(rear[0] - r * 0.3, yb - r * 0.6), (w * 0.3, top + r * 0.1), (w * 0.62, top),
                (w * 0.72, yb - r * 0.5), (w * 0.5, yb + r * 0.1), (w * 0.3, yb)], colour)
        p.poly([(w * 0.22, top + r * 0.05), (w * 0.48, top - r * 0.05), (w * 0.5, top + r * 0.15),
                (w * 0.24, top + r * 0.25)], (30, 30, 30), shape=False)
        bar = (front[0] - r * 0.5, top - r * 0.45)
        p.line(front, bar, (90, 90, 90), max(1.0, r * 0.2))
        p.line(bar, (bar[0] - r * 0.4, bar[1] - r * 0.1), (40, 40, 40), max(1.0, r * 0.15))
        p.line((w * 0.35, yb), (rear[0], yb + r * 0.2), (150, 150, 160), max(1.0, r * 0.18), shape=False)
        if rider:
            _rider(p, (w * 0.42, top), bar, w, h, rng, max(2.0, r * 0.45))
    else:
        frame = max(1.0, r * 0.13)
        _wheel(p, rear, r, rng, tyre=(25, 25, 25), thick=False)
        _wheel(p, front, r, rng, tyre=(25, 25, 25), thick=False)
        crank = (w * 0.45, yb)
        seat = (w * 0.36, yb - r * 1.25)
        head = (w - r * 1.45, yb - r * 1.2)
        bar = (w - r * 1.3, yb - r * 1.55)
        for a, b in ((rear, crank), (crank, seat), (seat, rear), (seat, head), (crank, head), (head, front)):
            p.line(a, b, colour, frame)
        p.line(head, bar, colour, frame)
        p.line((bar[0] - r * 0.3, bar[1]), (bar[0] + r * 0.2, bar[1]), (40, 40, 40), frame * 1.2)
        p.line((seat[0] - r * 0.25, seat[1] - r * 0.1), (seat[0] + r * 0.2, seat[1] - r * 0.1), (30, 30, 30), frame * 1.5)
        p.circle(crank, r * 0.18, (60, 60, 60), thickness=frame)
        if rider:
            _rider(p, (seat[0], seat[1] - r * 0.1), bar, w, h, rng, max(2.0, r * 0.3))
    return p


# Aspect ratio (height / width) ranges per class.
ASPECT = {CAR: (0.38, 0.75), TRUCK: (0.45, 1.1), MOTORBIKE: (0.6, 1.05), BICYCLE: (0.6, 1.05)}
MIN_SIZE = {CAR: 14.0, TRUCK: 16.0, MOTORBIKE: 16.0, BICYCLE: 20.0}  # long side, model-input pixels


def draw_object(cls, w, h, rng):
    if cls == CAR:
        p = _car(w, h, rng)
    elif cls == TRUCK:
        p = _truck(w, h, rng)
    else:
        p = _two_wheeler(w, h, rng, motor=(cls == MOTORBIKE))
    img, mask = p.img, p.mask
    if rng.random() < 0.5:
        img, mask = img[:, ::-1].copy(), mask[:, ::-1].copy()
    return img, mask


def _background(W, H, rng):
    horizon = int(H * rng.uniform(0.05, 0.5))
    sky_a, sky_b = _rand_colour(rng, 90, 255), _rand_colour(rng, 60, 230)
    road_a, road_b = np.array(_rand_colour(rng, 40, 150), np.float32), np.array(_rand_colour(rng, 30, 140), np.float32)
    g = road_a.mean()
    road_a = road_a * 0.3 + g * 0.7  # asphalt is mostly grey
    road_b = road_b * 0.3 + road_b.mean() * 0.7
    t = np.linspace(0, 1, H, dtype=np.float32)[:, None]
    col = np.where(t < horizon / H,
                   np.array(sky_a, np.float32) * (1 - t) + np.array(sky_b, np.float32) * t,
                   road_a * (1 - t) + road_b * t)
    img = np.broadcast_to(col[:, None, :], (H, W, 3)).astype(np.float32)
    # horizontal lighting ramp
    ramp = np.linspace(rng.uniform(0.75, 1.0), rng.uniform(0.75, 1.0), W, dtype=np.float32)
    img = np.ascontiguousarray((img * ramp[None, :, None]).clip(0, 255).astype(np.uint8))
    s = max(W, H) / 1000.0
    # clutter above and around the horizon: buildings, trees, poles
    for _ in range(int(rng.integers(0, 15))):
        kind = rng.random()
        x = int(rng.integers(0, W))
        c = _rand_colour(rng, 20, 230)
        if kind < 0.4:
            bw, bh = int(rng.uniform(30, 250) * s) + 2, int(rng.uniform(30, 400) * s) + 2
            cv2.rectangle(img, (x, horizon - bh), (x + bw, horizon), c, -1)
            for _k in range(int(rng.integers(0, 6))):
                wx, wy = x + int(rng.uniform(0, bw)), horizon - int(rng.uniform(0, bh))
                cv2.rectangle(img, (wx, wy), (wx + int(8 * s) + 1, wy + int(10 * s) + 1), _shade(c, 0.6), -1)
        elif kind < 0.7:
            r = int(rng.uniform(10, 90) * s) + 2
            cv2.line(img, (x, horizon), (x, horizon - 2 * r), (40, 60, 80), max(1, r // 5))
            cv2.circle(img, (x, horizon - 2 * r), r, (int(rng.integers(10, 80)), int(rng.integers(80, 200)), int(rng.integers(10, 90))), -1, cv2.LINE_AA)
        else:
            ph = int(rng.uniform(50, 400) * s) + 2
            cv2.line(img, (x, horizon + int(rng.uniform(0, 0.3) * H)), (x, horizon - ph), c, max(1, int(5 * s)))
    # lane markings converging to a vanishing point
    vx = int(W * rng.uniform(0.2, 0.8))
    lane = (230, 230, 230) if rng.random() < 0.7 else (40, 200, 230)
    for k in range(int(rng.integers(0, 6))):
        bx = int(W * rng.uniform(-0.5, 1.5))
        th = max(1, int(rng.uniform(3, 12) * s))
        if rng.random() < 0.5:
            cv2.line(img, (vx, horizon), (bx, H), lane, th, cv2.LINE_AA)
        else:
            for d in np.linspace(0, 1, 12)[:-1:2]:
                a = (int(vx + (bx - vx) * d), int(horizon + (H - horizon) * d))
                e = d + 1 / 11
                b = (int(vx + (bx - vx) * e), int(horizon + (H - horizon) * e))
                cv2.line(img, a, b, lane, th, cv2.LINE_AA)
    # ground clutter: patches, stains, kerbs, random strokes and blobs
    for _ in range(int(rng.integers(0, 25))):
        c = _rand_colour(rng, 0, 255)
        x, y = int(rng.integers(0, W)), int(rng.integers(0, H))
        k = rng.random()
        sz = int(rng.uniform(5, 120) * s) + 1
        if k < 0.3:
            cv2.ellipse(img, (x, y), (sz, max(1, sz // 3)), float(rng.uniform(0, 180)), 0, 360, c, -1, cv2.LINE_AA)
        elif k < 0.55:
            cv2.rectangle(img, (x, y), (x + sz, y + int(rng.uniform(0.2, 1.5) * sz)), c, -1)
        elif k < 0.8:
            pts = (np.array([x, y]) + rng.normal(0, sz, (int(rng.integers(3, 7)), 2))).astype(np.int32)
            cv2.polylines(img, [pts], False, c, max(1, int(rng.uniform(1, 6) * s)), cv2.LINE_AA)
        else:
            cv2.circle(img, (x, y), max(1, sz // 2), c, max(1, int(rng.uniform(1, 4) * s)), cv2.LINE_AA)
    return img


def _add_noise(img, rng):
    H, W = img.shape[:2]
    sigma = rng.uniform(2, 12)
    nh, nw = max(2, H // 2), max(2, W // 2)
    noise = rng.normal(0, sigma, (nh, nw, 3)).astype(np.float32)
    noise = cv2.resize(noise, (W, H), interpolation=cv2.INTER_LINEAR)
    out = img.astype(np.float32) + noise
    return out.clip(0, 255).astype(np.uint8)


def _overlaps_too_much(b, boxes):
    x1, y1, x2, y2 = b
    a = (x2 - x1) * (y2 - y1)
    for (_c, u1, v1, u2, v2) in boxes:
        iw = min(x2, u2) - max(x1, u1)
        ih = min(y2, v2) - max(y1, v1)
        if iw <= 0 or ih <= 0:
            continue
        inter = iw * ih
        if inter > 0.35 * a or inter > 0.35 * (u2 - u1) * (v2 - v1):
            return True
    return False


def generate_scene(rng, size=None, max_objects=30):
    """One scene: (bgr, boxes). size=(W, H) or None to pick one of FRAME_SIZES."""
    if size is None:
        W, H = FRAME_SIZES[int(rng.choice(len(FRAME_SIZES), p=SIZE_WEIGHTS))]
    else:
        W, H = size
    img = _background(W, H, rng)
    u = rng.random()
    if u < 0.04:
        n = 0
    elif u < 0.55:
        n = int(rng.integers(1, 7))
    elif u < 0.85:
        n = int(rng.integers(7, 16))
    else:
        n = int(rng.integers(16, max_objects + 1))
    smax = 120.0 if n <= 4 else (85.0 if n <= 10 else (60.0 if n <= 18 else 48.0))
    scale = min(NET / W, NET / H)  # frame px -> model-input px
    planned = []
    for _ in range(n):
        for _try in range(40):
            cls = int(rng.integers(0, len(CLASSES)))
            lo = MIN_SIZE[cls]
            long_side = float(np.exp(rng.uniform(np.log(lo), np.log(max(smax, lo + 1)))))
            asp = rng.uniform(*ASPECT[cls])
            if asp <= 1.0:
                w224, h224 = long_side, long_side * asp
            else:
                w224, h224 = long_side / asp, long_side
            w, h = int(round(w224 / scale)), int(round(h224 / scale))
            if w < 8 or h < 6 or w > W - 2 or h > H - 2:
                continue
            x = int(rng.integers(0, W - w))
            y = int(rng.integers(0, H - h))
            if _overlaps_too_much((x, y, x + w, y + h), [(0,) + q[1:5] for q in planned]):
                continue
            planned.append((cls, x, y, x + w, y + h))
            break
    # farther (higher) objects first, nearer ones may cover them a little
    planned.sort(key=lambda q: q[4])
    boxes = []
    for cls, x, y, x2, y2 in planned:
        obj, mask = draw_object(cls, x2 - x, y2 - y, rng)
        m = 4
        ox, oy = x - m, y - m
        hh, ww = mask.shape
        sx0, sy0 = max(0, -ox), max(0, -oy)
        sx1, sy1 = min(ww, W - ox), min(hh, H - oy)
        obj, mask = obj[sy0:sy1, sx0:sx1], mask[sy0:sy1, sx0:sx1]
        ys, xs = np.nonzero(mask >= 128)
        if len(xs) == 0:
            continue
        a = (mask.astype(np.float32) / 255.0)[..., None]
        roi = img[oy + sy0:oy + sy1, ox + sx0:ox + sx1]
        roi[:] = (roi * (1 - a) + obj * a + 0.5).astype(np.uint8)
        bx1, by1 = ox + sx0 + int(xs.min()), oy + sy0 + int(ys.min())
        bx2, by2 = ox + sx0 + int(xs.max()) + 1, oy + sy0 + int(ys.max()) + 1
        boxes.append((cls, bx1, by1, bx2, by2))
    img = _add_noise(img, rng)
    if rng.random() < 0.3:
        k = 3 if max(W, H) > 600 else 1
        if k > 1:
            img = cv2.GaussianBlur(img, (k, k), 0)
    return img, boxes


if __name__ == "__main__":
    import sys
    seed = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    rng = np.random.default_rng(seed)
    out = sys.argv[2] if len(sys.argv) > 2 else "/tmp/scene.jpg"
    img, boxes = generate_scene(rng)
    vis = img.copy()
    colours = [(0, 0, 255), (0, 255, 0), (255, 0, 0), (0, 255, 255)]
    for c, x1, y1, x2, y2 in boxes:
        cv2.rectangle(vis, (x1, y1), (x2 - 1, y2 - 1), colours[c], 1)
    cv2.imwrite(out, vis)
    print(img.shape, len(boxes), boxes[:5])
