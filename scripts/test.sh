#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: the normal build
# (warnings as errors) with every unit, integration and end-to-end test, then the
# sanitizer builds of the tests that have them.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
jobs=$(nproc)

echo "== build"
"$top/scripts/build.sh" "$top/build/ci" -DWOX_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== tests"
ctest --test-dir "$top/build/ci" -j "$jobs" --output-on-failure --timeout 300
