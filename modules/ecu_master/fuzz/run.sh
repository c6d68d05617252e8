#!/bin/sh
# Builds the CCP master's reply/DAQ fuzz target and the XCP master's packet-path target
# with clang (libFuzzer, AddressSanitizer, UBSan) and runs each for half the bounded
# time over its seed corpus.
#
# usage: modules/ecu_master/fuzz/run.sh [seconds] [extra libFuzzer options...]
#   seconds   total fuzzing time, default 60
# The module's sources and the targets are built with the sanitizers; the rest of the
# program comes from the core library of a normal build (see scripts/fuzz_core.sh).
# Output goes to $WOX_FUZZ_DIR (default build/fuzz-ecu_master).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
secs=${1:-60}
[ $# -gt 0 ] && shift
half=$((secs / 2))
[ "$half" -ge 5 ] || half=5
mod="$(ls "$root"/modules/ecu_master/*.cpp | tr '\n' ' ')"
hdrs="$(ls "$root"/modules/ecu_master/*.h | tr '\n' ' ')"
out=${WOX_FUZZ_DIR:-$root/build/fuzz-ecu_master}
"$root/scripts/fuzz_core.sh" fuzz_ccpmr "$out" "$here/fuzz_ccpmr.cpp $mod" "$hdrs" "$here/corpus" "-timeout=10" \
  "$half" "$@"
exec "$root/scripts/fuzz_core.sh" fuzz_xcpmr "$out" "$here/fuzz_xcpmr.cpp $mod" "$hdrs" "$here/corpus_xcp" \
  "-timeout=10" "$half" "$@"
