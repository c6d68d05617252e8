#!/usr/bin/env python3
"""A greio peer in a process of its own: sends requests to a GUI application's
channel over POSIX message queues (the C library's mq_* calls through ctypes) and
reads the replies.

A message is: u32 total length, u16 lengths of name, target and format (each with
its NUL), u16 0, the three texts, zero padding to a multiple of 8 of the texts'
length, then the data. The queue of channel C is "/gre-C", or "/gre.S.C" in the
name scope S (WOX_NAMESPACE) the peer runs in.

usage: greio_peer.py CHANNEL COMMAND...
  set KEY FORMAT VALUE            "greio.iodata_set" (VALUE a number, or text for 1s0)
  mset STRAY KEY FORMAT VALUE...  "greio.mdata_set" with the records, then STRAY
                                  bytes of 0xff
  get KEY REPLY [SIZE]            "greio.iodata_get" naming the reply channel REPLY,
                                  SIZE data bytes (default 25); prints the reply as
                                  "reply TARGET FORMAT HEXDATA" or "no reply"
  verbosity LEVEL                 "greio.verbosity": the engine's log level
  event NAME                      any other event, without data
  burst N                         N messages on one descriptor without waiting (events
                                  with up to 3,000 data bytes, sets, cut-off and
                                  malformed ones; none when the queue is full), then
                                  the descriptor is closed at once
Exit status 0, 1 on a usage error, 2 when the channel cannot be opened.
"""
import ctypes
import errno
import ctypes.util
import os
import struct
import sys
import time

O_RDONLY, O_WRONLY, O_CREAT, O_EXCL = os.O_RDONLY, os.O_WRONLY, os.O_CREAT, os.O_EXCL


class MqAttr(ctypes.Structure):
    _fields_ = [("mq_flags", ctypes.c_long), ("mq_maxmsg", ctypes.c_long),
                ("mq_msgsize", ctypes.c_long), ("mq_curmsgs", ctypes.c_long),
                ("reserved", ctypes.c_long * 4)]


class Timespec(ctypes.Structure):
    _fields_ = [("tv_sec", ctypes.c_long), ("tv_nsec", ctypes.c_long)]


libc = ctypes.CDLL(ctypes.util.find_library("rt") or "librt.so.1", use_errno=True)
libc.mq_open.restype = ctypes.c_int
libc.mq_send.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint]
libc.mq_timedreceive.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t,
                                 ctypes.POINTER(ctypes.c_uint), ctypes.POINTER(Timespec)]
libc.mq_timedreceive.restype = ctypes.c_ssize_t
libc.mq_close.argtypes = [ctypes.c_int]
libc.mq_unlink.argtypes = [ctypes.c_char_p]


def queue_name(channel):
    """The queue of a channel: "/gre-C", or "/gre.S.C" in the name scope S that
    WOX_NAMESPACE gives (its letters, digits, '_' and '-', at most 63), as the
    programs name it."""
    scope = "".join(c for c in os.environ.get("WOX_NAMESPACE", "")
                    if c.isascii() and (c.isalnum() or c in "_-"))[:63]
    return ("/gre.%s.%s" % (scope, channel) if scope else "/gre-" + channel).encode()


def message(name, target, fmt, data):
    texts = b"".join(t.encode() + b"\0" for t in (name, target, fmt))
    pad = (8 - len(texts) % 8) % 8
    total = 12 + len(texts) + pad + len(data)
    head = struct.pack("<IHHHH", total, len(name) + 1, len(target) + 1, len(fmt) + 1, 0)
    return head + texts + b"\0" * pad + data


def unpack(buf):
    total, nl, tl, fl, _ = struct.unpack_from("<IHHHH", buf, 0)
    p = 12
    name = buf[p:p + nl - 1].decode()
    target = buf[p + nl:p + nl + tl - 1].decode()
    fmt = buf[p + nl + tl:p + nl + tl + fl - 1].decode()
    strs = nl + tl + fl
    start = 12 + strs + (8 - strs % 8) % 8
    return name, target, fmt, buf[start:total]


def value_bytes(fmt, text):
    if fmt == "1s0":
        return text.encode() + b"\0"
    kinds = {"1u1": "<B", "1s1": "<b", "2u1": "<H", "2s1": "<h", "4u1": "<I", "4s1": "<i", "4f1": "<f"}
    if fmt not in kinds:
        raise ValueError("format " + fmt)
    v = float(text) if fmt == "4f1" else int(text, 0)
    return struct.pack(kinds[fmt], v)


