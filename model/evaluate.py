"""Reference evaluation of the demo model, with the detector's semantics.

/usr/bin/python3 model/evaluate.py [--onnx model/demo.onnx] [--size 224x224] [--threshold 0.25] [--write]

Per frame: JPEG -> BGR (OpenCV) -> I420 -> NV12 -> letterbox to the model
input size (VPC geometry, grey 128, bilinear) -> RGB -> /255 -> ONNX via
OpenCV dnn -> records of 4 + C floats (the layout read from the output dims,
as the detector does) -> best class, score > threshold, per-class greedy NMS
with IoU 0.8 -> boxes mapped back through the paste region, clamped into the
frame, boxes wholly in the bars dropped. Then mAP@0.5 and mAP@0.5:0.95
(all-point interpolated AP per class, averaged).
--write stores model/eval/reference_metrics.json and reference_detections.json.
--detections FILE scores the JSON lines of tq_motor_detect instead (run on model/eval/).
--reference-out FILE writes the reference detections of every JPEG in --frames (no scoring).
"""
import argparse
import json
import os
import sys

import cv2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import letterbox  # noqa: E402

f32 = np.float32
IOU_NMS = f32(0.8)


def iou_rows(a, rest):
    """IoU of candidate row a against rows rest (cx, cy, w, h), single precision as the detector does."""
    h = f32(0.5)
    al, ar = a[0] - h * a[2], a[0] + h * a[2]
    at, ab = a[1] - h * a[3], a[1] + h * a[3]
    bl, br = rest[:, 0] - h * rest[:, 2], rest[:, 0] + h * rest[:, 2]
    bt, bb = rest[:, 1] - h * rest[:, 3], rest[:, 1] + h * rest[:, 3]
    ol, orr = np.maximum(al, bl), np.minimum(ar, br)
    ot, ob = np.maximum(at, bt), np.minimum(ab, bb)
    inter = ((orr - ol) * (ob - ot)).astype(f32)
    # the union's w1*h1 + (w2*h2) is fused: float64 holds it exactly before the one rounding
    fused = (np.float64(a[2]) * np.float64(a[3]) + (rest[:, 2] * rest[:, 3]).astype(np.float64)).astype(f32)
    union = (fused - inter).astype(f32)
    with np.errstate(invalid="ignore", divide="ignore"):
        v = (inter / union).astype(f32)
    v[(ot > ob) | (ol > orr)] = 0
    return v


