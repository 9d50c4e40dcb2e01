"""Scores tracks against a clip's ground truth (track/clips/traffic.py).

/usr/bin/python3 track/clips/track_score.py TRUTH.json DETECTIONS.jsonl [--counts COUNTS.json]
    [--iou-baseline | --bytetrack] [--every N] [--json]

Measures, with boxes matched at IoU >= 0.5 and only to boxes of their own
class (a track of trucks on a car is no track of that car):
- CLEAR-MOT (Bernardin and Stiefelhagen 2008): per frame, the previous frame's
  pairs are kept while their IoU holds, the rest matched optimally; a truth
  object matched to another track than at its last match is an identity
  switch; MOTA = 1 - (misses + false positives + switches) / truth boxes.
- Identity measures (Ristani et al. 2016): truth and track identities
  matched one to one over the whole clip, maximising the boxes they share;
  IDF1 = 2 IDTP / (truth boxes + track boxes).
- Line-count error: the sum over lines, directions and classes of |counted - true|
  (every line of the clip; the tool's counts from its --counts file).
Truth objects less visible than the clip's min_visibility are left out, and
track boxes that match only such an object are not false positives.
--iou-baseline ignores the tool's ids and scores a plain IoU tracker on its
boxes instead (each box takes the id of the previous frame's box of the same
class it overlaps most, IoU >= 0.3, else a new id); --bytetrack scores
ByteTrack (bytetrack.py) on them, best on a run at --threshold 0.1, which
gives it its low-score boxes. The baselines' counts follow the tool's
counting rule on their tracks' boxes.
"""
import argparse
import json
import sys

IOU_MATCH = 0.5


def iou(a, b):
    iw = min(a[2], b[2]) - max(a[0], b[0]) + 1
    ih = min(a[3], b[3]) - max(a[1], b[1]) + 1
    if iw <= 0 or ih <= 0:
        return 0.0
    inter = iw * ih
    ua = (a[2] - a[0] + 1) * (a[3] - a[1] + 1) + (b[2] - b[0] + 1) * (b[3] - b[1] + 1) - inter
    return inter / float(ua)


def assign(cost, rows, cols):
    """Minimum-cost assignment of a rows x cols matrix (lists); returns (row, col) pairs, every row or column
    matched where possible. Hungarian method with potentials on the padded square."""
    n = max(rows, cols)
    if n == 0:
        return []
    big = 1e6
    a = [[cost[i][j] if i < rows and j < cols else big for j in range(n)] for i in range(n)]
    inf = float("inf")
    u, v, p, way = [0.0] * (n + 1), [0.0] * (n + 1), [0] * (n + 1), [0] * (n + 1)
    for i in range(1, n + 1):
        p[0], j0 = i, 0
        minv, used = [inf] * (n + 1), [False] * (n + 1)
        while True:
            used[j0] = True
            i0, delta, j1 = p[j0], inf, 0
            for j in range(1, n + 1):
                if not used[j]:
                    cur = a[i0 - 1][j - 1] - u[i0] - v[j]
                    if cur < minv[j]:
                        minv[j], way[j] = cur, j0
                    if minv[j] < delta:
                        delta, j1 = minv[j], j
            for j in range(n + 1):
                if used[j]:
                    u[p[j]] += delta
                    v[j] -= delta
                else:
                    minv[j] -= delta
            j0 = j1
            if p[j0] == 0:
                break
        while True:
            j1 = way[j0]
            p[j0] = p[j1]
            j0 = j1
            if j0 == 0:
                break
    return [(p[j] - 1, j - 1) for j in range(1, n + 1) if p[j] - 1 < rows and j - 1 < cols]


def same_class_iou(g, h):
    return iou(g["box"], h["box"]) if g["class"] == h["class"] else 0.0


def match(gts, hyps, keep=None):
    """Pairs (gt index, hyp index) with IoU >= 0.5; pairs in keep (gt id -> hyp id) first."""
    pairs, gt_used, hyp_used = [], set(), set()
    if keep:
        for gi, g in enumerate(gts):
            h_id = keep.get(g["id"])
            for hi, h in enumerate(hyps):
                if h["id"] == h_id and hi not in hyp_used and same_class_iou(g, h) >= IOU_MATCH:
                    pairs.append((gi, hi))
                    gt_used.add(gi)
                    hyp_used.add(hi)
                    break
    gi_list = [i for i in range(len(gts)) if i not in gt_used]
    hi_list = [j for j in range(len(hyps)) if j not in hyp_used]
    cost = [[1 - same_class_iou(gts[i], hyps[j]) for j in hi_list] for i in gi_list]
    for r, c in assign(cost, len(gi_list), len(hi_list)):
        if cost[r][c] <= 1 - IOU_MATCH:
            pairs.append((gi_list[r], hi_list[c]))
    return pairs


