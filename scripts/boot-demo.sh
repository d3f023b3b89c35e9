#!/usr/bin/env bash
# Builds what the demo boots (the image from the bundled test kernel, the test
# loader, the .compat launcher) and boots it under QEMU on every road, ending
# with one table: road, firmware, pass or fail, where the kernel was placed and
# the paging depth.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
bash "$root/scripts/ensure-deps.sh"
# The demo boots the bundled test kernel, whatever kernel an earlier configure of
# this directory named.
cmake -S "$root" -B "$build" -G Ninja -DZEMRI_KERNEL= >/dev/null
log=$build/boot-demo-build.log
echo "building the image, the test loader and the .compat launcher (log: $log)"
if ! ninja -C "$build" image multiboot_loader compat_launcher >"$log" 2>&1; then
  tail -n 30 "$log"
  echo "boot-demo: the build failed (whole log: $log)" >&2
  exit 1
fi
exec python3 "$root/tests/boot/harness.py" --build-dir "$build" --demo --summary "$build/boot-demo-summary.txt"
