#!/usr/bin/python3
"""Timing of the Python package against the C call it wraps.

  overhead  per-frame time of Detector.detect against tq_motor_process_batch
            called straight through ctypes on the same model and frame, in
            one process: the median ratio of adjacent blocks of each, for a
            224 x 224 and a 1920 x 1080 frame. Goal: at most 2 % more.
  threads   frames per second of 4 Python threads, a detector each, on 4
            cores, against 4 x one thread on 1 core (each case a process of
            its own, pinned with sched_setaffinity, as bench_streams pins the
            tool). Goal: at least 0.85. The same with the C call made through
            ctypes (which lets the GIL go too) shows what the library and the
            platform allow in one process.

  PYTHONPATH=build/python /usr/bin/python3 bench/python_timing.py [--build build] [--seconds 5]

ctypes adds about a microsecond per call to the C side, which only makes the
overhead look smaller by that much (well under 0.1 % of a frame here).
"""

import argparse
import ctypes
import json
import os
import statistics
import subprocess
import sys
import threading
import time

import numpy


def parse():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(here, "..", "build"))
    ap.add_argument("--seconds", type=float, default=5.0, help="time per measurement")
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    return ap.parse_args()


def frame_of(tq, width, height, seed=7):
    """A drawn BGR scene of this size, converted as the tool converts pictures."""
    rng = numpy.random.default_rng(seed)
    bgr = numpy.full((height, width, 3), 90, numpy.uint8)
    for _ in range(12):
        x, y = int(rng.integers(0, width - 8)), int(rng.integers(0, height - 8))
        w, h = int(rng.integers(8, max(9, width // 4))), int(rng.integers(8, max(9, height // 4)))
        bgr[y:y + h, x:x + w] = rng.integers(0, 255, 3, dtype=numpy.uint8)
    return tq.bgr_to_nv12(bgr)


class ZrImg(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("width", ctypes.c_int32), ("height", ctypes.c_int32),
                ("reserved", ctypes.c_int64)]


RESULT_BYTES = 32008


class Param(ctypes.Structure):
    _fields_ = [("reserved", ctypes.c_void_p), ("model_path", ctypes.c_char_p), ("conf", ctypes.c_float)]


def _c_library():
    lib = ctypes.CDLL("libtq_det_motor.so.0")  # the one the module loaded
    lib.tq_motor_init.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_void_p]
    lib.tq_motor_process_batch.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int32, ctypes.c_void_p]
    lib.tq_motor_release.argtypes = [ctypes.c_void_p]
    return lib


def _c_init(lib, model):
    handle = ctypes.c_void_p()
    param = Param(None, model.encode(), 0.25)
    assert lib.tq_motor_init(ctypes.byref(handle), ctypes.byref(param)) == 0
    return handle


def overhead(tq, model, seconds):
    lib = _c_library()
    rows = []
    with tq.Platform(), tq.Detector(model) as det:
        handle = _c_init(lib, model)
        block = ctypes.create_string_buffer(RESULT_BYTES)
        for width, height in [(224, 224), (1920, 1080)]:
            frame = frame_of(tq, width, height)
            img = ZrImg(frame.ctypes.data, width, height, 0)

            def c_call():
                assert lib.tq_motor_process_batch(handle, ctypes.byref(img), 1, block) == 0

            def py_call():
                det.detect(frame)

            for f in (c_call, py_call):  # warm both
                for _ in range(3):
                    f()
            t0 = time.perf_counter()
            c_call()
            per = max(time.perf_counter() - t0, 1e-4)
            n = max(3, int(0.1 / per))  # calls per block: about a tenth of a second
            c_times, py_times, ratios = [], [], []
            end = time.monotonic() + seconds
            while time.monotonic() < end or len(ratios) < 9:
                pair = []
                # Adjacent blocks, in alternating order, so that drifts of a
                # shared machine fall on both sides of each pair.
                order = ((c_call, c_times), (py_call, py_times))
                for f, out in order if len(ratios) % 2 == 0 else order[::-1]:
                    t0 = time.perf_counter()
                    for _ in range(n):
                        f()
                    out.append((time.perf_counter() - t0) / n)
                    pair.append(out[-1])
                ratios.append(py_times[-1] / c_times[-1])
            c_ms, py_ms = statistics.median(c_times) * 1e3, statistics.median(py_times) * 1e3
            # Single calls, interleaved: their fastest tenth is what each costs
            # when nothing else competes (robust on a shared machine).
            singles = {c_call: [], py_call: []}
            for _ in range(max(60, 3 * len(ratios) * n)):
                for f in (c_call, py_call):
                    t0 = time.perf_counter()
                    f()
                    singles[f].append(time.perf_counter() - t0)
            low = {f: sorted(v)[len(v) // 10] * 1e3 for f, v in singles.items()}
            rows.append({"frame": "%dx%d" % (width, height), "c_ms": c_ms, "python_ms": py_ms,
                         "overhead_pct": (statistics.median(ratios) - 1.0) * 100.0, "pairs": len(ratios),
                         "c_p10_ms": low[c_call], "python_p10_ms": low[py_call],
                         "p10_overhead_pct": (low[py_call] / low[c_call] - 1.0) * 100.0})
        # The module's own fixed cost per call: an empty batch, which the
        # library returns from at once (GIL handed over, the detector's lock,
        # the context made current, the result list).
        for _ in range(100):
            det.detect_batch([])
        t0 = time.perf_counter()
        calls = 20000
        for _ in range(calls):
            det.detect_batch([])
        rows.append({"fixed_us": (time.perf_counter() - t0) / calls * 1e6})
        lib.tq_motor_release(handle)
    return rows


def worker(job):
    """One process of the threads measurement: K threads, a detector each."""
    import tq_det_motor as tq

    cfg = json.loads(job)
    k, seconds = cfg["threads"], cfg["seconds"]
    frame = frame_of(tq, 1920, 1080)
    counts = [0] * k
    with tq.Platform():
        if cfg["c"]:
            # The same through ctypes, which also lets the GIL go during the
            # call: what the library and the platform allow in one process.
            lib = _c_library()
            img = ZrImg(frame.ctypes.data, 1920, 1080, 0)
            handles = [_c_init(lib, cfg["model"]) for _ in range(k)]
            blocks = [ctypes.create_string_buffer(RESULT_BYTES) for _ in range(k)]

            class CDetector:
                def __init__(self, i):
                    self.i = i

                def detect(self, _):
                    assert lib.tq_motor_process_batch(handles[self.i], ctypes.byref(img), 1, blocks[self.i]) == 0

                def close(self):
                    lib.tq_motor_release(handles[self.i])

            dets = [CDetector(i) for i in range(k)]
            # Any call of a Detector makes the platform's context current on
            # its thread, which the bare C calls need.
            primer = tq.Detector(cfg["model"])
        else:
            primer = None
            dets = [tq.Detector(cfg["model"]) for _ in range(k)]
        for d in dets:
            if primer is not None:
                primer.detect_batch([])
            d.detect(frame)
        start = threading.Barrier(k + 1)
        stop = threading.Event()

        def run(i):
            if primer is not None:
                primer.detect_batch([])
            start.wait()
            while not stop.is_set():
                dets[i].detect(frame)
                counts[i] += 1

        threads = [threading.Thread(target=run, args=(i,)) for i in range(k)]
        for t in threads:
            t.start()
        start.wait()
        t0 = time.monotonic()
        time.sleep(seconds)
        stop.set()
        for t in threads:
            t.join()
        elapsed = time.monotonic() - t0
        for d in dets:
            d.close()
        if primer is not None:
            primer.close()
    print(json.dumps({"fps": sum(counts) / elapsed}))


def threads_case(k, cores, model, seconds, build, c=False):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.join(build, "python") + os.pathsep + env.get("PYTHONPATH", "")
    job = json.dumps({"threads": k, "seconds": seconds, "model": model, "c": c})
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--worker", job], env=env, check=True,
                         stdout=subprocess.PIPE, text=True, preexec_fn=lambda: os.sched_setaffinity(0, cores))
    return json.loads(out.stdout.strip().splitlines()[-1])["fps"]


def main():
    args = parse()
    if args.worker:
        worker(args.worker)
        return
    build = os.path.abspath(args.build)
    sys.path.insert(0, os.path.join(build, "python"))
    import tq_det_motor as tq

    model = os.path.join(build, "model", "demo.om")
    print("overhead of Detector.detect over tq_motor_process_batch (medians of interleaved blocks):")
    for r in overhead(tq, model, args.seconds):
        if "fixed_us" in r:
            print("  fixed cost of a call in the module (an empty batch): %.1f us" % r["fixed_us"])
            continue
        print("  %-9s C %8.3f ms  Python %8.3f ms  overhead %+6.2f %% (median of %d paired blocks; goal <= 2 %%)" %
              (r["frame"], r["c_ms"], r["python_ms"], r["overhead_pct"], r["pairs"]))
        print("  %-9s fastest tenth of single calls: C %8.3f ms  Python %8.3f ms  overhead %+6.2f %%" %
              ("", r["c_p10_ms"], r["python_p10_ms"], r["p10_overhead_pct"]))
    cores = sorted(os.sched_getaffinity(0))
    if len(cores) < 4:
        print("threads: needs 4 cores, this process has %d" % len(cores))
        return
    for c in (False, True):
        one = threads_case(1, cores[:1], model, args.seconds, build, c)
        four = threads_case(4, cores[:4], model, args.seconds, build, c)
        print("threads, 1920x1080 frames, %s: 1 thread on 1 core %.1f fps, 4 threads on 4 cores %.1f fps: "
              "%.2f of 4 x one%s" % ("C calls through ctypes" if c else "Detector.detect", one, four,
                                     four / (4 * one), "" if c else " (goal >= 0.85)"))


if __name__ == "__main__":
    main()
