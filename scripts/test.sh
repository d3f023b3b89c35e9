#!/usr/bin/env bash
# Builds everything and runs every test: host tests, link checks and QEMU boots.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
bash "$root/scripts/build.sh"
jobs=$(nproc)
ctest --test-dir "$build" --output-on-failure -j "$jobs"
