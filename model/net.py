"""A small YOLOv8-style detector: C2f backbone, PAN neck, anchor-free head on
strides 8, 16 and 32. Trained at 224 x 224 (28*28 + 14*14 + 7*7 = 1029
anchors); being convolutional it runs at any input whose sides are multiples
of 32 (640 x 640: 8400 anchors).

forward() returns raw head outputs for training; with export=True it returns
one tensor [N, A, 8]: cx, cy, w, h in input pixels, then the four class
scores after the sigmoid, anchors of stride 8 first, each level row-major
(channel_major=True gives [N, 8, A] instead).
"""
import torch
import torch.nn as nn
import torch.nn.functional as F

INPUT = 224
STRIDES = (8, 16, 32)
NUM_CLASSES = 4


class Conv(nn.Module):
    def __init__(self, c1, c2, k=3, s=1):
        super().__init__()
        self.conv = nn.Conv2d(c1, c2, k, s, k // 2, bias=False)
        self.bn = nn.BatchNorm2d(c2, eps=1e-3, momentum=0.03)

    def forward(self, x):
        return F.silu(self.bn(self.conv(x)))

    def fuse(self):
        """Folds the batch norm into the convolution (what the ONNX export holds)."""
        c = self.conv
        fused = nn.Conv2d(c.in_channels, c.out_channels, c.kernel_size, c.stride, c.padding, bias=True)
        self.conv, self.bn = fused, nn.Identity()


class Bottleneck(nn.Module):
    def __init__(self, c, shortcut=True):
        super().__init__()
        self.cv1 = Conv(c, c, 3)
        self.cv2 = Conv(c, c, 3)
        self.add = shortcut

    def forward(self, x):
        y = self.cv2(self.cv1(x))
        return x + y if self.add else y


class C2f(nn.Module):
    def __init__(self, c1, c2, n=1, shortcut=True):
        super().__init__()
        self.c = c2 // 2
        self.cv1 = Conv(c1, 2 * self.c, 1)
        self.cv2 = Conv((2 + n) * self.c, c2, 1)
        self.m = nn.ModuleList(Bottleneck(self.c, shortcut) for _ in range(n))

    def forward(self, x):
        y = list(self.cv1(x).split((self.c, self.c), 1))  # static sizes keep the export free of shape ops
        for m in self.m:
            y.append(m(y[-1]))
        return self.cv2(torch.cat(y, 1))


class SPPF(nn.Module):
    def __init__(self, c1, c2, k=5):
        super().__init__()
        c_ = c1 // 2
        self.cv1 = Conv(c1, c_, 1)
        self.cv2 = Conv(c_ * 4, c2, 1)
        self.m = nn.MaxPool2d(k, 1, k // 2)

    def forward(self, x):
        x = self.cv1(x)
        y1 = self.m(x)
        y2 = self.m(y1)
        return self.cv2(torch.cat((x, y1, y2, self.m(y2)), 1))


def make_anchors(size=INPUT, strides=STRIDES, width=None):
    """Cell centres (A, 2) in input pixels and the stride of each anchor (A,); size is the height,
    width defaults to it."""
    width = size if width is None else width
    pts, st = [], []
    for s in strides:
        ny, nx = size // s, width // s
        cy = (torch.arange(ny, dtype=torch.float32) + 0.5) * s
        cx = (torch.arange(nx, dtype=torch.float32) + 0.5) * s
        yy, xx = torch.meshgrid(cy, cx, indexing="ij")
        pts.append(torch.stack((xx.reshape(-1), yy.reshape(-1)), 1))
        st.append(torch.full((ny * nx,), float(s)))
    return torch.cat(pts), torch.cat(st)


class Detector(nn.Module):
    def __init__(self, w=(16, 32, 64, 96, 128), head=48, nc=NUM_CLASSES, height=INPUT, width=INPUT):
        super().__init__()
        c0, c1, c2, c3, c4 = w
        self.nc = nc
        self.hw = (height, width)
        self.stem = Conv(3, c0, 3, 2)                                  # 112
        self.d1 = nn.Sequential(Conv(c0, c1, 3, 2), C2f(c1, c1, 1))    # 56
        self.d2 = nn.Sequential(Conv(c1, c2, 3, 2), C2f(c2, c2, 2))    # 28
        self.d3 = nn.Sequential(Conv(c2, c3, 3, 2), C2f(c3, c3, 2))    # 14
        self.d4 = nn.Sequential(Conv(c3, c4, 3, 2), C2f(c4, c4, 1), SPPF(c4, c4))  # 7
        self.up = nn.Upsample(scale_factor=2, mode="nearest")
        self.t4 = C2f(c4 + c3, c3, 1, False)
        self.t3 = C2f(c3 + c2, c2, 1, False)
        self.dn3 = Conv(c2, c2, 3, 2)
        self.b4 = C2f(c2 + c3, c3, 1, False)
        self.dn4 = Conv(c3, c3, 3, 2)
        self.b5 = C2f(c3 + c4, c4, 1, False)
        self.box = nn.ModuleList(
            nn.Sequential(Conv(c, head, 3), Conv(head, head, 3), nn.Conv2d(head, 4, 1)) for c in (c2, c3, c4))
        self.cls = nn.ModuleList(
            nn.Sequential(Conv(c, head, 3), Conv(head, head, 3), nn.Conv2d(head, nc, 1)) for c in (c2, c3, c4))
        anchors, strides = make_anchors(height, STRIDES, width)
        self.register_buffer("anchors", anchors, persistent=False)
        self.register_buffer("strides", strides, persistent=False)
        # full-shape constants for the exported decode (OpenCV broadcasts these reliably)
        self.register_buffer("grid", anchors.t().unsqueeze(0).contiguous(), persistent=False)
        self.register_buffer("scale4", strides.expand(4, -1).unsqueeze(0).contiguous(), persistent=False)
        self._init_bias()

    def _init_bias(self):
        for i, s in enumerate(STRIDES):
            # rare foreground: start the class scores low
            nn.init.constant_(self.cls[i][-1].bias, -5.0)
            nn.init.constant_(self.box[i][-1].bias, 0.0)

    def heads(self, x):
        p2 = self.d2(self.d1(self.stem(x)))
        p3 = self.d3(p2)
        p4 = self.d4(p3)
        n4 = self.t4(torch.cat((self.up(p4), p3), 1))
        o3 = self.t3(torch.cat((self.up(n4), p2), 1))
        o4 = self.b4(torch.cat((self.dn3(o3), n4), 1))
        o5 = self.b5(torch.cat((self.dn4(o4), p4), 1))
        regs, logits = [], []
        for i, f in enumerate((o3, o4, o5)):
            n = (self.hw[0] // STRIDES[i]) * (self.hw[1] // STRIDES[i])  # static sizes: no shape ops in the graph
            regs.append(self.box[i](f).reshape(-1, 4, n))
            logits.append(self.cls[i](f).reshape(-1, self.nc, n))
        return torch.cat(regs, 2), torch.cat(logits, 2)  # (N, 4, A), (N, nc, A)

    def decode(self, reg):
        """(N, 4, A) raw -> (N, 4, A) cx, cy, w, h; distances to the four edges are exp(raw) * stride."""
        ltrb = torch.exp(reg) * self.scale4
        lt, rb = ltrb[:, :2], ltrb[:, 2:]
        c = self.grid + (rb - lt) * 0.5
        return torch.cat((c, lt + rb), 1)

    def forward(self, x, export=False, channel_major=False):
        reg, logits = self.heads(x)
        if not export:
            return reg, logits
        box = self.decode(reg)
        out = torch.cat((box, torch.sigmoid(logits)), 1)
        return out if channel_major else out.transpose(1, 2)
