"""Lumora: turns one picture into a self-contained canvas effect script.

    lumora.py picture [output.js] [--dai seconds] [--ma key] [--cau-hinh JSON] [--khong-xem]
    lumora.py --kiem

The script draws golden comets along the picture's lines, then lets the lines
glow and fades the picture in. Unless --khong-xem is given a preview page
(output without extension + "-xem.html") is written beside it. On success the
only output is one JSON line: js, ma, w, h, so_net and, with a preview, xem.
"""
import warnings

warnings.simplefilter("ignore")

import base64  # noqa: E402
import html  # noqa: E402
import json  # noqa: E402
import os  # noqa: E402
import re  # noqa: E402
import sys  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
MIN_POINTS = 20
# right, down, left, up, then the diagonals
NEIGHBOURS = [(1, 0), (0, 1), (-1, 0), (0, -1), (1, 1), (-1, 1), (1, -1), (-1, -1)]
HEADS_MARK = "/*DAU*/"
DATA_MARK = "/*DU_LIEU*/null"


class Failure(Exception):
    pass


def parse_args(argv):
    opts = {"dai": None, "ma": None, "cau_hinh": None, "khong_xem": False, "kiem": False}
    positional = []
    takes = {"--dai": "dai", "--ma": "ma", "--cau-hinh": "cau_hinh"}
    i = 0
    while i < len(argv):
        word = argv[i]
        if word in takes:
            if i + 1 >= len(argv):
                raise Failure("thiếu giá trị sau " + word)
            opts[takes[word]] = argv[i + 1]
            i += 2
            continue
        if word == "--khong-xem":
            opts["khong_xem"] = True
        elif word == "--kiem":
            opts["kiem"] = True
        elif word.startswith("--"):
            raise Failure("không hiểu tuỳ chọn " + word)
        else:
            positional.append(word)
        i += 1
    return opts, positional


def key_for(picture, given):
    if given:
        return given
    stem = os.path.splitext(os.path.basename(picture))[0]
    key = re.sub(r"[^0-9A-Za-z_]+", "_", stem).strip("_")
    return key or "anh"


def ink_neighbours(ink, x, y):
    h, w = ink.shape
    for dx, dy in NEIGHBOURS:
        nx, ny = x + dx, y + dy
        if 0 <= nx < w and 0 <= ny < h and ink[ny, nx]:
            yield (nx, ny)


def find_strokes(ink):
    """Walks the ink pixels into strokes of [x, y] points, longest first."""
    import numpy as np

    ys, xs = np.nonzero(ink)
    points = list(zip(xs.tolist(), ys.tolist()))  # row then column order
    ends = [p for p in points if sum(1 for _ in ink_neighbours(ink, p[0], p[1])) == 1]
    visited = set()
    strokes = []
    for start in ends + points:
        if start in visited:
            continue
        head = next((n for n in ink_neighbours(ink, start[0], start[1]) if n in visited), None)
        walk = [start]
        visited.add(start)
        cur = start
        while True:
            step = next((n for n in ink_neighbours(ink, cur[0], cur[1]) if n not in visited), None)
            if step is None:
                break
            visited.add(step)
            walk.append(step)
            cur = step
        tail = None
        if len(walk) > 2:
            on_walk = set(walk)
            tail = next((n for n in ink_neighbours(ink, cur[0], cur[1]) if n in visited and n not in on_walk), None)
        stroke = ([head] if head else []) + walk + ([tail] if tail else [])
        if len(stroke) >= MIN_POINTS:
            strokes.append(stroke)
    strokes.sort(key=len, reverse=True)
    return strokes


def simplify(stroke):
    import cv2
    import numpy as np

    pts = np.array(stroke, dtype=np.int32).reshape(-1, 1, 2)
    out = cv2.approxPolyDP(pts, 0.8, False)
    return [[int(p[0][0]), int(p[0][1])] for p in out]


def read_picture(path):
    import cv2
    import numpy as np

    try:
        raw = np.fromfile(path, dtype=np.uint8)
    except (OSError, ValueError):
        raw = None
    img = cv2.imdecode(raw, cv2.IMREAD_UNCHANGED) if raw is not None and raw.size else None
    if img is None:
        raise Failure("không đọc được ảnh: " + path)
    if img.dtype != np.uint8:
        img = (img / 257).astype(np.uint8) if img.dtype == np.uint16 else np.clip(img, 0, 255).astype(np.uint8)
    if img.ndim == 2:
        img = cv2.cvtColor(img, cv2.COLOR_GRAY2BGR)
    return img


def line_pixels(img):
    import cv2
    import numpy as np

    if img.shape[2] == 4:
        alpha = img[:, :, 3:4].astype(np.float32) / 255.0
        colour = (img[:, :, :3].astype(np.float32) * alpha).astype(np.uint8)
    else:
        colour = img[:, :, :3]
    grey = cv2.cvtColor(np.ascontiguousarray(colour), cv2.COLOR_BGR2GRAY)
    grey = cv2.createCLAHE(clipLimit=3.0, tileGridSize=(8, 8)).apply(grey)
    blur = cv2.GaussianBlur(grey, (5, 5), 0)
    v = float(np.median(blur))
    edges = cv2.Canny(blur, int(0.66 * v), int(min(255, 1.33 * v)))
    return edges > 0


