#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite:
#   1. the normal build (warnings as errors): every unit, integration and end-to-end test;
#   2. an AddressSanitizer + UndefinedBehaviorSanitizer build: the same tests;
#   3. a ThreadSanitizer build: the tests of the multi-threaded engines and of the
#      logger (counters, lap stack, drives);
#   4. the fuzz targets, each for a bounded time.
# A failing test is run once more before it fails the run: the end-to-end tests run the
# real program on real time, and a loaded machine can delay it. WOX_TEST_QUICK=1 runs
# only stage 1.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
jobs=$(nproc)
fuzz_secs=${WOX_FUZZ_SECONDS:-60}

stage() { echo; echo "=== $*"; }
# Named objects that test processes leave behind (killed children, crash tests).
shm_tidy() {
  find /dev/shm -maxdepth 1 -user "$(id -u)" -mmin +5 \( -name 'wox.ctest.*' -o -name 'wox.t[0-9]*' \
    -o -name 'wox.*test[0-9]*' -o -name 'wox.logtap[0-9]*' \) -delete 2>/dev/null || true
}
trap shm_tidy EXIT
shm_tidy

stage "build"
"$top/scripts/build.sh" "$top/build/ci" -DWOX_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
stage "tests"
ctest --test-dir "$top/build/ci" -j "$jobs" --output-on-failure --timeout 300 --repeat until-pass:2

if [ "${WOX_TEST_QUICK:-0}" = 1 ]; then exit 0; fi

stage "AddressSanitizer + UndefinedBehaviorSanitizer build"
"$top/scripts/build.sh" "$top/build/asan" -DWOX_WERROR=ON -DWOX_SANITIZE=ON -DWOX_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
stage "tests under AddressSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$top/build/asan" -j "$jobs" --output-on-failure --timeout 600 --repeat until-pass:2

stage "ThreadSanitizer build"
tsan_targets=(gui_engine_unit gui_engine_integration modules_logger_unit)
cmake -S "$top" -B "$top/build/tsan" -G Ninja -DWOX_WERROR=ON -DWOX_TSAN=ON -DWOX_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$top/build/tsan" "${tsan_targets[@]}"
stage "tests under ThreadSanitizer"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir "$top/build/tsan" -j "$jobs" --output-on-failure --timeout 600 \
  -R "^($(IFS='|'; echo "${tsan_targets[*]}")):"

stage "fuzzing, ${fuzz_secs}s per target"
for f in "$top"/modules/*/fuzz/run.sh "$top"/gui/*/fuzz/run.sh; do
  [ -x "$f" ] || [ -f "$f" ] || continue
  echo "--- $f"
  sh "$f" "$fuzz_secs"
done
echo
echo "all stages passed"
