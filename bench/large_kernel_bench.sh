#!/usr/bin/env bash
# Packs a large kernel with both compression settings, timing the image builder,
# and runs the unpack benchmark on both payloads (its unpacker is the loader's,
# so a payload it unpacks is one the loader accepts) and the copy benchmark.
#   bench/large_kernel_bench.sh [--kernel KERNEL.elf] [--build DIR] [--rounds N] [--instructions]
# Without --kernel, bench/make_large_kernel.py builds one (40 MiB of code from a
# large system library, 120,000 relocation sites). Pass your own kernel's ELF
# (linked with --emit-relocs) to measure that instead. --instructions adds a
# one-round run of the unpack benchmark under valgrind's callgrind and prints its
# instruction counts and their ratios: exact and repeatable on a busy machine,
# but blind to memory traffic (the segment move costs far more time than its
# share of instructions).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
kernel=""
rounds=11
instructions=0
while [ $# -gt 0 ]; do
  case $1 in
    --kernel) kernel=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --instructions) instructions=1; shift ;;
    *) echo "usage: $0 [--kernel KERNEL.elf] [--build DIR] [--rounds N] [--instructions]" >&2; exit 2 ;;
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
  if [ "$instructions" = 1 ]; then
    echo "-- instructions (callgrind, one round)"
    valgrind --tool=callgrind --callgrind-out-file="$work/profile.$setting" \
      "$build/bench/unpack_bench" --rounds 1 "$work/$setting/payload.bin" >/dev/null 2>"$work/valgrind.log" ||
      { cat "$work/valgrind.log" >&2; exit 1; }
    # Inclusive counts of the benchmark's measured frames (measured_<side>).
    callgrind_annotate --inclusive=yes "$work/profile.$setting" | awk '
      /::measured_[a-z_]+\(/ {
        match($0, /measured_[a-z_]+/); name = substr($0, RSTART + 9, RLENGTH - 9)
        count = $1; gsub(",", "", count); n[name] = count
      }
      END {
        split("reference_decode image_decode unpack_link_base unpack_moved_base segment_move", order)
        for (i = 1; i <= 5; ++i) if (!(order[i] in n)) { print "no count for " order[i] > "/dev/stderr"; exit 1 }
        for (i = 1; i <= 5; ++i) printf "  %-44s %14.0f\n", order[i], n[order[i]]
        printf "  %-44s %9.3fx\n", "image decode / reference decode", n["image_decode"] / n["reference_decode"]
        printf "  %-44s %9.3fx\n", "unpack (link base) / bare image decode", n["unpack_link_base"] / n["image_decode"]
        printf "  %-44s %9.3fx\n", "unpack (moved base) / bare image decode", n["unpack_moved_base"] / n["image_decode"]
      }'
  fi
done
echo "== copy routines"
"$build/bench/memory_bench" --rounds "$rounds"
