#!/bin/sh
# Builds the two measurement-file fuzz targets with clang (libFuzzer, AddressSanitizer,
# UBSan) and runs them one after the other over their seed corpora: the reader on whole
# file bytes, then the run-length unpacker on packed frame payloads.
#
# usage: modules/logger/fuzz/run.sh [seconds] [extra libFuzzer options...]
#   seconds   total fuzzing time of both targets, default 60 (the reader gets the
#             larger half)
# The builds go to $WOX_FUZZ_DIR (default build/fuzz-logger) in a folder per target;
# inputs found on the way are kept in their corpus folders, never in the seed folders;
# a crash leaves its input there as crash-* and the script exits non-zero.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
secs=${1:-60}
[ $# -gt 0 ] && shift
out=${WOX_FUZZ_DIR:-$root/build/fuzz-logger}
unpack_secs=$((secs / 2))
file_secs=$((secs - unpack_secs))
[ "$unpack_secs" -gt 0 ] || unpack_secs=1
lib="$root/modules/logger/measread/measread.cpp $root/modules/util/checksum.cpp"
deps="$root/modules/logger/measread/measread.h $root/modules/util/checksum.h"
# clang needs more evaluation steps than its default for the compile-time cipher tables.
cflags="-fconstexpr-steps=50000000"
sh "$root/scripts/fuzz.sh" fuzz_measread_file "$out/file" "$here/measfile.dict" "$here/corpus-file" \
   "$here/fuzz_measread_file.cpp $lib" "$deps" "$cflags" "" "$file_secs" "$@"
exec sh "$root/scripts/fuzz.sh" fuzz_measread_unpack "$out/unpack" "$here/measfile.dict" "$here/corpus-unpack" \
   "$here/fuzz_measread_unpack.cpp $lib" "$deps" "$cflags" "" "$unpack_secs" "$@"
