#!/usr/bin/python3
"""The tracking score table: the tool's tracker, ByteTrack and the plain IoU tracker on every traffic clip.

  /usr/bin/python3 bench/track_table.py [--build build] [--clips NAME,...] [--jobs 4] [--json FILE]
      [--cache DIR [--replay]]

For each clip the build made (build/model/traffic/, track/clips/traffic.py) and each model (the dense 1080p clip
with the 224 x 224 demo model, alone and with --tiles (224+tiles), and with the 640 x 640 one, the others with the
demo model):
- tq_motor_detect with every line of the clip and --counts: its tracks and counts;
- tq_motor_detect at --threshold 0.1 without tracking: the boxes ByteTrack (track/clips/bytetrack.py) is run on,
  its low-score stage included;
- the plain IoU tracker on the tracked run's boxes (track_score.py --iou-baseline), and ByteTrack on those
  boxes too (the tool's default --threshold 0.25: no low boxes under it).
All three scored by track/clips/track_score.py against the clip's truth (MOTA, IDF1, identity switches, count
errors over every line, direction and class; the baselines counted by the tool's rule), and the detector's recall
(its boxes at the default threshold against the truth, IoU 0.5, same class). Prints a Markdown table and the count
errors one by one.

--cache DIR keeps the tool's two runs of each clip in DIR and reuses them when they are there; with --replay the
tool's tracks and counts are made again from the cached run's boxes (every box the detector gave the tracker) by the
tracking library as built now (the Python module's Tracker and LineCounter, build/python), so a change to the
tracker is scored in seconds without detecting again; --replay low feeds the tracker ByteTrack's boxes (the run at
--threshold 0.1) instead, so the two trackers are compared on the very same boxes. Delete DIR after a change to the
detector or the clips.
"""
import argparse
import concurrent.futures
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "track", "clips"))
import bytetrack  # noqa: E402
import track_score as ts  # noqa: E402

CLIPS = ["lanes", "overtake", "stopgo", "crossroads", "queue", "reverse", "passthrough", "edges", "dense",
         "flicker"]
MODELS = {"dense": ["demo", "demo+tiles", "demo_640x640"]}  # +tiles: with --tiles


def run_tool(build, model, clip, out, extra):
    model, tiles = model.split("+tiles")[0], model.endswith("+tiles")
    extra = extra + (["--tiles"] if tiles else [])
    cmd = [os.path.join(build, "tools", "tq_motor_detect"), "--model", os.path.join(build, "model", model + ".om"),
           "--quiet", "--out", out] + extra + [os.path.join(build, "model", "traffic", clip + ".mkv")]
    r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        raise SystemExit("%s failed: %s" % (" ".join(cmd), r.stderr))


def recall(truth, dets):
    found = total = 0
    for fr in truth["truth"]:
        gts, ignored = ts.split_truth(fr, truth["min_visibility"])
        hyps = [{"id": k, "class": b["class"], "box": b["box"]} for k, b in enumerate(dets.get(fr["frame"], []))]
        found += len(ts.match(gts, hyps))
        total += len(gts)
    return found / float(total) if total else 1.0


def definitions(lines):
    return ["%s:%s" % (l["name"], ",".join(str(p) for p in l["points"])) for l in lines]


def replay(build, dets, lines, fps):
    """The tracking library's tracks and counts on a run's boxes, frame by frame as the tool feeds them."""
    sys.path.insert(0, os.path.join(build, "python"))
    import numpy
    import tq_det_motor as tq
    names = {}
    for bs in dets.values():
        for b in bs:
            names[b["class_id"]] = b["class"]
    tracker = tq.Tracker(fps)
    counter = tq.LineCounter(definitions(lines), names=[names.get(k, str(k)) for k in range(max(names) + 1)]
                             if names else None)
    tracks = {}
    for t in sorted(dets):
        bs = dets[t]
        arr = numpy.zeros(len(bs), dtype=tq.BOX_DTYPE)
        for k, b in enumerate(bs):
            arr[k] = (b["x1"], b["y1"], b["x2"], b["y2"], b["class_id"], b["score"])
        ids = tracker.update(arr, t)
        counter.observe(arr, ids, tracker.ended)
        tracks[t] = [{"id": int(i), "class": b["class"], "box": b["box"]} for i, b in zip(ids, bs) if i > 0]
    return tracks, counter.counts


