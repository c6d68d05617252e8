#!/bin/sh
# Builds the CCP master's reply/DAQ fuzz target with clang (libFuzzer, AddressSanitizer,
# UBSan) and runs it for a bounded time over the seed corpus.
#
# usage: modules/ecu_master/fuzz/run.sh [seconds] [extra libFuzzer options...]
#   seconds   total fuzzing time, default 60
# The module's sources and the target are built with the sanitizers; the rest of the
# program comes from the core library of a normal build (see scripts/fuzz_core.sh).
# Output goes to $WOX_FUZZ_DIR (default build/fuzz-ecu_master).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
srcs="$here/fuzz_ccpmr.cpp $(ls "$root"/modules/ecu_master/*.cpp | tr '\n' ' ')"
exec "$root/scripts/fuzz_core.sh" fuzz_ccpmr "${WOX_FUZZ_DIR:-$root/build/fuzz-ecu_master}" "$srcs" \
     "$(ls "$root"/modules/ecu_master/*.h | tr '\n' ' ')" "$here/corpus" "-timeout=10" "$@"
