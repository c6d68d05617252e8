#!/bin/sh
# Builds the settings reader's fuzz target with clang (libFuzzer, AddressSanitizer,
# UBSan) and runs it for a bounded time over the seed corpus:
#   fuzz_settings  device.conf files through the reader and the lookups of the keys
#                  they name (seeds in corpus/)
#
# usage: platform/rtos/fuzz/run.sh [seconds] [extra libFuzzer options...]
#   seconds   fuzzing time, default 60
# The build goes to $WOX_FUZZ_DIR (default build/fuzz-settings); the reader's lines on
# stderr are not shown (libFuzzer's own output and the sanitizers' reports are). A
# crash leaves its input there as crash-* and the script exits non-zero.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
srcs="$here/fuzz_settings.cpp $(ls "$root"/platform/rtos/*.cpp | tr '\n' ' ')"
deps="$0 $(ls "$root"/platform/rtos/*.h | tr '\n' ' ')"
exec "$root/scripts/fuzz.sh" fuzz_settings "${WOX_FUZZ_DIR:-$root/build/fuzz-settings}" "$here/settings.dict" \
     "$here/corpus" "$srcs" "$deps" "" "-max_len=8192 -close_fd_mask=2" "$@"
