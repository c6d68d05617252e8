#!/usr/bin/env bash
# Installs what is missing, builds, and runs the program as process 0 on the built-in
# default device (./device, created on first run), showing the system log live.
# Ctrl-C asks the program for its orderly shutdown, as the device's post-run
# semaphore does.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" "$top/build/run" >/dev/null
bin=$top/build/run
export WOX_DEVICE_DIR=${WOX_DEVICE_DIR:-$top/device}
# As on the device, a calibration store over XCP ends in a restart on the stored data.
export WOX_APPMAN_RESTART_AFTER_STORE=${WOX_APPMAN_RESTART_AFTER_STORE:-1}
mkdir -p "$WOX_DEVICE_DIR"
# a device without a stored calibration data set refuses to start: give it the built-in one
# A device needs a stored calibration data set of this build: give it the built-in one
# when it has none, or one of another data set (an older build's layout).
"$bin/tools/provision/wox-provision" -c "$WOX_DEVICE_DIR" >/dev/null ||
  "$bin/tools/provision/wox-provision" "$WOX_DEVICE_DIR"

# The reader runs in a session of its own so that Ctrl-C reaches only this script.
setsid "$bin/tools/logread/wox-logread" -f &
reader=$!
"$bin/modules/rtp/wox" 0 &
wox=$!
# The simulated panel beside the program: setting display.window on, off, or auto (the
# default: when the machine has a display).
win=${WOX_DISPLAY_WINDOW:-$(sed -n 's/^[[:space:]]*display\.window[[:space:]]*=[[:space:]]*\([a-z]*\).*/\1/p' \
  "$WOX_DEVICE_DIR/device.conf" 2>/dev/null | tail -n 1)}
if [ "${win:-auto}" = on ] || { [ "${win:-auto}" = auto ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; }; then
  [ -x "$bin/tools/panel/wox-panel" ] && "$bin/tools/panel/wox-panel" &
fi
trap '"$bin/tools/postrun/wox-postrun" 0 || kill $wox' INT TERM
# wait returns early when the trap runs; wait again until the program has ended
while :; do
  status=0
  wait $wox || status=$?
  kill -0 $wox 2>/dev/null || break
done
sleep 1
kill $reader 2>/dev/null || true
echo "wox ended with status $status"
exit $status
