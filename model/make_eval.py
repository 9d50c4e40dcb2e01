"""Writes the evaluation set (model/eval/) and the demo samples (model/samples/).

/usr/bin/python3 model/make_eval.py
Scenes come from seeds that training never uses. JPEG quality 92.
"""
import json
import os
import sys

import cv2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import letterbox  # noqa: E402
import scenes  # noqa: E402

EVAL_SEED = 20261222
SAMPLE_SEED = 31337
EVAL_FRAMES = 100
QUALITY = 92
SAMPLE_SIZES = [(1920, 1080), (1280, 720), (1080, 1920), (640, 480), (300, 100)]
NV12_SAMPLE = (640, 360)
# mixed sizes, weighted towards the smaller ones to keep the set compact
EVAL_SIZES = ([(1920, 1080)] * 7 + [(1080, 1920)] * 3 + [(1280, 720)] * 14 + [(720, 1280)] * 5 + [(1366, 768)] * 3
              + [(960, 540)] * 12 + [(640, 480)] * 14 + [(480, 640)] * 5 + [(352, 288)] * 10 + [(800, 800)] * 5
              + [(300, 100)] * 8 + [(100, 300)] * 4 + [(224, 224)] * 6 + [(1024, 768)] * 4)


def main():
    ev = os.path.join(HERE, "eval")
    os.makedirs(ev, exist_ok=True)
    frames = []
    assert len(EVAL_SIZES) == EVAL_FRAMES
    for i in range(EVAL_FRAMES):
        rng = np.random.default_rng([EVAL_SEED, i])
        size = EVAL_SIZES[(i * 37) % len(EVAL_SIZES)]
        bgr, boxes = scenes.generate_scene(rng, size=size)
        H, W = bgr.shape[:2]
        name = "frame_%03d_%dx%d.jpg" % (i, W, H)
        cv2.imwrite(os.path.join(ev, name), bgr, [cv2.IMWRITE_JPEG_QUALITY, QUALITY])
        frames.append({"file": name, "width": W, "height": H,
                       "boxes": [{"class": c, "x1": x1, "y1": y1, "x2": x2, "y2": y2} for c, x1, y1, x2, y2 in boxes]})
    gt = {
        "classes": scenes.CLASSES,
        "boxes": "frame pixels; x1, y1 the first covered column and row, x2, y2 one past the last",
        "conversion": "JPEG -> BGR (cv2.imread) -> I420 (cv2.cvtColor COLOR_BGR2YUV_I420) -> NV12 (U, V interleaved)",
        "seed": EVAL_SEED,
        "frames": frames,
    }
    with open(os.path.join(ev, "ground_truth.json"), "w") as f:
        json.dump(gt, f, indent=None, separators=(",", ":"))
        f.write("\n")
    print("eval: %d frames, %d objects" % (len(frames), sum(len(fr["boxes"]) for fr in frames)))

    sd = os.path.join(HERE, "samples")
    os.makedirs(sd, exist_ok=True)
    for k, size in enumerate(SAMPLE_SIZES):
        bgr, boxes = scenes.generate_scene(np.random.default_rng([SAMPLE_SEED, k]), size=size)
        cv2.imwrite(os.path.join(sd, "sample_%dx%d.jpg" % size), bgr, [cv2.IMWRITE_JPEG_QUALITY, QUALITY])
        print("sample %dx%d: %d objects" % (size[0], size[1], len(boxes)))
    # a raw frame as a decoder would hand it over (stride = width, a multiple of 16)
    bgr, boxes = scenes.generate_scene(np.random.default_rng([SAMPLE_SEED, 99]), size=NV12_SAMPLE)
    with open(os.path.join(sd, "sample_%dx%d.nv12" % NV12_SAMPLE), "wb") as f:
        f.write(letterbox.bgr_to_nv12(bgr).tobytes())
    print("sample %dx%d.nv12: %d objects" % (NV12_SAMPLE[0], NV12_SAMPLE[1], len(boxes)))


if __name__ == "__main__":
    main()
