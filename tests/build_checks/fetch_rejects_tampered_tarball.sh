#!/usr/bin/env bash
# The zstd source fetch must refuse a tarball that fails the registry checksum.
set -u
fetch=$1 tarball=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$tarball" "$work/tampered.tgz"
# Flip one byte in the middle of the archive.
size=$(stat -c %s "$work/tampered.tgz")
printf '\x5a' | dd of="$work/tampered.tgz" bs=1 seek=$((size / 2)) conv=notrunc status=none
if ZSTD_TARBALL="$work/tampered.tgz" bash "$fetch" "$work/zstd" 2>"$work/err"; then
  echo "a tampered tarball was accepted"; exit 1
fi
grep -q "checksum mismatch" "$work/err" || { echo "unexpected failure:"; cat "$work/err"; exit 1; }
[ ! -e "$work/zstd/lib" ] || { echo "source unpacked despite the mismatch"; exit 1; }
echo "tampered tarball refused: $(cat "$work/err")"