def mdata_record(key, fmt, value):
    key_field = key.encode() + b"\0"
    key_field += b"\0" * ((4 - len(key_field) % 4) % 4)
    fmt_field = fmt.encode().ljust(8, b"\0")[:8]
    length = 16 + len(key_field) + len(value)
    return struct.pack("<HHI", length, len(key_field), len(value)) + fmt_field + key_field + value


def send(channel, buf):
    q = libc.mq_open(queue_name(channel), O_WRONLY)
    if q < 0:
        print("can't open channel %s: %s" % (channel, os.strerror(ctypes.get_errno())), file=sys.stderr)
        sys.exit(2)
    rc = libc.mq_send(q, buf, len(buf), 0)
    libc.mq_close(q)
    if rc != 0:
        print("send failed: %s" % os.strerror(ctypes.get_errno()), file=sys.stderr)
        sys.exit(2)


def burst(channel, n):
    q = libc.mq_open(queue_name(channel), O_WRONLY | os.O_NONBLOCK)
    if q < 0:
        print("can't open channel %s: %s" % (channel, os.strerror(ctypes.get_errno())), file=sys.stderr)
        sys.exit(2)
    sent = 0
    for i in range(n):
        kind = i % 5
        if kind == 0:
            buf = message("peer.data", "", "1u1 x", bytes(i % 256 for _ in range(1 + (i * 97) % 3000)))
        elif kind == 1:
            buf = message("greio.iodata_set", "burst_value", "4s1", struct.pack("<i", i))
        elif kind == 2:
            buf = message("peer.cut", "t", "1s0", b"cut off" * 40)[:20 + i % 30]  # its header says more
        elif kind == 3:
            buf = b"\xff" * (1 + i % 11)  # shorter than any header
        else:
            buf = message("peer.event", "", "", b"")
        if libc.mq_send(q, buf, len(buf), 0) == 0:
            sent += 1
    libc.mq_close(q)
    print("sent %d" % sent)


def get(channel, key, reply, size):
    name = queue_name(reply)
    libc.mq_unlink(name)
    # The reply takes one message: a smaller queue does when the user's queue memory
    # (shared with every test running beside this one) is short, and while there is
    # no room even for that the peer waits a while for others to close theirs.
    deadline = time.monotonic() + 30
    while True:
        for depth in (8, 4, 2, 1):
            attr = MqAttr(0, depth, 4096, 0)
            q = libc.mq_open(name, O_RDONLY | O_CREAT | O_EXCL, 0o600, ctypes.byref(attr))
            if q >= 0 or ctypes.get_errno() not in (errno.EMFILE, errno.EINVAL):
                break
        if q >= 0 or ctypes.get_errno() != errno.EMFILE or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    if q < 0:
        print("can't create reply channel: %s" % os.strerror(ctypes.get_errno()), file=sys.stderr)
        sys.exit(2)
    try:
        data = reply.encode()[:size - 1].ljust(size, b"\0") if size > 0 else b""
        send(channel, message("greio.iodata_get", key, "1s0", data))
        buf = ctypes.create_string_buffer(4096)
        clock = Timespec()
        libc.clock_gettime(0, ctypes.byref(clock))  # CLOCK_REALTIME, as mq_timedreceive wants
        clock.tv_sec += 3
        n = libc.mq_timedreceive(q, buf, 4096, None, ctypes.byref(clock))
        if n < 0:
            print("no reply")
            return
        rname, target, fmt, value = unpack(buf.raw[:n])
        print("reply %s %s %s %s" % (rname, target, fmt or "-", value.hex() or "-"))
    finally:
        libc.mq_close(q)
        libc.mq_unlink(name)


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 1
    channel, cmd, args = argv[1], argv[2], argv[3:]
    if cmd == "set" and len(args) == 3:
        send(channel, message("greio.iodata_set", args[0], args[1], value_bytes(args[1], args[2])))
    elif cmd == "mset" and len(args) >= 4 and (len(args) - 1) % 3 == 0:
        recs = b"".join(mdata_record(args[i], args[i + 1], value_bytes(args[i + 1], args[i + 2]))
                        for i in range(1, len(args), 3))
        send(channel, message("greio.mdata_set", "", "", recs + b"\xff" * int(args[0])))
    elif cmd == "get" and len(args) in (2, 3):
        get(channel, args[0], args[1], int(args[2]) if len(args) == 3 else 25)
    elif cmd == "verbosity" and len(args) == 1:
        send(channel, message("greio.verbosity", "", "4s1", struct.pack("<i", int(args[0]))))
    elif cmd == "burst" and len(args) == 1:
        burst(channel, int(args[0]))
    elif cmd == "event" and len(args) == 1:
        send(channel, message(args[0], "", "", b""))
    else:
        print(__doc__, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
