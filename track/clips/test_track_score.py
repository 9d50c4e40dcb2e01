"""Hand-made cases for track_score.py: /usr/bin/python3 -m unittest test_track_score (from track/clips/)."""
import itertools
import json
import os
import random
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bytetrack as bt  # noqa: E402
import track_score as ts  # noqa: E402


def box(x, w=20, y=0, h=20):
    return [x, y, x + w - 1, y + h - 1]


def truth(frames):
    """frames: list of {gt id: x}; every object a car, fully visible."""
    return [{"objects": [{"id": g, "class": "car", "visibility": 1.0, "box": box(x)} for g, x in f.items()]}
            for f in frames]


def hyps(frames, cls="car"):
    """frames: list of {track id: x}."""
    return {t: [{"id": h, "class": cls, "box": box(x)} for h, x in f.items()] for t, f in enumerate(frames)}


class Measures(unittest.TestCase):
    def test_cases(self):
        # (what, truth frames, track frames, misses, false positives, switches, MOTA, IDF1)
        a10 = [{1: 0}] * 10
        cases = [
            ("perfect", [{1: 0, 2: 100}] * 5, [{7: 0, 9: 100}] * 5, 0, 0, 0, 1.0, 1.0),
            ("one switch half way", a10, [{1: 0}] * 5 + [{2: 0}] * 5, 0, 0, 1, 0.9, 0.5),
            ("a fragment and back", a10, [{1: 0}] * 4 + [{2: 0}] * 2 + [{1: 0}] * 4, 0, 0, 2, 0.8, 0.8),
            ("two objects swap ids", [{1: 0, 2: 100}] * 6, [{1: 0, 2: 100}] * 3 + [{2: 0, 1: 100}] * 3,
             0, 0, 2, 1 - 2 / 12.0, 0.5),
            ("misses and a false positive", a10, [{1: 0}] * 4 + [{}] * 2 + [{1: 0, 5: 300}] + [{1: 0}] * 3,
             2, 1, 0, 0.7, 2 * 8 / 19.0),
            ("a gap is no switch", a10, [{1: 0}] * 3 + [{}] * 4 + [{1: 0}] * 3, 4, 0, 0, 0.6, 2 * 6 / 16.0),
            ("nothing tracked", a10, [{}] * 10, 10, 0, 0, 0.0, 0.0),
        ]
        for what, t, h, fn, fp, sw, mota, idf1 in cases:
            with self.subTest(what):
                r = ts.score(truth(t), hyps(h), 0.4)
                self.assertEqual((r["misses"], r["false_positives"], r["id_switches"]), (fn, fp, sw))
                self.assertAlmostEqual(r["mota"], mota)
                self.assertAlmostEqual(r["idf1"], idf1)

    def test_the_previous_pair_is_kept_while_it_holds(self):
        # Track 2 overlaps the object better from frame 2 on, but track 1
        # still covers it at IoU >= 0.5: no switch, track 2 is a false positive.
        t = truth([{1: 0}] * 4)
        h = {k: [{"id": 1, "class": "car", "box": box(0 if k < 2 else 4)}] +
             ([{"id": 2, "class": "car", "box": box(1)}] if k >= 2 else []) for k in range(4)}
        r = ts.score(t, h, 0.4)
        self.assertEqual((r["id_switches"], r["false_positives"], r["misses"]), (0, 2, 0))

    def test_boxes_of_another_class_do_not_match(self):
        r = ts.score(truth([{1: 0}] * 4), hyps([{1: 0}] * 4, cls="truck"), 0.4)
        self.assertEqual((r["misses"], r["false_positives"], r["idtp"]), (4, 4, 0))

    def test_hardly_visible_objects_are_left_out(self):
        t = truth([{1: 0, 2: 100}] * 3)
        for f in t:
            f["objects"][1]["visibility"] = 0.1
        # A track on the hidden object is not a false positive; missing it is no miss.
        r = ts.score(t, hyps([{1: 0, 2: 100}, {1: 0}, {1: 0, 3: 300}]), 0.4)
        self.assertEqual((r["truth_boxes"], r["misses"], r["false_positives"], r["id_switches"]), (3, 0, 1, 0))

    def test_iou(self):
        self.assertAlmostEqual(ts.iou(box(0), box(0)), 1.0)
        self.assertAlmostEqual(ts.iou(box(0), box(10)), 200 / 600.0)
        self.assertEqual(ts.iou(box(0), box(20)), 0.0)


class Assignment(unittest.TestCase):
    def test_matches_exhaustive_search(self):
        rng = random.Random(3)
        for _ in range(200):
            r, c = rng.randint(1, 5), rng.randint(1, 5)
            cost = [[rng.random() for _ in range(c)] for _ in range(r)]
            pairs = ts.assign(cost, r, c)
            self.assertEqual(len(pairs), min(r, c))
            self.assertEqual(len({p[0] for p in pairs}), len(pairs))
            self.assertEqual(len({p[1] for p in pairs}), len(pairs))
            best = min(sum(cost[i][p[i]] for i in range(r)) for p in itertools.permutations(range(c), r)) if r <= c \
                else min(sum(cost[p[j]][j] for j in range(c)) for p in itertools.permutations(range(r), c))
            self.assertAlmostEqual(sum(cost[i][j] for i, j in pairs), best)