def split_truth(frame, min_vis):
    kept, ignored = [], []
    for o in frame["objects"]:
        if "box" not in o:
            continue
        (kept if o["visibility"] >= min_vis else ignored).append(o)
    return kept, ignored


def drop_ignored(hyps, kept, ignored):
    """Track boxes matched to a left-out truth object, when matched against all of them, are not scored."""
    if not ignored or not hyps:
        return hyps
    gone = {hi for gi, hi in match(kept + ignored, hyps) if gi >= len(kept)}
    return [h for k, h in enumerate(hyps) if k not in gone]


def score(truth_frames, hyp_frames, min_vis):
    """truth_frames: [{"objects": [...]}]; hyp_frames: {frame: [{"id", "class", "box"}]}."""
    gt_total = fp = fn = idsw = 0
    last = {}  # gt id -> hyp id of its last match
    keep = {}
    shared = {}  # (gt id, hyp id) -> frames matched at IoU >= 0.5 (identity measures)
    gt_count, hyp_count = {}, {}
    hyp_total = 0
    for t, fr in enumerate(truth_frames):
        gts, ignored = split_truth(fr, min_vis)
        hyps = drop_ignored(list(hyp_frames.get(t, [])), gts, ignored)
        gt_total += len(gts)
        hyp_total += len(hyps)
        for g in gts:
            gt_count[g["id"]] = gt_count.get(g["id"], 0) + 1
        for h in hyps:
            hyp_count[h["id"]] = hyp_count.get(h["id"], 0) + 1
        pairs = match(gts, hyps, keep)
        keep = {}
        for gi, hi in pairs:
            g, h = gts[gi], hyps[hi]
            if g["id"] in last and last[g["id"]] != h["id"]:
                idsw += 1
            last[g["id"]] = h["id"]
            keep[g["id"]] = h["id"]
        fn += len(gts) - len(pairs)
        fp += len(hyps) - len(pairs)
        for g in gts:
            for h in hyps:
                if same_class_iou(g, h) >= IOU_MATCH:
                    shared[(g["id"], h["id"])] = shared.get((g["id"], h["id"]), 0) + 1
    gids, hids = sorted(gt_count), sorted(hyp_count)
    cost = [[-shared.get((g, h), 0) for h in hids] for g in gids]
    idtp = sum(-cost[r][c] for r, c in assign(cost, len(gids), len(hids)))
    denom = gt_total + hyp_total
    return {
        "truth_boxes": gt_total, "track_boxes": hyp_total, "misses": fn, "false_positives": fp,
        "id_switches": idsw, "mota": 1 - (fn + fp + idsw) / float(gt_total) if gt_total else 1.0,
        "idtp": idtp, "idf1": 2 * idtp / float(denom) if denom else 1.0,
        "idp": idtp / float(hyp_total) if hyp_total else 1.0, "idr": idtp / float(gt_total) if gt_total else 1.0,
        "truth_ids": len(gids), "track_ids": len(hids),
    }


def count_error(true_counts, counted):
    err = 0
    for d in ("in", "out"):
        a, b = true_counts.get(d, {}), counted.get(d, {})
        for c in set(a) | set(b):
            err += abs(a.get(c, 0) - b.get(c, 0))
    return err


def read_detections(path):
    """The tool's JSON lines -> {frame: [boxes with class, score, corners, track_id]}."""
    frames = {}
    with open(path) as f:
        for line in f:
            j = json.loads(line)
            frames[j["frame"]] = [dict(b, box=[b["x1"], b["y1"], b["x2"], b["y2"]]) for b in j["boxes"]]
    return frames


def tool_tracks(dets):
    return {t: [{"id": b["track_id"], "class": b["class"], "box": b["box"]} for b in bs if b.get("track_id")]
            for t, bs in dets.items()}


def iou_tracker(dets, min_iou=0.3):
    """Plain IoU tracker: greedy by overlap with the previous frame's boxes of the same class."""
    out, prev, next_id = {}, [], 1
    for t in sorted(dets):
        cur = []
        pairs = sorted(((iou(p["box"], b["box"]), pi, bi) for pi, p in enumerate(prev) for bi, b in enumerate(dets[t])
                        if p["class"] == b["class"]), reverse=True)
        taken_p, ids = set(), {}
        for v, pi, bi in pairs:
            if v < min_iou or pi in taken_p or bi in ids:
                continue
            taken_p.add(pi)
            ids[bi] = prev[pi]["id"]
        for bi, b in enumerate(dets[t]):
            if bi not in ids:
                ids[bi] = next_id
                next_id += 1
            cur.append({"id": ids[bi], "class": b["class"], "box": b["box"]})
        out[t], prev = cur, cur
    return out


