"""Exports the trained detector to ONNX for OpenCV's dnn module and packs it.

/usr/bin/python3 model/export.py [--weights model/build/demo.pt] [--onnx model/demo.onnx]
                                 [--packer PATH/tq_model_pack] [--om model/demo.om]
Output: one tensor [1, 1029, 8] (cx, cy, w, h in input pixels, four sigmoid scores).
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
    def __init__(self, m):
        super().__init__()
        self.m = m

    def forward(self, x):
        return self.m(x, export=True)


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
    args = ap.parse_args()

    torch.set_num_threads(8)
    model = net.Detector()
    model.load_state_dict(torch.load(args.weights, map_location="cpu"))
    model.eval()
    wrap = Exported(model).eval()
    dummy = torch.zeros(1, 3, net.INPUT, net.INPUT)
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
    inputs = [rng.random((3, 224, 224), dtype=np.float32) for _ in range(2)]
    for k in range(3):
        bgr, _ = scenes.generate_scene(np.random.default_rng([424242, k]))
        inputs.append(letterbox.frame_to_input(bgr)[0])
    worst = 0.0
    for x in inputs:
        with torch.no_grad():
            ref = wrap(torch.from_numpy(x[None])).numpy()
        cvnet.setInput(x[None])
        out = cvnet.forward()
        assert out.shape == (1, 1029, 8), out.shape
        worst = max(worst, float(np.abs(out - ref).max()))
    print("OpenCV dnn vs PyTorch on %d inputs: max abs difference %.3g" % (len(inputs), worst))

    if args.packer:
        cmd = [args.packer, "onnx", args.onnx, "--size", "224x224", "--mean", "0,0,0",
               "--scale", "0.00392156863,0.00392156863,0.00392156863", "-o", args.om]
        print(" ".join(cmd))
        subprocess.check_call(cmd)
        print("wrote %s (%d bytes)" % (args.om, os.path.getsize(args.om)))


if __name__ == "__main__":
    main()
