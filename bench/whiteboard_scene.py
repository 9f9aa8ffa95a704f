#!/usr/bin/env python3
"""One whiteboard scene drawn by the project's scripts against the floor of
encoding as many frames of one still picture with the same encoder.

Fits a 2000x1000 line drawing into a 1080x1920 frame (fit_canvas.py), times
an 8.6-second scene through render_stream_whiteboard.py at 30 frames per
second (BENCH_RUNS, 3; the median), then times writing the same number of
frames of the fitted picture through the renderer's own writer and H.264
conversion. Goal: the scene within 10 times the floor, so that what the
figure watches is the drawing, not the encoder. Runs under /usr/bin/python3
with Debian's OpenCV, NumPy and PyAV. Exits 1 when the goal is missed.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "..", "src", "factory", "whiteboard", "scripts")
PYTHON = "/usr/bin/python3"
SEC = 8.6
W, H = 1080, 1920


def annotation(fit):
    """The daemon's arithmetic for one scene (integer divisions toward zero)."""
    d = max(1, int(SEC * 1000 + 0.5))
    n = min(6, max(1, int(SEC / 3 + 0.5)))
    tail = min(d // 2, 500)
    lead = min((d - tail) // 2, 300)
    work = d - lead - tail - 100 * n
    color = int((2 * work + 200) / 3)
    ink = int((work - color + 100) / n)
    x, y, w, h = fit
    elements = []
    for k in range(n):
        if w < h:
            r = {"x": x, "y": y + h * k // n, "width": w, "height": h * (k + 1) // n - h * k // n}
        else:
            r = {"x": x + w * k // n, "y": y, "width": w * (k + 1) // n - w * k // n, "height": h}
        elements.append({"id": "band_%d" % (k + 1), "sequence": k + 1, "region": r,
                         "reveal": {"startMs": lead + k * (ink + 100), "durationMs": ink, "protectedRegions": []}})
    return {"sceneId": "canh-1", "canvas": {"width": W, "height": H}, "phaseOrder": "ink-then-color",
            "colorPhaseMs": color, "sceneDurationMs": d, "elements": elements}


FLOOR = r"""
import sys, time
sys.path.insert(0, sys.argv[1])
import cv2, stream_render
picture = cv2.imread(sys.argv[2])
frames = int(sys.argv[4])
t0 = time.monotonic()
writer = stream_render.Writer(sys.argv[3][:-4] + "_raw.mp4", 30, (picture.shape[1], picture.shape[0]), frames)
for _ in range(frames):
    writer.write(picture.copy())
writer.close()
assert stream_render.encode(sys.argv[3][:-4] + "_raw.mp4", sys.argv[3])
print("SECONDS=%f" % (time.monotonic() - t0))
"""


def run(args, **kw):
    return subprocess.run([PYTHON] + args, check=True, stdout=subprocess.PIPE, text=True, **kw).stdout


def main():
    runs = int(os.environ.get("BENCH_RUNS", "3"))
    env = dict(os.environ, PATH="/usr/bin:/bin", PYTHONIOENCODING="utf-8", PYTHONDONTWRITEBYTECODE="1")
    with tempfile.TemporaryDirectory() as work:
        src, fitted = os.path.join(work, "drawing.png"), os.path.join(work, "canh-1.png")
        run(["-c", "import cv2, numpy as np\n"
                   "img = np.full((1000, 2000, 3), 255, np.uint8)\n"
                   "for i in range(12): cv2.circle(img, (150 + 150 * i, 500), 60 + 10 * i, (0, 0, 0), 4)\n"
                   "cv2.rectangle(img, (100, 100), (1900, 900), (40, 40, 40), 6)\n"
                   "cv2.putText(img, 'WHITEBOARD', (500, 250), cv2.FONT_HERSHEY_SIMPLEX, 4, (0, 0, 0), 8)\n"
                   "cv2.imwrite(%r, img)" % src], env=env)
        out = run([os.path.join(SCRIPTS, "fit_canvas.py"), src, fitted, str(W), str(H)], env=env)
        fit = [int(v) for v in out.strip().splitlines()[-1].split("=", 1)[1].split(",")]
        ann = os.path.join(work, "canh-1.annotation.json")
        with open(ann, "w") as f:
            json.dump(annotation(fit), f, indent=1)
        frames = int(round(SEC * 30))
        scene, floor = [], []
        for i in range(runs):
            t0 = time.monotonic()
            run([os.path.join(SCRIPTS, "render_stream_whiteboard.py"), fitted, ann, os.path.join(work, "s%d.mp4" % i),
                 "--fps", "30", "--cap-long-edge", str(max(W, H))], env=env)
            scene.append(time.monotonic() - t0)
            t0 = time.monotonic()
            run(["-c", FLOOR, SCRIPTS, fitted, os.path.join(work, "f%d.mp4" % i), str(frames)], env=env)
            floor.append(time.monotonic() - t0)
    s, f = statistics.median(scene), statistics.median(floor)
    ratio = s / f
    print("whiteboard scene %.1f s (%d frames, 1080x1920): %.2f s; still-picture floor %.2f s; ratio %.2f (goal <= 10)"
          % (SEC, frames, s, f, ratio))
    return 0 if ratio <= 10 else 1


if __name__ == "__main__":
    sys.exit(main())
