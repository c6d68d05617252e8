#!/bin/sh
# Event-channel mesh (outside CI; needs root): 16 real programs in 16 network namespaces,
# each subscribing one trigger on every other node, held for an hour by default; see
# bench_evch_mesh.cpp for what it reports.
#
# usage: modules/channels/bench/mesh.sh [hold seconds, default 3600] [nodes, default 16]
# The programs' device folders go below $TMPDIR (default /tmp).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
bld=${WOX_BUILD_DIR:-$root/build/dev}
[ -x "$bld/modules/channels/bench_evch_mesh" ] || ninja -C "$bld" modules/channels/bench_evch_mesh modules/rtp/wox tools/shellcmd/wox-shell
WOX_BUILD_DIR=$bld exec "$bld/modules/channels/bench_evch_mesh" "${1:-3600}" "${2:-16}"
