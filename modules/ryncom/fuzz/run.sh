#!/bin/sh
# Builds the device-network receive-path fuzz target with clang (libFuzzer, AddressSanitizer,
# UBSan) and runs it for a bounded time over the seed corpus.
#
# usage: modules/ryncom/fuzz/run.sh [seconds] [extra libFuzzer options...]
#   seconds   fuzzing time, default 60
# The module's sources and the target are built with the sanitizers; the rest of the
# program comes from the core library of a normal build (see scripts/fuzz_core.sh).
# Output goes to $WOX_FUZZ_DIR (default build/fuzz-ryncom); inputs found on the way are
# kept in its corpus folder; a crash leaves its input there as crash-* and the script
# exits non-zero.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
r=$root/modules/ryncom
srcs="$here/fuzz_ryncom.cpp $(ls "$r"/*.cpp "$r"/ZiriVaz2/*.cpp "$r"/dynkomm/*.cpp "$r"/SerNet/*.cpp "$r"/meas_man/*.cpp "$r"/tele/*.cpp "$r"/ViviDiro/*.cpp | tr '\n' ' ')"
deps="$(ls "$r"/*.h "$r"/ZiriVaz2/*.h "$r"/meas_man/*.h "$r"/ViviDiro/*.h | tr '\n' ' ')"
exec "$root/scripts/fuzz_core.sh" fuzz_ryncom "${WOX_FUZZ_DIR:-$root/build/fuzz-ryncom}" "$srcs" "$deps" \
     "$here/corpus" "-timeout=10" "$@"
