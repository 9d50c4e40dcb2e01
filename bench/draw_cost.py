#!/usr/bin/env python3
"""What --draw costs the host: tq_motor_detect on a 1080p clip with and without
--draw, at K = 1 and 4 streams, its threads' CPU sampled from /proc.

Each run samples /proc/PID/task/*/stat (utime + stime) every --interval
seconds and keeps each thread's last figure after it ends, by name: the tool's
threads are named "tq-..." (its main thread is the program's name), the
stand-in's "acl-..." (its model workers, VDEC and VENC streams), which stand
for the device's work; threads a library starts carry their creator's name.
Prints CPU per frame of the tool's threads, of the stand-in's and of all of
them (and the whole process's from its rusage, which also holds what ran
after the last sample), and frames per second from the tool's summary.

    bench/draw_cost.py --build build            # K = 1 and 4, 3 runs each, the median
    bench/draw_cost.py --build build --streams 4 --runs 5 --cores 0-7
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

TICK = os.sysconf("SC_CLK_TCK")
SUMMARY = re.compile(r"stream [^:]+: (\d+) frames in ([0-9.]+) s")


def make_clip(source_dir, path, frames):
    """The evaluation frames looped into an H.264 1080p clip, as bench_streams makes it."""
    cmd = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-pattern_type", "glob", "-framerate", "25",
           "-loop", "1", "-i", os.path.join(source_dir, "model", "eval", "frame_0*.jpg"), "-frames:v", str(frames),
           "-vf", "scale=1920:1080", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", path]
    subprocess.run(cmd, check=True)


def read_threads(pid):
    """{tid: (name, cpu seconds)} of the process's live threads."""
    out = {}
    base = "/proc/%d/task" % pid
    try:
        tids = os.listdir(base)
    except OSError:
        return out
    for tid in tids:
        try:
            with open("%s/%s/stat" % (base, tid)) as f:
                stat = f.read()
        except OSError:
            continue  # ended meanwhile: its last sample stands
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        out[int(tid)] = (name, (int(fields[11]) + int(fields[12])) / TICK)
    return out


def kind(name):
    if name.startswith("tq"):
        return "tool"
    if name.startswith("acl-"):
        return "stand-in"
    return "other"


def run_once(args, clip, streams, draw_dir):
    cmd = [args.tool, "--model", args.model, "--quiet", "--out", "/dev/null", "--decoder", args.decoder]
    if draw_dir:
        cmd += ["--draw", draw_dir]
    cmd += [clip] * streams
    if args.cores:
        cmd = ["taskset", "-c", args.cores] + cmd
    err = tempfile.TemporaryFile(mode="w+")
    proc = subprocess.Popen(cmd, stderr=err, stdout=subprocess.DEVNULL)
    pid = proc.pid
    if args.cores:
        # taskset execs the tool in the same process: wait for the exec.
        while True:
            try:
                with open("/proc/%d/comm" % pid) as f:
                    if f.read().strip() != "taskset":
                        break
            except OSError:
                break
            time.sleep(0.001)
    last = {}  # tid -> (name, cpu), kept after the thread ends
    while True:
        for tid, sample in read_threads(pid).items():
            last[tid] = sample
        try:
            done, status, usage = os.wait4(pid, os.WNOHANG)
        except ChildProcessError:
            break
        if done == pid:
            break
        time.sleep(args.interval)
    proc.returncode = os.waitstatus_to_exitcode(status)
    err.seek(0)
    text = err.read()
    if proc.returncode != 0:
        sys.exit("the tool failed (%d):\n%s\n%s" % (proc.returncode, " ".join(cmd), text))
    found = SUMMARY.findall(text)
    if len(found) != streams:
        sys.exit("no summary for every stream:\n" + text)
    frames = sum(int(n) for n, _ in found)
    seconds = max(float(s) for _, s in found)
    by_kind = {"tool": 0.0, "stand-in": 0.0, "other": 0.0}
    by_name = {}
    for name, cpu in last.values():
        by_kind[kind(name)] += cpu
        by_name[name] = by_name.get(name, 0.0) + cpu
    if draw_dir:
        shutil.rmtree(draw_dir, ignore_errors=True)
    return {
        "frames": frames,
        "fps": frames / seconds,
        "tool": 1000 * by_kind["tool"] / frames,
        "stand-in": 1000 * by_kind["stand-in"] / frames,
        "other": 1000 * by_kind["other"] / frames,
        "all": 1000 * sum(by_kind.values()) / frames,
        "rusage": 1000 * (usage.ru_utime + usage.ru_stime) / frames,
        "names": {n: 1000 * c / frames for n, c in by_name.items()},
    }


