#!/bin/sh
# Builds the device-network receive-path fuzz target with clang (libFuzzer, AddressSanitizer,
# UBSan) and runs it for a bounded time over the seed corpus.
#
# usage: modules/ryncom/fuzz/run.sh [seconds] [extra libFuzzer options...]
#   seconds   total fuzzing time, default 60
# The XCP sources and the target are built with the sanitizers; the rest of the
# program comes from the core library of a normal build ($WOX_BUILD_DIR, else build/ci
# when the CI build is there, else build/), which is built first when it is missing. Output goes to $WOX_FUZZ_DIR
# (default build/fuzz-ryncom); inputs found on the way are kept in its corpus folder; a
# crash leaves its input there as crash-* and the script exits non-zero.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
secs=${1:-60}
[ $# -gt 0 ] && shift
if [ -z "${WOX_BUILD_DIR:-}" ] && [ -f "$root/build/ci/libwoxcore.a" ]; then WOX_BUILD_DIR=$root/build/ci; fi
bld=${WOX_BUILD_DIR:-$root/build}
out=${WOX_FUZZ_DIR:-$root/build/fuzz-ryncom}
cc=${CLANGXX:-clang++}
mkdir -p "$out/corpus"
if [ ! -f "$bld/libwoxcore.a" ]; then
  cmake -S "$root" -B "$bld" -G Ninja >/dev/null
  ninja -C "$bld" woxcore
fi

srcs="$here/fuzz_ryncom.cpp $(ls "$root"/modules/ryncom/*.cpp "$root"/modules/ryncom/ZiriVaz2/*.cpp "$root"/modules/ryncom/dynkomm/*.cpp "$root"/modules/ryncom/SerNet/*.cpp "$root"/modules/ryncom/meas_man/*.cpp "$root"/modules/ryncom/tele/*.cpp "$root"/modules/ryncom/ViviDiro/*.cpp | tr '\n' ' ')"
need=1
if [ -x "$out/fuzz_ryncom" ]; then
  need=0
  for s in $srcs "$root"/modules/ryncom/*.h "$root"/modules/ryncom/ZiriVaz2/*.h "$root"/modules/ryncom/meas_man/*.h "$root"/modules/ryncom/ViviDiro/*.h "$bld/libwoxcore.a"; do
    [ "$s" -nt "$out/fuzz_ryncom" ] && need=1
  done
fi
if [ "$need" = 1 ]; then
  echo "building $out/fuzz_ryncom"
  # shellcheck disable=SC2086
  $cc -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
      -I"$root" -I"$bld/generated" $srcs "$bld/libwoxcore.a" -lexpat -lz -lpng $(pkg-config --libs freetype2) \
      $(pkg-config --libs lua5.1 lua5.1-bit32) -lpthread -lrt -o "$out/fuzz_ryncom"
fi

cd "$out"
# The simulated device's files of this run stay in the output folder.
export WOX_DEVICE_DIR="$out/device"
exec ./fuzz_ryncom -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
     "$@" "$out/corpus" "$here/corpus"
