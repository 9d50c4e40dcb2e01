"""Trains the demo detector on generated scenes, letterboxed as the detector does.

/usr/bin/python3 model/train.py [--samples 16000] [--iters 5000] [--out model/build/demo.pt]
Writes the weights (EMA) to --out and a log to model/train_log.txt.
"""
import argparse
import math
import os
import sys
import time
from multiprocessing import Pool

import numpy as np
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import letterbox  # noqa: E402
import net  # noqa: E402
import scenes  # noqa: E402

TRAIN_SEED = 1000


def make_sample(i):
    rng = np.random.default_rng([TRAIN_SEED, i])
    bgr, boxes = scenes.generate_scene(rng)
    H, W = bgr.shape[:2]
    rgb, region = letterbox.frame_to_rgb224(bgr)
    if boxes:
        b = letterbox.boxes_to_input([q[1:] for q in boxes], W, H, region).astype(np.float32)
        c = np.array([q[0] for q in boxes], np.int64)
    else:
        b, c = np.zeros((0, 4), np.float32), np.zeros((0,), np.int64)
    return rgb, b, c


def build_dataset(n, workers, cache_dir):
    path = os.path.join(cache_dir, "train_%d_%d.npz" % (TRAIN_SEED, n))
    if os.path.exists(path):
        d = np.load(path)
        imgs, boxes, cls, off = d["imgs"], d["boxes"], d["cls"], d["off"]
    else:
        t = time.time()
        with Pool(workers) as p:
            out = p.map(make_sample, range(n), chunksize=32)
        imgs = np.stack([o[0] for o in out])
        boxes = np.concatenate([o[1] for o in out]) if out else np.zeros((0, 4), np.float32)
        cls = np.concatenate([o[2] for o in out])
        off = np.cumsum([0] + [len(o[2]) for o in out])
        os.makedirs(cache_dir, exist_ok=True)
        np.savez(path, imgs=imgs, boxes=boxes, cls=cls, off=off)
        print("generated %d scenes in %.0f s" % (n, time.time() - t), flush=True)
    return imgs, [(boxes[off[k]:off[k + 1]], cls[off[k]:off[k + 1]]) for k in range(len(imgs))]


def collate(imgs, labels, idx, rng):
    x = torch.from_numpy(imgs[idx]).permute(0, 3, 1, 2).float().div_(255.0)
    G = max(1, max(len(labels[i][1]) for i in idx))
    gb = torch.zeros(len(idx), G, 4)
    gc = torch.zeros(len(idx), G, dtype=torch.long)
    gm = torch.zeros(len(idx), G, dtype=torch.bool)
    flip = rng.random(len(idx)) < 0.5
    for k, i in enumerate(idx):
        b, c = labels[i]
        n = len(c)
        if n:
            bb = torch.from_numpy(b.copy())
            if flip[k]:
                bb = torch.stack((224 - bb[:, 2], bb[:, 1], 224 - bb[:, 0], bb[:, 3]), 1)
            gb[k, :n] = bb
            gc[k, :n] = torch.from_numpy(c)
            gm[k, :n] = True
    fl = torch.from_numpy(flip)
    x[fl] = x[fl].flip(3)
    return x, gb, gc, gm


def pair_iou(a, b, eps=1e-7):
    """IoU and GIoU of broadcastable xyxy boxes."""
    iw = (torch.min(a[..., 2], b[..., 2]) - torch.max(a[..., 0], b[..., 0])).clamp(min=0)
    ih = (torch.min(a[..., 3], b[..., 3]) - torch.max(a[..., 1], b[..., 1])).clamp(min=0)
    inter = iw * ih
    ua = (a[..., 2] - a[..., 0]) * (a[..., 3] - a[..., 1]) + (b[..., 2] - b[..., 0]) * (b[..., 3] - b[..., 1]) - inter
    iou = inter / (ua + eps)
    cw = torch.max(a[..., 2], b[..., 2]) - torch.min(a[..., 0], b[..., 0])
    ch = torch.max(a[..., 3], b[..., 3]) - torch.min(a[..., 1], b[..., 1])
    carea = cw * ch + eps
    return iou, iou - (carea - ua) / carea


