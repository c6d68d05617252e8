#!/bin/sh
# Builds the widgets' fuzz target with clang (libFuzzer, AddressSanitizer, UBSan)
# and runs it:
#   fuzz_widgets  argument parsing (any id and value, texts with "<br>"), chunk
#                 decoding, copies and rendering of every widget kind on the memory
#                 render manager (seeds in corpus_widgets/)
#
# usage: gui/widgets/fuzz/run.sh [seconds] [extra libFuzzer options...]
#   seconds   fuzzing time, default 60
# The build goes to $WOX_FUZZ_DIR (default build/fuzz-widgets); a crash leaves its
# input there as crash-* and the script exits non-zero.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
secs=${1:-60}
[ $# -gt 0 ] && shift
base=${WOX_FUZZ_DIR:-$root/build/fuzz-widgets}
engine="$(ls "$root"/gui/engine/*.cpp "$root"/gui/engine/motion/*.cpp "$root"/gui/backend/ninepatch_name.cpp "$root"/platform/xmldom/*.cpp | grep -v '/static_plugins\.cpp$\|/plugins_standin\.cpp$' | tr '\n' ' ')"
widgets="$(ls "$root"/gui/widgets/*.cpp | grep -v '/bootlogo\.cpp$' | tr '\n' ' ')"
deps="$0 $root/gui/engine/fuzz/fuzz_support.h $root/gui/widgets/widgets.h $(ls "$root"/gui/engine/*.h "$root"/gui/engine/motion/*.h | tr '\n' ' ')"
sh "$root/scripts/fuzz.sh" fuzz_widgets "$base" "$here/widgets.dict" "$here/corpus_widgets" \
   "$here/fuzz_widgets.cpp $root/gui/plugins/plugin_info.cpp $widgets $engine" "$deps" "-fno-sanitize=function" "-max_len=4096" "$secs" "$@"
