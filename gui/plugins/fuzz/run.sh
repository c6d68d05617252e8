#!/bin/sh
# Builds the GUI plugins' fuzz targets with clang (libFuzzer, AddressSanitizer,
# UBSan) and runs them one after the other:
#   fuzz_greio_plugin  received greio messages through the greio plugin's request
#                      handling (seeds in corpus_greio/, the engine's greio seeds too)
#   fuzz_poly_parsers  point lists and dash patterns of the poly and path extensions
#                      (seeds in corpus_poly/)
#
# usage: gui/plugins/fuzz/run.sh [seconds] [extra libFuzzer options...]
#   seconds   fuzzing time of each target, default 60
# The build goes to $WOX_FUZZ_DIR (default build/fuzz-plugins); a crash leaves its
# input there as crash-* and the script exits non-zero.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
base=${WOX_FUZZ_DIR:-$root/build/fuzz-plugins}
engine="$(ls "$root"/gui/engine/*.cpp "$root"/gui/engine/motion/*.cpp "$root"/gui/backend/ninepatch_name.cpp "$root"/platform/xmldom/*.cpp | grep -v '/static_plugins\.cpp$' | tr '\n' ' ')"
deps="$0 $root/gui/engine/fuzz/fuzz_support.h $root/gui/engine/fuzz/fuzz_running.h $root/gui/plugins/plugins.h $root/gui/plugins/greio.cpp $(ls "$root"/gui/engine/*.h "$root"/gui/engine/motion/*.h | tr '\n' ' ')"
sh "$root/scripts/fuzz.sh" fuzz_greio_plugin "$base" "$root/gui/engine/fuzz/greio.dict" "$root/gui/engine/fuzz/corpus_greio" \
   "$here/fuzz_greio_plugin.cpp $root/gui/plugins/greio.cpp $root/gui/plugins/plugin_info.cpp $engine" "$deps" "-fno-sanitize=function" "-max_len=16384" "$@"
sh "$root/scripts/fuzz.sh" fuzz_poly_parsers "$base/poly" "$here/poly.dict" "$here/corpus_poly" \
   "$here/fuzz_poly_parsers.cpp $root/gui/plugins/poly.cpp $root/gui/plugins/plugin_info.cpp $engine" \
   "$deps $root/gui/plugins/poly.cpp" "-fno-sanitize=function" "-max_len=4096" "$@"
