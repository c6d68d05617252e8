#!/bin/sh
# Scale run of the device network (outside CI; needs root): 64 nodes (PIDs 0 to 63), each
# the real program in a network namespace of its own, on one bridge in a namespace of its
# own, plus a passive listener host. Reports the time until every node's beacons carry
# full detect and connect masks, the sockets each node holds, then holds the network and
# counts reset, offline and watchdog lines.
#
# usage: modules/ryncom/bench/scale64.sh [hold seconds, default 3600] [nodes, default 64]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
bld=${WOX_BUILD_DIR:-$root/build/dev}
hold=${1:-3600}
n=${2:-64}
id=$$
work=$(mktemp -d /tmp/wox_scale.XXXXXX)

need=$((n * (n - 1)))
thresh=$(cat /proc/sys/net/ipv4/neigh/default/gc_thresh3)
if [ "$thresh" -lt "$need" ]; then
  echo "net.ipv4.neigh.default.gc_thresh3 is $thresh: the neighbour table is shared by all"
  echo "namespaces and $n hosts need about $need entries; raise it, for example:"
  echo "  sysctl -w net.ipv4.neigh.default.gc_thresh3=8192 net.ipv4.neigh.default.gc_thresh2=4096"
fi

br=wsb$id
cleanup() {
  for p in $(cat "$work"/pids 2>/dev/null); do kill "$p" 2>/dev/null || true; done
  sleep 1
  i=0
  while [ $i -le "$n" ]; do ip netns del "wsh${id}_$i" 2>/dev/null || true; i=$((i + 1)); done
  ip netns del "$br" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

ip netns add "$br"
ip -n "$br" link set lo up
ip -n "$br" link add br0 type bridge mcast_snooping 0
ip -n "$br" link set br0 up
host() {  # index address
  h=wsh${id}_$1
  ip netns add "$h"
  ip link add "wsv${id}h$1" netns "$h" type veth peer name "wsv${id}b$1" netns "$br"
  ip -n "$h" link set lo up
  ip -n "$h" addr add "$2/16" dev "wsv${id}h$1"
  ip -n "$h" link set "wsv${id}h$1" up
  ip -n "$h" route add 224.0.0.0/4 dev "wsv${id}h$1"
  ip -n "$br" link set "wsv${id}b$1" master br0
  ip -n "$br" link set "wsv${id}b$1" up
}

first=$(date +%s.%N)
i=0
while [ $i -lt "$n" ]; do
  host $i "10.0.1.$((i + 1))"
  d=$work/dev$i
  mkdir -p "$d"
  "$bld/tools/provision/wox-provision" "$d" >/dev/null
  WOX_DEVICE_DIR=$d WOX_NAMESPACE=scale${id}_$i WOX_APPPARAM_PID=$i WOX_APPPARAM_IPV4=10.0.1.$((i + 1)) \
    WOX_RYNCOM_IFADDR=10.0.1.$((i + 1)) ip netns exec "wsh${id}_$i" "$bld/modules/rtp/wox" 0 >"$d/stdout.txt" 2>&1 &
  echo $! >>"$work/pids"
  i=$((i + 1))
done
host "$n" 10.0.2.1
echo "$n nodes started; listening for full masks"
ip netns exec "wsh${id}_$n" python3 - "$n" "$first" <<'PY'
import socket, struct, sys, time
n = int(sys.argv[1])
first = float(sys.argv[2])
full = (1 << n) - 1
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton("239.239.239.200") + socket.inet_aton("10.0.2.1"))
s.bind(("239.239.239.200", 9850))
t0 = time.monotonic()
done = set()
s.settimeout(1)
while len(done) < n and time.monotonic() - t0 < 600:
    try:
        b = s.recv(1000)
    except socket.timeout:
        continue
    pid, det, ci, dk = struct.unpack(">10xH12xQQQ", b[:48])
    own = 1 << pid
    if (det | own) == full and ci == full and dk == full:
        done.add(pid)
print("full detect and connect masks at every node %.1f s after the first node was started (%d of %d)"
      % (time.time() - first, len(done), n))
PY
for p in $(head -n 3 "$work/pids"); do
  echo "sockets of process $p: $(ls -l /proc/"$p"/fd 2>/dev/null | grep -c socket)"
done
cpu() {  # utime + stime of the transport's threads of a process, in clock ticks
  t=0
  for d in /proc/"$1"/task/*; do
    case "$(cat "$d/comm" 2>/dev/null)" in
      r_UDP_MC*|r_BC2_*|r_CI_PID*|r_DK_PID*|r_Comint)
        t=$((t + $(awk '{print $14 + $15}' "$d/stat" 2>/dev/null || echo 0))) ;;
    esac
  done
  echo $t
}
p0=$(head -n 1 "$work/pids")
c0=$(cpu "$p0")
echo "holding the network for $hold s"
sleep "$hold"
c1=$(cpu "$p0")
echo "CPU of node 0 (with $((n - 1)) peers) while holding: $(( (c1 - c0) * 1000 / $(getconf CLK_TCK) )) ms in $hold s (beacon, listener, daemon, receive and comint tasks)"
resets=0; offline=0; wdog=0
i=0
while [ $i -lt "$n" ]; do
  log=$(WOX_NAMESPACE=scale${id}_$i "$bld/tools/logread/wox-logread" -n 2>/dev/null || true)
  resets=$((resets + $(printf '%s\n' "$log" | grep -c "Reset detected" || true)))
  offline=$((offline + $(printf '%s\n' "$log" | grep -c "is Offline" || true)))
  wdog=$((wdog + $(printf '%s\n' "$log" | grep -ci "watchdog" || true)))
  [ $i -eq 0 ] && printf '%s\n' "$log" | grep -i "watchdog" | head -3
  i=$((i + 1))
done
echo "after $hold s: $resets reset lines, $offline offline lines, $wdog watchdog lines"
