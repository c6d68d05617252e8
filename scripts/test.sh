#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite:
#   1. the normal build (warnings as errors): every unit, integration and end-to-end test;
#   2. an AddressSanitizer + UndefinedBehaviorSanitizer build: the same tests;
#   3. a ThreadSanitizer build: the tests of the multi-threaded engines, of the
#      logger (counters, lap stack, drives) and of the CCP and XCP masters' tasks;
#   4. the fuzz targets (every modules/*/fuzz/run.sh and gui/*/fuzz/run.sh), which share
#      one fixed total time: WOX_FUZZ_SECONDS (default 240) divided among the targets found;
#      as many run at once as there are build jobs.
# A failing test is run once more before it fails the run: the end-to-end tests run the
# real program on real time, and a loaded machine can delay it. The tests that passed
# only on that second run are listed at the end (also when a later stage fails), so a
# flaky test is seen. WOX_TEST_QUICK=1 runs only stage 1. WOX_TEST_JOBS (default: the
# number of cores) bounds the build jobs; tests run twice as many at once, since they
# mostly wait on the programs they run. Each stage's time is shown at the end.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
jobs=${WOX_TEST_JOBS:-$(nproc)}
test_jobs=$((2 * jobs))
fuzz_total=${WOX_FUZZ_SECONDS:-240}
if [ -n "${WOX_TEST_JOBS:-}" ]; then export WOX_NINJA_JOBS=$jobs; fi

