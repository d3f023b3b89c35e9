#!/usr/bin/env bash
# Boots a given image under QEMU on one road, printing its serial output as it
# comes, and ends with the kernel's exit status:
#   bash scripts/boot-image.sh IMAGE [--road bios|head32|head64|uefi|uefi_shell|uefi_kernel|
#        handover64|handover32|compat] [--cmdline TEXT] [--memory 1G] [--cpu qemu64]
#        [--initrd FILE] [--load ADDR] [--timeout S] [--run-dir DIR] [--qemu-arg ARG]
# (tests/boot/harness.py --help tells the rest). The head roads need the test
# loader and the compat road the .compat launcher from the build ($BUILD_DIR or
# build/); the run's files, and the QEMU command as a script, stay in
# BUILD/boot-image/ROAD.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
if [ $# -lt 1 ] || [ "${1#-}" != "$1" ]; then
  sed -n '2,10s/^# \{0,1\}//p' "$0" >&2
  exit 2
fi
image=$1
shift
exec python3 "$root/tests/boot/harness.py" --build-dir "$build" --boot-image "$image" "$@"
