#!/usr/bin/python3
"""Snapshots of the crossings (--snapshots): host CPU a snapshot and snapshots lost, on the traffic clips.

  /usr/bin/python3 bench/snapshots.py [--build build] [--clips lanes,crossroads,dense] [--lines 26] [--json FILE]

Each clip the build made (build/model/traffic/, track/clips/traffic.py) is run by tq_motor_detect on both decoders
with vertical counting lines spread across the frame (--lines of them, the frame's height each: every vehicle that
goes across crosses many), so that the crossings come faster than 10 a second:
- at the clip's own frame rate (--realtime), as a camera delivers: the crossings a second of wall time, the snapshots
  written and dropped (the queue full);
- read at full speed: the same, at the rate the detector runs (far above any road's).
Host CPU a snapshot is --timing's: the tracking thread's queuing and the snapshot thread's work, less its waits for
the VPC and JPEGE (on the stand-in those waits are the crop's and the encoding's own work, the device's on the
device), shown beside. Prints a Markdown table.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time


def run(build, clip, decoder, lines, realtime, tmp):
    with open(os.path.join(build, "model", "traffic", clip + ".json")) as f:
        truth = json.load(f)
    w = truth.get("width", 640)
    h = truth.get("height", 360)
    out = os.path.join(tmp, "%s_%s_%d.jsonl" % (clip, decoder, realtime))
    snaps = os.path.join(tmp, "snaps_%s_%s_%d" % (clip, decoder, realtime))
    cmd = [os.path.join(build, "tools", "tq_motor_detect"), "--model", os.path.join(build, "model", "demo.om"),
           "--quiet", "--timing", "--decoder", decoder, "--snapshots", snaps, "--out", out]
    for k in range(lines):
        x = (k + 1) * w // (lines + 1)
        cmd += ["--line", "x%d:%d,0,%d,%d" % (x, x, x, h - 1)]
    if realtime:
        cmd.append("--realtime")
    cmd.append(os.path.join(build, "model", "traffic", clip + ".mkv"))
    t0 = time.monotonic()
    r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    wall = time.monotonic() - t0
    if r.returncode != 0:
        raise SystemExit("%s failed (%d): %s" % (" ".join(cmd), r.returncode, r.stderr))
    crossings = 0
    with open(out) as f:
        for line in f:
            crossings += len(json.loads(line).get("crossings", []))
    m = re.search(r"snapshots %s: (\d+) written, (\d+) dropped \(queue full\), (\d+) failed" % clip, r.stderr)
    t = re.search(r"timing per snapshot \(ms, \d+ written\): host CPU ([0-9.]+), waiting for the VPC and JPEGE "
                  r"([0-9.]+)", r.stderr)
    s = re.search(r"stream %s: \d+ frames in ([0-9.]+) s" % clip, r.stderr)
    if not m or not t or not s:
        raise SystemExit("unexpected summary:\n" + r.stderr)
    files = sum(len(fs) for _, _, fs in os.walk(snaps))
    secs = float(s.group(1))
    return {"clip": clip, "decoder": decoder, "realtime": realtime, "lines": lines, "crossings": crossings,
            "per_second": crossings / secs if secs > 0 else 0.0, "written": int(m.group(1)),
            "dropped": int(m.group(2)), "failed": int(m.group(3)), "files": files, "host_ms": float(t.group(1)),
            "device_ms": float(t.group(2)), "stream_s": secs, "wall_s": wall}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default="build")
    ap.add_argument("--clips", default="lanes,crossroads,dense")
    ap.add_argument("--lines", type=int, default=26)
    ap.add_argument("--json")
    a = ap.parse_args()
    rows = []
    with tempfile.TemporaryDirectory(prefix="tq_bench_snapshots_") as tmp:
        for clip in a.clips.split(","):
            for decoder in ("cpu", "vdec"):
                for realtime in (True, False):
                    rows.append(run(a.build, clip, decoder, a.lines, realtime, tmp))
                    print(json.dumps(rows[-1]), file=sys.stderr)
    print("| clip | decoder | read | crossings | a second | written | dropped | failed | host CPU ms | VPC+JPEGE ms |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        print("| %s | %s | %s | %d | %.1f | %d | %d | %d | %.3f | %.3f |" % (
            r["clip"], r["decoder"], "realtime" if r["realtime"] else "full speed", r["crossings"],
            r["per_second"], r["written"], r["dropped"], r["failed"], r["host_ms"], r["device_ms"]))
    if a.json:
        with open(a.json, "w") as f:
            json.dump(rows, f, indent=1)


if __name__ == "__main__":
    main()
