#!/usr/bin/env bash
# Builds the image from the bundled test kernel and boots it under QEMU on every
# road that exists so far, printing what the kernel (or the loader) reported.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
bash "$root/scripts/build.sh"
exec python3 "$root/tests/boot/harness.py" --build-dir "$build" --demo
