#!/usr/bin/env bash
# Packs a large kernel with both compression settings, timing the image builder,
# and runs the unpack benchmark on both payloads (its unpacker is the loader's,
# so a payload it unpacks is one the loader accepts) and the copy benchmark.
#   bench/large_kernel_bench.sh [--kernel KERNEL.elf] [--build DIR] [--rounds N]
# Without --kernel, bench/make_large_kernel.py builds one (40 MiB of code from a
# large system library, 120,000 relocation sites). Pass your own kernel's ELF
# (linked with --emit-relocs) to measure that instead.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
kernel=""
rounds=11
while [ $# -gt 0 ]; do
  case $1 in
    --kernel) kernel=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    *) echo "usage: $0 [--kernel KERNEL.elf] [--build DIR] [--rounds N]" >&2; exit 2 ;;
  esac
done
ninja -C "$build" mkimage unpack_bench memory_bench >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -z "$kernel" ]; then
  kernel=$work/large_kernel.elf
  python3 "$root/bench/make_large_kernel.py" "$kernel"
fi

for setting in development release; do
  start=$(date +%s.%N)
  "$build/tools/mkimage" payload --kernel "$kernel" --compression "$setting" --out-dir "$work/$setting"
  end=$(date +%s.%N)
  size=$(stat -c %s "$work/$setting/payload.bin")
  printf '%-12s compression: %6.2f s, payload %d bytes\n' "$setting" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')" "$size"
done
awk -v r="$(stat -c %s "$work/release/payload.bin")" -v d="$(stat -c %s "$work/development/payload.bin")" \
  'BEGIN { printf "release payload / development payload: %.3f\n", r / d }'

for setting in development release; do
  echo "== unpack, $setting payload"
  "$build/bench/unpack_bench" --rounds "$rounds" "$work/$setting/payload.bin"
done
echo "== copy routines"
"$build/bench/memory_bench" --rounds "$rounds"
