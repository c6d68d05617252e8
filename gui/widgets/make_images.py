#!/usr/bin/env python3
"""Writes the widgets' images into a bundle folder: box and title nine-patches, line
images, alarm box parts, the reset symbol and the icons in every colour, and the
gauges' backgrounds and needles and the bars' block, fill and shine images.

usage: make_images.py [--flat] <bundle folder>

Without --flat the shapes are flat, rounded boxes with a darker frame; with --flat
every file is one known colour (for the widget test bundle), and the list
"images.lst" names each image with its size, colour and nine-patch spans so that
the memory render manager can stand in for the files.
"""
import math
import os
import struct
import sys
import zlib

COLOURS = {
    "white": 0xFFFFFF, "white1": 0xF0F0F0, "white2": 0xE0E0E0, "red": 0xE02020, "yellow": 0xF0E010,
    "orange": 0xF08010, "green": 0x20C040, "blue": 0x3050D0, "violet": 0x9030C0, "grey": 0x808080,
    "black": 0x000000, "black1": 0x101010, "black2": 0x202020,
}
CLASSIC = ["white1", "white2", "red", "yellow", "orange", "green", "blue", "violet", "grey", "black1", "black2"]
MODERN_BOX = ["white", "red", "yellow", "orange", "green", "blue", "violet", "grey", "black"]
MODERN_ALARM = ["white", "red", "yellow", "orange", "green", "blue", "violet", "grey"]
ICON_COLOURS = MODERN_BOX
ICONS = [
    ("cross", 75, 75), ("plus", 75, 75), ("minus", 75, 23), ("warning_filled", 75, 65),
    ("warning_lights", 75, 65), ("turn_indicator_left", 47, 45), ("turn_indicator_right", 47, 45),
    ("water_temp", 75, 68), ("oil", 75, 32), ("mil_engine", 75, 53), ("gear", 75, 75),
    ("gear_warning", 75, 75), ("fuelstation", 68, 68), ("high_beam_lights", 75, 68),
    ("low_beam_lights", 75, 68), ("sidelight", 72, 39), ("light", 75, 69), ("lap_stopwatch", 62, 70),
    ("speedo", 61, 61), ("signalhorn", 75, 47), ("windshield", 74, 74), ("windshield_washer_fluid", 73, 58),
]
BOX = 24      # nine-patch content size
STRETCH = 8   # first stretched column and row, span 8
GAUGE_COLOURS = ["white", "red", "yellow", "orange", "green", "blue", "violet"]
BAR_BOX = 90      # the bars' blocks and fills: one layout, 89 and more content pixels
BAR_STRETCH = 4   # stretched from column and row 4, span 82


