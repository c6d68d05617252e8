#!/bin/sh
# Builds the dataset-chain fuzz target with clang (libFuzzer, AddressSanitizer, UBSan)
# and runs it for a bounded time over the seed corpus.
#
# usage: modules/awm/fuzz/run.sh [seconds] [extra libFuzzer options...]
#   seconds   total fuzzing time, default 60
# The engine's sources and the target are built with the sanitizers; the rest of the
# program comes from the core library of a normal build ($WOX_BUILD_DIR, else build/ci
# when the CI build is there, else build/), which is built first when it is missing.
# Output goes to $WOX_FUZZ_DIR (default build/fuzz-awm); inputs found on the way are
# kept in its corpus folder; a crash leaves its input there as crash-* and the script
# exits non-zero.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
secs=${1:-60}
[ $# -gt 0 ] && shift
if [ -z "${WOX_BUILD_DIR:-}" ] && [ -f "$root/build/ci/libwoxcore.a" ]; then WOX_BUILD_DIR=$root/build/ci; fi
bld=${WOX_BUILD_DIR:-$root/build}
out=${WOX_FUZZ_DIR:-$root/build/fuzz-awm}
cc=${CLANGXX:-clang++}
mkdir -p "$out/corpus"
if [ ! -f "$bld/libwoxcore.a" ]; then
  cmake -S "$root" -B "$bld" -G Ninja >/dev/null
  ninja -C "$bld" woxcore
fi

srcs="$here/fuzz_awm_chain.cpp $(ls "$root"/modules/awm/*.cpp | tr '\n' ' ')"
need=1
if [ -x "$out/fuzz_awm" ]; then
  need=0
  for s in $srcs "$root"/modules/awm/*.h "$bld/libwoxcore.a"; do
    [ "$s" -nt "$out/fuzz_awm" ] && need=1
  done
fi
if [ "$need" = 1 ]; then
  echo "building $out/fuzz_awm"
  # shellcheck disable=SC2086
  $cc -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
      -I"$root" -I"$bld/generated" $srcs "$bld/libwoxcore.a" -lexpat -lz -lpthread -lrt -o "$out/fuzz_awm"
fi

cd "$out"
export WOX_DEVICE_DIR="$out/device"
exec ./fuzz_awm -max_total_time="$secs" -timeout=20 -max_len=65532 -rss_limit_mb=2048 -print_final_stats=1 \
     "$@" "$out/corpus" "$here/corpus"
