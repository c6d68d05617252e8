#!/bin/sh
# Builds one libFuzzer target with clang (AddressSanitizer, UBSan) when a source is
# newer than the binary, and runs it for a bounded time over its seed corpus. The
# fuzz/run.sh of a folder names its target and calls this.
#
# usage: scripts/fuzz.sh NAME OUT DICT SEEDS SRCS DEPS CFLAGS OPTS [seconds] [extra libFuzzer options...]
#   NAME     the target binary, built to OUT/NAME
#   OUT      build folder of this target alone; inputs found on the way are kept in
#            OUT/corpus, never in SEEDS
#   DICT     libFuzzer dictionary ("" for none); SEEDS the seed corpus folder
#   SRCS     the sources to compile (space-separated); DEPS further files whose change
#            rebuilds the target (headers)
#   CFLAGS   extra compiler options; OPTS extra libFuzzer options of the target
#   seconds  fuzzing time, default 60 (at least 1)
# A crash leaves its input in OUT as crash-* and the script exits non-zero. The run's
# output is also kept in OUT/NAME.log and ends with one "fuzz result:" line (runs,
# runs per second, covered edges); scripts/fuzz_lib.sh describes the environment
# variables that list, pick, only build or sum up the targets.
set -eu
[ $# -ge 8 ] || { echo "usage: $0 NAME OUT DICT SEEDS SRCS DEPS CFLAGS OPTS [seconds] [options...]" >&2; exit 2; }
name=$1 out=$2 dict=$3 seeds=$4 srcs=$5 deps=$6 cflags=$7 opts=$8
shift 8
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/fuzz_lib.sh"
fuzz_wanted "$name" || exit 0
secs=$(fuzz_seconds "${1:-60}")
[ $# -gt 0 ] && shift
cc=${CLANGXX:-clang++}
fuzz_claim_folder "$name" "$out"
out=$(cd "$out" && pwd)

need=1
if [ -x "$out/$name" ]; then
  need=0
  for s in $srcs $deps "$0"; do
    [ "$s" -nt "$out/$name" ] && need=1
  done
fi
if [ "$need" = 1 ]; then
  echo "building $out/$name"
  # shellcheck disable=SC2086
  $cc -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined $cflags -fno-sanitize-recover=undefined \
      -I"$root" $srcs -lexpat -lpthread -lrt -o "$out/$name"
fi
[ -z "${WOX_FUZZ_BUILD_ONLY:-}" ] || exit 0

# shellcheck disable=SC2086
fuzz_exec "$name" "$out" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 $opts -print_final_stats=1 \
     ${dict:+-dict="$dict"} "$@" "$out/corpus" "$seeds"
