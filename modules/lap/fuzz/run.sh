#!/bin/sh
# Builds the lap-trigger command fuzz target with clang (libFuzzer, AddressSanitizer,
# UBSan) and runs it for a bounded time over its seed corpus: random frames of the codes
# 0x1200 to 0x120B, payload lengths and source PIDs into the handlers.
#
# usage: modules/lap/fuzz/run.sh [seconds] [extra libFuzzer options...]
# Output goes to $WOX_FUZZ_DIR (default build/fuzz-lap); see scripts/fuzz_core.sh.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
mod="$(ls "$root"/modules/lap/*.cpp | tr '\n' ' ')"
exec "$root/scripts/fuzz_core.sh" fuzz_lap "${WOX_FUZZ_DIR:-$root/build/fuzz-lap}" "$here/fuzz_lap.cpp $mod" \
     "$(ls "$root"/modules/lap/*.h | tr '\n' ' ')" "$here/corpus" "-timeout=10" "$@"
