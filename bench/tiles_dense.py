#!/usr/bin/python3
"""What --tiles buys and costs on the dense 1080p traffic clip (track/clips/traffic.py, made by the build).

  /usr/bin/python3 bench/tiles_dense.py [--build build] [--models demo,demo_640x640] [--decoder auto]

For each model, tq_motor_detect without and with --tiles: the detector's recall over the clip (its boxes at the
default threshold against the truth, IoU 0.5, same class, as bench/track_table.py reckons it), the far lane's
recall alone (vehicles of 40-80 px), the model runs a frame (the frame and its tiles, from the tool's summary),
and the frames per second of the whole run (read, decode, detect, output: the tool's summary) with the detection
time a frame (--timing). Prints a Markdown table.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "track", "clips"))
import track_score as ts  # noqa: E402
import track_table as tt  # noqa: E402

FAR_LANE_BOTTOM = 470  # the far lane's vehicles stand on this row (traffic.py)


def far_recall(truth, dets):
    found = total = 0
    for fr in truth["truth"]:
        gts, _ = ts.split_truth(fr, truth["min_visibility"])
        far = {o["id"] for o in fr["objects"] if o["whole"][3] == FAR_LANE_BOTTOM}
        gts = [g for g in gts if g["id"] in far]
        hyps = [{"id": k, "class": b["class"], "box": b["box"]} for k, b in enumerate(dets.get(fr["frame"], []))]
        found += len(ts.match(gts, hyps))
        total += len(gts)
    return found / float(total) if total else 1.0


def run(build, model, tiles, decoder, out):
    cmd = [os.path.join(build, "tools", "tq_motor_detect"), "--model", os.path.join(build, "model", model + ".om"),
           "--quiet", "--timing", "--decoder", decoder, "--out", out] + (["--tiles"] if tiles else []) + \
          [os.path.join(build, "model", "traffic", "dense.mkv")]
    r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        raise SystemExit("%s failed: %s" % (" ".join(cmd), r.stderr))
    fps = float(re.search(r"frames in [0-9.]+ s \(([0-9.]+) fps\)", r.stderr).group(1))
    detect_ms = float(re.search(r"detect \(batch\)\s+([0-9.]+)", r.stderr).group(1))
    runs = re.search(r"([0-9.]+) model runs a frame \(--tiles\)", r.stderr)
    return fps, detect_ms, float(runs.group(1)) if runs else 1.0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--models", default="demo,demo_640x640")
    ap.add_argument("--decoder", default="auto", help="tq_motor_detect --decoder")
    a = ap.parse_args()
    with open(os.path.join(a.build, "model", "traffic", "dense.json")) as f:
        truth = json.load(f)
    rows = ["| model | --tiles | model runs a frame | recall | far lane recall | fps | detect ms a frame |",
            "|---|---|---|---|---|---|---|"]
    with tempfile.TemporaryDirectory(prefix="tq_tiles_dense_") as tmp:
        for model in a.models.split(","):
            for tiles in (False, True):
                out = os.path.join(tmp, "%s_%d.jsonl" % (model, tiles))
                fps, detect_ms, runs = run(a.build, model, tiles, a.decoder, out)
                dets = ts.read_detections(out)
                rows.append("| %s | %s | %.0f | %.3f | %.3f | %.1f | %.1f |" % (
                    model.replace("demo_", "").replace("demo", "224"), "yes" if tiles else "no", runs,
                    tt.recall(truth, dets), far_recall(truth, dets), fps, detect_ms))
    print("\n".join(rows))
    return 0


if __name__ == "__main__":
    sys.exit(main())
