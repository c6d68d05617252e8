#!/usr/bin/env python3
"""A greio peer in a process of its own, driving wox-gui on the Lua test bundle.

usage: greio_peer.py WOX_GUI BUNDLE_MODEL PEER_CHANNEL APP_CHANNEL

Creates the peer's channel, starts wox-gui with the application's channel, asks a
script to send "app_init" to the peer, checks that message (empty target and format,
no data), answers with "peer.reply" (format "4u1 speed 1s0 label") on the
application's channel, waits until the script has logged what it decoded, asks for
a touch and quits. Prints "ok" and exits 0 when everything was seen; otherwise
prints the reason and exits 1.
"""
import ctypes
import errno
import os
import struct
import subprocess
import sys
import threading
import time

O_RDONLY, O_WRONLY, O_CREAT, O_EXCL = 0, 1, 0o100, 0o200


class MqAttr(ctypes.Structure):
    _fields_ = [("mq_flags", ctypes.c_long), ("mq_maxmsg", ctypes.c_long),
                ("mq_msgsize", ctypes.c_long), ("mq_curmsgs", ctypes.c_long),
                ("pad", ctypes.c_long * 4)]


class Timespec(ctypes.Structure):
    _fields_ = [("tv_sec", ctypes.c_long), ("tv_nsec", ctypes.c_long)]


rt = ctypes.CDLL("librt.so.1", use_errno=True)
rt.mq_open.restype = ctypes.c_int
rt.mq_timedreceive.restype = ctypes.c_ssize_t
rt.mq_timedreceive.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t,
                               ctypes.POINTER(ctypes.c_uint), ctypes.POINTER(Timespec)]


def pack(name, target, fmt, data):
    strs = name.encode() + b"\0" + target.encode() + b"\0" + fmt.encode() + b"\0"
    pad = (8 - len(strs) % 8) % 8
    total = 12 + len(strs) + pad + len(data)
    return struct.pack("<IHHHH", total, len(name) + 1, len(target) + 1, len(fmt) + 1, 0) + strs + b"\0" * pad + data


def unpack(msg):
    total, nl, tl, fl, _ = struct.unpack_from("<IHHHH", msg)
    p = 12
    name = msg[p:p + nl - 1].decode()
    p += nl
    target = msg[p:p + tl - 1].decode()
    p += tl
    fmt = msg[p:p + fl - 1].decode()
    p += fl
    p += (8 - (nl + tl + fl) % 8) % 8
    return name, target, fmt, msg[p:total]


def fail(why, proc=None):
    print(why)
    if proc:
        proc.kill()
    sys.exit(1)


def queue_name(channel):
    """The queue of channel C: "/gre-C", or "/gre.S.C" in the name scope S of
    WOX_NAMESPACE (its letters, digits, '_' and '-', at most 63); wox-gui, started
    here, inherits the scope."""
    scope = "".join(c for c in os.environ.get("WOX_NAMESPACE", "")
                    if c.isascii() and (c.isalnum() or c in "_-"))[:63]
    return ("/gre.%s.%s" % (scope, channel) if scope else "/gre-" + channel).encode()


def main():
    wox_gui, model, peer, app = sys.argv[1:5]
    qname = queue_name(peer)
    rt.mq_unlink(qname)
    # The user's queue memory is shared with every test running beside this one: a
    # smaller queue does for the one message, and while there is no room even for
    # that the peer waits a while for others to close theirs.
    deadline = time.monotonic() + 30
    while True:
        for depth in (10, 4, 1):
            attr = MqAttr(0, depth, 4096, 0)
            q = rt.mq_open(qname, O_RDONLY | O_CREAT | O_EXCL, 0o600, ctypes.byref(attr))
            if q >= 0 or ctypes.get_errno() not in (errno.EMFILE, errno.EINVAL):
                break
        if q >= 0 or ctypes.get_errno() != errno.EMFILE or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    if q < 0:
        fail("cannot create the peer queue: errno %d" % ctypes.get_errno())
    proc = subprocess.Popen([wox_gui, "-o", "greio=channel=" + app, model], stdin=subprocess.PIPE,
                            stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
    lines = []
    seen = threading.Event()

    def read_err():
        for line in proc.stderr:
            lines.append(line.rstrip("\n"))
            sys.stdout.write("wox-gui: " + line)
            if "reply speed=77 label=fromPeer" in line:
                seen.set()
    threading.Thread(target=read_err, daemon=True).start()

    def command(text):
        proc.stdin.write(text + "\n")
        proc.stdin.flush()

    def receive(timeout_s=30):
        buf = ctypes.create_string_buffer(4096)
        deadline = time.time() + timeout_s
        ts = Timespec(int(deadline), int((deadline % 1) * 1e9))
        n = rt.mq_timedreceive(q, buf, 4096, None, ctypes.byref(ts))
        return unpack(buf.raw[:n]) if n >= 0 else None

    aq = -1
    try:
        command("set peerch 1s0 " + peer)
        command("send run.peer")
        m = receive()
        if m is None:
            fail("no message from the script", proc)
        if m != ("app_init", "", "", b""):
            fail("unexpected message %r" % (m,), proc)
        # The application has its channel: the script ran after its start-up.
        aq = rt.mq_open(queue_name(app), O_WRONLY)
        if aq < 0:
            fail("cannot open the application's channel: errno %d" % ctypes.get_errno(), proc)
        data = struct.pack("<I", 77) + b"fromPeer\0"
        msg = pack("peer.reply", "", "4u1 speed 1s0 label", data)
        if rt.mq_send(aq, msg, len(msg), 0) != 0:
            fail("send failed: errno %d" % ctypes.get_errno(), proc)
        # wox-gui shows the log after each command: keep it busy until the line is there.
        for _ in range(300):
            if seen.wait(0.1):
                break
            command("advance 10")
        if not seen.is_set():
            fail("the script did not log the reply; log:\n" + "\n".join(lines[-30:]), proc)
        command("quit")
        proc.stdin.close()
        if proc.wait(60) != 0:
            fail("wox-gui exited with %d" % proc.returncode)
    finally:
        if aq >= 0:
            rt.mq_close(aq)
        rt.mq_close(q)
        rt.mq_unlink(qname)
    print("ok")


main()