# Stage names and their seconds, shown at the end of the run.
stage_names=() stage_secs=() stage_began=$SECONDS
stage_done() {
  if [ ${#stage_names[@]} -gt ${#stage_secs[@]} ]; then stage_secs+=($((SECONDS - stage_began))); fi
}
stage() {
  stage_done
  stage_names+=("$*")
  stage_began=$SECONDS
  echo
  echo "=== $*"
}
report_stage_times() {
  stage_done
  [ ${#stage_names[@]} -gt 0 ] || return 0
  echo
  echo "stage times ($(nproc) cores, $jobs build jobs, $test_jobs tests at once):"
  local i
  for i in "${!stage_names[@]}"; do printf '  %5d s  %s\n' "${stage_secs[$i]}" "${stage_names[$i]}"; done
  printf '  %5d s  in all\n' "$SECONDS"
}
# Every GUI application and greio peer opens POSIX message queues, and the per-user quota
# of queue memory (RLIMIT_MSGQUEUE, 819,200 bytes by default: about nineteen queues of ten
# 4 KiB messages) is shared by everything the user runs: raise it where allowed. The tests
# themselves use small queues that wait for room (platform/testsupport/testrun).
ulimit -q unlimited 2>/dev/null || ulimit -q "$(ulimit -Hq)" 2>/dev/null || true
# Every test program runs in a name scope of this run's, "s<pid of this script>t<pid of
# the test>" (platform/testsupport/testrun removes a test's objects when it ends, also
# when it was killed); at the end whatever of the run is left goes, and before the tests
# the leftovers of earlier runs that no longer run (killed half-way) are removed. Queues
# are seen only through a mounted mqueue file system.
export WOX_TEST_SUITE=s$$
if ! awk '$3 == "mqueue" { found = 1 } END { exit !found }' /proc/mounts; then
  if [ "$(id -u)" = 0 ] && mkdir -p /dev/mqueue && mount -t mqueue mqueue /dev/mqueue 2>/dev/null; then
    echo "test.sh: mounted the mqueue file system on /dev/mqueue"
  else
    echo "test.sh: no mqueue file system is mounted and none can be mounted here: the queues" \
      "that killed tests leave are removed by their programs' channel names only"
  fi
fi
testrun() {
  local b
  for b in ci asan tsan; do
    if [ -x "$top/build/$b/platform/testsupport/wox-testrun" ]; then
      "$top/build/$b/platform/testsupport/wox-testrun" "$@" || true
      return
    fi
  done
}
# Tests that failed and then passed when run once more, as "<stage>: <test>".
second_run_passes=()
report_second_runs() {
  echo
  if [ ${#second_run_passes[@]} -eq 0 ]; then
    echo "no test passed only on its second run"
  else
    echo "tests that passed only on their second run (flaky):"
    printf '  %s\n' "${second_run_passes[@]}"
  fi
}
on_exit() {
  local rc=$?
  report_stage_times
  report_second_runs
  testrun --end "$WOX_TEST_SUITE"
  exit $rc
}
trap on_exit EXIT

# run_ctest <stage> <build folder> <ctest options...>: runs the tests; the ones that fail
# run once more, and those that pass then are noted in second_run_passes.
run_ctest() {
  local label=$1 dir=$2
  shift 2
  if ctest --test-dir "$dir" "$@"; then return 0; fi
  local log="$dir/Testing/Temporary/LastTestsFailed.log" failed=() still=() t
  [ -f "$log" ] && mapfile -t failed < <(sed 's/^[0-9]*://' "$log")
  echo
  echo "=== running the ${#failed[@]} failed test(s) once more"
  local rc=0
  ctest --test-dir "$dir" "$@" --rerun-failed || rc=$?
  if [ "$rc" -ne 0 ] && [ -f "$log" ]; then mapfile -t still < <(sed 's/^[0-9]*://' "$log"); fi
  for t in "${failed[@]}"; do
    if [ "$rc" -eq 0 ] || ! printf '%s\n' "${still[@]}" | grep -qxF -- "$t"; then
      second_run_passes+=("$label: $t")
    fi
  done
  return "$rc"
}

stage "build"
"$top/scripts/build.sh" "$top/build/ci" -DWOX_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
testrun --tidy
stage "tests"
run_ctest "tests" "$top/build/ci" -j "$test_jobs" --output-on-failure --timeout 300

if [ "${WOX_TEST_QUICK:-0}" = 1 ]; then exit 0; fi

stage "AddressSanitizer + UndefinedBehaviorSanitizer build"
"$top/scripts/build.sh" "$top/build/asan" -DWOX_WERROR=ON -DWOX_SANITIZE=ON -DWOX_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
stage "tests under AddressSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_ctest "tests under AddressSanitizer" "$top/build/asan" -j "$test_jobs" --output-on-failure --timeout 600

stage "ThreadSanitizer build"
tsan_targets=(gui_engine_unit gui_engine_integration gui_harness_unit platform_d2_unit modules_fpga_gpu_integration
  modules_logger_unit modules_ecu_master_integration)
tsan_targets+=(modules_ryncom_unit)
tsan_targets+=(logger_store_unit logger_fifo_unit logger_app_integration)
tsan_targets+=(gui_backend_unit gui_backend_integration)
tsan_targets+=(gui_plugins_unit gui_plugins_integration)
tsan_targets+=(gui_lua_integration)
cmake -S "$top" -B "$top/build/tsan" -G Ninja -DWOX_WERROR=ON -DWOX_TSAN=ON -DWOX_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$top/build/tsan" ${WOX_NINJA_JOBS:+-j "$WOX_NINJA_JOBS"} "${tsan_targets[@]}"
stage "tests under ThreadSanitizer"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$top/scripts/tsan.supp \
  run_ctest "tests under ThreadSanitizer" "$top/build/tsan" -j "$test_jobs" --output-on-failure --timeout 600 \
  -R "^($(IFS='|'; echo "${tsan_targets[*]}")):"

fuzz_targets=()
for f in "$top"/modules/*/fuzz/run.sh "$top"/gui/*/fuzz/run.sh "$top"/gui/*/*/fuzz/run.sh "$top"/platform/*/fuzz/run.sh; do
  [ -f "$f" ] && fuzz_targets+=("$f")
done
if [ ${#fuzz_targets[@]} -gt 0 ]; then
  # One total for all targets, so adding a target does not lengthen the run; each
  # target gets at least 10 s. Each folder's targets build with one compiler call and
  # fuzz on one core: as many folders as build jobs run at once, each into a log shown
  # when it ends.
  fuzz_secs=$((fuzz_total / ${#fuzz_targets[@]}))
  [ "$fuzz_secs" -ge 10 ] || fuzz_secs=10
  stage "fuzzing, ${fuzz_total}s in all: ${fuzz_secs}s for each of ${#fuzz_targets[@]} targets, $jobs at once"
  fuzz_logs=$(mktemp -d)
  for i in "${!fuzz_targets[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    (
      rc=0
      sh "${fuzz_targets[$i]}" "$fuzz_secs" >"$fuzz_logs/$i.log" 2>&1 || rc=$?
      echo "$rc" >"$fuzz_logs/$i.rc"
    ) &
  done
  wait
  fuzz_failed=()
  for i in "${!fuzz_targets[@]}"; do
    echo "--- ${fuzz_targets[$i]}"
    cat "$fuzz_logs/$i.log"
    [ "$(cat "$fuzz_logs/$i.rc" 2>/dev/null || echo 1)" = 0 ] || fuzz_failed+=("${fuzz_targets[$i]}")
  done
  rm -rf "$fuzz_logs"
  if [ ${#fuzz_failed[@]} -gt 0 ]; then
    echo
    echo "fuzz targets that failed:"
    printf '  %s\n' "${fuzz_failed[@]}"
    exit 1
  fi
fi
echo
echo "all stages passed"
