#!/usr/bin/env python3
"""Checks configured fields in every frame of a candump log.

usage: candump_fields.py <log> <fields>

<fields> has one line per field: "<iface> <id hex> <length> <start> <bits> <order>
<value hex>", order "intel" or "motorola". Every frame of the log whose interface and
identifier name a field must carry that many payload bytes and the value in the field,
and every field must be seen at least once. Prints one line per mismatch and exits 1.

The bit numbering, independent of the sender's code:
  intel:    bit k is bit (k mod 8) of byte (k div 8); the start bit is the least
            significant bit of the field, which runs over bits start .. start+bits-1.
  motorola: bit k is bit 7-(k mod 8) of byte (k div 8); the start bit is the most
            significant bit, the field runs over bits start .. start+bits-1 in that
            numbering.
"""
import re
import struct
import sys

LINE = re.compile(r"^\((\d+)\.(\d+)\) (can[01]) ([0-9A-F]{3}|[0-9A-F]{8})(##?)([0-9A-F]*)$")


def payload(hexdigits, fd):
    """The data bytes of a frame; an FD frame's text starts with its flags digit."""
    if fd:
        hexdigits = hexdigits[1:]
    raw = bytes.fromhex(hexdigits)
    return list(struct.unpack("%dB" % len(raw), raw))


def bit_at(data, order, k):
    byte, pos = divmod(k, 8)
    if order == "motorola":
        pos = 7 - pos
    return (data[byte] >> pos) & 1


def field(data, order, start, bits):
    """The field's value, most significant bit first."""
    if order == "intel":
        ks = range(start + bits - 1, start - 1, -1)
    else:
        ks = range(start, start + bits)
    v = 0
    for k in ks:
        v = (v << 1) | bit_at(data, order, k)
    return v


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    fields = {}
    with open(argv[2]) as f:
        for line in f:
            if not line.strip():
                continue
            iface, ident, length, start, bits, order, value = line.split()
            fields[(iface, int(ident, 16))] = (int(length), int(start), int(bits), order, int(value, 16))
    seen = set()
    bad = 0
    frames = 0
    with open(argv[1]) as f:
        for n, line in enumerate(f, 1):
            m = LINE.match(line.strip())
            if not m:
                print("line %d: not a frame: %r" % (n, line.strip()))
                bad += 1
                continue
            frames += 1
            iface, ident, sep, digits = m.group(3), int(m.group(4), 16), m.group(5), m.group(6)
            key = (iface, ident)
            if key not in fields:
                continue
            length, start, bits, order, value = fields[key]
            data = payload(digits, sep == "##")
            if len(data) != length:
                print("line %d: %s %X: %d bytes, want %d" % (n, iface, ident, len(data), length))
                bad += 1
                continue
            got = field(data, order, start, bits)
            if got != value:
                print("line %d: %s %X: field %d/%d %s is 0x%X, want 0x%X" % (n, iface, ident, start, bits, order, got,
                                                                            value))
                bad += 1
            seen.add(key)
    for key in sorted(set(fields) - seen):
        print("%s %X: no frame" % key)
        bad += 1
    print("%d frames, %d fields checked, %d mismatches" % (frames, len(seen), bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
