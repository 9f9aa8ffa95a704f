"""Fits a picture into a video frame on the board colour, centred, uncropped.

Usage: fit_canvas.py SOURCE OUTPUT.png WIDTH HEIGHT
Prints, as its last line, FIT=x,y,w,h: where the picture lies in the frame.
"""
import os
import sys

import cv2
import numpy as np

BOARD_BGR = (0xE3, 0xF1, 0xF6)  # #F6F1E3


def main(argv):
    if len(argv) != 4:
        print("usage: fit_canvas.py SOURCE OUTPUT.png WIDTH HEIGHT", file=sys.stderr)
        return 2
    src, out = argv[0], argv[1]
    try:
        width, height = int(argv[2]), int(argv[3])
    except ValueError:
        print("[err] kích thước khung phải là số nguyên: %s %s" % (argv[2], argv[3]), file=sys.stderr)
        return 2
    if width <= 0 or height <= 0:
        print("[err] kích thước khung phải lớn hơn 0: %dx%d" % (width, height), file=sys.stderr)
        return 2
    try:
        data = np.fromfile(src, dtype=np.uint8)
    except OSError as e:
        print("[err] không đọc được ảnh %s: %s" % (src, e), file=sys.stderr)
        return 1
    picture = cv2.imdecode(data, cv2.IMREAD_COLOR) if data.size else None
    if picture is None:
        print("[err] không giải mã được ảnh %s" % src, file=sys.stderr)
        return 1
    ph, pw = picture.shape[:2]
    scale = min(width / pw, height / ph)
    nw = max(1, min(width, round(pw * scale)))
    nh = max(1, min(height, round(ph * scale)))
    shrinking = nw < pw or nh < ph
    resized = cv2.resize(picture, (nw, nh), interpolation=cv2.INTER_AREA if shrinking else cv2.INTER_CUBIC)
    canvas = np.empty((height, width, 3), dtype=np.uint8)
    canvas[:] = BOARD_BGR
    x, y = (width - nw) // 2, (height - nh) // 2
    canvas[y:y + nh, x:x + nw] = resized
    ok, encoded = cv2.imencode(".png", canvas)
    if not ok:
        print("[err] không mã hóa được PNG", file=sys.stderr)
        return 1
    folder = os.path.dirname(os.path.abspath(out))
    try:
        os.makedirs(folder, exist_ok=True)
        encoded.tofile(out)
    except OSError as e:
        print("[err] không ghi được %s: %s" % (out, e), file=sys.stderr)
        return 1
    print("ảnh %dx%d đặt vào khung %dx%d, cỡ %dx%d" % (pw, ph, width, height, nw, nh))
    print("FIT=%d,%d,%d,%d" % (x, y, nw, nh))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
