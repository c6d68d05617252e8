#!/bin/sh
# Builds the GUI model parser fuzz target with clang (libFuzzer, AddressSanitizer,
# UBSan) and runs it for a bounded time over the seed corpus.
#
# usage: gui/engine/fuzz/run.sh [seconds] [extra libFuzzer options...]
#   seconds   total fuzzing time, default 60
# The build goes to $WOX_FUZZ_DIR (default build/fuzz-model); inputs found on the way
# are kept in its corpus folder, never in the seed folder; a crash leaves its input
# there as crash-* and the script exits non-zero.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
# The manager set calls its create functions through one generic pointer type, which
# UBSan's function check flags; that check is off. The engine (without its tests and
# benchmarks) and the XML DOM; the system log is
# replaced by a no-op in the target itself.
srcs="$here/fuzz_model.cpp $(ls "$root"/gui/engine/*.cpp "$root"/platform/xmldom/*.cpp | tr '\n' ' ')"
deps="$0 $(ls "$root"/gui/engine/*.h "$root"/platform/xmldom/*.h | tr '\n' ' ')"
exec "$root/scripts/fuzz.sh" fuzz_model "${WOX_FUZZ_DIR:-$root/build/fuzz-model}" "$here/model.dict" "$here/corpus" \
     "$srcs" "$deps" "-fno-sanitize=function" "-max_len=65536" "$@"
