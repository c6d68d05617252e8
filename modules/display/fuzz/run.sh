#!/bin/sh
# Builds the display fuzz target with clang (libFuzzer, AddressSanitizer, UBSan) and
# runs it for a bounded time over its seed corpus: random display.xml texts (seeded with
# a full configuration) read as the backlight configuration, and short page-set frames.
#
# usage: modules/display/fuzz/run.sh [seconds] [extra libFuzzer options...]
# Output goes to $WOX_FUZZ_DIR (default build/fuzz-display); see scripts/fuzz_core.sh.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
mod="$(ls "$root"/modules/display/display_ctrl.cpp "$root"/modules/display/display_data.cpp "$root"/modules/display/display_cmd.cpp | tr '\n' ' ')"
hdrs="$(ls "$root"/modules/display/*.h | tr '\n' ' ')"
mkdir -p "${WOX_FUZZ_DIR:-$root/build/fuzz-display}/device"
exec "$root/scripts/fuzz_core.sh" fuzz_display "${WOX_FUZZ_DIR:-$root/build/fuzz-display}" "$here/fuzz_display.cpp $mod" \
     "$hdrs" "$here/corpus" "-timeout=10 -max_len=8192" "$@"
