#!/bin/sh
# Builds the CAN I/O fuzz target with clang (libFuzzer, AddressSanitizer, UBSan) and
# runs it for a bounded time over the seed corpus: random configurations of both parts
# through their checking and build passes, then random frames, lengths and DLCs.
#
# usage: modules/canio/fuzz/run.sh [seconds] [extra libFuzzer options...]
# Output goes to $WOX_FUZZ_DIR (default build/fuzz-canio); see scripts/fuzz_core.sh.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
srcs="$here/fuzz_canio.cpp $(ls "$root"/modules/canio/*.cpp | tr '\n' ' ')"
exec "$root/scripts/fuzz_core.sh" fuzz_canio "${WOX_FUZZ_DIR:-$root/build/fuzz-canio}" "$srcs" \
     "$(ls "$root"/modules/canio/*.h | tr '\n' ' ')" "$here/corpus" "-timeout=10" "$@"
