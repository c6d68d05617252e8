#!/usr/bin/env python3
"""UDP receiver for the host stream tests: binds 127.0.0.1 on a free port, prints the
port, then appends every datagram as one hex line to the output file until nothing
has arrived for the given number of seconds."""
import socket
import sys

idle, out_path = float(sys.argv[1]), sys.argv[2]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
s.settimeout(idle)
with open(out_path, "w") as out:
    while True:
        try:
            d, _ = s.recvfrom(65536)
        except socket.timeout:
            break
        out.write(d.hex() + "\n")
        out.flush()
