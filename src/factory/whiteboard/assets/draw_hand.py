"""Draws drawing-hand.png: a hand holding a marker pen, on a transparent
background, 1069x1472 RGBA, the pen's tip at the top-left corner of the
opaque area. Run with Python, OpenCV and NumPy: python3 draw_hand.py
"""
import os

import cv2
import numpy as np

W, H = 1069, 1472
SKIN = (150, 182, 226)
SKIN_DARK = (118, 150, 200)
CUFF = (160, 110, 60)


def main():
    rgb = np.zeros((H, W, 3), dtype=np.uint8)
    alpha = np.zeros((H, W), dtype=np.uint8)

    def fill(poly, colour):
        pts = np.array(poly, dtype=np.int32)
        cv2.fillPoly(rgb, [pts], colour, lineType=cv2.LINE_AA)
        cv2.fillPoly(alpha, [pts], 255, lineType=cv2.LINE_AA)

    def ellipse(centre, axes, angle, colour):
        cv2.ellipse(rgb, centre, axes, angle, 0, 360, colour, -1, lineType=cv2.LINE_AA)
        cv2.ellipse(alpha, centre, axes, angle, 0, 360, 255, -1, lineType=cv2.LINE_AA)

    # The sleeve and wrist, leaving the frame at the bottom right.
    fill([(640, 1000), (1069, 880), (1069, 1472), (760, 1472)], CUFF)
    fill([(560, 760), (900, 700), (980, 1000), (660, 1080)], SKIN)
    # The palm and the folded fingers around the pen.
    ellipse((640, 760), (230, 170), 35, SKIN)
    ellipse((470, 640), (90, 60), 40, SKIN_DARK)
    ellipse((520, 720), (95, 58), 40, SKIN)
    ellipse((570, 800), (90, 55), 40, SKIN_DARK)
    # The marker: a dark body from the tip up the hand, a lighter cap end.
    fill([(0, 0), (40, 18), (430, 520), (390, 560), (18, 40)], (40, 40, 40))
    fill([(70, 55), (130, 45), (520, 560), (460, 620), (45, 125)], (200, 80, 40))
    fill([(430, 520), (520, 560), (600, 660), (540, 700)], (40, 40, 40))
    # The thumb over the pen.
    ellipse((420, 560), (140, 62), 50, SKIN)
    cv2.ellipse(rgb, (400, 540), (40, 28), 50, 0, 360, (190, 205, 235), -1, lineType=cv2.LINE_AA)
    # The tip itself is the opaque area's top-left pixel.
    rgb[0:6, 0:6] = (30, 30, 30)
    alpha[0:6, 0:6] = 255
    out = np.dstack([rgb, alpha])
    ok, data = cv2.imencode(".png", out)
    assert ok
    data.tofile(os.path.join(os.path.dirname(os.path.abspath(__file__)), "drawing-hand.png"))


if __name__ == "__main__":
    main()
