#!/bin/sh
# Every benchmark figure of the logger's READMEs, in one run: the date and the machine's
# load before and after each benchmark, then its output.
#
#   modules/logger/bench/figures.sh [build folder]     (default build/ci)
#
# Takes about 25 minutes. The sustained-load rows run each N for 60 s.
set -u
B=${1:-build/ci}
L=$B/modules/logger
stamp() { echo "== $(date -u '+%Y-%m-%d %H:%M:%S UTC'), load average $(cut -d' ' -f1-3 /proc/loadavg): $*"; }
run() {
  stamp "$*"
  "$@" 2>&1
  stamp "done"
}
echo "logger figures, $(nproc) CPUs"
run "$L/format/bench/bench_measframe" 0.5
run "$L/bench/bench_lapstack" 1000 20
run "$L/bench/bench_filecount" 300
run "$L/store/bench/bench_store" 128 6
for n in 2000 4000 8000; do run "$L/bench/bench_meas_app" $n 10; done
run "$L/bench/bench_meas_app" 20 10
for n in 2000 4000 6000 8000 12000 16000; do run "$L/bench/bench_meas_app" $n 60; done
for c in outing lap lap-fresh; do
  run "$L/bench/bench_laptrig" 2000 10 $c
  run "$L/bench/bench_laptrig" 2000 10 $c sync
done
run "$L/bench/bench_shutdown" 2000 20
run "$L/bench/bench_shutdown" 8000 10
run "$L/bench/bench_shutdown" 2000 10 4 256 5
run "$L/bench/bench_shutdown" 2000 10 4 fresh
run "$L/bench/bench_shutdown" 2000 10 4 fresh 0 sync
run "$L/bench/bench_rctrl" 2000 5
run "$L/bench/bench_meascfg"
run "$L/sblk/bench_sblk" 2000
