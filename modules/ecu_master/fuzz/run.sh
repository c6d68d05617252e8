#!/bin/sh
# Builds the CCP master's fuzz target and the XCP master's with clang (libFuzzer,
# AddressSanitizer, UBSan) and runs each for a bounded time over its seed corpus:
#   fuzz_ccpmr  two instances driven through the 10 ms cycle as a slave would answer
#               (seeds in corpus/)
#   fuzz_xcpmr  two UDP instances, the same (seeds in corpus_xcp/)
#
# usage: modules/ecu_master/fuzz/run.sh [seconds] [extra libFuzzer options...]
#   seconds   fuzzing time of each target, default 60
# The module's sources and the targets are built with the sanitizers; the rest of the
# program comes from the core library of a normal build (see scripts/fuzz_core.sh).
# Output goes to $WOX_FUZZ_DIR (default build/fuzz-ecu_master) and the folder beside it
# with the suffix -xcp.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
mod="$(ls "$root"/modules/ecu_master/*.cpp | tr '\n' ' ')"
hdrs="$(ls "$root"/modules/ecu_master/*.h | tr '\n' ' ')"
out=${WOX_FUZZ_DIR:-$root/build/fuzz-ecu_master}
"$root/scripts/fuzz_core.sh" fuzz_ccpmr "$out" "$here/fuzz_ccpmr.cpp $mod" "$hdrs" "$here/corpus" "-timeout=10" "$@"
exec "$root/scripts/fuzz_core.sh" fuzz_xcpmr "$out-xcp" "$here/fuzz_xcpmr.cpp $mod" "$hdrs" "$here/corpus_xcp" \
  "-timeout=10" "$@"
