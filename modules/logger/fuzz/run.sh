#!/bin/sh
# Builds the logger's fuzz targets with clang (libFuzzer, AddressSanitizer, UBSan) and
# runs them one after the other over their seed corpora: the measurement-file reader on
# whole file bytes, the run-length unpacker on packed frame payloads, the version and
# lap-stack command handlers on received frames, the remote-control message decoder,
# and the binary and XML measurement-configuration loaders.
#
# usage: modules/logger/fuzz/run.sh [seconds] [extra libFuzzer options...]
#   seconds   fuzzing time of each target, default 60
# The builds go to $WOX_FUZZ_DIR (default build/fuzz-logger) in a folder per target;
# inputs found on the way are kept in their corpus folders, never in the seed folders;
# a crash leaves its input there as crash-* and the script exits non-zero.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
out=${WOX_FUZZ_DIR:-$root/build/fuzz-logger}
lib="$root/modules/logger/measread/measread.cpp $root/modules/util/checksum.cpp"
deps="$root/modules/logger/measread/measread.h $root/modules/util/checksum.h"
# clang needs more evaluation steps than its default for the compile-time cipher tables.
cflags="-fconstexpr-steps=50000000"
sh "$root/scripts/fuzz.sh" fuzz_measread_file "$out/file" "$here/measfile.dict" "$here/corpus-file" \
   "$here/fuzz_measread_file.cpp $lib" "$deps" "$cflags" "" "$@"
sh "$root/scripts/fuzz.sh" fuzz_measread_unpack "$out/unpack" "$here/measfile.dict" "$here/corpus-unpack" \
   "$here/fuzz_measread_unpack.cpp $lib" "$deps" "$cflags" "" "$@"
# The version and lap-stack command handlers over any frame (length field included).
sh "$root/scripts/fuzz.sh" fuzz_sb_exchange "$out/sb-exchange" "$here/measfile.dict" "$here/corpus-comint" \
   "$here/fuzz_sb_exchange.cpp $root/modules/logger/sblk/sb_exchange.cpp" \
   "$root/modules/logger/sblk/sb_state.h $root/modules/logger/sblk.h $root/modules/ryncom/comint.h" "" "" "$@"
# The remote-control message decoder over any received bytes.
sh "$root/scripts/fuzz.sh" fuzz_rctrl_msg "$out/rctrl-msg" "$here/measfile.dict" "$here/corpus-rctrl" \
   "$here/fuzz_rctrl_msg.cpp $root/modules/logger/app/meas_rctrl_msg.cpp" "$root/modules/logger/meas_app.h" "" "" \
   "$@"
# The configuration loaders with the XML reader and the channel adapter; the log, the
# kind table and the file helpers are no-ops of meascfg_fuzz_env.h.
cfglib="$root/modules/logger/meascfg/meascfg.cpp $root/modules/logger/meascfg/meascfg_xml.cpp \
  $root/modules/channels/chan_data.cpp $root/modules/channels/chan_element.cpp $root/modules/util/checksum.cpp \
  $(ls "$root"/modules/xml/*.cpp "$root"/platform/rtos/*.cpp | tr '\n' ' ')"
cfgdeps="$here/meascfg_fuzz_env.h $root/modules/logger/meascfg/meascfg.h $root/modules/channels/chan_data.h $root/modules/channels/chan_element.h $root/modules/ryncom/gw_client.h \
  $(ls "$root"/modules/xml/*.h "$root"/platform/rtos/*.h | tr '\n' ' ')"
sh "$root/scripts/fuzz.sh" fuzz_meascfg_bin "$out/meascfg-bin" "$here/meascfg.dict" "$here/corpus-meascfg-bin" \
   "$here/fuzz_meascfg_bin.cpp $cfglib" "$cfgdeps" "$cflags" "" "$@"
exec sh "$root/scripts/fuzz.sh" fuzz_meascfg_xml "$out/meascfg-xml" "$here/meascfg.dict" "$here/corpus-meascfg-xml" \
   "$here/fuzz_meascfg_xml.cpp $cfglib" "$cfgdeps" "$cflags" "" "$@"
