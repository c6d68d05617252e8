#!/bin/sh
# Builds the three fuzz targets of the warning with clang (libFuzzer, AddressSanitizer,
# UBSan) and runs each for a bounded time over its seed corpus: fuzz_gvcp takes
# datagrams of the camera's control link, discovery acknowledges and the stream
# watcher's records; fuzz_radar takes frame sequences into the radar's receive
# callbacks and ego slots, with 10 ms steps between them; fuzz_qvout takes messages of
# the GUI application link's listen channel.
#
# usage: modules/warning/fuzz/run.sh [seconds] [extra libFuzzer options...]
#   seconds   fuzzing time of each target, default 60
# The camera sources and the target are built with the sanitizers; the rest of the
# program comes from the core library of a normal build (see scripts/fuzz_core.sh).
# Output goes to $WOX_FUZZ_DIR (default build/fuzz-gvcp, build/fuzz-gvcp-radar and
# build/fuzz-gvcp-qvout); a
# crash leaves its input there as crash-* and the script exits non-zero.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
out=${WOX_FUZZ_DIR:-$root/build/fuzz-gvcp}
srcs="$here/fuzz_gvcp.cpp $(ls "$root"/modules/warning/camera/*.cpp | tr '\n' ' ')"
"$root/scripts/fuzz_core.sh" fuzz_gvcp "$out" "$srcs" \
     "$(ls "$root"/modules/warning/camera/*.h | tr '\n' ' ')" "$here/corpus" "-timeout=10" "$@"
radar="$here/fuzz_radar.cpp $(ls "$root"/modules/warning/*.cpp | tr '\n' ' ')"
qvout="$here/fuzz_qvout.cpp $(ls "$root"/modules/warning/*.cpp | tr '\n' ' ')"
"$root/scripts/fuzz_core.sh" fuzz_qvout "$out-qvout" "$qvout" "$root/modules/warning/warning.h" \
     "$here/corpus_qvout" "-timeout=10" "$@"
exec "$root/scripts/fuzz_core.sh" fuzz_radar "$out-radar" "$radar" "$root/modules/warning/warning.h" \
     "$here/corpus_radar" "-timeout=10" "$@"