def read_text(name):
    with open(os.path.join(HERE, name), encoding="utf-8") as f:
        return f.read()


def build_script(data):
    template = read_text("khuon.js")
    if HEADS_MARK not in template or DATA_MARK not in template:
        raise Failure("khuon.js thiếu chỗ đặt dữ liệu")
    text = template.replace(HEADS_MARK, read_text("dau.js"), 1)
    payload = json.dumps(data, ensure_ascii=False, separators=(",", ":"))
    at = text.index(DATA_MARK)
    return text[:at] + payload + text[at + len(DATA_MARK):]


def build_page(key, script):
    inline = (script + "\n" + read_text("xem.js")).replace("</script", "<\\/script")
    title = html.escape("Lumora — " + key)
    return (
        "<!doctype html>\n<html lang=\"vi\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>" + title + "</title>\n</head>\n"
        "<body data-lumora=\"" + html.escape(key, quote=True) + "\">\n"
        "<script>\n" + inline + "\n</script>\n</body>\n</html>\n"
    )


def generate(opts, positional):
    import cv2

    if not positional:
        raise Failure("cách dùng: lumora.py ảnh [ra.js] [--dai giây] [--ma khoá] [--cau-hinh JSON] [--khong-xem]"
                      " | lumora.py --kiem")
    picture = positional[0]
    output = positional[1] if len(positional) > 1 else os.path.splitext(picture)[0] + "-lumora.js"
    key = key_for(picture, opts["ma"])
    img = read_picture(picture)
    h, w = img.shape[:2]
    strokes = [simplify(s) for s in find_strokes(line_pixels(img))]

    cfg = {}
    if opts["cau_hinh"] is not None:
        try:
            cfg = json.loads(opts["cau_hinh"])
        except ValueError as e:
            raise Failure("cấu hình không phải JSON: %s" % e)
        if not isinstance(cfg, dict):
            raise Failure("cấu hình phải là một đối tượng JSON")
    if opts["dai"] is not None:
        try:
            cfg["dai"] = float(opts["dai"])
        except ValueError:
            raise Failure("--dai không phải số: " + opts["dai"])

    ok, webp = cv2.imencode(".webp", img, [cv2.IMWRITE_WEBP_QUALITY, 88])
    if not ok:
        raise Failure("không mã hoá được ảnh sang WebP")
    data = {
        "ma": key,
        "w": w,
        "h": h,
        "cfg": cfg,
        "ngan": max(20, round(max(w, h) / 32)),
        "anh": "data:image/webp;base64," + base64.b64encode(webp.tobytes()).decode("ascii"),
        "duong": strokes,
    }
    script = build_script(data)
    output = os.path.abspath(output)
    with open(output, "w", encoding="utf-8", newline="\n") as f:
        f.write(script)
    result = {"js": output, "ma": key, "w": w, "h": h, "so_net": len(strokes)}
    if not opts["khong_xem"]:
        page = os.path.splitext(output)[0] + "-xem.html"
        with open(page, "w", encoding="utf-8", newline="\n") as f:
            f.write(build_page(key, script))
        result["xem"] = page
    print(json.dumps(result))


def self_test():
    import cv2
    import numpy as np

    ink = np.zeros((60, 60), dtype=np.uint8)
    ink[10, 5:50] = 1  # a straight line of 45 points
    ink[11:40, 27] = 1  # a branch leaving its middle
    cv2.circle(ink, (44, 46), 6, 1, 1)  # a small circle
    ink[54:56, 4:6] = 1  # a 4-point speck
    strokes = find_strokes(ink.astype(bool))
    line = {(x, 10) for x in range(5, 50)}
    problems = []
    if len(strokes) != 3:
        problems.append("%d nét thay vì 3" % len(strokes))
    for s in strokes:
        for a, b in zip(s, s[1:]):
            if max(abs(a[0] - b[0]), abs(a[1] - b[1])) != 1:
                problems.append("hai điểm liền nhau không chạm: %s %s" % (a, b))
                break
    branch = [s for s in strokes if any(p[0] == 27 and p[1] > 20 for p in s)]
    if not branch or not (tuple(branch[0][0]) in line or tuple(branch[0][-1]) in line):
        problems.append("nhánh không nối vào đường thẳng")
    if problems:
        raise Failure("kiem hỏng: " + "; ".join(problems))
    print("kiem OK")


def main(argv):
    try:
        opts, positional = parse_args(argv)
        if opts["kiem"]:
            self_test()
        else:
            generate(opts, positional)
    except Failure as e:
        print(str(e), file=sys.stderr)
        return 1
    except OSError as e:
        print("lỗi tệp: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
