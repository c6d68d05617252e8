#!/bin/sh
# Builds the lap module's fuzz targets with clang (libFuzzer, AddressSanitizer, UBSan)
# and runs each for a bounded time over its seed corpus: fuzz_lap takes random frames of
# the codes 0x1200 to 0x120B, payload lengths and source PIDs into the handlers;
# fuzz_tracks reads random "cfg:rtracks.xml" texts; fuzz_gpstrigger feeds random position
# sequences (NaN, infinities, poles, the date line) into the GPS triggers.
#
# usage: modules/lap/fuzz/run.sh [seconds] [extra libFuzzer options...]
#   seconds   fuzzing time of each target, default 60
# Output goes to $WOX_FUZZ_DIR (default build/fuzz-lap, -tracks, -gps); see
# scripts/fuzz_core.sh.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
mod="$(ls "$root"/modules/lap/*.cpp | tr '\n' ' ')"
hdrs="$(ls "$root"/modules/lap/*.h | tr '\n' ' ')"
out="${WOX_FUZZ_DIR:-$root/build/fuzz-lap}"
"$root/scripts/fuzz_core.sh" fuzz_lap "$out" "$here/fuzz_lap.cpp $mod" "$hdrs" "$here/corpus" "-timeout=10" "$@"
"$root/scripts/fuzz_core.sh" fuzz_tracks "$out-tracks" "$here/fuzz_tracks.cpp $mod" "$hdrs" "$here/corpus_tracks" \
     "-timeout=10 -max_len=16384" "$@"
exec "$root/scripts/fuzz_core.sh" fuzz_gpstrigger "$out-gps" "$here/fuzz_gpstrigger.cpp $mod" "$hdrs" \
     "$here/corpus_gps" "-timeout=10" "$@"
