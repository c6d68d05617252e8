#!/usr/bin/env bash
# Configures and builds into the folder given (default build/); extra arguments go to
# cmake. WOX_NINJA_JOBS bounds the build jobs (ninja's own default otherwise).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build}
shift || true
export CCACHE_DIR=${CCACHE_DIR:-$top/.cache/ccache}
cmake -S "$top" -B "$dir" -G Ninja "$@" >/dev/null
ninja -C "$dir" ${WOX_NINJA_JOBS:+-j "$WOX_NINJA_JOBS"}
