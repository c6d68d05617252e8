#!/bin/sh
# Builds the lap-trigger command fuzz target with clang (libFuzzer, AddressSanitizer,
# UBSan) and runs it for a bounded time over the seed corpus.
#
# usage: modules/lap/fuzz/run.sh [seconds] [extra libFuzzer options...]
#   seconds   total fuzzing time, default 60
# The lap sources and the target are built with the sanitizers; the rest of the
# program comes from the core library of a normal build ($WOX_BUILD_DIR, else build/ci
# when the CI build is there, else build/), which is built first when it is missing. Output goes to $WOX_FUZZ_DIR
# (default build/fuzz-lap); inputs found on the way are kept in its corpus folder; a
# crash leaves its input there as crash-* and the script exits non-zero.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
secs=${1:-60}
[ $# -gt 0 ] && shift
if [ -z "${WOX_BUILD_DIR:-}" ] && [ -f "$root/build/ci/libwoxcore.a" ]; then WOX_BUILD_DIR=$root/build/ci; fi
bld=${WOX_BUILD_DIR:-$root/build}
out=${WOX_FUZZ_DIR:-$root/build/fuzz-lap}
cc=${CLANGXX:-clang++}
mkdir -p "$out/corpus"
if [ ! -f "$bld/libwoxcore.a" ]; then
  cmake -S "$root" -B "$bld" -G Ninja >/dev/null
  ninja -C "$bld" woxcore
fi

srcs="$here/fuzz_lap.cpp $(ls "$root"/modules/lap/*.cpp | tr '\n' ' ')"
need=1
if [ -x "$out/fuzz_lap" ]; then
  need=0
  for s in $srcs "$root"/modules/lap/*.h "$bld/libwoxcore.a"; do
    [ "$s" -nt "$out/fuzz_lap" ] && need=1
  done
fi
if [ "$need" = 1 ]; then
  echo "building $out/fuzz_lap"
  # shellcheck disable=SC2086
  $cc -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
      -I"$root" -I"$bld/generated" $srcs "$bld/libwoxcore.a" -lexpat -lz -lpthread -lrt -o "$out/fuzz_lap"
fi

cd "$out"
# The simulated device's files of this run stay in the output folder.
export WOX_DEVICE_DIR="$out/device"
exec ./fuzz_lap -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
     "$@" "$out/corpus" "$here/corpus"
