#!/bin/sh
# Builds the two CAN I/O fuzz targets with clang (libFuzzer, AddressSanitizer, UBSan)
# and runs each for a bounded time over its seed corpus: fuzz_canio takes random
# configurations of both parts through their checking and build passes, then random
# frames, lengths and DLCs; fuzz_canio_xml reads random CAN.xml texts (seeded with the
# README's example) and starts both parts on what they configure.
#
# usage: modules/canio/fuzz/run.sh [seconds] [extra libFuzzer options...]
#   seconds   fuzzing time of each target, default 60
# Output goes to $WOX_FUZZ_DIR (default build/fuzz-canio and build/fuzz-canio-xml); see
# scripts/fuzz_core.sh.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
mod="$(ls "$root"/modules/canio/*.cpp | tr '\n' ' ')"
hdrs="$(ls "$root"/modules/canio/*.h | tr '\n' ' ')"
"$root/scripts/fuzz_core.sh" fuzz_canio "${WOX_FUZZ_DIR:-$root/build/fuzz-canio}" "$here/fuzz_canio.cpp $mod $root/modules/ryncom/testsupport/gw_double.cpp" \
     "$hdrs" "$here/corpus" "-timeout=10" "$@"
exec "$root/scripts/fuzz_core.sh" fuzz_canio_xml "${WOX_FUZZ_DIR:-$root/build/fuzz-canio}-xml" \
     "$here/fuzz_canio_xml.cpp $mod $root/modules/ryncom/testsupport/gw_double.cpp" "$hdrs" "$here/corpus_xml" "-timeout=10 -max_len=8192" "$@"
