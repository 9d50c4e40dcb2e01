"""The traffic clips' truth holds together and shows what each clip is made for.

TQ_TRAFFIC_DIR=build/model/traffic /usr/bin/python3 -m unittest test_traffic_truth (from track/clips/; ctest
runs it as test_traffic_truth once the build has made the clips).
"""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import track_score as ts  # noqa: E402

CLIPS = ["lanes", "overtake", "stopgo", "crossroads", "queue", "reverse", "passthrough", "edges", "dense",
         "flicker"]
CLASSES = {"car", "truck", "motorbike", "bicycle"}


def load(name):
    with open(os.path.join(os.environ["TQ_TRAFFIC_DIR"], name + ".json")) as f:
        return json.load(f)


def orient(a, b, c):
    return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])


def crossings(doc, line):
    """Counted anew from the anchors by segment intersection: {(id, "in" | "out")}, and counts by class."""
    p1, p2 = line["points"][:2], line["points"][2:]
    last, seen = {}, set()
    counts = {"in": {}, "out": {}}
    for fr in doc["truth"]:
        for o in fr["objects"]:
            a = o["anchor"]
            if o["id"] in last:
                b = last[o["id"]]
                s0, s1 = orient(p1, p2, b), orient(p1, p2, a)
                if s0 * s1 < 0 and orient(b, a, p1) * orient(b, a, p2) <= 0:
                    way = "in" if s1 > 0 else "out"
                    if (o["id"], way) not in seen:
                        seen.add((o["id"], way))
                        counts[way][o["class"]] = counts[way].get(o["class"], 0) + 1
            if orient(p1, p2, a) != 0:
                last[o["id"]] = a
    return seen, counts


def tracks_of(doc, name="whole"):
    """Per frame, every vehicle's box of that name as a track of its own id."""
    return {fr["frame"]: [{"id": o["id"], "class": o["class"], "box": o[name]} for o in fr["objects"] if name in o]
            for fr in doc["truth"]}


def by_id(doc):
    out = {}
    for fr in doc["truth"]:
        for o in fr["objects"]:
            out.setdefault(o["id"], []).append((fr["frame"], o))
    return out


def box_crosses(box, line):
    """The segment passes through the box."""
    (x1, y1, x2, y2), p, q = box, line["points"][:2], line["points"][2:]
    for t in [k / 200.0 for k in range(201)]:
        x, y = p[0] + t * (q[0] - p[0]), p[1] + t * (q[1] - p[1])
        if x1 <= x <= x2 and y1 <= y <= y2:
            return True
    return False


class EveryClip(unittest.TestCase):
    def test_truth_is_whole_and_scores_perfect(self):
        for name in CLIPS:
            with self.subTest(name):
                doc = load(name)
                W, H = doc["width"], doc["height"]
                self.assertEqual(len(doc["truth"]), doc["frames"])
                self.assertEqual([fr["frame"] for fr in doc["truth"]], list(range(doc["frames"])))
                cls = {}
                for fr in doc["truth"]:
                    ids = [o["id"] for o in fr["objects"]]
                    self.assertEqual(len(ids), len(set(ids)))
                    for o in fr["objects"]:
                        self.assertIn(o["class"], CLASSES)
                        self.assertEqual(cls.setdefault(o["id"], o["class"]), o["class"])  # one class an id
                        self.assertTrue(0 <= o["visibility"] <= 1)
                        wx1, wy1, wx2, wy2 = o["whole"]
                        # The anchor is the whole vehicle's bottom centre (to the drawing's antialiased edge).
                        self.assertLessEqual(abs(o["anchor"][0] - (wx1 + wx2 + 1) / 2.0), 2.5, o)
                        self.assertLessEqual(abs(o["anchor"][1] - (wy2 + 1)), 2.0, o)
                        if "box" in o:
                            x1, y1, x2, y2 = o["box"]
                            self.assertTrue(0 <= x1 <= x2 < W and 0 <= y1 <= y2 < H, o)
                            self.assertTrue(wx1 <= x1 and wy1 <= y1 and x2 <= wx2 and y2 <= wy2, o)
                            self.assertGreater(o["visibility"], 0)
                        else:
                            self.assertEqual(o["visibility"], 0)
                # The scorer takes the truth's own boxes for perfect tracks.
                r = ts.score(doc["truth"], tracks_of(doc, "box"), doc["min_visibility"])
                self.assertEqual((r["mota"], r["idf1"], r["id_switches"]), (1.0, 1.0, 0))
                self.assertGreater(r["truth_boxes"], 0)

    def test_true_counts_follow_the_anchors(self):
        for name in CLIPS:
            with self.subTest(name):
                doc = load(name)
                lines, true = ts.clip_lines(doc)
                self.assertEqual(doc["line"], lines[0])
                self.assertEqual(doc["counts"], true[lines[0]["name"]])
                self.assertEqual(sorted(true), sorted(l["name"] for l in lines))
                for line in lines:
                    _, counts = crossings(doc, line)
                    self.assertEqual(counts, true[line["name"]], line["name"])
                    self.assertGreater(sum(sum(d.values()) for d in counts.values()), 0, line["name"])
                    # The scorer's rule on the whole boxes counts the same (its dead band apart from the line
                    # only matters to a vehicle stopped on it).
                    self.assertEqual(ts.count_crossings(tracks_of(doc), line), true[line["name"]], line["name"])


