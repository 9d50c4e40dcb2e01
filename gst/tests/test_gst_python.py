"""The plugin from Python (python3-gst-1.0): a pad probe reads each frame's
boxes by ROI id, as gst-python 1.22 can, and they are tqpublish's JSON lines;
an RTSP camera (gst-rtsp-server on loopback) through the whole pipeline gives
the tool's boxes and tracks on the same clip."""
import json
import os
import socket
import subprocess
import tempfile
import threading

import gi
import pytest

gi.require_version("Gst", "1.0")
gi.require_version("GstVideo", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer, GstVideo  # noqa: E402

BINARY = os.environ["TQ_BINARY_DIR"]
MODEL = os.path.join(BINARY, "model", "demo.om")
CLIP = os.path.join(BINARY, "model", "traffic", "lanes.mkv")
# Deadlines for a loaded machine; an emulator's run takes many times longer.
TIMEOUT = 120 * (10 if os.environ.get("TQ_TOOL_EMULATOR") else 1)

Gst.init(None)


@pytest.fixture(scope="module")
def work():
    with tempfile.TemporaryDirectory(prefix="tq_gst_python_") as d:
        mp4 = os.path.join(d, "lanes.mp4")
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", CLIP, "-c:v", "libx264",
                        "-bf", "2", "-g", "12", "-pix_fmt", "yuv420p", mp4], check=True)
        tool = os.path.join(d, "tool.jsonl")
        subprocess.run([os.path.join(BINARY, "tools", "tq_motor_detect"), "--model", MODEL, "--quiet",
                        "--decoder", "vdec", "--track", "--out", tool, mp4], check=True)
        yield d, mp4, [json.loads(line) for line in open(tool)]


def run(pipeline):
    """Plays the pipeline to its end; returns the error text, or None."""
    bus = pipeline.get_bus()
    pipeline.set_state(Gst.State.PLAYING)
    msg = bus.timed_pop_filtered(TIMEOUT * Gst.SECOND, Gst.MessageType.EOS | Gst.MessageType.ERROR)
    pipeline.set_state(Gst.State.NULL)
    if msg is None:
        return "no end of stream within the deadline"
    if msg.type == Gst.MessageType.ERROR:
        return str(msg.parse_error())
    return None


def rois_by_id(buf):
    """Each box of the buffer, ROI 0, 1, ... (Python cannot iterate metas)."""
    boxes = []
    while True:
        roi = GstVideo.buffer_get_video_region_of_interest_meta_id(buf, len(boxes))
        if roi is None:
            return boxes
        det = roi.get_param("detection")
        obj = roi.get_param("object_id")
        boxes.append({
            "type": GLib.quark_to_string(roi.roi_type), "x": roi.x, "y": roi.y, "w": roi.w, "h": roi.h,
            "label": det.get_string("label"), "label_id": det.get_int("label_id")[1],
            "confidence": det.get_double("confidence")[1],
            "x_max": det.get_double("x_max")[1],
            "id": obj.get_int("id")[1] if obj is not None else None,
        })


def test_a_pad_probe_reads_the_boxes_by_roi_id(work):
    d, mp4, _ = work
    out = os.path.join(d, "probe.jsonl")
    pipeline = Gst.parse_launch(
        f'filesrc location="{mp4}" ! qtdemux ! h264parse ! tqvdec ! tqdetect model="{MODEL}" ! tqtrack name=track '
        f'! tqpublish location="{out}" ! fakesink')
    seen = []

    def probe(pad, info):
        seen.append(rois_by_id(info.get_buffer()))
        return Gst.PadProbeReturn.OK

    pipeline.get_by_name("track").get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER, probe)
    assert run(pipeline) is None
    lines = [json.loads(line) for line in open(out)]
    assert len(seen) == len(lines) == 130
    assert sum(len(s) for s in seen) > 50, "a clip with boxes to read"
    for frame, line in zip(seen, lines):
        assert len(frame) == len(line["boxes"])
        for roi, box in zip(frame, line["boxes"]):
            assert roi["type"] == roi["label"] == box["class"]
            assert roi["label_id"] == box["class_id"]
            assert (roi["x"], roi["y"], roi["x"] + roi["w"], roi["y"] + roi["h"]) == (
                box["x1"], box["y1"], box["x2"], box["y2"])
            assert roi["confidence"] == box["score"]
            assert roi["x_max"] == box["x2"] / line["width"]
            assert roi["id"] == box["track_id"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_an_rtsp_camera_gives_the_tools_boxes_and_tracks(work):
    d, mp4, tool = work
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(free_port()))
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(f'( filesrc location="{mp4}" ! qtdemux ! h264parse config-interval=-1 '
                       '! rtph264pay name=pay0 pt=96 )')
    server.get_mount_points().add_factory("/lanes", factory)
    context = GLib.MainContext()
    loop = GLib.MainLoop(context)
    server.attach(context)
    thread = threading.Thread(target=loop.run, daemon=True)
    thread.start()
    try:
        out = os.path.join(d, "rtsp.jsonl")
        url = f"rtsp://127.0.0.1:{server.get_bound_port()}/lanes"
        pipeline = Gst.parse_launch(
            f'rtspsrc location={url} protocols=tcp ! rtph264depay ! h264parse ! tqvdec ! tqdetect model="{MODEL}" '
            f'! tqtrack ! tqpublish location="{out}" ! fakesink')
        assert run(pipeline) is None
    finally:
        loop.quit()
        thread.join(TIMEOUT)
    lines = [json.loads(line) for line in open(out)]
    assert len(lines) == len(tool) == 130
    assert lines[0]["source"] == url
    for got, want in zip(lines, tool):
        assert (got["frame"], got["width"], got["height"]) == (want["frame"], want["width"], want["height"])
        assert got["boxes"] == want["boxes"]
