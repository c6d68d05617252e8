#!/usr/bin/env python3
"""Test peer of the device network, written from its wire formats.

It beacons every 200 ms (60 bytes, version 0x0205 or 0x0202, or 56 bytes for 0x0200),
hears the beacons of the nodes, and keeps a CI and a DK channel with every node that
hears it, from either side of the address rule: the node whose address, read with its
last byte weighing most, is the larger connects. It answers bounces, sends commands on
its channels or by multicast, and reports what it sees as one JSON object per line on
standard output:

  {"ev": "beacon", "pid": 5, "addr": "10.0.0.5", "detect": .., "ci": .., "dk": .., ...}
  {"ev": "up", "kind": "CI", "pid": 5, "local": 9860, "remote": 40112}
  {"ev": "frame", "pid": 5, "cmd": 262, "src": 5, "dst": 9, "ha": 0, "hb": 1, "payload": "0102"}
  {"ev": "closed", "kind": "CI", "pid": 5}

Actions come from --script, a JSON list run in order once the channels to --target are
up: {"op": "send", "cmd": 261, "dst": 5, "ha": 1, "hb": 0, "payload": "0102", "via": 5}
sends on the CI channel of node "via" (default: dst); {"op": "mcast", ...} sends to the
command group; {"op": "raw", "via": 5, "hex": ".."} writes raw CI bytes; {"op": "udata",
"via": 5, "frames": [[5, "sink", "0102"], ..]} sends one data datagram to 9852 + offset of
node "via" with these frames (destination PID, handle, payload; the handle "sink" is the
sink handle of the last answer 0x0107 this peer got); {"op": "wait", "ms": 500};
{"op": "exit"}.

Data: every frame of a DK channel is reported as {"ev": "data", .., "payload": ".."}, and
every data datagram to 9852 + offset as {"ev": "udata", "bytes": n, "frames": [[dst,
handle, payload], ..]}. With --answer-open a path open 0x0300 for this PID is answered
0x0107 with a sink handle of its own (0x5A000001, 0x5A000002, ...). With --answer-state
measurement state requests are answered as by a node that serves no lists (0x0517 with
0, or 0x0104). With --sum-data the
DK frames are not reported one by one: once a second, and at the end, a line {"ev":
"datasum", "frames": n, "bytes": n, "backwards": n, "gaps": n} gives the totals so far
(backwards: frames whose leading BE32 time stamp lies before the previous one of the same
handle; gaps: frames whose step from it exceeds twice the smallest step of that handle).
With --dk-sum PROGRAM the DK channel of the --target node is read by PROGRAM instead
(started with the channel's socket as its standard input, writing the same "datasum"
lines to this peer's standard output), so that a reader in C, not this script, takes the
data.
"""
import os
import subprocess
import argparse
import json
import select
import socket
import struct
import sys
import time

BEACON_GROUP = "239.239.239.200"
CMD_GROUP = "239.239.239.201"


def le_number(addr):
    return struct.unpack("<I", socket.inet_aton(addr))[0]


def emit(**kw):
    sys.stdout.write(json.dumps(kw) + "\n")
    sys.stdout.flush()


