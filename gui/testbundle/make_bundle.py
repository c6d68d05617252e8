#!/usr/bin/env python3
"""Writes the test bundle's images in flat known colours (PNG in every colour type,
a nine-patch, BMP, TGA, GIF and a baseline JPEG) and copies the fonts.

usage: make_bundle.py <output folder> <model files...> <DejaVu font>
"""
import os
import shutil
import struct
import sys
import zlib


def png(path, w, h, colour_type, pixel):
    """pixel: bytes of one pixel in the colour type's layout (0 grey, 2 RGB, 4 grey+alpha, 6 RGBA)."""
    raw = b"".join(b"\x00" + pixel * w for _ in range(h))
    write_png(path, w, h, colour_type, raw)


def write_png(path, w, h, colour_type, raw):
    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    head = struct.pack(">IIBBBBB", w, h, 8, colour_type, 0, 0, 0)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


def ninepatch(path):
    """22 x 12: stretch columns 3..6 and rows 2..7, content columns 1..18 and rows 1..8,
    a light grey body with a dark frame inside the border."""
    w, h = 22, 12
    rows = []
    for y in range(h):
        row = b""
        for x in range(w):
            border = x in (0, w - 1) or y in (0, h - 1)
            guide = (y == 0 and 4 <= x <= 7) or (x == 0 and 3 <= y <= 8) or \
                    (y == h - 1 and 2 <= x <= 19) or (x == w - 1 and 2 <= y <= 9)
            if border:
                row += b"\x00\x00\x00\xff" if guide else b"\x00\x00\x00\x00"
            elif x in (1, w - 2) or y in (1, h - 2):
                row += b"\x30\x30\x30\xff"
            else:
                row += b"\xc0\xc0\xc0\xff"
        rows.append(b"\x00" + row)
    write_png(path, w, h, 6, b"".join(rows))


def bmp(path, w, h, rgb):
    stride = (w * 3 + 3) & ~3
    pix = b"".join((bytes((rgb[2], rgb[1], rgb[0])) * w).ljust(stride, b"\x00") for _ in range(h))
    head = struct.pack("<2sIHHI", b"BM", 54 + len(pix), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(pix), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(head + info + pix)


def tga(path, w, h, rgb):
    head = struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, w, h, 24, 0x20)
    with open(path, "wb") as f:
        f.write(head + bytes((rgb[2], rgb[1], rgb[0])) * (w * h))


def gif(path, w, h, rgb):
    out = b"GIF89a" + struct.pack("<HHBBB", w, h, 0x80, 0, 0) + bytes(rgb) + b"\x00\x00\x00"
    out += b"\x2c" + struct.pack("<HHHHB", 0, 0, w, h, 0) + b"\x02"
    # Codes of 3 bits: a clear code before every two pixels keeps the width fixed.
    bits, nbits, data = 0, 0, bytearray()
    def code(c):
        nonlocal bits, nbits
        bits |= c << nbits
        nbits += 3
        while nbits >= 8:
            data.append(bits & 0xFF)
            bits >>= 8
            nbits -= 8
    for i in range(w * h):
        if i % 2 == 0:
            code(4)
        code(0)
    code(5)
    if nbits:
        data.append(bits & 0xFF)
    for i in range(0, len(data), 255):
        part = bytes(data[i:i + 255])
        out += bytes((len(part),)) + part
    with open(path, "wb") as f:
        f.write(out + b"\x00\x3b")


def jpeg(path, w, h, grey):
    """A baseline greyscale JPEG of one value: every block carries only its DC term."""
    dc = (grey - 128) * 8
    cat = abs(dc).bit_length()
    seg = lambda m, d: b"\xff" + bytes((m,)) + struct.pack(">H", len(d) + 2) + d
    out = b"\xff\xd8"
    out += seg(0xDB, b"\x00" + b"\x01" * 64)
    out += seg(0xC0, struct.pack(">BHHB", 8, h, w, 1) + b"\x01\x11\x00")
    # DC table: two codes of two bits, 00 = category 0, 01 = the first block's category.
    out += seg(0xC4, b"\x00" + bytes([0, 2] + [0] * 14) + bytes((0, cat)))
    # AC table: one code of two bits, 00 = end of block.
    out += seg(0xC4, b"\x10" + bytes([0, 1] + [0] * 14) + b"\x00")
    out += seg(0xDA, b"\x01\x01\x00\x00\x3f\x00")
    code = ""
    blocks = ((w + 7) // 8) * ((h + 7) // 8)
    for b in range(blocks):
        if b == 0 and cat:
            v = dc if dc > 0 else dc + (1 << cat) - 1
            code += "01" + format(v, "0%db" % cat)
        else:
            code += "00"
        code += "00"
    code += "1" * (-len(code) % 8)
    data = bytearray()
    for i in range(0, len(code), 8):
        byte = int(code[i:i + 8], 2)
        data.append(byte)
        if byte == 0xFF:
            data.append(0)
    with open(path, "wb") as f:
        f.write(out + bytes(data) + b"\xff\xd9")


def main():
    out, models, font = sys.argv[1], sys.argv[2:-1], sys.argv[-1]
    for d in ("images", "fonts"):
        os.makedirs(os.path.join(out, d), exist_ok=True)
    img = lambda n: os.path.join(out, "images", n)
    png(img("red.png"), 40, 20, 2, b"\xe0\x20\x20")
    png(img("glass.png"), 40, 20, 6, b"\x20\x40\xe0\x80")
    png(img("grey.png"), 16, 16, 0, b"\x60")
    png(img("grey_alpha.png"), 16, 16, 4, b"\x90\xff")
    png(img("needle.png"), 60, 8, 2, b"\xff\xc0\x00")
    ninepatch(img("button.9.png"))
    bmp(img("green.bmp"), 16, 16, (0x20, 0xc0, 0x40))
    tga(img("blue.tga"), 16, 16, (0x30, 0x50, 0xd0))
    gif(img("yellow.gif"), 16, 16, (0xf0, 0xe0, 0x10))
    jpeg(img("grey.jpg"), 16, 16, 0x60)
    shutil.copyfile(font, os.path.join(out, "fonts", "DejaVuSans.ttf"))
    # The widgets' default font name; FreeType tells the format from the content.
    shutil.copyfile(font, os.path.join(out, "fonts", "CPMono_v07 Plain.otf"))
    for m in models:
        shutil.copyfile(m, os.path.join(out, os.path.basename(m)))


if __name__ == "__main__":
    main()