def count_crossings(tracks, line):
    """The tool's counting rule on track boxes' bottom centres: a track's side of the line changes only once its
    anchor is more than a tenth of its box's height away from it; a change of side whose path from the last anchor
    on the old side passes through the segment is a crossing, counted once per track and direction."""
    x1, y1, x2, y2 = line["points"]
    dx, dy = x2 - x1, y2 - y1
    length = (dx * dx + dy * dy) ** 0.5
    side, done = {}, set()  # track id -> (side, last anchor on it)
    counts = {"in": {}, "out": {}}
    for t in sorted(tracks):
        for h in tracks[t]:
            px, py = (h["box"][0] + h["box"][2]) / 2.0, float(h["box"][3])
            z = dx * (py - y1) - dy * (px - x1)
            if abs(z) / length <= (h["box"][3] - h["box"][1] + 1) / 10.0:
                continue
            s = 1 if z > 0 else -1
            if h["id"] in side and side[h["id"]][0] != s:
                qx, qy = side[h["id"]][1]
                z0 = dx * (qy - y1) - dy * (qx - x1)
                k = z0 / (z0 - z)
                ix, iy = qx + k * (px - qx), qy + k * (py - qy)
                along = ((ix - x1) * dx + (iy - y1) * dy) / float(dx * dx + dy * dy)
                d = "in" if s > 0 else "out"
                if 0 <= along <= 1 and (h["id"], d) not in done:
                    done.add((h["id"], d))
                    counts[d][h["class"]] = counts[d].get(h["class"], 0) + 1
            side[h["id"]] = (s, (px, py))
    return counts


def clip_lines(truth):
    """The clip's lines and their true counts (a clip of one line gives them as "line" and "counts")."""
    lines = truth.get("lines") or [truth["line"]]
    true = truth.get("line_counts") or {truth["line"]["name"]: truth["counts"]}
    return lines, true


def count_differences(true, counted):
    """["LINE DIRECTION CLASS +N", ...] where the counts differ (counted - true)."""
    out = []
    for name in sorted(true):
        for d in ("in", "out"):
            a, b = true[name].get(d, {}), counted.get(name, {}).get(d, {})
            for c in sorted(set(a) | set(b)):
                if a.get(c, 0) != b.get(c, 0):
                    out.append("%s %s %s %+d" % (name, d, c, b.get(c, 0) - a.get(c, 0)))
    return out


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("truth")
    ap.add_argument("detections")
    ap.add_argument("--counts", help="the tool's --counts file")
    base = ap.add_mutually_exclusive_group()
    base.add_argument("--iou-baseline", action="store_true")
    base.add_argument("--bytetrack", action="store_true")
    ap.add_argument("--json", action="store_true", help="one JSON object instead of text")
    ap.add_argument("--every", type=int, default=1, help="the tool kept one frame in N: score those frames only")
    a = ap.parse_args(argv)
    with open(a.truth) as f:
        truth = json.load(f)
    dets = read_detections(a.detections)
    if a.iou_baseline:
        tracks, who = iou_tracker(dets), " (IoU tracker)"
    elif a.bytetrack:
        import bytetrack
        tracks, who = bytetrack.bytetrack(dets, truth.get("fps", 30) / float(a.every)), " (ByteTrack)"
    else:
        tracks, who = tool_tracks(dets), ""
    frames = [f if k % a.every == 0 else {"objects": []} for k, f in enumerate(truth["truth"])]
    r = score(frames, tracks, truth["min_visibility"])
    lines, true = clip_lines(truth)
    if a.iou_baseline or a.bytetrack:
        counted = {l["name"]: count_crossings(tracks, l) for l in lines}
    elif a.counts:
        with open(a.counts) as f:
            got = json.load(f)
        counted = {l["name"]: got.get(l["name"], {}) for l in lines}
    else:
        counted = None
    if counted is not None:
        r["counts"] = counted
        r["true_counts"] = true
        r["count_errors"] = {n: count_error(true[n], counted[n]) for n in sorted(true)}
        r["count_error"] = sum(r["count_errors"].values())
        r["count_differences"] = count_differences(true, counted)
    if a.json:
        print(json.dumps(r, sort_keys=True))
    else:
        print("%s%s: MOTA %.4f IDF1 %.4f switches %d misses %d false positives %d (%d truth boxes, %d truth ids, "
              "%d track ids)" % (truth["clip"], who, r["mota"], r["idf1"], r["id_switches"], r["misses"],
                                 r["false_positives"], r["truth_boxes"], r["truth_ids"], r["track_ids"]))
        if counted is not None:
            for n in sorted(true):
                print("  %s: counts %s, true %s, error %d" % (n, json.dumps(counted[n], sort_keys=True),
                                                             json.dumps(true[n], sort_keys=True),
                                                             r["count_errors"][n]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
