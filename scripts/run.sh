#!/usr/bin/env bash
# Installs what is missing, builds, and runs the program as process 0 on the built-in
# default device (./device, created on first run), showing the system log live.
#
# The device is a whole one: beside the program run its shared-block sibling
# (wox-applpartner, "/ApplComSem" and "/shm/ApplComm") and its rear camera with the
# camera's stream watcher (wox-gvcam on the loopback), the device folder holds the
# stored calibration data set (wox-provision) with the car the device sits in (wheel
# speeds, a system speed and an IMU yaw rate as the radar's ego inputs, scripts/car/)
# and the channel archive "cfg:/channels.zip" (wox-chanzip, from
# tools/chanzip/default_channels.xml).
# Ctrl-C asks the program for its orderly shutdown, as switching the device off does;
# a second Ctrl-C ends it at once.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# WOX_RUN_BUILD names a build folder made elsewhere (the tests and benchmarks of the
# default device run this script on their own build); nothing is installed or built then.
if [ -n "${WOX_RUN_BUILD:-}" ]; then
  bin=$WOX_RUN_BUILD
else
  "$top/scripts/setup.sh"
  "$top/scripts/build.sh" "$top/build/run" >/dev/null
  bin=$top/build/run
fi
export WOX_DEVICE_DIR=${WOX_DEVICE_DIR:-$top/device}
# As on the device, a calibration store over XCP ends in a restart on the stored data.
export WOX_APPMAN_RESTART_AFTER_STORE=${WOX_APPMAN_RESTART_AFTER_STORE:-1}
# The IMU chip of the device needs its power-up waits (about 130 ms in all); the simulated
# chip answers at once, so the run of the simulated board leaves them out.
export WOX_BOARD_IMU_WAITS=${WOX_BOARD_IMU_WAITS:-0}
# Likewise the settling wait of the switched analog pull-ups (100 ms at start).
export WOX_BOARD_PULLUP_WAITS=${WOX_BOARD_PULLUP_WAITS:-0}
mkdir -p "$WOX_DEVICE_DIR"
# A device needs a stored calibration data set of this build: when it has none, or one
# of another data set (an older build's layout), it is provisioned with the built-in
# one and the car around the device (scripts/car/: the virtual channels of vcdata.xml,
# the radar's ego inputs of ego.params, the board inputs of board.scn), or bare with
# WOX_BARE_DEVICE=1. Only then: what is stored later (over XCP) stays. Each start sets
# the radar simulation's mode in it (WOX_RADAR_SIM, default 2: the fixed scene; 0 takes
# the radar frames from the bus) and keeps every other stored parameter.
# A board scenario of the folder that is not the car's stays (it is the user's own).
provisioned=0
scenario=$WOX_DEVICE_DIR/board.scn
if ! "$bin/tools/provision/wox-provision" -c "$WOX_DEVICE_DIR" >/dev/null; then
  provisioned=1
  own_scenario=0
  if [ -f "$scenario" ] && ! cmp -s "$top/scripts/car/board.scn" "$scenario"; then
    own_scenario=1
    echo "run.sh: $scenario is not the car's board scenario; it stays as it is"
  fi
  if [ "${WOX_BARE_DEVICE:-0}" = 1 ]; then
    "$bin/tools/provision/wox-provision" "$WOX_DEVICE_DIR"
    [ "$own_scenario" = 1 ] || rm -f "$scenario"
  else
    "$bin/tools/vcdata/wox-vcdata" "$top/scripts/car/vcdata.xml" "$WOX_DEVICE_DIR"
    ego=()
    while read -r line; do
      line=${line%%#*}
      line=${line//[[:space:]]/}
      if [ -n "$line" ]; then ego+=(-p "$line"); fi
    done <"$top/scripts/car/ego.params"
    "$bin/tools/provision/wox-provision" "${ego[@]}" "$WOX_DEVICE_DIR"
    [ "$own_scenario" = 1 ] || cp "$top/scripts/car/board.scn" "$scenario"
  fi
fi
"$bin/tools/provision/wox-provision" -p "NUVIK_SIMULATION=${WOX_RADAR_SIM:-2}" "$WOX_DEVICE_DIR"
# The default GUI bundle goes into the device's read-only volume "/romfs/" at each start.
rm -rf "$WOX_DEVICE_DIR/volumes/romfs/Vexil"
mkdir -p "$WOX_DEVICE_DIR/volumes/romfs"
cp -r "$bin/gui/bundle/Vexil" "$WOX_DEVICE_DIR/volumes/romfs/"
# The channel archive belongs to the data set (its password comes from the EPK): made
# when there is none, and again when the data set was just provisioned.
archive=$WOX_DEVICE_DIR/volumes/cfg/channels.zip
if [ "$provisioned" = 1 ] || [ ! -f "$archive" ]; then
  "$bin/tools/chanzip/wox-chanzip" "$top/tools/chanzip/default_channels.xml"
fi

# The shared-block sibling, fed on standard input (a FIFO this script holds open) until
# the program has ended.
mkdir -p "$WOX_DEVICE_DIR/run"
partner_fifo=$WOX_DEVICE_DIR/run/applpartner.in
rm -f "$partner_fifo"
mkfifo -m 600 "$partner_fifo"
"$bin/tools/applpartner/wox-applpartner" <"$partner_fifo" >"$WOX_DEVICE_DIR/applpartner.log" 2>&1 &
partner=$!
exec 9>"$partner_fifo"
# It says "ready" once its objects are made; a loaded machine may take a while, so the
# wait ends on that line or on the sibling's end (at most 60 s).
for _ in $(seq 1200); do
  grep -q "^ready" "$WOX_DEVICE_DIR/applpartner.log" 2>/dev/null && break
  kill -0 "$partner" 2>/dev/null || break
  sleep 0.05
done
if ! grep -q "^ready" "$WOX_DEVICE_DIR/applpartner.log"; then
  echo "run.sh: wox-applpartner did not start (see $WOX_DEVICE_DIR/applpartner.log):" >&2
  sed 's/^/  /' "$WOX_DEVICE_DIR/applpartner.log" >&2 || true
  exit 1
fi

# The rear camera and its stream watcher: the fake camera on 127.0.0.2 of the loopback,
# the camera link on 127.0.0.1. The discovery goes to the camera's own address, so nothing
# is broadcast onto the host's network. The watcher's queue must exist before the program
# starts.
export WOX_CAMERA_LINK_ADDRESS=${WOX_CAMERA_LINK_ADDRESS:-127.0.0.1}
export WOX_CAMERA_LINK_NETMASK=${WOX_CAMERA_LINK_NETMASK:-255.0.0.0}
export WOX_CAMERA_DISCOVERY_ADDRESS=${WOX_CAMERA_DISCOVERY_ADDRESS:-127.0.0.2}
"$bin/tools/gvcam/wox-gvcam" -q -a 127.0.0.2 --stream </dev/null >"$WOX_DEVICE_DIR/gvcam.log" 2>&1 &
camera=$!
for _ in $(seq 600); do
  grep -q "^wox-gvcam " "$WOX_DEVICE_DIR/gvcam.log" 2>/dev/null && break
  kill -0 "$camera" 2>/dev/null || break
  sleep 0.1
done
grep -q "^wox-gvcam " "$WOX_DEVICE_DIR/gvcam.log" ||
  echo "run.sh: wox-gvcam did not start (see $WOX_DEVICE_DIR/gvcam.log); the camera link stays down" >&2

# The GUI's two message queues want 128 messages of 4096 bytes each, which count against
# the user's RLIMIT_MSGQUEUE: raised where allowed. Where the system still holds them
# smaller, that is said once here (the program logs the depth each queue got).
ulimit -q unlimited 2>/dev/null || ulimit -q "$(ulimit -Hq)" 2>/dev/null || true
mq_need=$((2 * 128 * (4096 + 96))) mq_max=$(cat /proc/sys/fs/mqueue/msg_max 2>/dev/null || echo 128)
if [ "$mq_max" -lt 128 ] || { [ "$(ulimit -q)" != unlimited ] && [ "$(ulimit -q)" -lt "$mq_need" ]; }; then
  echo "run.sh: the GUI's queues get fewer than 128 messages: fs.mqueue.msg_max is $mq_max," \
    "RLIMIT_MSGQUEUE $(ulimit -q) of the $mq_need bytes they need (gui/engine/README.md)" >&2
fi

# The reader runs in a session of its own so that Ctrl-C reaches only this script.
setsid "$bin/tools/logread/wox-logread" -f &
reader=$!
"$bin/modules/rtp/wox" 0 &
wox=$!
# The simulated panel beside the program: setting display.window on, off, or auto (the
# default: when the machine has a display).
win=${WOX_DISPLAY_WINDOW:-}
if [ -z "$win" ] && [ -f "$WOX_DEVICE_DIR/device.conf" ]; then
  win=$(sed -n 's/^[[:space:]]*display\.window[[:space:]]*=[[:space:]]*\([a-z]*\).*/\1/p' \
    "$WOX_DEVICE_DIR/device.conf" | tail -n 1)
fi
if [ "${win:-auto}" = on ] || { [ "${win:-auto}" = auto ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; }; then
  [ -x "$bin/tools/panel/wox-panel" ] && "$bin/tools/panel/wox-panel" &
fi
# The program ignores the Ctrl-C of a background job; each one is passed on as SIGTERM:
# the first asks for the orderly shutdown, the second ends the program at once.
trap 'kill -TERM $wox 2>/dev/null || true' INT TERM
# wait returns early when the trap runs; wait again until the program has ended
while :; do
  status=0
  wait $wox || status=$?
  kill -0 $wox 2>/dev/null || break
done
{ echo quit >&9; } 2>/dev/null || true
exec 9>&-
rm -f "$partner_fifo"
wait "$partner" 2>/dev/null || true
kill "$camera" 2>/dev/null || true
sleep 1
kill $reader 2>/dev/null || true
echo "wox ended with status $status"
exit "$status"
