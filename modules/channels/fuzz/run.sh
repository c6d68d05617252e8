#!/bin/sh
# Builds the event-configuration fuzz target with clang (libFuzzer, AddressSanitizer,
# UBSan) and runs it for a bounded time over the seed corpus.
#
# usage: modules/channels/fuzz/run.sh [seconds] [extra libFuzzer options...]
#   seconds   fuzzing time, default 60
# Output goes to $WOX_FUZZ_DIR (default build/fuzz-channels); see scripts/fuzz_core.sh.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
srcs="$here/fuzz_eventcfg.cpp $root/modules/ryncom/testsupport/gw_double.cpp $(ls "$root"/modules/channels/*.cpp | tr '\n' ' ')"
exec "$root/scripts/fuzz_core.sh" fuzz_eventcfg "${WOX_FUZZ_DIR:-$root/build/fuzz-channels}" "$srcs" \
     "$(ls "$root"/modules/channels/*.h | tr '\n' ' ')" "$here/corpus" "-timeout=10 -max_len=16384" "$@"
