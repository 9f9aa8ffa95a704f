"""Draws one whiteboard scene: a picture and its annotation into an MP4.

Usage: render_stream_whiteboard.py PICTURE ANNOTATION OUTPUT.mp4 [HAND.png]
       [--total-ms N] [--bare-tip] [--ink-path grid|skeleton]
       [--color-fill contour-wipe|brush] [--pause heavy|auto|light|off]
       [--fps N] [--grid-edge N] [--brush-radius N] [--cap-long-edge N]
Prints TELLVANE_WB_PERCENT=n as the frames are written and, last,
OUTPUT= and the finished video's path (empty when no encoder worked).
"""
import argparse
import json
import os
import sys

import stream_render


def parse(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(prog="render_stream_whiteboard.py")
    p.add_argument("picture")
    p.add_argument("annotation")
    p.add_argument("output")
    p.add_argument("hand", nargs="?", default=os.path.join(os.path.dirname(here), "assets", "drawing-hand.png"))
    p.add_argument("--total-ms", type=int)
    p.add_argument("--bare-tip", action="store_true")
    p.add_argument("--ink-path", choices=["grid", "skeleton"], default="grid")
    p.add_argument("--color-fill", choices=["contour-wipe", "brush"], default="contour-wipe")
    p.add_argument("--pause", choices=["heavy", "auto", "light", "off"], default="auto")
    p.add_argument("--fps", type=int)
    p.add_argument("--grid-edge", type=int)
    p.add_argument("--brush-radius", type=int)
    p.add_argument("--cap-long-edge", type=int)
    return p.parse_args(argv)


def main(argv):
    args = parse(argv)
    try:
        with open(args.annotation, encoding="utf-8") as f:
            annotation = json.load(f)
    except (OSError, ValueError) as e:
        print("[err] không đọc được annotation %s: %s" % (args.annotation, e))
        return 1
    if not isinstance(annotation, dict) or not annotation.get("elements"):
        print("[err] annotation không có phần tử nào")
        return 1
    settings = stream_render.Settings(fps=args.fps, grid_edge=args.grid_edge, brush_radius=args.brush_radius,
                                      cap_long_edge=args.cap_long_edge, ink_path=args.ink_path,
                                      color_fill=args.color_fill, bare_tip=args.bare_tip)
    try:
        out = stream_render.render(args.picture, annotation, args.output, args.hand, settings, args.total_ms)
    except ValueError as e:
        print("[err] %s" % e)
        return 1
    print("OUTPUT=" + out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
