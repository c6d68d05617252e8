#!/bin/sh
# Builds the render back end's fuzz targets with clang (libFuzzer, AddressSanitizer,
# UBSan) and runs each for a bounded time over its seed corpus:
#   fuzz_image  the image front end over image files, each behind the four control
#               bytes the target reads first (seeds in corpus/: the test bundle's images)
#   fuzz_font   font files as a bundle gives them, opened from memory, measured and
#               drawn (seeds in corpus_font/)
#
# usage: gui/backend/fuzz/run.sh [seconds] [extra libFuzzer options...]
#   seconds   fuzzing time of each target, default 60
# The builds go to $WOX_FUZZ_DIR (default build/fuzz-image) and the folder beside it
# with the suffix -font (the font back end and the target built with the sanitizers,
# the rest from the core library of a normal build, see scripts/fuzz_core.sh); inputs
# found on the way are kept in their corpus folders, never in the seed folders; a crash
# leaves its input there as crash-* and the script exits non-zero.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
out=${WOX_FUZZ_DIR:-$root/build/fuzz-image}
srcs="$here/fuzz_image.cpp $root/gui/backend/image.cpp $root/gui/backend/ninepatch_name.cpp"
deps="$root/gui/backend/backend.h $root/gui/engine/engine.h $root/gui/engine/model.h"
sh "$root/scripts/fuzz.sh" fuzz_image "$out" "$here/image.dict" "$here/corpus" "$srcs" "$deps" "" "-max_len=8192" "$@"
exec "$root/scripts/fuzz_core.sh" fuzz_font "$out-font" "$here/fuzz_font.cpp $root/gui/backend/font.cpp" "$deps" \
     "$here/corpus_font" "-timeout=10 -max_len=16384 -dict=$here/font.dict" "$@"