def measure(build, clip, model, tmp, cache=None, again=False):
    with open(os.path.join(build, "model", "traffic", clip + ".json")) as f:
        truth = json.load(f)
    lines, true = ts.clip_lines(truth)
    stem = os.path.join(cache or tmp, "%s_%s" % (clip, model))
    opts = []
    for d in definitions(lines):
        opts += ["--line", d]
    for out, extra in ((stem + ".tracks.jsonl", opts + ["--counts", stem + ".counts.json"]),
                       (stem + ".boxes.jsonl", ["--threshold", "0.1"])):
        if not (cache and os.path.exists(out)):
            run_tool(build, model, clip, out, extra)
    tracked, low = ts.read_detections(stem + ".tracks.jsonl"), ts.read_detections(stem + ".boxes.jsonl")
    if again:
        tool, got = replay(build, low if again == "low" else tracked, lines, truth["fps"])
    else:
        with open(stem + ".counts.json") as f:
            got = json.load(f)
        tool = ts.tool_tracks(tracked)
    runs = {"tool": (tool, {l["name"]: got.get(l["name"], {}) for l in lines})}
    for name, tracks in (("bytetrack", bytetrack.bytetrack(low, truth["fps"])), ("iou", ts.iou_tracker(tracked)),
                         ("bytetrack_025", bytetrack.bytetrack(tracked, truth["fps"]))):
        runs[name] = (tracks, {l["name"]: ts.count_crossings(tracks, l) for l in lines})
    row = {"clip": clip, "model": model, "recall": recall(truth, tracked), "lines": len(lines),
           "truth_ids": len({o["id"] for fr in truth["truth"] for o in fr["objects"]})}
    for name, (tracks, counted) in runs.items():
        r = ts.score(truth["truth"], tracks, truth["min_visibility"])
        r["count_error"] = sum(ts.count_error(true[n], counted[n]) for n in true)
        r["count_differences"] = ts.count_differences(true, counted)
        row[name] = r
    return row


def table(rows):
    out = ["| clip | model | recall | tool MOTA | IDF1 | sw | count err | ByteTrack MOTA | IDF1 | sw | count err | "
           "IoU MOTA | IDF1 | sw | count err | ByteTrack at 0.25: IDF1 | count err |",
           "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for row in rows:
        cells = [row["clip"], row["model"].replace("demo_", "").replace("demo", "224"), "%.3f" % row["recall"]]
        for name in ("tool", "bytetrack", "iou"):
            r = row[name]
            cells += ["%.3f" % r["mota"], "%.3f" % r["idf1"], str(r["id_switches"]), str(r["count_error"])]
        cells += ["%.3f" % row["bytetrack_025"]["idf1"], str(row["bytetrack_025"]["count_error"])]
        out.append("| " + " | ".join(cells) + " |")
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--clips", default=",".join(CLIPS))
    ap.add_argument("--jobs", type=int, default=4, help="clips scored side by side")
    ap.add_argument("--json", help="also write the rows, every measure, to FILE")
    ap.add_argument("--cache", help="keep the tool's runs in DIR, and reuse those there")
    ap.add_argument("--replay", nargs="?", const="tracked", choices=("tracked", "low"),
                    help="the tool's tracks made again from the cached boxes (low: from ByteTrack's, at 0.1)")
    a = ap.parse_args()
    if a.replay and not a.cache:
        ap.error("--replay needs --cache")
    if a.cache:
        os.makedirs(a.cache, exist_ok=True)
    todo = [(c, m) for c in a.clips.split(",") for m in MODELS.get(c, ["demo"])]
    with tempfile.TemporaryDirectory(prefix="tq_track_table_") as tmp:
        with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
            rows = list(pool.map(lambda cm: measure(a.build, cm[0], cm[1], tmp, a.cache, a.replay), todo))
    print(table(rows))
    print()
    for row in rows:
        for name in ("tool", "bytetrack", "iou"):
            d = row[name]["count_differences"]
            if d:
                print("- %s (%s), %s: %s" % (row["clip"], row["model"], name, "; ".join(d)))
    if a.json:
        with open(a.json, "w") as f:
            json.dump(rows, f, indent=1, sort_keys=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
