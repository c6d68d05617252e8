#!/usr/bin/env python3
"""Builds a chain of the logic types with struct from their dataset tables (body field
offsets, widths and counts) and writes its bytes to the file given, for comparison with
the chain wox-vcdata writes from vcdata_logic.xml."""
import struct
import sys

LENGTHS = {0x0B: 1968, 0x0C: 152, 0x0D: 532, 0x0E: 164, 0x0F: 104, 0x10: 300, 0x11: 504, 0x15: 160, 0x16: 164}


def dataset(typ, fields):
    n = LENGTHS[typ]
    d = bytearray(n)
    struct.pack_into("<HHH", d, 0, 0x4453, n, typ)
    struct.pack_into("<H", d, n - 2, 0x4542)
    for off, fmt, value in fields:
        struct.pack_into("<" + fmt, d, off, value)
    return bytes(d)


def gw(off, adr, typ):
    """A gateway record: address, mask 0, coefficients 0 1 0 0 0 1, data type."""
    return [(off, "I", adr), (off + 12, "f", 1.0), (off + 28, "f", 1.0), (off + 32, "H", typ)]


chain = b"".join([
    dataset(0x0C, gw(0x28, 0x401000, 3) + gw(0x4C, 0x401004, 2) +
            [(0x70, "I", 30), (0x70 + 4 * 7, "I", 0xFFFFFFFF), (0x90, "B", 8), (0x91, "B", 6), (0x92, "B", 2)]),
    dataset(0x0D, [(0x28 + 4 * 15, "I", 0x401008), (0xA8 + 4 * 15, "f", 2.5), (0x128 + 4 * 3, "f", -1.0),
                   (0x1E8 + 2 * 15, "H", 6), (0x208, "H", 0x8001), (0x20A, "H", 30), (0x20C, "H", 50),
                   (0x20E, "B", 1)]),
    dataset(0x0E, gw(0x28, 0x40100C, 6) + [(0x4C + 4 * 15, "f", 7.5), (0x8C + 15, "B", 6), (0x9C, "B", 9),
                                           (0x9D, "B", 16)]),
    dataset(0x0F, gw(0x28, 0x401010, 6) + [(0x4C, "f", 100), (0x50, "f", 1), (0x54, "f", 90), (0x58, "f", -1),
                                           (0x5C, "H", 3000), (0x5E, "H", 50), (0x60, "H", 20), (0x62, "B", 1)]),
    dataset(0x10, gw(0x94, 0x401014, 5) + [(0xB8, "f", -10), (0xBC, "f", 10), (0xC0, "B", 0x10),
                                           (0xC0 + 99, "B", 0xFF), (0x124, "H", 0xFFFF)]),
    dataset(0x11, gw(0x70, 0x401018, 4) + [(0xC0, "B", 0x11), (0x124, "B", 0x12), (0x188 + 99, "B", 0x13),
                                           (0x1EC, "f", 5.5), (0x1F0, "H", 12)]),
    dataset(0x15, gw(0x28, 0x40101C, 1) + gw(0x4C, 0x401020, 1) + gw(0x70, 0x401024, 1) +
            [(0x94, "B", 4), (0x95, "B", 1), (0x96, "B", 1), (0x97, "B", 0), (0x98, "H", 3)]),
    dataset(0x16, gw(0x28, 0x401028, 7) + gw(0x4C, 0x40102C, 7) + gw(0x70, 0x401030, 7) +
            [(0x94, "f", 60), (0x98, "B", 1), (0x99, "B", 1), (0x9A, "B", 0), (0x9B, "B", 1)]),
    dataset(0x0B, [(0x28 + 4 * 31, "I", 0x401034), (0xA8 + 4 * 31, "f", 1.0), (0x328 + 4 * 31, "f", 3.0),
                   (0x3A8 + 2 * 31, "H", 1)] + gw(0x3E8, 0x401038, 3) + gw(0x40C, 0x40103C, 1) +
            [(0x430 + 4 * 13, "I", 0xFF8000), (0x468 + 319, "B", 0xF2), (0x5A8 + 31, "B", 2), (0x5C8, "f", 100),
             (0x5CC + 4 * 89, "f", 6200), (0x734 + 99, "B", 5), (0x798 + 7, "B", 8), (0x7A0 + 5, "B", 40),
             (0x7A6, "B", 3), (0x7A7, "B", 2), (0x7A8, "B", 1), (0x7A9, "B", 10)]),
])
with open(sys.argv[1], "wb") as f:
    f.write(chain)
