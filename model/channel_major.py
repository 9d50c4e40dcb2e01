"""Makes the channel-major form of a detector network: its one output [1, A, R]
gets a Transpose to [1, R, A], the layout of the usual YOLOv8 export.

/usr/bin/python3 model/channel_major.py IN.onnx OUT.onnx
The build runs it on demo_640x640.onnx, so the channel-major network is not
committed twice (the weights are the same).
"""
import sys

import onnx
from onnx import helper


def main():
    src, dst = sys.argv[1], sys.argv[2]
    m = onnx.load(src)
    (out,) = m.graph.output
    dims = [d.dim_value for d in out.type.tensor_type.shape.dim]
    assert len(dims) == 3 and dims[1] > dims[2], dims  # anchor-major [1, A, R]
    records = out.name + "_records"
    for node in m.graph.node:
        node.output[:] = [records if o == out.name else o for o in node.output]
    m.graph.node.append(helper.make_node("Transpose", [records], [out.name], perm=[0, 2, 1]))
    out.type.tensor_type.shape.dim[1].dim_value = dims[2]
    out.type.tensor_type.shape.dim[2].dim_value = dims[1]
    onnx.checker.check_model(m)
    onnx.save(m, dst)


if __name__ == "__main__":
    main()
