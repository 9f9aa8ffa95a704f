"""The hand-drawing library: draws a picture on a board as a hand with a
marker would, band by band, then colours it and holds it, writing each frame
once to a video.

The picture's line drawing (an adaptive threshold of its grey version) is cut
into a grid of cells; the pen walks the cells that hold ink, piece by piece,
and reveals the drawing along its way. render() is the whole run;
render_stream_whiteboard.py is its command line.
"""
import math
import os
import shutil
import subprocess
import sys

import cv2
import numpy as np

BOARD_BGR = np.array([0xE3, 0xF1, 0xF6], dtype=np.uint8)  # #F6F1E3
INK_BGR = np.array([0x2B, 0x2B, 0x2F], dtype=np.uint8)
HOLD_MS = 500


class Settings:
    def __init__(self, **kw):
        self.fps = 60
        self.grid_edge = 10
        self.sample_step = 2
        self.cap_long_edge = 1080
        self.brush_radius = 40
        self.ink_weight = 2
        self.color_weight = 1
        self.ink_threshold = 10
        self.reveal_radius = 4
        self.hand_height = 493
        self.tip = (0.0, 0.0)
        self.bg_match = True
        self.bg_threshold = 28
        self.ink_path = "grid"
        self.color_fill = "contour-wipe"
        self.bare_tip = False
        for k, v in kw.items():
            if v is not None:
                setattr(self, k, v)


# ---- Picture preparation.