class Counts(unittest.TestCase):
    LINE = {"name": "v", "points": [100, 0, 100, 100]}

    def test_crossing_rule_and_error(self):
        # Anchors at the boxes' bottom centres: box(x) spans x..x+19, so the anchor is x + 9.5.
        tracks = {0: [{"id": 1, "class": "car", "box": box(60)}, {"id": 2, "class": "bus", "box": box(140)}],
                  1: [{"id": 1, "class": "car", "box": box(120)}, {"id": 2, "class": "bus", "box": box(60)}],
                  2: [{"id": 1, "class": "car", "box": box(60)}],
                  3: [{"id": 1, "class": "car", "box": box(120)}]}
        got = ts.count_crossings(tracks, self.LINE)
        self.assertEqual(got, {"in": {"car": 1, "bus": 1}, "out": {"car": 1}})
        self.assertEqual(ts.count_error({"in": {"car": 1, "bus": 1}, "out": {"car": 1}}, got), 0)
        self.assertEqual(ts.count_error({"in": {"car": 2}, "out": {}}, got), 3)

    def test_no_side_change_within_a_tenth_of_the_box_height(self):
        # Anchors x + 9.5 with boxes 20 high: within 2 px of the line no side changes.
        def run(xs):
            return ts.count_crossings({k: [{"id": 1, "class": "car", "box": box(x)}] for k, x in enumerate(xs)},
                                      self.LINE)
        self.assertEqual(run([80, 89, 92, 89, 92, 89]), {"in": {}, "out": {}})  # 98.5 .. 101.5
        self.assertEqual(run([80, 89, 93, 89, 93, 60]), {"in": {"car": 1}, "out": {"car": 1}})
        self.assertEqual(run([80, 93, 80, 93, 80]), {"in": {"car": 1}, "out": {"car": 1}})  # once per direction

    def test_below_the_segment_is_no_crossing(self):
        tracks = {0: [{"id": 1, "class": "car", "box": box(60, y=150)}],
                  1: [{"id": 1, "class": "car", "box": box(120, y=150)}]}
        self.assertEqual(ts.count_crossings(tracks, self.LINE), {"in": {}, "out": {}})


class Baseline(unittest.TestCase):
    def test_iou_tracker_follows_overlaps_and_starts_new_ids(self):
        dets = {0: [{"class": "car", "box": box(0)}, {"class": "car", "box": box(100)}],
                1: [{"class": "car", "box": box(3)}, {"class": "truck", "box": box(101)}],
                2: [{"class": "car", "box": box(60)}]}
        out = ts.iou_tracker(dets)
        self.assertEqual([h["id"] for h in out[0]], [1, 2])
        self.assertEqual([h["id"] for h in out[1]], [1, 3])  # another class: a new id
        self.assertEqual([h["id"] for h in out[2]], [4])  # no overlap: a new id


def dets(frames, cls="car"):
    """frames: list of [(x, score), ...] boxes 40 px wide at y 0 -> the detections of each frame."""
    return {t: [{"class": cls, "score": sc, "box": box(x, w=40, h=40)} for x, sc in f] for t, f in enumerate(frames)}


def ids_at(out, t, x):
    """Ids of the output boxes of frame t whose left edge is x."""
    return [h["id"] for h in out.get(t, []) if h["box"][0] == x]


