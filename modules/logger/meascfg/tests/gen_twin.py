#!/usr/bin/env python3
"""Writes the binary forms of the twin measurement configuration (data/twin.xml) with
struct, straight from the file layout: version 2, version 2 with the long header, and
version 3 (with a telemetry record). Its CRC is its own, so the loader is checked
against an independent writer.

usage: gen_twin.py [out-folder]   (default: data/ beside this script)
"""
import os
import struct
import sys


def crc16_mcrf4xx(data, crc=0xFFFF):
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc


assert crc16_mcrf4xx(b"123456789") == 0x6F91

NAMES = [b"proj_a.hpf", b"car.a2l", b"pst state 1", b"user text"]
PROTOCOL = 7
# (name, raster code, start mask, mode, true_div, false_div, id, extra,
#  [(element size, elements, [addresses])])
BLOCKS = [
    (b"fast", 0x0101, 0x0, 5, 1, 2, 1, 9,
     [(4, 1, [0x11000100, 0x11000104]), (2, 1, [0x11000200])]),
    (b"slow", 0x0104, 0x2, 5, 3, 4, 2, 9,
     [(1, 1, [0x22000010, 0x22000011, 0x22000012])]),
    (b"hs", 0x010B, 0x0, 5, 1, 1, 3, 9,
     [(4, 1, [0x33000000, 0x33000004])]),
]
# (address, element size, elements, constant 1, constant 2)
CONDS = [(0x11000300, 4, 1, 10, 20), (0x22000400, 1, 1, 1, 0)]
GLOB_MASK = 0x2
GLOB_COND = 1
TELE = (19200, 0xABCD, 3, 7)  # baud, project code, pause, software id


def pack_const(size, value):
    return struct.pack({1: ">B", 2: ">H", 4: ">I"}[size], value)


def build(version, long_header, tele):
    hdr_len = 0x48 if long_header else 0x42
    body = bytearray()

    def put(b):
        off = hdr_len + len(body)
        body.extend(b)
        return off

    name_offs = [put(n + b"\0") for n in NAMES]
    blk_name_offs = [put(b[0] + b"\0") for b in BLOCKS]
    seq_offs = []
    for b in BLOCKS:
        seqs = bytearray()
        for size, elems, adrs in b[8]:
            seqs += struct.pack(">HBB", len(adrs), size, elems)
            for a in adrs:
                seqs += struct.pack(">I", a)
            seqs += struct.pack(">I", 0)
        seq_offs.append(put(bytes(seqs)))
    v3 = version == 3
    table = bytearray()
    for i, b in enumerate(BLOCKS):
        name, code, mask, mode, tdiv, fdiv, bid, extra, seqs = b
        table += struct.pack(">IIH", seq_offs[i], blk_name_offs[i], code)
        table += struct.pack(">Q" if v3 else ">H", mask)
        table += struct.pack(">HHHHHH", mode, tdiv, fdiv, bid, extra, len(seqs))
    assert len(table) == len(BLOCKS) * (30 if v3 else 24)
    blk_off = put(bytes(table))
    conds = bytearray()
    for adr, size, elems, c1, c2 in CONDS:
        s = size * elems
        conds += struct.pack(">IBBH", adr, size, elems, 0) + pack_const(s, c1) + pack_const(s, c2)
    cond_off = put(bytes(conds))
    tele_off = 0
    if tele:
        baud, project, pause, sw = TELE
        tele_off = put(struct.pack(">II6xBB", baud, project, pause, sw) + b"\0" * 28)

    hdr = bytearray(hdr_len)
    hdr[0:16] = b"WOXTWINCONFIG\0\0\0"
    struct.pack_into(">H", hdr, 0x10, version)
    struct.pack_into(">IIII", hdr, 0x14, *name_offs)
    struct.pack_into(">HH", hdr, 0x24, 0, PROTOCOL)
    struct.pack_into(">III", hdr, 0x28, tele_off, blk_off, cond_off)
    struct.pack_into(">HH", hdr, 0x34, len(BLOCKS), len(CONDS))
    if long_header:
        struct.pack_into(">QH", hdr, 0x38, GLOB_MASK, GLOB_COND)
    else:
        struct.pack_into(">HH", hdr, 0x38, GLOB_MASK, GLOB_COND)
    tail = 0x34 if long_header else 0x2E
    crc = crc16_mcrf4xx(bytes(hdr[0:0x12]))
    crc = crc16_mcrf4xx(bytes(hdr[0x14:0x14 + tail]), crc)
    struct.pack_into(">H", hdr, 0x12, crc)
    return bytes(hdr) + bytes(body)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")
    os.makedirs(out, exist_ok=True)
    for fname, version, long_header, tele in (("twin_v2.dat", 2, False, False),
                                              ("twin_v2long.dat", 2, True, False),
                                              ("twin_v3.dat", 3, True, True)):
        with open(os.path.join(out, fname), "wb") as f:
            f.write(build(version, long_header, tele))


if __name__ == "__main__":
    main()
