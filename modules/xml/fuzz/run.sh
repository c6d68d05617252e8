#!/bin/sh
# Builds the XML reader fuzz target with clang (libFuzzer, AddressSanitizer, UBSan) and
# runs it for a bounded time over the seed corpus.
#
# usage: modules/xml/fuzz/run.sh [seconds] [extra libFuzzer options...]
#   seconds   total fuzzing time, default 60
# The build goes to $WOX_FUZZ_DIR (default build/fuzz-xml); inputs found on the way are
# kept in its corpus folder, never in the seed folder; a crash leaves its input there
# as crash-* and the script exits non-zero.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
secs=${1:-60}
[ $# -gt 0 ] && shift
out=${WOX_FUZZ_DIR:-$root/build/fuzz-xml}
cc=${CLANGXX:-clang++}
mkdir -p "$out/corpus"

srcs="$here/fuzz_xml_reader.cpp $(ls "$root"/modules/xml/*.cpp "$root"/platform/rtos/*.cpp 2>/dev/null | tr '\n' ' ')"
# Rebuild when a source is newer than the binary.
need=1
if [ -x "$out/fuzz_xml_reader" ]; then
  need=0
  for s in $srcs "$root"/modules/xml/*.h "$root"/platform/rtos/*.h; do
    [ "$s" -nt "$out/fuzz_xml_reader" ] && need=1
  done
fi
if [ "$need" = 1 ]; then
  echo "building $out/fuzz_xml_reader"
  # shellcheck disable=SC2086
  $cc -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
      -I"$root" $srcs -lexpat -lpthread -lrt -o "$out/fuzz_xml_reader"
fi

cd "$out"
exec ./fuzz_xml_reader -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
     -dict="$here/xml.dict" "$@" "$out/corpus" "$here/corpus"