def write_png(path, w, h, rows):
    """rows: h byte strings of w RGBA pixels."""
    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + r for r in rows)
    head = struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def rgba(rgb, a=0xFF):
    return bytes(((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF, a))


def darker(rgb):
    return (((rgb >> 16) & 0xFF) * 3 // 5 << 16) | (((rgb >> 8) & 0xFF) * 3 // 5 << 8) | ((rgb & 0xFF) * 3 // 5)


def shape(w, h, rgb, flat, radius, left=True, right=True):
    """w x h pixels: one colour (flat), or a rounded box with a darker frame. A side
    that is not closed (left, right False) has neither corners nor frame, so that the
    parts of one box drawn side by side join without a seam."""
    rows = []
    lo = radius if left else -w
    hi = w - 1 - radius if right else 2 * w
    for y in range(h):
        row = b""
        for x in range(w):
            if flat:
                row += rgba(rgb)
                continue
            cx = min(max(x, lo), hi)
            cy = min(max(y, radius), h - 1 - radius)
            d2 = (x - cx) ** 2 + (y - cy) ** 2
            edge = (left and x < 2) or (right and x >= w - 2) or y < 2 or y >= h - 2
            if d2 > radius * radius:
                row += rgba(0, 0)
            elif d2 > (radius - 2) ** 2 or edge:
                row += rgba(darker(rgb))
            else:
                row += rgba(rgb)
        rows.append(row)
    return rows


def ninepatch(path, rgb, flat, box=BOX, start=STRETCH, span=STRETCH, left=True, right=True):
    """A box x box body inside the one-pixel guide border, stretched at start..start+span-1."""
    body = shape(box, box, rgb, flat, 6, left, right)
    w = box + 2
    guide = lambda on: rgba(0) if on else rgba(0, 0)
    top = b"".join(guide(start + 1 <= x <= start + span) for x in range(w))
    rows = [top]
    for y in range(box):
        rows.append(guide(start <= y < start + span) + body[y] + rgba(0, 0))
    rows.append(rgba(0, 0) * w)
    write_png(path, w, box + 2, rows)


class Bundle:
    def __init__(self, out, flat):
        self.out, self.flat, self.lst = out, flat, []

    def image(self, name, w, h, rgb, radius=4, figure=None):
        """A rounded box, or with figure (primitives, see draw) that figure in rgb on a
        transparent ground; flat, one colour either way."""
        if figure is None or self.flat:
            rows = shape(w, h, rgb, self.flat, min(radius, w // 2, h // 2))
        else:
            rows = draw(w, h, rgb, figure)
        write_png(os.path.join(self.out, name), w, h, rows)
        self.lst.append("%s %d %d 0x%08x" % (name, w, h, 0xFF000000 | rgb))

    def nine(self, name, rgb, box=BOX, start=STRETCH, span=STRETCH, left=True, right=True):
        ninepatch(os.path.join(self.out, name), rgb, self.flat, box, start, span, left, right)
        self.lst.append("%s %d %d 0x%08x %d %d %d %d" % (name, box, box, 0xFF000000 | rgb, start, span, start, span))


def inverted(rgb):
    return rgb ^ 0xFFFFFF


def brighter(rgb):
    """The same hue, a quarter brighter (the last lit block of a bar)."""
    return sum(min(255, ((rgb >> k) & 0xFF) * 5 // 4) << k for k in (16, 8, 0))


# Figures: lists of primitives in the image's pixel coordinates, each adding its area
# ("+") or cutting it out ("-") in order; draw() covers each pixel with 4 x 4 samples,
# so that edges are smoothed in the alpha channel.
def inside(prim, x, y):
    kind = prim[1]
    a = prim[2:]
    if kind == "rect":
        return a[0] <= x <= a[2] and a[1] <= y <= a[3]
    if kind == "circle":
        return (x - a[0]) ** 2 + (y - a[1]) ** 2 <= a[2] ** 2
    if kind == "ring":
        d2 = (x - a[0]) ** 2 + (y - a[1]) ** 2
        if not a[2] ** 2 <= d2 <= a[3] ** 2:
            return False
        if len(a) == 4:
            return True
        ang = math.degrees(math.atan2(y - a[1], x - a[0])) % 360
        return (ang - a[4]) % 360 <= (a[5] - a[4]) % 360
    if kind == "line":
        x0, y0, x1, y1, t = a
        dx, dy = x1 - x0, y1 - y0
        k = max(0.0, min(1.0, ((x - x0) * dx + (y - y0) * dy) / float(dx * dx + dy * dy)))
        return (x - x0 - k * dx) ** 2 + (y - y0 - k * dy) ** 2 <= (t / 2.0) ** 2
    if kind == "poly":
        pts, hit = a[0], False
        for i in range(len(pts)):
            (xa, ya), (xb, yb) = pts[i], pts[i - 1]
            if (ya > y) != (yb > y) and x < xa + (y - ya) * (xb - xa) / float(yb - ya):
                hit = not hit
        return hit
    raise ValueError(kind)


def bounds(prim):
    """x0, y0, x1, y1 that hold the primitive's area."""
    kind, a = prim[1], prim[2:]
    if kind == "rect":
        return a[0], a[1], a[2], a[3]
    if kind in ("circle", "ring"):
        r = a[2] if kind == "circle" else a[3]
        return a[0] - r, a[1] - r, a[0] + r, a[1] + r
    if kind == "line":
        t = a[4] / 2.0
        return min(a[0], a[2]) - t, min(a[1], a[3]) - t, max(a[0], a[2]) + t, max(a[1], a[3]) + t
    xs, ys = [p[0] for p in a[0]], [p[1] for p in a[0]]
    return min(xs), min(ys), max(xs), max(ys)


_coverage = {}


def coverage(w, h, figure):
    """The figure's alpha per pixel (made once per figure and size)."""
    key = (w, h, repr(figure))
    if key not in _coverage:
        boxes = [bounds(p) for p in figure]
        rows = []
        for y in range(h):
            row = []
            for x in range(w):
                near = [p for p, (x0, y0, x1, y1) in zip(figure, boxes) if x0 <= x + 1 and x <= x1 and y0 <= y + 1 and y <= y1]
                n = 0
                if any(p[0] == "+" for p in near):
                    for sy in range(4):
                        for sx in range(4):
                            px, py, on = x + (sx + 0.5) / 4, y + (sy + 0.5) / 4, False
                            for prim in near:
                                if inside(prim, px, py):
                                    on = prim[0] == "+"
                            n += on
                row.append(n * 255 // 16)
            rows.append(row)
        _coverage[key] = rows
    return _coverage[key]


def draw(w, h, rgb, figure):
    return [b"".join(rgba(rgb, a) if a else rgba(0, 0) for a in row) for row in coverage(w, h, figure)]


def triangle(w, h, inset=0.0):
    """The warning triangle filling w x h, its sides moved inwards by inset."""
    return [(w / 2.0, inset * 2.0), (w - inset * 1.73, h - inset), (inset * 1.73, h - inset)]


# The icons' pictograms at their design size (the icon table's width and height).
def icon_figure(name, w, h):
    cx, cy = w / 2.0, h / 2.0
    m = min(w, h)
    excl = [("-", "line", cx, h * 0.36, cx, h * 0.66, m * 0.11), ("-", "circle", cx, h * 0.82, m * 0.065)]
    gear = [("+", "ring", cx, cy, m * 0.22, m * 0.40)]
    gear += [("+", "line", cx + m * 0.36 * math.cos(math.radians(a)), cy + m * 0.36 * math.sin(math.radians(a)),
              cx + m * 0.48 * math.cos(math.radians(a)), cy + m * 0.48 * math.sin(math.radians(a)), m * 0.13)
             for a in range(0, 360, 45)]
    lamp = [("+", "circle", w * 0.62, cy, h * 0.42), ("+", "rect", w * 0.62, cy - h * 0.42, w * 0.70, cy + h * 0.42),
            ("-", "rect", w * 0.70, 0, w, h), ("-", "ring", w * 0.62, cy, 0, h * 0.28, 90, 270)]
    windshield = [("+", "ring", cx, h * 1.1, h * 0.55, h * 1.05, 200, 340), ("-", "ring", cx, h * 1.1, h * 0.62, h * 0.97, 203, 337)]
    figures = {
        "cross": [("+", "line", 8, 8, w - 8, h - 8, m * 0.2), ("+", "line", w - 8, 8, 8, h - 8, m * 0.2)],
        "plus": [("+", "rect", cx - m * 0.1, 6, cx + m * 0.1, h - 6), ("+", "rect", 6, cy - m * 0.1, w - 6, cy + m * 0.1)],
        "minus": [("+", "rect", 6, 4, w - 6, h - 4)],
        "warning_filled": [("+", "poly", triangle(w, h))] + excl,
        "warning_lights": [("+", "poly", triangle(w, h)), ("-", "poly", triangle(w, h, m * 0.11)),
                           ("+", "poly", triangle(w, h, m * 0.21)), ("-", "poly", triangle(w, h, m * 0.29))],
        "turn_indicator_left": [("+", "poly", [(0, cy), (w * 0.5, 0), (w * 0.5, h * 0.3), (w, h * 0.3), (w, h * 0.7),
                                                (w * 0.5, h * 0.7), (w * 0.5, h)])],
        "turn_indicator_right": [("+", "poly", [(w, cy), (w * 0.5, 0), (w * 0.5, h * 0.3), (0, h * 0.3), (0, h * 0.7),
                                                 (w * 0.5, h * 0.7), (w * 0.5, h)])],
        "water_temp": [("+", "rect", cx - 5, 2, cx + 5, h * 0.62), ("+", "circle", cx, h * 0.62, 9),
                       ("+", "rect", cx, h * 0.2, cx + 16, h * 0.26), ("+", "rect", cx, h * 0.38, cx + 16, h * 0.44),
                       ("+", "line", 4, h * 0.9, w * 0.3, h * 0.8, 5), ("+", "line", w * 0.7, h * 0.8, w - 4, h * 0.9, 5)],
        "oil": [("+", "poly", [(w * 0.08, h * 0.35), (w * 0.62, h * 0.35), (w * 0.95, h * 0.1), (w * 0.7, h * 0.95),
                               (w * 0.08, h * 0.95)]), ("+", "rect", w * 0.3, 0, w * 0.45, h * 0.35),
                ("+", "circle", w * 0.95, h * 0.55, 3.5)],
        "mil_engine": [("+", "rect", w * 0.2, h * 0.25, w * 0.8, h * 0.9), ("+", "rect", w * 0.35, 0, w * 0.65, h * 0.25),
                       ("+", "rect", 2, h * 0.4, w * 0.2, h * 0.75), ("+", "rect", w * 0.8, h * 0.35, w - 2, h * 0.8),
                       ("-", "rect", w * 0.3, h * 0.4, w * 0.7, h * 0.75)],
        "gear": gear,
        "gear_warning": gear + [("+", "circle", cx, cy, m * 0.23),
                                ("-", "rect", cx - m * 0.04, cy - m * 0.16, cx + m * 0.04, cy + m * 0.05),
                                ("-", "circle", cx, cy + m * 0.12, m * 0.045)],
        "fuelstation": [("+", "rect", w * 0.1, h * 0.05, w * 0.6, h * 0.95), ("-", "rect", w * 0.2, h * 0.15, w * 0.5, h * 0.4),
                        ("+", "line", w * 0.6, h * 0.3, w * 0.85, h * 0.45, 5), ("+", "line", w * 0.85, h * 0.45, w * 0.85, h * 0.8, 5)],
        "high_beam_lights": lamp + [("+", "rect", 2, cy + d * h * 0.2 - 2.5, w * 0.4, cy + d * h * 0.2 + 2.5) for d in (-1.5, -0.5, 0.5, 1.5)],
        "low_beam_lights": lamp + [("+", "line", 3, cy + d * h * 0.2 + 8, w * 0.4, cy + d * h * 0.2 - 2, 5) for d in (-1.5, -0.5, 0.5, 1.5)],
        "sidelight": [("+", "circle", w * 0.3, cy, h * 0.3), ("+", "circle", w * 0.7, cy, h * 0.3),
                      ("-", "circle", w * 0.3, cy, h * 0.16), ("-", "circle", w * 0.7, cy, h * 0.16)],
        "light": [("+", "circle", cx, cy, m * 0.22)] + [
            ("+", "line", cx + m * 0.3 * math.cos(math.radians(a)), cy + m * 0.3 * math.sin(math.radians(a)),
             cx + m * 0.46 * math.cos(math.radians(a)), cy + m * 0.46 * math.sin(math.radians(a)), m * 0.07)
            for a in range(0, 360, 45)],
        "lap_stopwatch": [("+", "ring", cx, h * 0.58, w * 0.34, w * 0.46), ("+", "rect", cx - 5, 0, cx + 5, h * 0.14),
                          ("+", "line", cx, h * 0.58, cx + w * 0.2, h * 0.4, 5)],
        "speedo": [("+", "ring", cx, cy, m * 0.36, m * 0.48, 135, 45), ("+", "line", cx, cy, cx + m * 0.3, cy - m * 0.2, 5),
                   ("+", "circle", cx, cy, 5)],
        "signalhorn": [("+", "poly", [(w * 0.05, h * 0.35), (w * 0.35, h * 0.35), (w * 0.95, 0), (w * 0.95, h),
                                      (w * 0.35, h * 0.65), (w * 0.05, h * 0.65)])],
        "windshield": windshield + [("+", "line", cx, h * 0.9, cx - w * 0.25, h * 0.2, 4)],
        "windshield_washer_fluid": windshield + [("+", "circle", cx + d * 12, h * 0.72, 4) for d in (-1, 0, 1)],
    }
    return figures[name]


# The modern gauges' small needle at its design size (58 x 103 for a gauge of 240): a
# pointer along the rotation axis, which lies 1.9 pixels above the image's bottom edge
# (the gauge's centre 56.5 pixels left of the image), all of it on the scale's side of
# the axis and within 112 pixels of the centre, inside the gauge's ring of radius 115
# at every angle.
def needle_figure(w, h, clockwise):
    axis = h - 1.92 if clockwise else 1.92
    side = -1 if clockwise else 1
    tip, base = w - 2.5, 4.0
    return [("+", "poly", [(base, axis), (tip, axis), (tip, axis + side * 1.5), (base, axis + side * 9.0)]),
            ("+", "rect", base, min(axis, axis + side * 2.0), tip, max(axis, axis + side * 2.0))]


def main():
    args = sys.argv[1:]
    flat = "--flat" in args
    args = [a for a in args if a != "--flat"]
    if len(args) != 1:
        sys.exit(__doc__)
    b = Bundle(args[0], flat)
    for n in CLASSIC:
        b.nine("images/ClassicBox/%s_box.9.png" % n, COLOURS[n])
        b.image("images/ClassicBox/%s_line.png" % n, 32, 1, inverted(COLOURS[n]), 0)
    for n in MODERN_BOX:
        b.nine("images/ModernBox/%s_box.9.png" % n, COLOURS[n])
        b.nine("images/ModernBox/%s_title.9.png" % n, inverted(COLOURS[n]))
    # The modern alarm's tile is three parts side by side: left end, middle, right end.
    for n in MODERN_ALARM:
        for part, left, right in ((1, True, False), (2, False, False), (3, False, True)):
            b.nine("images/ModernAlarm/%s_box%d.9.png" % (n, part), COLOURS[n], left=left, right=right)
    b.image("images/ModernAlarm/white_reset.png", 20, 20, 0xFFFFFF, 10)
    for icon, w, h in ICONS:
        for c in ICON_COLOURS:
            b.image("images/Icons/%s_%s.png" % (icon, c), w, h, COLOURS[c], 8, icon_figure(icon, w, h))
    # Gauges: backgrounds per colour and size; needles in the shapes the gauges'
    # geometry assumes (the classic ones hang downwards, the modern ones point right).
    for n in GAUGE_COLOURS:
        b.image("images/ClassicGauge/%s_bg_large.png" % n, 440, 440, darker(darker(COLOURS[n])), 220)
        b.image("images/ClassicGauge/%s_bg_small.png" % n, 240, 240, darker(darker(COLOURS[n])), 120)
    b.image("images/ClassicGauge/needle_large.png", 10, 87, 0xE02020, 3)
    b.image("images/ClassicGauge/needle_small.png", 32, 115, 0xE02020, 8)
    b.image("images/ModernGauge/needle_large.png", 110, 6, 0xF08010, 2)
    b.image("images/ModernGauge/needle_cw.png", 58, 103, 0xF08010, 6, needle_figure(58, 103, True))
    b.image("images/ModernGauge/needle_ccw.png", 58, 103, 0xF08010, 6, needle_figure(58, 103, False))
    # Bars: every block nine-patch shares one layout.
    for n in GAUGE_COLOURS:
        for suffix, rgb in (("fill", COLOURS[n]), ("mark", brighter(COLOURS[n]))):
            for v in ("", "_v"):
                b.nine("images/CommonBar/%s_%s%s.9.png" % (n, suffix, v), rgb, BAR_BOX, BAR_STRETCH, BAR_BOX - 2 * BAR_STRETCH)
        b.image("images/CommonBar/%s_shine_top.png" % n, 200, 11, 0xFFFFFF, 4)
        b.image("images/CommonBar/%s_shine_left.png" % n, 11, 200, 0xFFFFFF, 4)
    with open(os.path.join(args[0], "images.lst"), "w") as f:
        f.write("# The widget images: name, size, colour, nine-patch spans.\n")
        f.write("\n".join(b.lst) + "\n")


if __name__ == "__main__":
    main()
