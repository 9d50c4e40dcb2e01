#!/usr/bin/python3
"""Host CPU of --draw on 1080p, by thread, as the tool runs it on VDEC.

Runs tq_motor_detect on K = 1 and 4 streams of a 1080p H.264 clip (made
with ffmpeg from the evaluation frames), with and without --draw, in turns,
three times each, and reads every thread's CPU time from /proc while it runs
(the last reading of each thread counts). The tool's threads are named
"tq ..."; the stand-in's VENC encoding thread is "acl venc". Threads the
stand-in starts from a tool thread (the model's, VDEC's) carry that thread's
name, so "tq detection" and "tq reading" hold device work too: the cost of
--draw is told by the threads that exist only with it ("tq drawing",
"tq encoding", "tq venc reports"). Goal: at most 1 ms a drawn frame.

  /usr/bin/python3 bench/draw_cpu.py [--build build] [--frames 300]
"""

import argparse
import collections
import os
import statistics
import subprocess
import sys
import tempfile
import time

DRAW_THREADS = ("tq drawing", "tq encoding", "tq venc reports")


def run(cmd):
    """CPU seconds by thread name, wall seconds."""
    tick = os.sysconf("SC_CLK_TCK")
    last = {}
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    while p.poll() is None:
        try:
            tids = os.listdir(f"/proc/{p.pid}/task")
        except OSError:
            tids = []
        for tid in tids:
            try:
                with open(f"/proc/{p.pid}/task/{tid}/stat") as f:
                    s = f.read()
            except OSError:
                continue
            fields = s[s.rindex(")") + 2:].split()
            last[tid] = (s[s.index("(") + 1:s.rindex(")")], (int(fields[11]) + int(fields[12])) / tick)
        time.sleep(0.005)
    wall = time.monotonic() - t0
    err = p.stderr.read().decode()
    if p.returncode != 0:
        sys.exit(f"{' '.join(cmd)}: exit {p.returncode}\n{err}")
    by = collections.defaultdict(float)
    for name, cpu in last.values():
        by[name] += cpu
    return by, wall


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--frames", type=int, default=300)
    args = ap.parse_args()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    tool = os.path.join(args.build, "tools", "tq_motor_detect")
    model = os.path.join(args.build, "model", "demo.om")
    with tempfile.TemporaryDirectory(prefix="tq_draw_cpu_") as d:
        clip = os.path.join(d, "street.mp4")
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-stream_loop", "-1", "-pattern_type",
                        "glob", "-framerate", "25", "-i", os.path.join(root, "model", "eval", "frame_0*.jpg"),
                        "-frames:v", str(args.frames), "-vf", "scale=1920:1080", "-c:v", "libx264", "-preset",
                        "veryfast", "-bf", "0", "-pix_fmt", "yuv420p", clip], check=True)
        for k in (1, 4):
            inputs = []
            for i in range(k):
                link = os.path.join(d, f"s{i}.mp4")
                if not os.path.exists(link):
                    os.symlink(clip, link)
                inputs.append(link)
            base = [tool, "--model", model, "--quiet", "--decoder", "vdec", "--out", os.devnull]
            rows = {"draw": [], "plain": []}
            for r in range(3):
                for case in ("draw", "plain"):
                    extra = ["--draw", os.path.join(d, f"drawn{r}")] if case == "draw" else []
                    rows[case].append(run(base + extra + inputs))
            frames = k * args.frames

            def med(case, f):
                return statistics.median(f(by, wall) for by, wall in rows[case])

            draw_ms = med("draw", lambda by, w: sum(by[n] for n in DRAW_THREADS)) * 1000 / frames
            print(f"K={k}, {frames} frames of 1920x1080, median of 3:")
            print(f"  --draw threads ({', '.join(DRAW_THREADS)}): {draw_ms:.2f} ms CPU a drawn frame")
            for n in DRAW_THREADS + ("acl venc",):
                print(f"    {n:16s} {med('draw', lambda by, w: by[n]) * 1000 / frames:6.2f} ms")
            for case in ("plain", "draw"):
                tool_ms = med(case, lambda by, w: sum(v for n, v in by.items() if n.startswith("tq "))) * 1000 / frames
                all_ms = med(case, lambda by, w: sum(by.values())) * 1000 / frames
                fps = med(case, lambda by, w: frames / w)
                print(f"  {case:5s}: {fps:6.1f} fps, tool threads {tool_ms:6.2f} ms, all threads (stand-in's "
                      f"included) {all_ms:6.2f} ms CPU a frame")


if __name__ == "__main__":
    main()