class ByteTrack(unittest.TestCase):
    def test_two_objects_crossing_keep_their_ids(self):
        # Face to face at 12 px a frame, wholly overlapping at frame 10, and on: the filters' velocities carry
        # each past the other.
        frames = [[(10 + 12 * t, 0.9), (250 - 12 * t, 0.9)] for t in range(21)]
        out = bt.bytetrack(dets(frames), fps=10)
        a, b = ids_at(out, 0, 10), ids_at(out, 0, 250)
        self.assertEqual(len(a + b), 2)
        self.assertEqual((ids_at(out, 20, 250), ids_at(out, 20, 10)), (a, b))
        self.assertEqual({h["id"] for t in out for h in out[t]}, set(a + b))

    def test_lost_track_found_within_the_buffer(self):
        # 3 px a frame, unseen for some frames, back where its motion takes it. The buffer is a second of frames
        # (30 at 30 frames per second, 10 at 10).
        for fps, gap, same in ((10, 5, True), (10, 10, True), (10, 12, False), (30, 25, True), (30, 32, False)):
            with self.subTest(fps=fps, gap=gap):
                frames = [[(3 * t, 0.9)] if not 10 <= t < 10 + gap else [] for t in range(10 + gap + 5)]
                out = bt.bytetrack(dets(frames), fps=fps)
                ids = {h["id"] for t in out for h in out[t]}
                self.assertEqual(len(ids), 1 if same else 2)

    def test_low_score_boxes_kept_by_the_second_stage(self):
        # Scores per frame; "id" the box is expected to carry (None: no output box).
        cases = [
            ("a low box continues a track", [0.9] * 4 + [0.3] * 3 + [0.9] * 3, [1] * 10),
            ("a low box starts no track", [0.3] * 3 + [0.9] * 3, [None] * 3 + [1] * 3),
            ("a high box under 0.7 continues a track but starts none", [0.65, 0.9, 0.65, 0.65], [None, 1, 1, 1]),
            ("a box under 0.1 is no box", [0.9, 0.9, 0.05, 0.9], [1, 1, None, 1]),
        ]
        for what, scores, want in cases:
            with self.subTest(what):
                out = bt.bytetrack(dets([[(6 * t, sc)] for t, sc in enumerate(scores)]), fps=10)
                got = [ids_at(out, t, 6 * t)[0] if ids_at(out, t, 6 * t) else None for t in range(len(scores))]
                self.assertEqual(got, want)

    def test_low_boxes_go_to_tracks_the_high_ones_left(self):
        # Two tracks; the high box near both goes to the better one, the low box to the other.
        frames = [[(0, 0.9), (60, 0.9)]] * 3 + [[(2, 0.9), (58, 0.3)]]
        out = bt.bytetrack(dets(frames), fps=10)
        self.assertEqual((ids_at(out, 3, 2), ids_at(out, 3, 58)), (ids_at(out, 0, 0), ids_at(out, 0, 60)))

    def test_boxes_match_near_tracks_of_their_class_only(self):
        for what, last in (("another class", {"class": "truck", "score": 0.9, "box": box(0, w=40, h=40)}),
                           ("far away", {"class": "car", "score": 0.9, "box": box(300, w=40, h=40)}),
                           ("under IoU 0.2", {"class": "car", "score": 0.9, "box": box(28, w=40, h=40)})):
            with self.subTest(what):
                d = dets([[(0, 0.9)]] * 3)
                d[3] = [last]
                out = bt.bytetrack(d, fps=10)
                self.assertNotEqual(out[3][0]["id"], out[0][0]["id"])
        out = bt.bytetrack(dets([[(0, 0.9)]] * 3 + [[(20, 0.9)]]), fps=10)  # IoU 0.33
        self.assertEqual(out[3][0]["id"], out[0][0]["id"])

    def test_kalman_learns_the_velocity(self):
        kf = bt.Kalman(box(0, w=40, h=40))
        for t in range(1, 15):
            kf.predict()
            kf.update(box(5 * t, w=40, h=40))
        kf.predict()
        x1, y1, x2, y2 = kf.box()
        self.assertAlmostEqual(x1, 75, delta=0.5)
        self.assertAlmostEqual(x2 - x1 + 1, 40, delta=0.5)
        self.assertAlmostEqual(y2 - y1 + 1, 40, delta=0.5)


class CommandLine(unittest.TestCase):
    def test_json_report_from_files(self):
        with tempfile.TemporaryDirectory() as d:
            xs = range(50, 130, 8)  # across the line, slowly enough for the baselines to follow
            doc = {"clip": "c", "min_visibility": 0.4, "line": {"name": "v", "points": [100, 0, 100, 100]},
                   "counts": {"in": {}, "out": {"car": 1}}, "truth": truth([{1: x} for x in xs])}
            with open(os.path.join(d, "t.json"), "w") as f:
                json.dump(doc, f)
            with open(os.path.join(d, "d.jsonl"), "w") as f:
                for k, x in enumerate(xs):
                    f.write(json.dumps({"frame": k, "boxes": [{"class": "car", "score": 0.9, "x1": x, "y1": 0,
                                                               "x2": x + 19, "y2": 19, "track_id": 4}]}) + "\n")
            with open(os.path.join(d, "c.json"), "w") as f:
                json.dump({"v": {"in": {}, "out": {"car": 1}}}, f)
            import contextlib
            import io
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                ts.main([os.path.join(d, "t.json"), os.path.join(d, "d.jsonl"), "--counts", os.path.join(d, "c.json"),
                         "--json"])
            r = json.loads(out.getvalue())
            self.assertEqual((r["mota"], r["idf1"], r["count_error"]), (1.0, 1.0, 0))
            # The baselines on the same boxes, with their own counts.
            for baseline in ("--iou-baseline", "--bytetrack"):
                out = io.StringIO()
                with contextlib.redirect_stdout(out):
                    ts.main([os.path.join(d, "t.json"), os.path.join(d, "d.jsonl"), baseline, "--json"])
                r = json.loads(out.getvalue())
                self.assertEqual((r["mota"], r["idf1"], r["count_error"]), (1.0, 1.0, 0), baseline)


if __name__ == "__main__":
    unittest.main()
