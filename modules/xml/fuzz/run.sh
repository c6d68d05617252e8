#!/bin/sh
# Builds the XML reader fuzz target with clang (libFuzzer, AddressSanitizer, UBSan) and
# runs it for a bounded time over the seed corpus.
#
# usage: modules/xml/fuzz/run.sh [seconds] [extra libFuzzer options...]
#   seconds   fuzzing time, default 60
# The build goes to $WOX_FUZZ_DIR (default build/fuzz-xml); inputs found on the way are
# kept in its corpus folder, never in the seed folder; a crash leaves its input there
# as crash-* and the script exits non-zero.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
srcs="$here/fuzz_xml_reader.cpp $(ls "$root"/modules/xml/*.cpp "$root"/platform/rtos/*.cpp 2>/dev/null | tr '\n' ' ')"
deps="$(ls "$root"/modules/xml/*.h "$root"/platform/rtos/*.h 2>/dev/null | tr '\n' ' ')"
exec "$root/scripts/fuzz.sh" fuzz_xml_reader "${WOX_FUZZ_DIR:-$root/build/fuzz-xml}" "$here/xml.dict" "$here/corpus" \
     "$srcs" "$deps" "" "" "$@"
