#!/bin/sh
# Builds the 2D GPU driver fuzz target with clang (libFuzzer, AddressSanitizer, UBSan)
# and runs it for a bounded time over the seed corpus.
#
# usage: platform/d2/fuzz/run.sh [seconds] [extra libFuzzer options...]
#   seconds   fuzzing time, default 60
# The build goes to $WOX_FUZZ_DIR (default build/fuzz-d2); inputs found on the way are
# kept in its corpus folder, never in the seed folder; a crash leaves its input there
# as crash-* and the script exits non-zero.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
# The driver and its executor only; the device layer and the board are stubs in the
# target itself.
srcs="$here/fuzz_d2.cpp $root/platform/d2/d2_driver.cpp $root/platform/d2/d2_raster.cpp $root/platform/d2/d2_heap.cpp"
deps="$0 $(ls "$root"/platform/d2/*.h | tr '\n' ' ')"
exec "$root/scripts/fuzz.sh" fuzz_d2 "${WOX_FUZZ_DIR:-$root/build/fuzz-d2}" "$here/d2.dict" "$here/corpus" \
     "$srcs" "$deps" "" "-max_len=4096" "$@"
