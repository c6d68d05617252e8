#!/bin/sh
# Builds the camera input fuzz target with clang (libFuzzer, AddressSanitizer, UBSan)
# and runs it for a bounded time over the seed corpus: datagrams of the control link's
# receive path, discovery acknowledges and the stream watcher's records.
#
# usage: modules/warning/fuzz/run.sh [seconds] [extra libFuzzer options...]
#   seconds   total fuzzing time, default 60
# The camera sources and the target are built with the sanitizers; the rest of the
# program comes from the core library of a normal build (see scripts/fuzz_core.sh).
# Output goes to $WOX_FUZZ_DIR (default build/fuzz-gvcp); a crash leaves its input there
# as crash-* and the script exits non-zero.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
out=${WOX_FUZZ_DIR:-$root/build/fuzz-gvcp}
mkdir -p "$out/device"
srcs="$here/fuzz_gvcp.cpp $(ls "$root"/modules/warning/camera/*.cpp | tr '\n' ' ')"
exec "$root/scripts/fuzz_core.sh" fuzz_gvcp "$out" "$srcs" \
     "$(ls "$root"/modules/warning/camera/*.h | tr '\n' ' ')" "$here/corpus" "-timeout=10" "$@"
