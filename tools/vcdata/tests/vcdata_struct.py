#!/usr/bin/env python3
"""Builds a dataset chain with struct from the dataset tables (common header, footer,
dataset lengths) and writes its bytes to the file given, for comparison with the chain
wox-vcdata writes from vcdata_ref.xml."""
import struct
import sys

LENGTHS = {0x01: 96, 0x02: 220, 0x0C: 152, 0x0B: 1968, 0x17: 1176}
OUT = {"SINT8": 0, "UINT8": 1, "SINT16": 2, "UINT16": 3, "SINT32": 4, "UINT32": 5, "FLOAT": 6, "BOOL": 7}


def dataset(typ, out_type="SINT8", adj_request=0, adj_flag=0, adj_target=0.0, coef=(0, 0, 0, 0, 0, 0), length=None):
    n = length or LENGTHS[typ]
    head = struct.pack("<HHHHHHf6f", 0x4453, n, typ, adj_request, OUT[out_type], adj_flag, adj_target, *coef)
    assert len(head) == 40
    return head + bytes(n - 42) + struct.pack("<H", 0x4542)


chain = b"".join([
    dataset(0x01, "UINT16", 0, 1, 12.5, (0, 2, 1, 0, 0, 2)),
    dataset(0x0C, "FLOAT", 3, 0, -1.25, (0.5, 1, 0, 0, 0, 1)),
    dataset(0x0B),
    dataset(0x17, "SINT32", coef=(0, 1, -40, 0, 0, 1)),
    dataset(0x0C, length=160),
])
with open(sys.argv[1], "wb") as f:
    f.write(chain)
