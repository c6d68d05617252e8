#!/bin/sh
# Builds the GUI engine's fuzz targets with clang (libFuzzer, AddressSanitizer,
# UBSan) and runs them one after another, each for a bounded time:
#   fuzz_model     the model parser over arbitrary text (seeds in corpus/)
#   fuzz_dispatch  a model followed by every action's event, presses at the
#                  controls' centres and writes to the attribute variables
#   fuzz_greio     greio messages unpacked and queued into a running application
#                  (seeds in corpus_greio/)
#
# usage: gui/engine/fuzz/run.sh [seconds] [extra libFuzzer options...]
#   seconds   fuzzing time of each target, default 60
# The builds go to $WOX_FUZZ_DIR (default build/fuzz-model) and the folders beside it
# with the suffixes -dispatch and -greio; inputs found on the way are kept in each
# build folder's corpus folder, never in the seed folders; a crash leaves its input
# there as crash-* and the script exits non-zero.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
base=${WOX_FUZZ_DIR:-$root/build/fuzz-model}
# The manager set calls its create functions through one generic pointer type, which
# UBSan's function check flags; that check is off. The engine (without its tests and
# benchmarks) and the XML DOM; the system log is replaced by a no-op in each target.
# The plugin table is the targets' own (fuzz_support.h): the program's plugins live
# outside the engine.
engine="$(ls "$root"/gui/engine/*.cpp "$root"/gui/engine/motion/*.cpp "$root"/gui/backend/ninepatch_name.cpp "$root"/platform/xmldom/*.cpp | grep -v '/static_plugins\.cpp$' | tr '\n' ' ')"
deps="$0 $here/fuzz_support.h $here/fuzz_running.h $(ls "$root"/gui/engine/*.h "$root"/gui/engine/motion/*.h "$root"/platform/xmldom/*.h | tr '\n' ' ')"
sh "$root/scripts/fuzz.sh" fuzz_model "$base" "$here/model.dict" "$here/corpus" \
   "$here/fuzz_model.cpp $engine" "$deps" "-fno-sanitize=function" "-max_len=65536" "$@"
sh "$root/scripts/fuzz.sh" fuzz_dispatch "$base-dispatch" "$here/model.dict" "$here/corpus" \
   "$here/fuzz_dispatch.cpp $engine" "$deps" "-fno-sanitize=function" "-max_len=65536" "$@"
sh "$root/scripts/fuzz.sh" fuzz_greio "$base-greio" "$here/greio.dict" "$here/corpus_greio" \
   "$here/fuzz_greio.cpp $engine" "$deps" "-fno-sanitize=function" "-max_len=16384" "$@"
