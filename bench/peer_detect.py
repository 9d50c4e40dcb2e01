#!/usr/bin/python3
"""A peer of the detector tool in Python and OpenCV, for the video benchmark:
one process per stream reads the clip with VideoCapture, letterboxes each frame
into the network input, runs the ONNX network with cv2.dnn and keeps the boxes
with NMSBoxes. Prints the number of frames it detected."""
import sys

import cv2
import numpy as np


def main():
    model, clip, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
    threshold = 0.25
    net = cv2.dnn.readNetFromONNX(model)
    cap = cv2.VideoCapture(clip)
    frames = 0
    while True:
        ok, bgr = cap.read()
        if not ok:
            break
        h, w = bgr.shape[:2]
        scale = min(size / w, size / h)
        nw, nh = int(round(w * scale)), int(round(h * scale))
        left, top = (size - nw) // 2, (size - nh) // 2
        pic = np.full((size, size, 3), 114, np.uint8)
        pic[top:top + nh, left:left + nw] = cv2.resize(bgr, (nw, nh), interpolation=cv2.INTER_LINEAR)
        net.setInput(cv2.dnn.blobFromImage(pic, 1.0 / 255.0, swapRB=True))
        rows = net.forward()[0]
        if rows.shape[0] < rows.shape[1]:
            rows = rows.T
        scores = rows[:, 4:].max(axis=1)
        keep = scores >= threshold
        rows, scores = rows[keep], scores[keep]
        classes = rows[:, 4:].argmax(axis=1)
        boxes = [[float((cx - bw / 2 - left) / scale), float((cy - bh / 2 - top) / scale), float(bw / scale),
                  float(bh / scale)] for cx, cy, bw, bh in rows[:, :4]]
        for c in np.unique(classes):
            idx = np.flatnonzero(classes == c)
            cv2.dnn.NMSBoxes([boxes[i] for i in idx], scores[idx].tolist(), threshold, 0.45)
        frames += 1
    print(frames)


if __name__ == "__main__":
    main()
