#!/bin/sh
# Builds the wox-vcdata fuzz target with clang (libFuzzer, AddressSanitizer, UBSan) and
# runs it for a bounded time over the seed corpus:
#   fuzz_vcdata  vehicle-function descriptions through the tool's reader (and its print
#                read back), and stored chains through its printer (seeds in corpus/)
#
# usage: tools/vcdata/fuzz/run.sh [seconds] [extra libFuzzer options...]
#   seconds   fuzzing time, default 60
# The tool's source, the XML reader and the target are built with the sanitizers; the
# rest comes from the core library of a normal build (see scripts/fuzz_core.sh). Output
# goes to $WOX_FUZZ_DIR (default build/fuzz-vcdata); the tool's error lines are not
# shown (libFuzzer's own output and the sanitizers' reports are).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
srcs="$here/fuzz_vcdata.cpp $(ls "$root"/modules/xml/*.cpp | tr '\n' ' ')"
deps="$root/tools/vcdata/vcdata.cpp $root/modules/awm/awm_man.h $(ls "$root"/modules/xml/*.h | tr '\n' ' ')"
exec "$root/scripts/fuzz_core.sh" fuzz_vcdata "${WOX_FUZZ_DIR:-$root/build/fuzz-vcdata}" "$srcs" "$deps" "$here/corpus" \
     "-timeout=10 -max_len=16384 -close_fd_mask=2 -dict=$here/vcdata.dict" "$@"
