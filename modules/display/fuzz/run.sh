#!/bin/sh
# Builds the display module's fuzz targets with clang (libFuzzer, AddressSanitizer,
# UBSan) and runs them one after another, each for a bounded time:
#   fuzz_scrndrv  buffers in the screen-dump format through the checks and the drawing of
#                 the screen driver (seeds in corpus/)
#   fuzz_display  random display.xml texts read as the backlight configuration, and short
#                 page-set frames (seeds in corpus_display/)
#   fuzz_scrndump_file  dump files through the file reader, drawn, written and read
#                 back (seeds in corpus/ too)
#
# usage: modules/display/fuzz/run.sh [seconds] [extra libFuzzer options...]
#   seconds   fuzzing time of each target, default 60
# Output goes to $WOX_FUZZ_DIR (default build/fuzz-scrndrv) and the folders beside it
# with the suffixes -display and -file; see scripts/fuzz_core.sh.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
out=${WOX_FUZZ_DIR:-$root/build/fuzz-scrndrv}
"$root/scripts/fuzz_core.sh" fuzz_scrndrv "$out" "$here/fuzz_scrndrv.cpp $root/modules/display/scrndrv.cpp" \
     "$root/modules/display/display.h" "$here/corpus" "-timeout=20 -max_len=65536" "$@"
"$root/scripts/fuzz_core.sh" fuzz_scrndump_file "$out-file" "$here/fuzz_scrndump_file.cpp $root/modules/display/scrndrv.cpp" \
     "$root/modules/display/display.h" "$here/corpus" "-timeout=20 -max_len=65536" "$@"
mod="$(ls "$root"/modules/display/display_ctrl.cpp "$root"/modules/display/display_data.cpp "$root"/modules/display/display_cmd.cpp | tr '\n' ' ')"
hdrs="$(ls "$root"/modules/display/*.h | tr '\n' ' ')"
exec "$root/scripts/fuzz_core.sh" fuzz_display "$out-display" "$here/fuzz_display.cpp $mod $root/modules/ryncom/testsupport/gw_double.cpp" \
     "$hdrs" "$here/corpus_display" "-timeout=10 -max_len=8192" "$@"
