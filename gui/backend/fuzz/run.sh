#!/bin/sh
# Builds the image front end's fuzz target with clang (libFuzzer, AddressSanitizer,
# UBSan) and runs it for a bounded time over the seed corpus (the test bundle's image
# files, each behind the four control bytes the target reads first).
#
# usage: gui/backend/fuzz/run.sh [seconds] [extra libFuzzer options...]
#   seconds   fuzzing time, default 60
# The build goes to $WOX_FUZZ_DIR (default build/fuzz-image); inputs found on the way
# are kept in its corpus folder, never in the seed folder; a crash leaves its input
# there as crash-* and the script exits non-zero.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
srcs="$here/fuzz_image.cpp $root/gui/backend/image.cpp $root/gui/backend/ninepatch_name.cpp"
deps="$root/gui/backend/backend.h $root/gui/engine/engine.h $root/gui/engine/model.h"
exec "$root/scripts/fuzz.sh" fuzz_image "${WOX_FUZZ_DIR:-$root/build/fuzz-image}" "$here/image.dict" "$here/corpus" \
     "$srcs" "$deps" "" "-max_len=8192" "$@"