@torch.no_grad()
def assign(scores, pbox, anchors, strides, gb, gc, gm, topk=10, alpha=0.5, beta=6.0):
    """Task-aligned assignment. Returns fg mask (B, A), target boxes (B, A, 4), target scores (B, A, C)."""
    B, A, C = scores.shape
    ax, ay = anchors[:, 0], anchors[:, 1]
    x1, y1, x2, y2 = (t[..., None] for t in gb.unbind(-1))  # (B, G, 1)
    inside = (ax > x1) & (ax < x2) & (ay > y1) & (ay < y2)
    # very thin boxes may hold no cell centre: also take the cells next to the box centre
    near = ((ax - (x1 + x2) * 0.5).abs() < 0.75 * strides) & ((ay - (y1 + y2) * 0.5).abs() < 0.75 * strides)
    cand = (inside | near) & gm[..., None]
    iou, _ = pair_iou(gb[:, :, None, :], pbox[:, None, :, :])
    iou = iou.clamp(min=0) * cand
    s = scores.gather(2, gc[:, None, :].expand(B, A, gc.shape[1])).transpose(1, 2)
    metric = s.pow(alpha) * iou.pow(beta) * cand
    k = min(topk, A)
    topi = (metric + cand.float() * 1e-9).topk(k, dim=2).indices
    mp = torch.zeros_like(metric).scatter_(2, topi, 1.0) * cand
    multi = mp.sum(1, keepdim=True) > 1
    best = F.one_hot((iou * mp).argmax(1), gb.shape[1]).permute(0, 2, 1).float()
    mp = torch.where(multi, best, mp)
    fg = mp.sum(1) > 0
    gi = mp.argmax(1)
    tbox = gb.gather(1, gi[..., None].expand(B, A, 4))
    tcls = gc.gather(1, gi)
    metric = metric * mp
    norm = (metric * (iou * mp).amax(2, keepdim=True) / (metric.amax(2, keepdim=True) + 1e-9)).amax(1)
    tscore = F.one_hot(tcls, C).float() * (norm * fg)[..., None]
    return fg, tbox, tscore


def losses(model, reg, logits, gb, gc, gm):
    reg = reg.transpose(1, 2)          # (B, A, 4)
    logits = logits.transpose(1, 2)    # (B, A, C)
    st = model.strides[:, None]
    ltrb = torch.exp(reg.clamp(max=8.0))
    a = model.anchors
    pbox = torch.cat((a - ltrb[..., :2] * st, a + ltrb[..., 2:] * st), -1)
    fg, tbox, tscore = assign(torch.sigmoid(logits.detach()), pbox.detach(), a, model.strides, gb, gc, gm)
    tsum = tscore.sum().clamp(min=1.0)
    lcls = F.binary_cross_entropy_with_logits(logits, tscore, reduction="sum") / tsum
    if fg.any():
        w = tscore.sum(-1)[fg]
        _, giou = pair_iou(pbox[fg], tbox[fg])
        lbox = ((1.0 - giou) * w).sum() / tsum
        af = a.expand_as(pbox[..., :2])[fg]
        sf = model.strides.expand(fg.shape)[fg][:, None]
        t = torch.cat((af - tbox[fg][:, :2], tbox[fg][:, 2:] - af), 1) / sf
        l1 = (F.smooth_l1_loss(ltrb[fg], t.clamp(min=0), reduction="none").sum(1) * w).sum() / tsum
    else:
        lbox = l1 = logits.sum() * 0
    return 7.5 * lbox + 0.5 * lcls + 1.5 * l1, (lbox.item(), lcls.item(), l1.item(), int(fg.sum()))


