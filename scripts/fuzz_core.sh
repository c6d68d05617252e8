#!/bin/sh
# Builds one libFuzzer target whose module sources are built with the sanitizers while
# the rest of the program comes from the core library of a normal build, and runs it for
# a bounded time over its seed corpus. The fuzz/run.sh of a module folder calls this.
#
# usage: scripts/fuzz_core.sh NAME OUT SRCS DEPS SEEDS OPTS [seconds] [extra libFuzzer options...]
#   NAME     the target binary, built to OUT/NAME
#   OUT      output folder of this target alone; inputs found on the way are kept in
#            OUT/corpus, never in SEEDS
#   SRCS     the sources compiled with the sanitizers (space-separated); DEPS further files
#            whose change rebuilds the target (headers)
#   OPTS     extra libFuzzer options of the target (a dictionary among them)
#   seconds  fuzzing time, default 60 (at least 1)
# The core library is $WOX_BUILD_DIR/libwoxcore.a (else build/ci when the CI build is
# there, else build/), built first when it is missing. The simulated device's files of a
# run stay in OUT/device. A crash leaves its input in OUT as crash-* and the script exits
# non-zero. The run's output is also kept in OUT/NAME.log and ends with one "fuzz
# result:" line; scripts/fuzz_lib.sh describes the environment variables that list,
# pick, only build or sum up the targets.
set -eu
[ $# -ge 6 ] || { echo "usage: $0 NAME OUT SRCS DEPS SEEDS OPTS [seconds] [options...]" >&2; exit 2; }
name=$1 out=$2 srcs=$3 deps=$4 seeds=$5 opts=$6
shift 6
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/fuzz_lib.sh"
fuzz_wanted "$name" || exit 0
secs=$(fuzz_seconds "${1:-60}")
[ $# -gt 0 ] && shift
if [ -z "${WOX_BUILD_DIR:-}" ] && [ -f "$root/build/ci/libwoxcore.a" ]; then WOX_BUILD_DIR=$root/build/ci; fi
bld=${WOX_BUILD_DIR:-$root/build}
cc=${CLANGXX:-clang++}
fuzz_claim_folder "$name" "$out"
out=$(cd "$out" && pwd)
if [ ! -f "$bld/libwoxcore.a" ]; then
  cmake -S "$root" -B "$bld" -G Ninja >/dev/null
  ninja -C "$bld" woxcore
fi

need=1
if [ -x "$out/$name" ]; then
  need=0
  for s in $srcs $deps "$bld/libwoxcore.a" "$0"; do
    [ "$s" -nt "$out/$name" ] && need=1
  done
fi
if [ "$need" = 1 ]; then
  echo "building $out/$name"
  # shellcheck disable=SC2086
  $cc -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
      -I"$root" -I"$bld/generated" $(pkg-config --cflags freetype2) $srcs "$bld/libwoxcore.a" -lexpat -lz -lpng \
      $(pkg-config --libs freetype2) $(pkg-config --libs lua5.1 lua5.1-bit32) -lpthread -lrt -o "$out/$name"
fi
[ -z "${WOX_FUZZ_BUILD_ONLY:-}" ] || exit 0

mkdir -p "$out/device"
export WOX_DEVICE_DIR="$out/device"
# shellcheck disable=SC2086
fuzz_exec "$name" "$out" -max_total_time="$secs" -rss_limit_mb=2048 -print_final_stats=1 $opts "$@" \
     "$out/corpus" "$seeds"
