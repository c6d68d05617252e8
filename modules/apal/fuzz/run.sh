#!/bin/sh
# Builds the GPS receiver's fuzz target with clang (libFuzzer, AddressSanitizer, UBSan)
# and runs it for a bounded time over the seed corpus:
#   fuzz_nmea  byte streams of the GPS serial line through the sentence splitter, the
#              NMEA parsers and the publication step (seeds in corpus/)
#
# usage: modules/apal/fuzz/run.sh [seconds] [extra libFuzzer options...]
#   seconds   fuzzing time, default 60
# The receiver's sources and the target are built with the sanitizers; the rest of the
# program comes from the core library of a normal build (see scripts/fuzz_core.sh).
# Output goes to $WOX_FUZZ_DIR (default build/fuzz-nmea).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
exec "$root/scripts/fuzz_core.sh" fuzz_nmea "${WOX_FUZZ_DIR:-$root/build/fuzz-nmea}" \
     "$here/fuzz_nmea.cpp $root/modules/apal/gps.cpp" "$root/modules/apal/gps.h" "$here/corpus" \
     "-timeout=10 -max_len=4096 -dict=$here/nmea.dict" "$@"
