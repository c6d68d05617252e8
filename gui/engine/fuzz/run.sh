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
secs=${1:-60}
[ $# -gt 0 ] && shift
out=${WOX_FUZZ_DIR:-$root/build/fuzz-model}
cc=${CLANGXX:-clang++}
mkdir -p "$out/corpus"

# The manager set calls its create functions through one generic pointer type, which
# UBSan's function check flags; that check is off. The engine (without its tests and
# benchmarks) and the XML DOM; the system log is
# replaced by a no-op in the target itself.
srcs="$here/fuzz_model.cpp $(ls "$root"/gui/engine/*.cpp "$root"/platform/xmldom/*.cpp | tr '\n' ' ')"
need=1
if [ -x "$out/fuzz_model" ]; then
  need=0
  for s in $srcs "$0" "$root"/gui/engine/*.h "$root"/platform/xmldom/*.h; do
    [ "$s" -nt "$out/fuzz_model" ] && need=1
  done
fi
if [ "$need" = 1 ]; then
  echo "building $out/fuzz_model"
  # shellcheck disable=SC2086
  $cc -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined \
      -I"$root" $srcs -lexpat -lpthread -lrt -o "$out/fuzz_model"
fi

cd "$out"
exec ./fuzz_model -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
     -dict="$here/model.dict" "$@" "$out/corpus" "$here/corpus"