class WhatEachClipShows(unittest.TestCase):
    def test_crossroads_two_flows_three_lines(self):
        doc = load("crossroads")
        kinds = set()
        for l in doc["lines"]:
            x1, y1, x2, y2 = l["points"]
            kinds.add("upright" if x1 == x2 else "level" if y1 == y2 else "slanted")
        self.assertEqual(kinds, {"upright", "level", "slanted"})
        flows = {"across": 0, "along": 0}
        for track in by_id(doc).values():
            (_, a), (_, b) = track[0], track[-1]
            dx, dy = abs(b["anchor"][0] - a["anchor"][0]), abs(b["anchor"][1] - a["anchor"][1])
            flows["across" if dx > dy else "along"] += 1
        self.assertGreaterEqual(min(flows.values()), 5, flows)

    def test_queue_stands_three_seconds_across_the_line(self):
        doc = load("queue")
        line = doc["lines"][0]
        standing, across = 0, 0
        for track in by_id(doc).values():
            run, longest, on = 0, 0, False
            for (_, a), (_, b) in zip(track, track[1:]):
                run = run + 1 if a["anchor"] == b["anchor"] else 0
                if run >= 3 * doc["fps"] and box_crosses(b["whole"], line):
                    on = True
                longest = max(longest, run)
            standing += longest >= 3 * doc["fps"]
            across += on
        self.assertGreaterEqual(standing, 4)
        self.assertEqual(across, 1)

    def test_reverse_counts_both_ways_and_grazers_none(self):
        doc = load("reverse")
        line = doc["lines"][0]
        seen, _ = crossings(doc, line)
        both = {i for i, w in seen if (i, "in") in seen and (i, "out") in seen}
        self.assertEqual(len(both), 1)
        grazers = [i for i, track in by_id(doc).items() if not {(i, "in"), (i, "out")} & seen and
                   any("box" in o and box_crosses(o["box"], line) for _, o in track)]
        self.assertGreaterEqual(len(grazers), 2)

    def test_passthrough_same_class_same_size_overlap(self):
        doc = load("passthrough")
        peak = {}
        for fr in doc["truth"]:
            objs = fr["objects"]
            for i, a in enumerate(objs):
                for b in objs[i + 1:]:
                    same = a["class"] == b["class"] and abs(a["anchor"][1] - b["anchor"][1]) <= 5
                    size = lambda o: (o["whole"][2] - o["whole"][0], o["whole"][3] - o["whole"][1])  # noqa: E731
                    # one size: drawn at one width and height (the drawings' roofs differ by a pixel or two)
                    if same and max(abs(u - v) for u, v in zip(size(a), size(b))) <= 3:
                        k = (a["id"], b["id"])
                        peak[k] = max(peak.get(k, 0), ts.iou(a["whole"], b["whole"]))
        self.assertGreaterEqual(sum(v > 0.8 for v in peak.values()), 2, peak)

    def test_edges_cut_boxes(self):
        doc = load("edges")
        W = doc["width"]
        cut = {}
        for fr in doc["truth"]:
            for o in fr["objects"]:
                if "box" in o and (o["whole"][0] < 0 <= o["box"][0] == 0 or o["whole"][2] >= W > o["box"][2] == W - 1):
                    cut[o["id"]] = cut.get(o["id"], 0) + 1
        self.assertGreaterEqual(len(cut), 5)
        self.assertGreaterEqual(max(cut.values()), 2 * doc["fps"])  # one waits half out of the frame
        # A vehicle that never comes wholly in: in and out by one edge.
        never = [i for i, t in by_id(doc).items() if all(o["whole"][0] < 0 for _, o in t)]
        self.assertTrue(never)

    def test_dense_far_lane_small_and_occlusions(self):
        doc = load("dense")
        self.assertEqual((doc["width"], doc["height"]), (1920, 1080))
        rows = {}
        for fr in doc["truth"]:
            for o in fr["objects"]:
                rows.setdefault(round(o["anchor"][1]), []).append(o["whole"][2] - o["whole"][0] + 1)
        self.assertEqual(len(rows), 4)
        far = rows[min(rows)]
        self.assertTrue(40 <= min(far) and max(far) <= 80, (min(far), max(far)))
        partly = sum(1 for fr in doc["truth"] for o in fr["objects"]
                     if "box" in o and 0.4 <= o["visibility"] < 0.9 and 0 < o["whole"][0] and o["whole"][2] < 1919)
        self.assertGreaterEqual(partly, 50)


if __name__ == "__main__":
    unittest.main()
