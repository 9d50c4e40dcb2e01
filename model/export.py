"""Exports the trained detector to ONNX for OpenCV's dnn module and packs it.

/usr/bin/python3 model/export.py [--weights model/build/demo.pt] [--onnx model/demo.onnx]
                                 [--size WxH] [--channel-major] [--from-onnx model/demo.onnx]
                                 [--packer PATH/tq_model_pack] [--om model/demo.om]
Output: one tensor [1, A, 8] (cx, cy, w, h in input pixels, four sigmoid scores), A = 1029 at
224 x 224, 8400 at 640 x 640; [1, 8, A] with --channel-major.
--from-onnx takes the weights from an earlier export (batch norms folded) instead of the PyTorch
checkpoint, which is not committed: that is how the other sizes are made from demo.onnx.
"""
import argparse
import os
import subprocess
import sys

import cv2
import numpy as np
import onnx
from onnx import numpy_helper
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import letterbox  # noqa: E402
import net  # noqa: E402
import scenes  # noqa: E402


class Exported(torch.nn.Module):
    def __init__(self, m, channel_major=False):
        super().__init__()
        self.m = m
        self.channel_major = channel_major

    def forward(self, x):
        return self.m(x, export=True, channel_major=self.channel_major)


def load_from_onnx(model, path):
    """Fuses every Conv-BN of the model and loads the convolutions of an exported graph into it: the
    graph's Conv nodes come in the order the forward pass calls the convolutions."""
    for m in model.modules():
        if isinstance(m, net.Conv):
            m.fuse()
    order = []
    convs = [m for m in model.modules() if isinstance(m, torch.nn.Conv2d)]
    hooks = [c.register_forward_pre_hook(lambda mod, _inp: order.append(mod)) for c in convs]
    with torch.no_grad():
        model(torch.zeros(1, 3, *model.hw), export=True)
    for h in hooks:
        h.remove()
    g = onnx.load(path).graph
    inits = {i.name: numpy_helper.to_array(i) for i in g.initializer}
    nodes = [n for n in g.node if n.op_type == "Conv"]
    assert len(nodes) == len(order), (len(nodes), len(order))
    for mod, node in zip(order, nodes):
        w = inits[node.input[1]]
        assert tuple(w.shape) == tuple(mod.weight.shape), (node.name, w.shape, mod.weight.shape)
        mod.weight.data = torch.from_numpy(w.copy())
        mod.bias.data = torch.from_numpy(inits[node.input[2]].copy())


def inline_identity_initializers(model):
    # PyTorch 1.13's exporter may put Identity nodes on initializers (shared
    # constants); OpenCV 4.6 rejects those graphs, so each such node becomes a
    # copy of its initializer under the node's output name.
    g = model.graph
    inits = {i.name: i for i in g.initializer}
    kept, n = [], 0
    for node in g.node:
        if node.op_type == "Identity" and node.input[0] in inits:
            t = numpy_helper.to_array(inits[node.input[0]]).copy()
            g.initializer.append(numpy_helper.from_array(t, node.output[0]))
            inits[node.output[0]] = g.initializer[-1]
            n += 1
        else:
            kept.append(node)
    del g.node[:]
    g.node.extend(kept)
    return n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--weights", default=os.path.join(HERE, "build", "demo.pt"))
    ap.add_argument("--onnx", default=os.path.join(HERE, "demo.onnx"))
    ap.add_argument("--opset", type=int, default=12)
    ap.add_argument("--packer", default="")
    ap.add_argument("--om", default=os.path.join(HERE, "demo.om"))
    ap.add_argument("--size", default="224x224", help="input width x height, multiples of 32")
    ap.add_argument("--channel-major", action="store_true", help="output [1, 8, A] instead of [1, A, 8]")
    ap.add_argument("--from-onnx", default="", help="weights from this export instead of --weights")
    args = ap.parse_args()
    width, height = (int(v) for v in args.size.split("x"))

    torch.set_num_threads(4)
    model = net.Detector(height=height, width=width)
    if args.from_onnx:
        load_from_onnx(model, args.from_onnx)
    else:
        model.load_state_dict(torch.load(args.weights, map_location="cpu"))
    model.eval()
    wrap = Exported(model, args.channel_major).eval()
    dummy = torch.zeros(1, 3, height, width)
    tmp = args.onnx + ".tmp"
    torch.onnx.export(wrap, dummy, tmp, opset_version=args.opset, input_names=["images"],
                      output_names=["output"], do_constant_folding=True)
    m = onnx.load(tmp)
    os.remove(tmp)
    n = inline_identity_initializers(m)
    m.producer_name = "tq_det_motor demo"
    onnx.checker.check_model(m)
    onnx.save(m, args.onnx)
    print("wrote %s (%d bytes, opset %d, %d Identity initializers inlined)"
          % (args.onnx, os.path.getsize(args.onnx), args.opset, n))

    # OpenCV against PyTorch on random inputs and on letterboxed scenes
    cvnet = cv2.dnn.readNetFromONNX(args.onnx)
    rng = np.random.default_rng(7)
    inputs = [rng.random((3, height, width), dtype=np.float32) for _ in range(2)]
    for k in range(3):
        bgr, _ = scenes.generate_scene(np.random.default_rng([424242, k]))
        inputs.append(letterbox.frame_to_input(bgr, width, height)[0])
    anchors = sum((height // s) * (width // s) for s in net.STRIDES)
    shape = (1, 8, anchors) if args.channel_major else (1, anchors, 8)
    worst = 0.0
    for x in inputs:
        with torch.no_grad():
            ref = wrap(torch.from_numpy(x[None])).numpy()
        cvnet.setInput(x[None])
        out = cvnet.forward()
        assert out.shape == shape, out.shape
        worst = max(worst, float(np.abs(out - ref).max()))
    print("OpenCV dnn vs PyTorch on %d inputs: max abs difference %.3g" % (len(inputs), worst))
    if args.from_onnx and (width, height) == (net.INPUT, net.INPUT):
        # the rebuilt network against the export it was read from
        src = cv2.dnn.readNetFromONNX(args.from_onnx)
        worst = 0.0
        for x in inputs:
            src.setInput(x[None])
            ref = src.forward()
            cvnet.setInput(x[None])
            out = cvnet.forward()
            if args.channel_major:
                out = out.transpose(0, 2, 1)
            worst = max(worst, float(np.abs(out - ref).max()))
        print("against %s: max abs difference %.3g" % (args.from_onnx, worst))

    if args.packer:
        cmd = [args.packer, "onnx", args.onnx, "--size", args.size, "--mean", "0,0,0",
               "--scale", "0.00392156863,0.00392156863,0.00392156863", "-o", args.om]
        print(" ".join(cmd))
        subprocess.check_call(cmd)
        print("wrote %s (%d bytes)" % (args.om, os.path.getsize(args.om)))


if __name__ == "__main__":
    main()
