"""The detector's picture path, reproduced on the host.

frame BGR -> NV12 (I420 from OpenCV, U/V interleaved, as a decoder hands
frames over) -> letterbox on the NV12 planes with the VPC paste geometry
(grey 128 outside the paste region, bilinear inside) -> RGB (BT.601 limited)
-> float CHW / 255. Also the detector's mapping of boxes back to the frame,
which inverts the same paste region.
"""
import numpy as np
import cv2

NET = 224
f32 = np.float32


def bgr_to_nv12(bgr):
    """(H*3/2, W) uint8 NV12 of an even-sized BGR frame."""
    H, W = bgr.shape[:2]
    assert H % 2 == 0 and W % 2 == 0, "frames must have even sizes"
    i420 = cv2.cvtColor(bgr, cv2.COLOR_BGR2YUV_I420)
    y = i420[:H]
    u = i420[H:H + H // 4].reshape(H // 2, W // 2)
    v = i420[H + H // 4:].reshape(H // 2, W // 2)
    nv12 = np.empty((H * 3 // 2, W), np.uint8)
    nv12[:H] = y
    uv = nv12[H:].reshape(H // 2, W // 2, 2)
    uv[..., 0] = u
    uv[..., 1] = v
    return nv12


def _fma_f32(a, b, c):
    # a*b + c rounded once: the float32 product is exact in float64 and so is
    # the sum at these magnitudes, so one rounding to float32 matches fmaf.
    return f32(float(a) * float(b) + float(c))


def paste_region(src_w, src_h, out_w=NET, out_h=NET):
    """(left, right, top, bottom), inclusive, as the letterbox job computes it."""
    scale_w = f32(out_w) / f32(src_w)
    scale_h = f32(out_h) / f32(src_h)
    if scale_h < scale_w:
        pad = f32(_fma_f32(-f32(src_w), scale_h, f32(out_w)) * f32(0.5))
        p = int(pad) if pad > 0 else 0
        left = (p + 8) & ~15
        right = ((out_w - p) & ~1) - 1
        top, bottom = 0, (out_h & ~1) - 1
    else:
        pad = f32(_fma_f32(-f32(src_h), scale_w, f32(out_h)) * f32(0.5))
        top = (int(pad) if pad > 0 else 0) & ~1
        d = f32(f32(out_h) - pad)
        bottom = ((int(d) if d > 0 else 0) & ~1) - 1
        left, right = 0, (out_w & ~1) - 1
    return left, right, top, bottom


def letterbox_nv12(nv12, W, H, out_w=NET, out_h=None):
    """NV12 frame (W x H) -> NV12 out_w x out_h picture (out_h defaults to out_w), grey outside the paste
    region. Returns the picture and the paste region."""
    out_h = out_w if out_h is None else out_h
    left, right, top, bottom = paste_region(W, H, out_w, out_h)
    cw, ch = W & ~1, H & ~1  # crop region: whole frame trimmed to even size
    pw, ph = right + 1 - left, bottom + 1 - top
    y = nv12[:H, :cw][:ch]
    uv = nv12[H:H + H // 2].reshape(H // 2, W // 2, 2)[:ch // 2, :cw // 2]
    dst = np.full((out_h * 3 // 2, out_w), 128, np.uint8)
    dst[top:top + ph, left:left + pw] = cv2.resize(y, (pw, ph), interpolation=cv2.INTER_LINEAR)
    duv = dst[out_h:].reshape(out_h // 2, out_w // 2, 2)
    duv[top // 2:top // 2 + ph // 2, left // 2:left // 2 + pw // 2] = cv2.resize(
        np.ascontiguousarray(uv), (pw // 2, ph // 2), interpolation=cv2.INTER_LINEAR)
    return dst, (left, right, top, bottom)


def nv12_to_input(nv12_pic):
    """NV12 model picture -> float32 [3, h, w] RGB in 0..1 (what the packed model feeds the net)."""
    rgb = cv2.cvtColor(nv12_pic, cv2.COLOR_YUV2RGB_NV12)
    return (rgb.astype(np.float32) * f32(1.0 / 255.0)).transpose(2, 0, 1).copy()


def frame_to_input(bgr, out_w=NET, out_h=None):
    """BGR frame -> (float CHW input of out_w x out_h, paste region)."""
    H, W = bgr.shape[:2]
    pic, region = letterbox_nv12(bgr_to_nv12(bgr), W, H, out_w, out_h)
    return nv12_to_input(pic), region


def frame_to_rgb224(bgr):
    H, W = bgr.shape[:2]
    pic, region = letterbox_nv12(bgr_to_nv12(bgr), W, H)
    return cv2.cvtColor(pic, cv2.COLOR_YUV2RGB_NV12), region


def boxes_to_input(boxes, W, H, region):
    """Frame boxes (x1, y1, x2, y2) -> model-input pixels, via the actual paste region."""
    left, right, top, bottom = region
    sx = (right + 1 - left) / float(W & ~1)
    sy = (bottom + 1 - top) / float(H & ~1)
    b = np.asarray(boxes, np.float64).reshape(-1, 4)
    return np.stack([left + b[:, 0] * sx, top + b[:, 1] * sy, left + b[:, 2] * sx, top + b[:, 3] * sy], 1)


def _trunc_i32(v):
    v = float(v)
    if v != v:
        return 0
    if v >= 2147483647.0:
        return 2147483647
    if v <= -2147483648.0:
        return -2147483648
    return int(v)


def map_row(x, y, w, h, W, H, region):
    """DetectionRow (left, top, w, h in input px) -> frame box as the detector writes it, or None when the
    box lies wholly outside the frame (in the padding) or is no box (a negative or NaN size, NaN edges).
    Inverts the paste region, in float32."""
    if not (w >= 0) or not (h >= 0):
        return None
    left, right, top, bottom = region
    sx = f32(f32(W) / f32(right - left + 1))
    sy = f32(f32(H) / f32(bottom - top + 1))
    pl, pt = f32(left), f32(top)
    x, y, w, h = f32(x), f32(y), f32(w), f32(h)
    lf = f32(f32(x - pl) * sx)
    uf = f32(f32(y - pt) * sy)
    rf = f32(f32(f32(x + w) - pl) * sx)
    bf = f32(f32(f32(y + h) - pt) * sy)
    if not (rf > 0) or not (bf > 0) or not (lf < W) or not (uf < H):
        return None

    def clamp(v, hi):
        return 0 if v < 0 else (hi if v > hi else v)
    return (clamp(_trunc_i32(lf), W - 1), clamp(_trunc_i32(uf), H - 1),
            clamp(_trunc_i32(rf), W - 1), clamp(_trunc_i32(bf), H - 1))