def output_size(width, height, cap, cell):
    a = cell * 2 if cell % 2 else cell
    scale = cap / max(width, height)

    def side(v):
        return max(a, int(round(v * scale)) // a * a)

    return side(width), side(height)


def match_background(color, threshold):
    h, w = color.shape[:2]
    s = max(3, min(h, w) // 50)
    corners = np.concatenate([
        color[:s, :s].reshape(-1, 3), color[:s, w - s:].reshape(-1, 3),
        color[h - s:, :s].reshape(-1, 3), color[h - s:, w - s:].reshape(-1, 3)])
    bg = np.median(corners, axis=0)
    diff = np.abs(color.astype(np.int16) - bg.astype(np.int16)).sum(axis=2)
    out = color.copy()
    out[diff < threshold] = BOARD_BGR
    return out


def skeletonize(ink):
    """A morphological skeleton of the ink mask."""
    img = ink.astype(np.uint8) * 255
    skel = np.zeros_like(img)
    kernel = cv2.getStructuringElement(cv2.MORPH_CROSS, (3, 3))
    while cv2.countNonZero(img):
        eroded = cv2.erode(img, kernel)
        opened = cv2.dilate(eroded, kernel)
        skel |= cv2.subtract(img, opened)
        img = eroded
    return skel > 0


# ---- Pen paths over the cell grid.

NEIGHBOURS = [(-1, -1), (-1, 0), (-1, 1), (0, 1), (1, 1), (1, 0), (1, -1), (0, -1)]


class Piece:
    def __init__(self, cells):
        self.cells = cells  # array (n, 2) of (row, col)
        self.kind = "contour"
        self.path = []

    @property
    def box(self):
        r0, c0 = self.cells.min(axis=0)
        r1, c1 = self.cells.max(axis=0)
        return int(r0), int(c0), int(r1), int(c1)

    def centroid(self):
        return self.cells.mean(axis=0)


def split_bridges(cells):
    """Cuts a piece held together by a thin bridge at its widest valley."""
    if len(cells) < 40:
        return [cells]
    r0, c0 = cells.min(axis=0)
    r1, c1 = cells.max(axis=0)
    bw, bh = c1 - c0 + 1, r1 - r0 + 1
    if bw < 16 or bh < 10:
        return [cells]
    counts = np.bincount(cells[:, 1] - c0, minlength=bw)
    limit = max(3, math.ceil(0.30 * bh))
    best = None  # (width, start)
    i = 0
    while i < bw:
        if counts[i] <= limit and i > 4 and bw - 1 - i > 4:
            j = i
            while j + 1 < bw and counts[j + 1] <= limit and bw - 1 - (j + 1) > 4:
                j += 1
            width = j - i + 1
            if width >= 2 and (best is None or width > best[0]):
                best = (width, i)
            i = j + 1
        else:
            i += 1
    if best is None:
        return [cells]
    cut = c0 + best[1] + best[0] // 2
    left, right = cells[cells[:, 1] < cut], cells[cells[:, 1] >= cut]
    if len(left) < 20 or len(right) < 20:
        return [cells]
    return split_bridges(left) + split_bridges(right)


def find_pieces(active):
    n, labels = cv2.connectedComponents(active.astype(np.uint8), connectivity=8)
    pieces = []
    for label in range(1, n):
        rows, cols = np.nonzero(labels == label)
        for part in split_bridges(np.stack([rows, cols], axis=1)):
            pieces.append(part)
    if not pieces:
        return []
    total = sum(len(p) for p in pieces)
    small_max = max(3, int(total * 0.005))
    large = [p for p in pieces if len(p) > small_max]
    small = [p for p in pieces if len(p) <= small_max]
    if large and small:
        centroids = np.array([p.mean(axis=0) for p in large])
        for p in small:
            d = ((centroids - p.mean(axis=0)) ** 2).sum(axis=1)
            k = int(np.argmin(d))
            large[k] = np.concatenate([large[k], p])
        pieces = large
    return [Piece(p) for p in pieces]


def classify(pieces):
    subject = max(range(len(pieces)), key=lambda i: len(pieces[i].cells))
    for i, p in enumerate(pieces):
        r0, c0, r1, c1 = p.box
        h, w = r1 - r0 + 1, c1 - c0 + 1
        if i == subject:
            p.kind = "subject"
        elif h >= 2 and w >= 2.2 * h and len(p.cells) >= 0.5 * w * h:
            p.kind = "text"
        else:
            p.kind = "contour"
    rank = {"subject": 0, "text": 1, "contour": 2}
    return sorted(pieces, key=lambda p: (rank[p.kind], p.box[0], p.box[1]))


def group_regions(pieces):
    """Pieces whose boxes come within 2 cells of each other share a region."""
    regions = []  # [box, [pieces]]
    for p in pieces:
        box = list(p.box)
        members = [p]
        merged = True
        while merged:
            merged = False
            for reg in regions:
                b = reg[0]
                if (box[0] - 2 <= b[2] and b[0] <= box[2] + 2 and box[1] - 2 <= b[3] and b[1] <= box[3] + 2):
                    box = [min(box[0], b[0]), min(box[1], b[1]), max(box[2], b[2]), max(box[3], b[3])]
                    members = reg[1] + members
                    regions.remove(reg)
                    merged = True
                    break
        regions.append([box, members])
    order = {id(p): i for i, p in enumerate(pieces)}
    for reg in regions:
        reg[1].sort(key=lambda p: order[id(p)])
    regions.sort(key=lambda reg: order[id(reg[1][0])])
    return [reg[1] for reg in regions]


def nearest(cells, point):
    d = ((cells - point) ** 2).sum(axis=1)
    return int(np.argmin(d))


def walk_text(cells):
    path = []
    c0 = cells[:, 1].min()
    strip_of = (cells[:, 1] - c0) // 4
    last = None
    for s in range(int(strip_of.max()) + 1):
        rest = cells[strip_of == s]
        if len(rest) == 0:
            continue
        if last is None:
            k = int(np.lexsort((rest[:, 1], rest[:, 0]))[0])
        else:
            k = nearest(rest, last)
        while True:
            cur = rest[k]
            path.append((int(cur[0]), int(cur[1])))
            rest = np.delete(rest, k, axis=0)
            if len(rest) == 0:
                break
            k = nearest(rest, cur)
        last = np.array(path[-1])
    return path


def walk_cells(cells):
    unvisited = set(map(tuple, cells.tolist()))
    grid = {}
    for r, c in unvisited:
        grid[(r, c)] = True

    def density(cell):
        r, c = cell
        return sum(1 for dr in range(-2, 3) for dc in range(-2, 3) if (r + dr, c + dc) in grid)

    def free_neighbours(cell):
        r, c = cell
        return sum(1 for dr, dc in NEIGHBOURS if (r + dr, c + dc) in unvisited)

    start = min(unvisited, key=lambda cell: (-density(cell), cell[0], cell[1]))
    path = [start]
    unvisited.discard(start)
    direction = None
    cur = start
    while unvisited:
        options = []
        for k, (dr, dc) in enumerate(NEIGHBOURS):
            nb = (cur[0] + dr, cur[1] + dc)
            if nb in unvisited:
                turn = 0 if direction is None else min((k - direction) % 8, (direction - k) % 8)
                options.append((-free_neighbours(nb), turn, nb[0], nb[1], k, nb))
        if options:
            options.sort()
            _, _, _, _, direction, cur = options[0]
        else:
            rest = np.array(sorted(unvisited))
            cur = tuple(int(v) for v in rest[nearest(rest, np.array(cur))])
            direction = None
        path.append(cur)
        unvisited.discard(cur)
    return path


def chain(items, start_of, end_of, allow_reverse):
    """Chains items from the first: next the one whose start (or end) is
    nearest to the current end."""
    if not items:
        return []
    out = [items[0]]
    rest = items[1:]
    while rest:
        end = np.array(end_of(out[-1]))
        best = None
        for i, it in enumerate(rest):
            ds = ((np.array(start_of(it)) - end) ** 2).sum()
            if best is None or ds < best[0]:
                best = (ds, i, False)
            if allow_reverse:
                de = ((np.array(end_of(it)) - end) ** 2).sum()
                if de < best[0]:
                    best = (de, i, True)
        _, i, rev = best
        it = rest.pop(i)
        if rev:
            it.path.reverse()
        out.append(it)
    return out


class Region:
    def __init__(self, pieces):
        self.pieces = pieces
        self.path = [cell for p in pieces for cell in p.path]


def pen_path(active):
    """The ordered cells of one band's pen path."""
    if not active.any():
        return []
    pieces = classify(find_pieces(active))
    for p in pieces:
        p.path = walk_text(p.cells) if p.kind == "text" else walk_cells(p.cells)
    regions = []
    for members in group_regions(pieces):
        chained = chain(members, lambda p: p.path[0], lambda p: p.path[-1], True)
        regions.append(Region(chained))
    regions = chain(regions, lambda r: r.path[0], lambda r: r.path[-1], False)
    return [cell for r in regions for cell in r.path]


def pen_positions(cells, edge, step):
    """Pen positions (x, y, down, cell) along the cell centres, with extra
    positions every `step` pixels between neighbouring cells."""
    out = []
    prev = None
    for cell in cells:
        cx, cy = cell[1] * edge + edge / 2.0, cell[0] * edge + edge / 2.0
        if prev is not None and max(abs(cell[0] - prev[0]), abs(cell[1] - prev[1])) == 1:
            px, py = prev[1] * edge + edge / 2.0, prev[0] * edge + edge / 2.0
            dist = math.hypot(cx - px, cy - py)
            n = int(dist // step)
            for i in range(1, n):
                t = i * step / dist
                out.append((px + (cx - px) * t, py + (cy - py) * t, True, None))
            out.append((cx, cy, True, cell))
        else:
            out.append((cx, cy, False, cell))
        prev = cell
    return out


# ---- The hand.

def load_hand(path, height):
    if path:
        img = cv2.imread(path, cv2.IMREAD_UNCHANGED)
    else:
        img = None
    if img is not None and img.ndim == 3:
        if img.shape[2] == 4:
            mask = img[:, :, 3].astype(np.float32) / 255.0
            rgb = img[:, :, :3]
        else:
            rgb = img
            mask = (~np.all(rgb > 250, axis=2)).astype(np.float32)
        ys, xs = np.nonzero(mask > 0)
        if len(ys):
            y0, y1, x0, x1 = ys.min(), ys.max() + 1, xs.min(), xs.max() + 1
            rgb, mask = rgb[y0:y1, x0:x1], mask[y0:y1, x0:x1]
            scale = height / rgb.shape[0]
            size = (max(1, int(round(rgb.shape[1] * scale))), height)
            rgb = cv2.resize(rgb, size, interpolation=cv2.INTER_AREA)
            mask = cv2.resize(mask, size, interpolation=cv2.INTER_AREA)
            return rgb, mask, (0.0, 0.0)
    return drawn_marker(height) + ((0.5, 0.70),)


def drawn_marker(height):
    w = max(8, height // 4)
    rgb = np.zeros((height, w, 3), dtype=np.uint8)
    mask = np.zeros((height, w), dtype=np.uint8)
    tip_y = int(height * 0.70)
    cx = w // 2
    body = np.array([[cx - w // 3, 0], [cx + w // 3, 0], [cx + w // 3, tip_y - w // 2], [cx, tip_y],
                     [cx - w // 3, tip_y - w // 2]], dtype=np.int32)
    cv2.fillPoly(mask, [body], 255)
    cv2.fillPoly(rgb, [body], (60, 60, 200))
    cv2.rectangle(rgb, (cx - w // 3, 0), (cx + w // 3, tip_y // 3), (40, 40, 40), -1)
    return rgb, mask.astype(np.float32) / 255.0


class Hand:
    def __init__(self, path, height, bare):
        self.bare = bare
        if not bare:
            self.rgb, self.mask, anchor = load_hand(path, height)
            h, w = self.mask.shape
            self.ax, self.ay = int(anchor[0] * w), int(anchor[1] * h)
            self.mask3 = self.mask[:, :, None]

    def draw(self, frame, x, y):
        if self.bare:
            return frame
        fh, fw = frame.shape[:2]
        h, w = self.mask.shape
        x0, y0 = int(round(x)) - self.ax, int(round(y)) - self.ay
        fx0, fy0, fx1, fy1 = max(0, x0), max(0, y0), min(fw, x0 + w), min(fh, y0 + h)
        if fx0 >= fx1 or fy0 >= fy1:
            return frame
        hx0, hy0 = fx0 - x0, fy0 - y0
        hx1, hy1 = hx0 + (fx1 - fx0), hy0 + (fy1 - fy0)
        m = self.mask3[hy0:hy1, hx0:hx1]
        roi = frame[fy0:fy1, fx0:fx1].astype(np.float32)
        frame[fy0:fy1, fx0:fx1] = (roi * (1 - m) + self.rgb[hy0:hy1, hx0:hx1] * m).astype(np.uint8)
        return frame


# ---- The run.

class Writer:
    """Writes frames and prints the progress percent when it changes."""

    def __init__(self, path, fps, size, total_frames):
        self.video = cv2.VideoWriter(path, cv2.VideoWriter_fourcc(*"mp4v"), fps, size)
        if not self.video.isOpened():
            raise RuntimeError("không mở được bộ ghi video " + path)
        self.count = 0
        self.total = max(1, total_frames)
        self.last = None

    def write(self, frame):
        self.video.write(frame)
        self.count += 1
        pct = min(99, self.count * 100 // self.total)
        if pct != self.last:
            self.last = pct
            print("TELLVANE_WB_PERCENT=%d" % pct, flush=True)

    def close(self):
        self.video.release()


def frames_for(ms, fps):
    return max(1, int(round(ms * fps / 1000.0)))


def soft_disc(radius):
    yy, xx = np.mgrid[-radius:radius + 1, -radius:radius + 1]
    d = np.sqrt(xx * xx + yy * yy)
    inner = 0.75 * radius
    alpha = np.clip((radius - d) / max(1e-6, radius - inner), 0.0, 1.0)
    alpha[d <= inner] = 1.0
    return alpha.astype(np.float32)


def stamp(board, color, mask, x, y, disc):
    r = disc.shape[0] // 2
    h, w = board.shape[:2]
    x, y = int(round(x)), int(round(y))
    x0, y0, x1, y1 = max(0, x - r), max(0, y - r), min(w, x + r + 1), min(h, y + r + 1)
    if x0 >= x1 or y0 >= y1:
        return
    a = disc[y0 - (y - r):y1 - (y - r), x0 - (x - r):x1 - (x - r)] * mask[y0:y1, x0:x1]
    a = a[:, :, None]
    roi = board[y0:y1, x0:x1].astype(np.float32)
    board[y0:y1, x0:x1] = (roi + (color[y0:y1, x0:x1].astype(np.float32) - roi) * a + 0.5).astype(np.uint8)


def farthest_first(chunks):
    cents = [np.mean(np.array([(p[0], p[1]) for p in c]), axis=0) for c in chunks]
    order = [0]
    left = list(range(1, len(chunks)))
    while left:
        best = None
        for i in left:
            d = min(((cents[i] - cents[j]) ** 2).sum() for j in order)
            if best is None or d > best[0]:
                best = (d, i)
        order.append(best[1])
        left.remove(best[1])
    return order


class Band:
    def __init__(self, rect, start, duration):
        self.rect = rect  # x, y, w, h in output pixels
        self.start = start
        self.duration = duration
        self.mask = None
        self.positions = []


def scale_rect(region, sx, sy, w, h):
    x0 = min(w, max(0, int(round(region.get("x", 0) * sx))))
    y0 = min(h, max(0, int(round(region.get("y", 0) * sy))))
    x1 = min(w, max(0, int(round((region.get("x", 0) + region.get("width", 0)) * sx))))
    y1 = min(h, max(0, int(round((region.get("y", 0) + region.get("height", 0)) * sy))))
    return x0, y0, x1 - x0, y1 - y0


def render(picture_path, annotation, out_path, hand_path, settings, total_ms=None):
    data = np.fromfile(picture_path, dtype=np.uint8)
    picture = cv2.imdecode(data, cv2.IMREAD_COLOR) if data.size else None
    if picture is None:
        raise ValueError("không đọc được ảnh " + picture_path)
    elements = sorted(annotation.get("elements") or [], key=lambda e: (e.get("reveal") or {}).get("startMs", 0))
    if not elements:
        raise ValueError("annotation không có phần tử nào")
    fps = settings.fps
    ph, pw = picture.shape[:2]
    ow, oh = output_size(pw, ph, settings.cap_long_edge, settings.grid_edge)
    edge = settings.grid_edge
    color = cv2.resize(picture, (ow, oh), interpolation=cv2.INTER_AREA)
    grey = cv2.cvtColor(color, cv2.COLOR_BGR2GRAY)
    thresh = cv2.adaptiveThreshold(grey, 255, cv2.ADAPTIVE_THRESH_GAUSSIAN_C, cv2.THRESH_BINARY, 15, 10)
    ink = thresh < settings.ink_threshold
    if settings.bg_match:
        color = match_background(color, settings.bg_threshold)
    walk_ink = skeletonize(ink) if settings.ink_path == "skeleton" else ink

    canvas = annotation.get("canvas") or {}
    sx = ow / float(canvas.get("width") or ow)
    sy = oh / float(canvas.get("height") or oh)
    bands = []
    for e in elements:
        rev = e.get("reveal") or {}
        b = Band(scale_rect(e.get("region") or {}, sx, sy, ow, oh), int(rev.get("startMs", 0)),
                 int(rev.get("durationMs", 0)))
        b.protected = [scale_rect(p, sx, sy, ow, oh) for p in rev.get("protectedRegions") or []]
        bands.append(b)
    union = np.zeros((oh, ow), dtype=bool)
    for i, b in enumerate(bands):
        m = np.zeros((oh, ow), dtype=bool)
        x, y, w, h = b.rect
        m[y:y + h, x:x + w] = True
        for later in bands[i + 1:]:
            lx, ly, lw, lh = later.rect
            m[ly:ly + lh, lx:lx + lw] = False
        for px, py, pw_, ph_ in b.protected:
            m[py:py + ph_, px:px + pw_] = False
        b.mask = m
        union |= m
        rows, cols = oh // edge, ow // edge
        cell_ink = (walk_ink & m)[:rows * edge, :cols * edge].reshape(rows, edge, cols, edge).any(axis=(1, 3))
        b.positions = pen_positions(pen_path(cell_ink), edge, settings.sample_step)

    ends = [b.start + b.duration for b in bands]
    total = total_ms if total_ms else int(annotation.get("sceneDurationMs") or 0)
    if not total:
        total = max(ends) + 1000
    total_frames = int(round(total / 1000.0 * fps))

    raw = out_path[:-4] + "_raw.mp4" if out_path.lower().endswith(".mp4") else out_path + "_raw.mp4"
    os.makedirs(os.path.dirname(os.path.abspath(out_path)), exist_ok=True)
    writer = Writer(raw, fps, (ow, oh), total_frames)
    hand = Hand(hand_path, settings.hand_height, settings.bare_tip)
    board = np.empty((oh, ow, 3), dtype=np.uint8)
    board[:] = BOARD_BGR
    ink_draw = ink & union
    r = settings.reveal_radius
    state = {"pen": None}

    def emit(pen=None):
        frame = board.copy()
        if pen is not None:
            hand.draw(frame, pen[0], pen[1])
        writer.write(frame)

    def hold_until(ms, pen=None):
        target = int(round(ms * fps / 1000.0))
        while writer.count < target:
            emit(pen)

    def reveal(band, p0, p1):
        x0, y0 = int(min(p0[0], p1[0])) - r - 1, int(min(p0[1], p1[1])) - r - 1
        x1, y1 = int(max(p0[0], p1[0])) + r + 2, int(max(p0[1], p1[1])) + r + 2
        x0, y0, x1, y1 = max(0, x0), max(0, y0), min(ow, x1), min(oh, y1)
        if x0 >= x1 or y0 >= y1:
            return
        trail = np.zeros((y1 - y0, x1 - x0), dtype=np.uint8)
        cv2.line(trail, (int(round(p0[0])) - x0, int(round(p0[1])) - y0),
                 (int(round(p1[0])) - x0, int(round(p1[1])) - y0), 1, thickness=2 * r + 1)
        sel = (trail > 0) & ink[y0:y1, x0:x1] & band.mask[y0:y1, x0:x1]
        board[y0:y1, x0:x1][sel] = INK_BGR

    def fill_cell(band, cell):
        y0, x0 = cell[0] * edge, cell[1] * edge
        sel = ink[y0:y0 + edge, x0:x0 + edge] & band.mask[y0:y0 + edge, x0:x0 + edge]
        board[y0:y0 + edge, x0:x0 + edge][sel] = INK_BGR

    def ink_band(band, ms):
        frames = frames_for(ms, fps)
        pos = band.positions
        if not pos:
            for _ in range(frames):
                emit((ow / 2.0, oh / 2.0))
            state["pen"] = (ow / 2.0, oh / 2.0)
            return
        n = len(pos)
        done = -1
        for f in range(frames):
            idx = n - 1 if frames == 1 else int(round(f * (n - 1) / (frames - 1)))
            for k in range(done + 1, idx + 1):
                x, y, down, cell = pos[k]
                if down and k > 0:
                    reveal(band, pos[k - 1], pos[k])
                if cell is not None:
                    fill_cell(band, cell)
            done = max(done, idx)
            emit(pos[idx])
        state["pen"] = pos[-1][:2]

    order = annotation.get("phaseOrder") or ""
    if order == "ink-then-color":
        for b in bands:
            hold_until(b.start, state["pen"])
            ink_band(b, b.duration)
        color_ms = int(annotation.get("colorPhaseMs") or 0)
        if color_ms <= 0:
            color_ms = max(0, total - int(writer.count * 1000 / fps))
        frames = frames_for(color_ms, fps)
        centres = [(p[0], p[1]) for b in bands for p in b.positions if p[3] is not None]
        radius = min(max(min(ow, oh) // 22, 6), 54)
        if centres:
            disc = soft_disc(radius)
            mask = union.astype(np.float32)
            n = len(centres)
            k = min(14, n)
            chunks = [centres[n * i // k:n * (i + 1) // k] for i in range(k)]
            stamps = [p for i in farthest_first(chunks) for p in chunks[i]]
            done = 0
            for f in range(frames):
                upto = len(stamps) * (f + 1) // frames
                for p in stamps[done:upto]:
                    stamp(board, color, mask, p[0], p[1], disc)
                done = max(done, upto)
                emit(stamps[max(0, done - 1)])
        else:
            for _ in range(frames):
                emit(state["pen"])
        board[union] = color[union]
    else:
        for b in bands:
            hold_until(b.start, state["pen"])
            ink_ms = b.duration * settings.ink_weight // (settings.ink_weight + settings.color_weight)
            ink_band(b, ink_ms)
            color_band(b, b.duration - ink_ms, settings, board, color, ink, emit, fps, state)
    board[:] = color
    elapsed = writer.count * 1000.0 / fps
    hold_until(max(total, elapsed + HOLD_MS))
    writer.close()
    return encode(raw, out_path)


def color_band(band, ms, settings, board, color, ink, emit, fps, state):
    frames = frames_for(ms, fps)
    x, y, w, h = band.rect
    if w <= 0 or h <= 0:
        for _ in range(frames):
            emit(state["pen"])
        return
    if settings.color_fill == "brush" and band.positions:
        disc = soft_disc(settings.brush_radius)
        mask = band.mask.astype(np.float32)
        pos = band.positions
        done = 0
        for f in range(frames):
            upto = len(pos) * (f + 1) // frames
            for p in pos[done:upto]:
                stamp(board, color, mask, p[0], p[1], disc)
            done = max(done, upto)
            emit(pos[max(0, done - 1)][:2])
        state["pen"] = pos[-1][:2]
    else:
        # A wavy front moving down the band, slowed where it crosses ink:
        # each column's cost runs higher through its ink pixels.
        cost = np.cumsum(1.0 + 3.0 * ink[y:y + h, x:x + w], axis=0)
        full = cost[-1:, :]
        wave = 0.04 * np.sin(np.arange(w) / max(8.0, w / 6.0) * 2 * math.pi)
        sub_mask = band.mask[y:y + h, x:x + w]
        for f in range(frames):
            t = (f + 1) / frames * 1.08
            shown = (cost <= full * (t + wave)[None, :]) & sub_mask
            roi = board[y:y + h, x:x + w]
            roi[shown] = color[y:y + h, x:x + w][shown]
            front = int(min(h - 1, t * h))
            emit((x + w / 2.0, y + front))
        board[y:y + h, x:x + w][sub_mask] = color[y:y + h, x:x + w][sub_mask]
        state["pen"] = (x + w / 2.0, y + h - 1)


def encode(raw, out_path):
    """Converts the MPEG-4 Part 2 frames to H.264: with ffmpeg when found,
    else with PyAV. Returns the output path, or "" when neither worked (the
    raw file is then kept)."""
    ffmpeg = shutil.which("ffmpeg")
    if ffmpeg:
        run = subprocess.run([ffmpeg, "-y", "-v", "error", "-i", raw, "-c:v", "libx264", "-crf", "20",
                              "-pix_fmt", "yuv420p", out_path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if run.returncode == 0 and os.path.isfile(out_path):
            os.remove(raw)
            return out_path
        print("[warn] ffmpeg không chuyển được sang H.264: %s" % run.stdout.decode("utf-8", "replace").strip())
    try:
        pyav_h264(raw, out_path, crf=28)
        os.remove(raw)
        return out_path
    except Exception as e:  # noqa: BLE001 - any PyAV failure leaves the raw file
        print("[warn] PyAV không chuyển được sang H.264: %s" % e)
        return ""


def pyav_h264(inputs, out_path, crf, size=None, rate=None):
    import av
    if isinstance(inputs, str):
        inputs = [inputs]
    out = av.open(out_path, "w")
    stream = None
    try:
        for path in inputs:
            src = av.open(path)
            try:
                vs = src.streams.video[0]
                if stream is None:
                    r = rate or vs.average_rate or 30
                    stream = out.add_stream("h264", rate=r)
                    w, h = size or (vs.codec_context.width, vs.codec_context.height)
                    stream.width, stream.height = w - w % 2, h - h % 2
                    stream.pix_fmt = "yuv420p"
                    stream.options = {"crf": str(crf), "preset": "medium"}
                for frame in src.decode(vs):
                    img = frame.to_ndarray(format="bgr24")
                    if img.shape[1] != stream.width or img.shape[0] != stream.height:
                        img = cv2.resize(img, (stream.width, stream.height), interpolation=cv2.INTER_AREA)
                    vf = av.VideoFrame.from_ndarray(img, format="bgr24")
                    for packet in stream.encode(vf):
                        out.mux(packet)
            finally:
                src.close()
        if stream is not None:
            for packet in stream.encode():
                out.mux(packet)
    finally:
        out.close()


def main(argv):
    print("stream_render.py là thư viện; hãy chạy render_stream_whiteboard.py", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
