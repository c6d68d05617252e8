#!/bin/sh
# Builds the screen-dump fuzz target with clang (libFuzzer, AddressSanitizer, UBSan) and
# runs it for a bounded time over its seed corpus: buffers in the screen-dump format
# through the checks and the drawing of the screen driver.
#
# usage: modules/display/fuzz/run.sh [seconds] [extra libFuzzer options...]
# Output goes to $WOX_FUZZ_DIR (default build/fuzz-scrndrv); see scripts/fuzz_core.sh.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
out=${WOX_FUZZ_DIR:-$root/build/fuzz-scrndrv}
mkdir -p "$out/device"
exec "$root/scripts/fuzz_core.sh" fuzz_scrndrv "$out" "$here/fuzz_scrndrv.cpp $root/modules/display/scrndrv.cpp" \
     "$root/modules/display/display.h" "$here/corpus" "-timeout=20 -max_len=65536" "$@"
