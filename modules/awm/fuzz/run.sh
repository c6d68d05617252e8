#!/bin/sh
# Builds the dataset-chain fuzz target with clang (libFuzzer, AddressSanitizer, UBSan)
# and runs it for a bounded time over the seed corpus.
#
# usage: modules/awm/fuzz/run.sh [seconds] [extra libFuzzer options...]
#   seconds   fuzzing time, default 60
# The engine's sources and the target are built with the sanitizers; the rest of the
# program comes from the core library of a normal build ($WOX_BUILD_DIR, else build/ci
# when the CI build is there, else build/). Output goes to $WOX_FUZZ_DIR (default
# build/fuzz-awm); inputs found on the way are kept in its corpus folder; a crash leaves
# its input there as crash-* and the script exits non-zero.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
srcs="$here/fuzz_awm_chain.cpp $root/modules/ryncom/testsupport/gw_double.cpp $(ls "$root"/modules/awm/*.cpp "$root"/modules/awm/modules/*/*.cpp "$root"/modules/lap/*.cpp | tr '\n' ' ')"
exec "$root/scripts/fuzz_core.sh" fuzz_awm "${WOX_FUZZ_DIR:-$root/build/fuzz-awm}" "$srcs" \
     "$(ls "$root"/modules/awm/*.h "$root"/modules/awm/modules/*/*.h | tr '\n' ' ')" "$here/corpus" "-timeout=20 -max_len=65532" "$@"
