#!/bin/sh
# Builds the XCP datagram-handler fuzz target with clang (libFuzzer, AddressSanitizer,
# UBSan) and runs it for a bounded time over the seed corpus.
#
# usage: modules/xcp/fuzz/run.sh [seconds] [extra libFuzzer options...]
#   seconds   fuzzing time, default 60
# The XCP sources and the target are built with the sanitizers; the rest of the
# program comes from the core library of a normal build ($WOX_BUILD_DIR, else build/ci
# when the CI build is there, else build/), which is built first when it is missing. Output goes to $WOX_FUZZ_DIR
# (default build/fuzz-xcp); inputs found on the way are kept in its corpus folder; a
# crash leaves its input there as crash-* and the script exits non-zero.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
srcs="$here/fuzz_xcp_datagram.cpp $(ls "$root"/modules/xcp/*.cpp | tr '\n' ' ')"
exec "$root/scripts/fuzz_core.sh" fuzz_xcp "${WOX_FUZZ_DIR:-$root/build/fuzz-xcp}" "$srcs" \
     "$(ls "$root"/modules/xcp/*.h | tr '\n' ' ')" "$here/corpus" "-timeout=10" "$@"
