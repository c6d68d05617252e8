#!/bin/sh
# Builds the gauges' fuzz target with clang (libFuzzer, AddressSanitizer, UBSan) and
# runs it:
#   fuzz_gauge_scale  tick texts through the scale (parsing, filtering, geometry,
#                     ranges, the value mapping) and the value-text format builder
#                     with decimals 0 to 255 (seeds in corpus_scale/)
#   fuzz_gauge_args   argument parsing and rendering of the six widgets with any
#                     values, NaN and infinite floats among them (seeds in corpus_args/)
#
# usage: gui/widgets/gauges/fuzz/run.sh [seconds] [extra libFuzzer options...]
#   seconds   fuzzing time of each target, default 60
# The builds go to $WOX_FUZZ_DIR (default build/fuzz-gauges) and the folder beside it
# with the suffix -args; a crash leaves its input there as crash-* and the script exits
# non-zero.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
base=${WOX_FUZZ_DIR:-$root/build/fuzz-gauges}
g=$root/gui/widgets/gauges
sh "$root/scripts/fuzz.sh" fuzz_gauge_scale "$base" "$here/scale.dict" "$here/corpus_scale" \
   "$here/fuzz_gauge_scale.cpp $g/scale.cpp $g/common.cpp" "$0 $g/gauges.h $root/gui/widgets/widgets.h" \
   "" "-max_len=4096" "$@"
engine="$(ls "$root"/gui/engine/*.cpp "$root"/gui/engine/motion/*.cpp "$root"/gui/backend/ninepatch_name.cpp "$root"/platform/xmldom/*.cpp | grep -v '/static_plugins\.cpp$' | tr '\n' ' ')"
widgets="$root/gui/widgets/common.cpp $root/gui/widgets/bindata.cpp $root/gui/plugins/plugin_info.cpp $(ls "$g"/*.cpp | tr '\n' ' ')"
sh "$root/scripts/fuzz.sh" fuzz_gauge_args "$base-args" "$here/scale.dict" "$here/corpus_args" \
   "$here/fuzz_gauge_args.cpp $widgets $engine" "$0 $g/gauges.h $root/gui/widgets/widgets.h $root/gui/engine/fuzz/fuzz_support.h" \
   "-fno-sanitize=function" "-max_len=2048" "$@"