def output_records(out):
    """Model output -> (N, 4 + C) records, the layout read from the dims as the detector reads it:
    [1, A, B] or [A, B] is anchor-major when B < A, channel-major when A < B; anything else is
    records of 8 floats."""
    dims = out.shape[1:] if out.ndim == 3 and out.shape[0] == 1 else out.shape
    if len(dims) == 2 and dims[0] != dims[1]:
        a, b = dims
        rec = out.reshape(a, b)
        return rec if b < a else np.ascontiguousarray(rec.T)
    flat = out.reshape(-1)
    return flat[:len(flat) // 8 * 8].reshape(-1, 8)


def nms_yolov8(records, conf):
    """Rows (left, top, w, h, score, class) in the detector's order."""
    rec = records.astype(f32)
    scores = rec[:, 4:]
    best = scores.argmax(1)  # first maximum: ties go to the lower class
    bscore = scores[np.arange(len(rec)), best]
    keep = bscore > f32(conf)
    rows = []
    for c in sorted(set(best[keep].tolist())):
        sel = np.nonzero(keep & (best == c))[0]
        g = rec[sel, :4]
        s = bscore[sel]
        o = np.argsort(-s, kind="stable")
        g, s = g[o], s[o]
        alive = np.ones(len(g), bool)
        for i in range(len(g)):
            if not alive[i]:
                continue
            rows.append((g[i, 0] - g[i, 2] * f32(0.5), g[i, 1] - g[i, 3] * f32(0.5), g[i, 2], g[i, 3], s[i], float(c)))
            if i + 1 < len(g):
                v = iou_rows(g[i], g[i + 1:])
                alive[i + 1:] &= ~(v > IOU_NMS)
    return rows


def detect(cvnet, bgr, conf, size=(224, 224)):
    H, W = bgr.shape[:2]
    x, region = letterbox.frame_to_input(bgr, size[0], size[1])
    cvnet.setInput(x[None])
    out = cvnet.forward()
    dets = []
    for (x0, y0, w, h, s, c) in nms_yolov8(output_records(out), conf):
        if not s > f32(conf) or len(dets) == 1000:
            continue
        box = letterbox.map_row(x0, y0, w, h, W, H, region)
        if box is None:
            continue
        x1, y1, x2, y2 = box
        dets.append({"class": int(c), "x1": x1, "y1": y1, "x2": x2, "y2": y2, "score": float(s)})
    return dets


def box_iou(d, gts):
    if len(gts) == 0:
        return np.zeros(0)
    g = np.asarray(gts, np.float64)
    iw = np.clip(np.minimum(d[2], g[:, 2]) - np.maximum(d[0], g[:, 0]), 0, None)
    ih = np.clip(np.minimum(d[3], g[:, 3]) - np.maximum(d[1], g[:, 1]), 0, None)
    inter = iw * ih
    ad = max(0.0, d[2] - d[0]) * max(0.0, d[3] - d[1])
    ag = (g[:, 2] - g[:, 0]) * (g[:, 3] - g[:, 1])
    return inter / np.maximum(ad + ag - inter, 1e-9)


def average_precision(dets, gts, cls, thr):
    """All-point interpolated AP of one class. dets: (frame, score, box); gts: frame -> boxes."""
    npos = sum(len(v) for v in gts.values())
    if npos == 0:
        return float("nan")
    dets = sorted(dets, key=lambda d: -d[1])
    used = {k: np.zeros(len(v), bool) for k, v in gts.items()}
    tp = np.zeros(len(dets))
    for i, (f, _s, b) in enumerate(dets):
        g = gts.get(f, [])
        ious = box_iou(b, g)
        if len(ious):
            ious = np.where(used[f], -1.0, ious)
            j = int(ious.argmax())
            if ious[j] >= thr:
                used[f][j] = True
                tp[i] = 1
    ctp = np.cumsum(tp)
    rec = ctp / npos
    prec = ctp / np.arange(1, len(dets) + 1)
    mrec = np.concatenate(([0.0], rec, [1.0]))
    mpre = np.concatenate(([1.0], prec, [0.0]))
    for i in range(len(mpre) - 2, -1, -1):
        mpre[i] = max(mpre[i], mpre[i + 1])
    idx = np.nonzero(mrec[1:] != mrec[:-1])[0]
    return float(np.sum((mrec[idx + 1] - mrec[idx]) * mpre[idx + 1]))


def evaluate(frames, detections, nclasses):
    thresholds = [0.5 + 0.05 * k for k in range(10)]
    ap = np.zeros((nclasses, len(thresholds)))
    for c in range(nclasses):
        gts = {fr["file"]: [(b["x1"], b["y1"], b["x2"], b["y2"]) for b in fr["boxes"] if b["class"] == c] for fr in frames}
        dets = [(f, d["score"], (d["x1"], d["y1"], d["x2"], d["y2"]))
                for f, ds in detections.items() for d in ds if d["class"] == c]
        for k, t in enumerate(thresholds):
            ap[c, k] = average_precision(dets, gts, c, t)
    return ap


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--onnx", default=os.path.join(HERE, "demo.onnx"))
    ap.add_argument("--eval", default=os.path.join(HERE, "eval"))
    ap.add_argument("--threshold", type=float, default=0.25)
    ap.add_argument("--write", action="store_true")
    ap.add_argument("--detections", default="", help="JSON lines of tq_motor_detect to score instead")
    ap.add_argument("--size", default="224x224", help="model input width x height")
    ap.add_argument("--frames", default=os.path.join(HERE, "samples"), help="JPEGs for --reference-out")
    ap.add_argument("--reference-out", default="", help="write the reference detections of --frames here")
    args = ap.parse_args()
    size = tuple(int(v) for v in args.size.split("x"))

    if args.reference_out:
        cvnet = cv2.dnn.readNetFromONNX(args.onnx)
        frames = []
        for name in sorted(os.listdir(args.frames)):
            if not name.endswith(".jpg"):
                continue
            bgr = cv2.imread(os.path.join(args.frames, name), cv2.IMREAD_COLOR)
            frames.append({"file": name, "width": bgr.shape[1], "height": bgr.shape[0],
                           "boxes": detect(cvnet, bgr, args.threshold, size)})
        with open(args.reference_out, "w") as f:
            json.dump({"model": os.path.basename(args.onnx), "size": args.size, "score_threshold": args.threshold,
                       "frames": frames}, f, separators=(",", ":"))
            f.write("\n")
        print("wrote %s: %d frames, %d boxes" % (args.reference_out, len(frames),
                                                 sum(len(fr["boxes"]) for fr in frames)))
        return

    with open(os.path.join(HERE, "classes.txt")) as f:
        classes = [ln.strip() for ln in f if ln.strip()]
    with open(os.path.join(args.eval, "ground_truth.json")) as f:
        gt = json.load(f)
    frames = gt["frames"]
    detections = {}
    if args.detections:
        with open(args.detections) as f:
            for ln in f:
                if ln.strip():
                    r = json.loads(ln)
                    detections[os.path.basename(r["source"])] = [
                        {"class": b["class_id"], "x1": b["x1"], "y1": b["y1"], "x2": b["x2"], "y2": b["y2"],
                         "score": b["score"]} for b in r["boxes"]]
        missing = [fr["file"] for fr in frames if fr["file"] not in detections]
        assert not missing, "no detections for %s" % missing[:3]
    else:
        cvnet = cv2.dnn.readNetFromONNX(args.onnx)
        for fr in frames:
            bgr = cv2.imread(os.path.join(args.eval, fr["file"]), cv2.IMREAD_COLOR)
            assert bgr.shape[1] == fr["width"] and bgr.shape[0] == fr["height"], fr["file"]
            detections[fr["file"]] = detect(cvnet, bgr, args.threshold, size)
    ap50_95 = evaluate(frames, detections, len(classes))
    per_class = {}
    for c, name in enumerate(classes):
        n = sum(1 for fr in frames for b in fr["boxes"] if b["class"] == c)
        per_class[name] = {"objects": n, "AP50": round(float(ap50_95[c, 0]), 4),
                           "AP50_95": round(float(ap50_95[c].mean()), 4)}
        print("%-10s objects %4d  AP@0.5 %.4f  AP@0.5:0.95 %.4f" % (name, n, ap50_95[c, 0], ap50_95[c].mean()))
    m50 = float(np.nanmean(ap50_95[:, 0]))
    m5095 = float(np.nanmean(ap50_95.mean(1)))
    ndet = sum(len(v) for v in detections.values())
    nobj = sum(len(fr["boxes"]) for fr in frames)
    print("frames %d, objects %d, detections %d (score > %g)" % (len(frames), nobj, ndet, args.threshold))
    print("mAP@0.5 %.4f  mAP@0.5:0.95 %.4f" % (m50, m5095))
    if args.write and not args.detections:
        metrics = {
            "model": os.path.basename(args.onnx), "frames": len(frames), "objects": nobj,
            "score_threshold": args.threshold, "nms_iou": 0.8, "detections": ndet,
            "mAP50": round(m50, 4), "mAP50_95": round(m5095, 4), "per_class": per_class,
            "conversion": "JPEG -> BGR (cv2.imread) -> I420 (cv2.cvtColor COLOR_BGR2YUV_I420) -> NV12 (U, V interleaved)",
        }
        with open(os.path.join(args.eval, "reference_metrics.json"), "w") as f:
            json.dump(metrics, f, indent=1)
            f.write("\n")
        with open(os.path.join(args.eval, "reference_detections.json"), "w") as f:
            json.dump({"score_threshold": args.threshold,
                       "frames": [{"file": k, "boxes": v} for k, v in detections.items()]}, f, separators=(",", ":"))
            f.write("\n")
        print("wrote reference_metrics.json and reference_detections.json")


if __name__ == "__main__":
    main()