class EMA:
    def __init__(self, model, decay=0.9995, tau=1000):
        import copy
        self.m = copy.deepcopy(model).eval()
        for p in self.m.parameters():
            p.requires_grad_(False)
        self.decay, self.tau, self.n = decay, tau, 0

    @torch.no_grad()
    def update(self, model):
        self.n += 1
        d = self.decay * (1 - math.exp(-self.n / self.tau))
        msd = model.state_dict()
        for k, v in self.m.state_dict().items():
            if v.dtype.is_floating_point:
                v.mul_(d).add_(msd[k].detach(), alpha=1 - d)
            else:
                v.copy_(msd[k])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=16000)
    ap.add_argument("--iters", type=int, default=5000)
    ap.add_argument("--batch", type=int, default=32)
    ap.add_argument("--lr", type=float, default=2e-3)
    ap.add_argument("--workers", type=int, default=7)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--cache", default="/tmp/tq_model_cache")
    ap.add_argument("--out", default=os.path.join(HERE, "build", "demo.pt"))
    ap.add_argument("--log", default=os.path.join(HERE, "train_log.txt"))
    args = ap.parse_args()

    torch.manual_seed(0)
    torch.set_num_threads(args.threads)
    imgs, labels = build_dataset(args.samples, args.workers, args.cache)
    nobj = sum(len(c) for _, c in labels)
    model = net.Detector()
    ema = EMA(model)
    decay, no_decay = [], []
    for n_, p in model.named_parameters():
        (no_decay if p.ndim <= 1 else decay).append(p)
    opt = torch.optim.AdamW([{"params": decay, "weight_decay": 5e-4}, {"params": no_decay, "weight_decay": 0.0}],
                            lr=args.lr, betas=(0.9, 0.999))
    warm = 300
    sched = torch.optim.lr_scheduler.LambdaLR(
        opt, lambda i: min(1.0, (i + 1) / warm) * (0.02 + 0.98 * 0.5 * (1 + math.cos(math.pi * min(i, args.iters) / args.iters))))
    rng = np.random.default_rng(1)
    log = open(args.log, "w")

    def say(s):
        print(s, flush=True)
        log.write(s + "\n")
        log.flush()

    nparam = sum(p.numel() for p in model.parameters())
    say("demo detector: %d parameters, input 224x224, strides 8/16/32, 1029 anchors, classes %s"
        % (nparam, ",".join(scenes.CLASSES)))
    say("training scenes: %d (seed %d), %d objects; %d iterations of batch %d, AdamW lr %g, cosine, EMA"
        % (len(imgs), TRAIN_SEED, nobj, args.iters, args.batch, args.lr))
    t0 = time.time()
    order = rng.permutation(len(imgs))
    pos = 0
    acc = np.zeros(5)
    model.train()
    for it in range(args.iters):
        if pos + args.batch > len(order):
            order, pos = rng.permutation(len(imgs)), 0
        idx = order[pos:pos + args.batch]
        pos += args.batch
        x, gb, gc, gm = collate(imgs, labels, idx, rng)
        reg, logits = model(x)
        loss, parts = losses(model, reg, logits, gb, gc, gm)
        opt.zero_grad(set_to_none=True)
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 10.0)
        opt.step()
        sched.step()
        ema.update(model)
        acc += np.array([loss.item(), *parts])
        if (it + 1) % 100 == 0 or it == 0:
            n = 1 if it == 0 else 100
            a = acc / n
            say("iter %5d/%d  loss %.3f  box %.3f  cls %.3f  l1 %.3f  pos/batch %.0f  lr %.2e  %.0f s"
                % (it + 1, args.iters, a[0], a[1], a[2], a[3], a[4], opt.param_groups[0]["lr"], time.time() - t0))
            acc[:] = 0
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    torch.save(ema.m.state_dict(), args.out)
    say("done in %.0f s, weights (EMA) written to %s" % (time.time() - t0, os.path.relpath(args.out, HERE)))


if __name__ == "__main__":
    main()
