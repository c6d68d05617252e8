#!/bin/sh
# Ten-minute soak of the process on real ticks (not part of CI):
#   modules/raster/soak/soak.sh [seconds] [build folder]
# Builds soak_raster, runs it on a fresh device folder and prints the worst backlog
# of every raster and whether the process watchdog was ever starved.
set -e
secs=${1:-600}
build=${2:-build/soak}
root=$(cd "$(dirname "$0")/../../.." && pwd)
cd "$root"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWOX_BENCH=ON >/dev/null
ninja -C "$build" soak_raster
dev=$(mktemp -d /tmp/woxsoak.XXXXXX)
trap 'rm -rf "$dev"' EXIT
WOX_DEVICE_DIR="$dev" WOX_NAMESPACE="soak$$" "$build/modules/raster/soak_raster" "$secs"
