#!/bin/sh
# Builds the Lua plugin's fuzz target with clang (libFuzzer, AddressSanitizer, UBSan)
# and runs it:
#   fuzz_decode  the two event-data decoders over a format text and data bytes
#                (an input is the format, a NUL and the data; seeds in corpus/)
#
# usage: gui/lua/fuzz/run.sh [seconds] [extra libFuzzer options...]
#   seconds   fuzzing time, default 60
# The build goes to $WOX_FUZZ_DIR (default build/fuzz-lua); inputs found on the way
# are kept in its corpus folder, never in the seed folder; a crash leaves its input
# there as crash-* and the script exits non-zero.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
secs=${1:-60}
[ $# -gt 0 ] && shift
base=${WOX_FUZZ_DIR:-$root/build/fuzz-lua}
# The engine (without its tests and benchmarks) for the format functions, the
# decoders, and the Lua library given as a file among the inputs.
engine="$(ls "$root"/gui/engine/*.cpp "$root"/gui/engine/motion/*.cpp "$root"/gui/backend/ninepatch_name.cpp "$root"/platform/xmldom/*.cpp | grep -v '/static_plugins\.cpp$' | tr '\n' ' ')"
lualib=$(ls /usr/lib/*/liblua5.1.so 2>/dev/null | head -1)
deps="$0 $root/gui/engine/fuzz/fuzz_support.h $root/gui/lua/lua.h $root/gui/lua/internal.h"
sh "$root/scripts/fuzz.sh" fuzz_decode "$base" "$here/lua.dict" "$here/corpus" \
   "$here/fuzz_decode.cpp $root/gui/lua/decode.cpp $engine $lualib" "$deps" \
   "-fno-sanitize=function -I/usr/include/lua5.1" "-max_len=4096" "$secs" "$@"