class Peer:
    def __init__(self, a):
        self.a = a
        self.addr = a.addr
        self.pid = a.pid
        self.version = int(a.version, 0)
        self.offset = a.offset
        self.seq = 0
        self.nodes = {}  # pid -> last beacon dict
        self.ch = {}  # (pid, kind) -> socket
        self.buf = {}  # socket -> bytes received
        self.reported = set()
        ifa = socket.inet_aton(self.addr)
        self.tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, ifa)
        self.tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
        self.tx.bind((self.addr, 9851 + self.offset))
        self.rx = self._group(BEACON_GROUP, 9850)
        self.mc = self._group(CMD_GROUP, 9870)
        self.sinks = 0
        self.last_sink = 0
        self.readers = []
        self.sum = {"frames": 0, "bytes": 0, "backwards": 0, "gaps": 0}
        self.last_ts = {}
        self.min_step = {}
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind((self.addr, 9852 + self.offset))
        self.listen = {}
        for kind in (0, 1):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((self.addr, 9860 + kind + self.offset + 20 * a.listen_n))
            s.listen(8)
            self.listen[s] = kind

    def _group(self, group, port):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        mreq = socket.inet_aton(group) + socket.inet_aton(self.addr)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
        s.setsockopt(socket.IPPROTO_IP, 49, 0)  # IP_MULTICAST_ALL off
        s.bind((group, port))
        return s

    def mask(self, kind):
        m = 1 << self.pid
        for (pid, k) in self.ch:
            if k == kind:
                m |= 1 << pid
        return m

    def beacon(self):
        self.seq += 1
        detect = 0
        for pid in self.nodes:
            detect |= 1 << pid
        b = struct.pack(">4s6xHI8xQQQII", socket.inet_aton(self.addr), self.pid, 1000, detect,
                        self.mask(0), self.mask(1), 200, self.seq)
        if self.version >= 0x0202 or self.a.beacon_len > 56:
            b += struct.pack(">HH", self.version, self.offset)
        return b[: self.a.beacon_len]

    def on_beacon(self, data, src):
        if len(data) < 56 or src[0] == self.addr:
            return
        ip4, pid, tmo, detect, ci, dk, period, seq = struct.unpack(">4s6xHI8xQQQII", data[:56])
        version, offset = (0x0200, 0)
        if len(data) >= 60:
            version, offset = struct.unpack(">HH", data[56:60])
        b = dict(ev="beacon", pid=pid, addr=socket.inet_ntoa(ip4), timeout=tmo, detect=detect, ci=ci,
                 dk=dk, period=period, seq=seq, version=version, offset=offset, length=len(data))
        self.nodes[pid] = b
        key = (pid, ci >> self.pid & 1, dk >> self.pid & 1, detect >> self.pid & 1)
        if key not in self.reported:
            self.reported.add(key)
            emit(**b)
        if detect >> self.pid & 1 and le_number(b["addr"]) < le_number(self.addr):
            for kind in (0, 1):
                if (pid, kind) not in self.ch:
                    self.connect(b, kind)

    def connect(self, b, kind):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if b["version"] >= 0x0205 and self.version >= 0x0205:
            port, local = 9860 + kind + b["offset"] + 20 * (self.offset // 100), 0
        else:
            port, local = 9860 + kind + b["offset"], 9862 + kind + self.offset
        try:
            s.bind((self.addr, local))
            s.settimeout(2)
            s.connect((b["addr"], port))
            s.settimeout(None)
        except OSError as e:
            emit(ev="connect_failed", kind=["CI", "DK"][kind], pid=b["pid"], port=port, error=str(e))
            s.close()
            return
        self.up(s, b["pid"], kind)

    def up(self, s, pid, kind):
        old = self.ch.get((pid, kind))
        if old is not None:
            self.buf.pop(old, None)
            old.close()
        self.ch[(pid, kind)] = s
        emit(ev="up", kind=["CI", "DK"][kind], pid=pid, local=s.getsockname()[1], remote=s.getpeername()[1])
        if kind == 1 and self.a.dk_sum and pid == self.a.target:
            # The reader owns the socket from now on; this script no longer reads it.
            self.readers.append(subprocess.Popen([self.a.dk_sum], stdin=s.fileno(), stdout=sys.stdout))
            return
        self.buf[s] = b""

    def accept(self, ls):
        kind = self.listen[ls]
        s, src = ls.accept()
        for pid, b in self.nodes.items():
            if b["addr"] == src[0]:
                self.up(s, pid, kind)
                return
        s.close()

    def on_stream(self, s):
        key = [k for k, v in self.ch.items() if v is s][0]
        try:
            data = s.recv(65536)
        except OSError:
            data = b""
        if not data:
            emit(ev="closed", kind=["CI", "DK"][key[1]], pid=key[0])
            del self.ch[key]
            del self.buf[s]
            s.close()
            return
        buf = self.buf[s] + data
        if key[1] == 0:
            while len(buf) >= 20:
                length, src, dst, ha, hb, cmd = struct.unpack(">2xHHHIIH2x", buf[:20])
                if len(buf) < 20 + length:
                    break
                payload = buf[20:20 + length]
                buf = buf[20 + length:]
                self.on_frame(key[0], src, dst, ha, hb, cmd, payload)
        else:
            while len(buf) >= 8:
                dst, length, handle = struct.unpack(">HHI", buf[:8])
                if len(buf) < 8 + length:
                    break
                if self.a.sum_data:
                    self.sum["frames"] += 1
                    self.sum["bytes"] += length
                    if length >= 4:
                        ts = struct.unpack(">I", buf[8:12])[0]
                        prev = self.last_ts.get(handle)
                        step = (ts - prev) & 0xFFFFFFFF if prev is not None else None
                        if step is not None and step >= 0x80000000:
                            self.sum["backwards"] += 1
                        elif step:
                            low = min(self.min_step.get(handle, step), step)
                            self.min_step[handle] = low
                            if step > 2 * low:
                                self.sum["gaps"] += 1
                        self.last_ts[handle] = ts
                else:
                    emit(ev="data", pid=key[0], dst=dst, handle=handle, length=length,
                         payload=buf[8:8 + length].hex())
                buf = buf[8 + length:]
        self.buf[s] = buf

    def on_frame(self, via, src, dst, ha, hb, cmd, payload):
        emit(ev="frame", via=via, src=src, dst=dst, ha=ha, hb=hb, cmd=cmd, payload=payload.hex())
        if cmd == 0x0107 and dst == self.pid and len(payload) >= 8:
            self.last_sink = struct.unpack(">I", payload[4:8])[0]
        if cmd == 0x0105 and dst in (self.pid, 0xFFFE):
            self.send(0x0106, self.pid, src, hb, ha, payload, via)
        if self.a.answer_state and dst == self.pid:
            # Measurement state requests: this peer serves no lists (NOMEAS).
            if cmd == 0x0516:
                self.send(0x0517, self.pid, src, hb, ha, struct.pack(">I", 0), via)
            elif cmd == 0x0505:
                self.send(0x0104, self.pid, src, 0, ha, b"", via)
        if cmd == 0x0300 and self.a.answer_open and len(payload) >= 20 and struct.unpack(">H", payload[2:4])[0] == self.pid:
            self.sinks += 1
            sink = 0x5A000000 + self.sinks
            ans = struct.pack(">IIIH2x", struct.unpack(">I", payload[8:12])[0], sink, sink, self.pid)
            self.send(0x0107, self.pid, src, ha, hb, ans, via)

    def on_udata(self, data):
        frames = []
        at = 0
        while at + 8 <= len(data):
            dst, length, handle = struct.unpack(">HHI", data[at:at + 8])
            if at + 8 + length > len(data):
                break
            frames.append([dst, handle, data[at + 8:at + 8 + length].hex()])
            at += 8 + length
        emit(ev="udata", bytes=len(data), frames=frames)

    def frame(self, cmd, src, dst, ha, hb, payload, length=None):
        n = len(payload) if length is None else length
        return struct.pack(">HHHHIIHH", 0, n, src, dst, ha, hb, cmd, 0) + payload

    def send(self, cmd, src, dst, ha, hb, payload, via):
        s = self.ch.get((via, 0))
        if s is None:
            emit(ev="no_channel", pid=via)
            return
        s.sendall(self.frame(cmd, src, dst, ha, hb, payload))

    def run_op(self, op):
        kind = op["op"]
        payload = bytes.fromhex(op.get("payload", ""))
        src = op.get("src", self.pid)
        if kind == "send":
            self.send(op["cmd"], src, op["dst"], op.get("ha", 0), op.get("hb", 0), payload,
                      op.get("via", op["dst"]))
        elif kind == "mcast":
            self.tx.sendto(self.frame(op["cmd"], src, 0xFFFE, op.get("ha", 0), op.get("hb", 0), payload),
                           (CMD_GROUP, 9870))
        elif kind == "raw":
            s = self.ch.get((op["via"], 0))
            if s is not None:
                s.sendall(bytes.fromhex(op["hex"]))
        elif kind == "udata":
            data = b""
            for dst, handle, hexpay in op["frames"]:
                h = self.last_sink if handle == "sink" else int(handle)
                pay = bytes.fromhex(hexpay)
                data += struct.pack(">HHI", dst, len(pay), h) + pay
            node = self.nodes.get(op["via"])
            if node is None:
                emit(ev="no_channel", pid=op["via"])
                return 0
            self.tx.sendto(data, (node["addr"], 9852 + node["offset"]))
        elif kind == "wait":
            return time.monotonic() + op["ms"] / 1000.0
        elif kind == "exit":
            return -1
        emit(ev="done", op=kind)
        return 0

    def loop(self):
        script = json.loads(self.a.script) if self.a.script else []
        end = time.monotonic() + self.a.seconds
        next_beacon = time.monotonic()
        resume = 0.0
        next_sum = time.monotonic() + 1.0
        while time.monotonic() < end:
            now = time.monotonic()
            if self.a.sum_data and now >= next_sum:
                next_sum += 1.0
                emit(ev="datasum", t=round(now, 3), **self.sum)
            if now >= next_beacon:
                next_beacon += 0.2
                if self.a.beacon:
                    self.tx.sendto(self.beacon(), (BEACON_GROUP, 9850))
            socks = [self.rx, self.mc, self.udp] + list(self.listen) + list(self.buf)
            r, _, _ = select.select(socks, [], [], max(0.0, min(0.05, next_beacon - time.monotonic())))
            for s in r:
                if s is self.rx:
                    data, src = s.recvfrom(1000)
                    self.on_beacon(data, src)
                elif s is self.udp:
                    self.on_udata(s.recv(2048))
                elif s is self.mc:
                    data, src = s.recvfrom(512)
                    if src[0] != self.addr and len(data) >= 20:
                        length, fsrc, dst, ha, hb, cmd = struct.unpack(">2xHHHIIH2x", data[:20])
                        payload = data[20:20 + length]
                        emit(ev="mcast", src=fsrc, cmd=cmd, ha=ha, hb=hb, payload=payload.hex())
                        if cmd == 0x0105:
                            # Answered on the channel to its sender, else through any node.
                            via = fsrc if (fsrc, 0) in self.ch else next((p for (p, k) in self.ch if k == 0), None)
                            if via is not None:
                                self.send(0x0106, self.pid, fsrc, hb, ha, payload, via)
                elif s in self.listen:
                    self.accept(s)
                elif s in self.buf:
                    self.on_stream(s)
            target = self.a.target
            ready = target < 0 or ((target, 0) in self.ch and (target, 1) in self.ch)
            if script and ready and time.monotonic() >= resume:
                r = self.run_op(script.pop(0))
                if r == -1:
                    break
                resume = r
        if self.a.sum_data:
            emit(ev="datasum", t=round(time.monotonic(), 3), **self.sum)
        # A shut-down socket ends the readers' stream too (they hold the same socket).
        for s in list(self.ch.values()):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        for r in self.readers:
            r.wait()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--addr", required=True)
    p.add_argument("--pid", type=int, required=True)
    p.add_argument("--version", default="0x0205")
    p.add_argument("--offset", type=int, default=0)
    p.add_argument("--listen-n", type=int, default=0, help="listen at 9860/9861 + offset + 20 n")
    p.add_argument("--beacon-len", type=int, default=60)
    p.add_argument("--no-beacon", dest="beacon", action="store_false")
    p.add_argument("--seconds", type=float, default=10)
    p.add_argument("--target", type=int, default=-1, help="run the script once channels to this PID are up")
    p.add_argument("--script", default="")
    p.add_argument("--answer-open", action="store_true", help="answer path opens 0x0300 with a sink")
    p.add_argument("--answer-state", action="store_true",
                   help="answer measurement state requests 0x0516 and 0x0505 with NOMEAS")
    p.add_argument("--sum-data", action="store_true", help="report DK data as totals once a second")
    p.add_argument("--dk-sum", default="", help="program that reads the DK channel of --target")
    a = p.parse_args()
    if int(a.version, 0) == 0x0200 and a.beacon_len == 60:
        a.beacon_len = 56
    Peer(a).loop()


if __name__ == "__main__":
    main()