def median_run(runs):
    """The run of median frames per second, with the median of each CPU figure."""
    runs = sorted(runs, key=lambda r: r["fps"])
    m = dict(runs[len(runs) // 2])
    for key in ("tool", "stand-in", "other", "all", "rusage"):
        m[key] = statistics.median(r[key] for r in runs)
    m["fps_lo"], m["fps_hi"] = runs[0]["fps"], runs[-1]["fps"]
    return m


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=os.path.join(here, "..", "build"), help="the build folder")
    p.add_argument("--tool", help="tq_motor_detect (default: BUILD/tools/tq_motor_detect)")
    p.add_argument("--model", help="the model (default: BUILD/model/demo.om)")
    p.add_argument("--decoder", default="vdec", choices=["vdec", "cpu"])
    p.add_argument("--streams", default="1,4", help="stream counts, comma separated")
    p.add_argument("--frames", type=int, default=600, help="frames of the clip")
    p.add_argument("--runs", type=int, default=3, help="runs of each case, in turns; the median counts")
    p.add_argument("--cores", help="taskset core list for the tool, e.g. 0-7")
    p.add_argument("--interval", type=float, default=0.01, help="seconds between samples")
    p.add_argument("--names", action="store_true", help="also print CPU per frame by thread name")
    args = p.parse_args()
    args.tool = args.tool or os.path.join(args.build, "tools", "tq_motor_detect")
    args.model = args.model or os.path.join(args.build, "model", "demo.om")
    ks = [int(k) for k in args.streams.split(",")]

    work = tempfile.mkdtemp(prefix="tq_draw_cost_")
    try:
        clip = os.path.join(work, "clip1080.mp4")
        make_clip(os.path.join(here, ".."), clip, args.frames)
        cases = [(k, d) for k in ks for d in (False, True)]
        runs = {c: [] for c in cases}
        for _ in range(args.runs):
            for k, d in cases:  # in turns, so a drift of the machine falls on every case alike
                runs[(k, d)].append(run_once(args, clip, k, os.path.join(work, "drawn") if d else None))
        med = {c: median_run(r) for c, r in runs.items()}
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print("host CPU per frame (ms), 1080p, decoder %s, median of %d runs%s" %
          (args.decoder, args.runs, ", cores " + args.cores if args.cores else ""))
    print("%2s  %-5s %7s %15s %8s %9s %8s %8s" % ("K", "draw", "frames", "fps (lo-hi)", "tool", "stand-in",
                                                  "all", "rusage"))
    for k, d in cases:
        m = med[(k, d)]
        print("%2d  %-5s %7d %6.1f (%.0f-%.0f) %8.2f %9.2f %8.2f %8.2f" %
              (k, "yes" if d else "no", m["frames"], m["fps"], m["fps_lo"], m["fps_hi"], m["tool"], m["stand-in"],
               m["all"], m["rusage"]))
    for k in ks:
        a, b = med[(k, False)], med[(k, True)]
        print("K=%d: --draw adds %.2f ms a frame on the tool's threads, %.2f ms on all; frames per second %+.1f %%" %
              (k, b["tool"] - a["tool"], b["all"] - a["all"], 100 * (b["fps"] / a["fps"] - 1)))
    if args.names:
        for k, d in cases:
            m = med[(k, d)]
            print("K=%d draw=%s: %s" % (k, "yes" if d else "no", ", ".join(
                "%s %.2f" % (n, c) for n, c in sorted(m["names"].items(), key=lambda e: -e[1]))))


if __name__ == "__main__":
    main()
