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


def shape(w, h, rgb, flat, radius):
    """w x h pixels: one colour (flat), or a rounded box with a darker frame."""
    rows = []
    for y in range(h):
        row = b""
        for x in range(w):
            if flat:
                row += rgba(rgb)
                continue
            cx = min(max(x, radius), w - 1 - radius)
            cy = min(max(y, radius), h - 1 - radius)
            d2 = (x - cx) ** 2 + (y - cy) ** 2
            if d2 > radius * radius:
                row += rgba(0, 0)
            elif d2 > (radius - 2) ** 2 or x < 2 or y < 2 or x >= w - 2 or y >= h - 2:
                row += rgba(darker(rgb))
            else:
                row += rgba(rgb)
        rows.append(row)
    return rows


def ninepatch(path, rgb, flat, box=BOX, start=STRETCH, span=STRETCH):
    """A box x box body inside the one-pixel guide border, stretched at start..start+span-1."""
    body = shape(box, box, rgb, flat, 6)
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

    def image(self, name, w, h, rgb, radius=4):
        write_png(os.path.join(self.out, name), w, h, shape(w, h, rgb, self.flat, min(radius, w // 2, h // 2)))
        self.lst.append("%s %d %d 0x%08x" % (name, w, h, 0xFF000000 | rgb))

    def nine(self, name, rgb, box=BOX, start=STRETCH, span=STRETCH):
        ninepatch(os.path.join(self.out, name), rgb, self.flat, box, start, span)
        self.lst.append("%s %d %d 0x%08x %d %d %d %d" % (name, box, box, 0xFF000000 | rgb, start, span, start, span))


def inverted(rgb):
    return rgb ^ 0xFFFFFF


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
    for n in MODERN_ALARM:
        for part in (1, 2, 3):
            b.nine("images/ModernAlarm/%s_box%d.9.png" % (n, part), COLOURS[n])
    b.image("images/ModernAlarm/white_reset.png", 20, 20, 0xFFFFFF, 10)
    for icon, w, h in ICONS:
        for c in ICON_COLOURS:
            b.image("images/Icons/%s_%s.png" % (icon, c), w, h, COLOURS[c], 8)
    # Gauges: backgrounds per colour and size; needles in the shapes the gauges'
    # geometry assumes (the classic ones hang downwards, the modern ones point right).
    for n in GAUGE_COLOURS:
        b.image("images/ClassicGauge/%s_bg_large.png" % n, 440, 440, darker(darker(COLOURS[n])), 220)
        b.image("images/ClassicGauge/%s_bg_small.png" % n, 240, 240, darker(darker(COLOURS[n])), 120)
    b.image("images/ClassicGauge/needle_large.png", 10, 87, 0xE02020, 3)
    b.image("images/ClassicGauge/needle_small.png", 32, 115, 0xE02020, 8)
    b.image("images/ModernGauge/needle_large.png", 110, 6, 0xF08010, 2)
    b.image("images/ModernGauge/needle_cw.png", 58, 103, 0xF08010, 6)
    b.image("images/ModernGauge/needle_ccw.png", 58, 103, 0xF08010, 6)
    # Bars: every block nine-patch shares one layout.
    for n in GAUGE_COLOURS:
        for suffix, rgb in (("fill", COLOURS[n]), ("mark", inverted(darker(COLOURS[n])))):
            for v in ("", "_v"):
                b.nine("images/CommonBar/%s_%s%s.9.png" % (n, suffix, v), rgb, BAR_BOX, BAR_STRETCH, BAR_BOX - 2 * BAR_STRETCH)
        b.image("images/CommonBar/%s_shine_top.png" % n, 200, 11, 0xFFFFFF, 4)
        b.image("images/CommonBar/%s_shine_left.png" % n, 11, 200, 0xFFFFFF, 4)
    with open(os.path.join(args[0], "images.lst"), "w") as f:
        f.write("# The widget images: name, size, colour, nine-patch spans.\n")
        f.write("\n".join(b.lst) + "\n")


if __name__ == "__main__":
    main()
