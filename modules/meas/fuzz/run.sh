#!/bin/sh
# Builds the virtual-channel archive's fuzz target with clang (libFuzzer,
# AddressSanitizer, UBSan) and runs it for a bounded time over the seed corpus:
#   fuzz_vchan  archive files, raw deflate streams and channel list texts through the
#               reader (header checks, authentication, AES, inflate, the channel walk;
#               seeds in corpus/)
#
# usage: modules/meas/fuzz/run.sh [seconds] [extra libFuzzer options...]
#   seconds   fuzzing time, default 60
# The reader's and the XML reader's sources and the target are built with the
# sanitizers; the rest of the program comes from the core library of a normal build
# (see scripts/fuzz_core.sh). Output goes to $WOX_FUZZ_DIR (default build/fuzz-vchan).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
srcs="$here/fuzz_vchan.cpp $root/modules/meas/vchan_archive.cpp $(ls "$root"/modules/xml/*.cpp | tr '\n' ' ')"
deps="$root/modules/meas/vchan_archive.h $root/modules/meas/meascalinfo.h $(ls "$root"/modules/xml/*.h | tr '\n' ' ')"
exec "$root/scripts/fuzz_core.sh" fuzz_vchan "${WOX_FUZZ_DIR:-$root/build/fuzz-vchan}" "$srcs" "$deps" "$here/corpus" \
     "-timeout=10 -max_len=65536 -dict=$here/vchan.dict" "$@"
