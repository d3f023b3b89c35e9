#!/usr/bin/env bash
# Installs what building and testing need, once: Debian packages (skipped when
# already present). zstd's source is fetched by the build itself.
set -euo pipefail

packages=(
  build-essential cmake ninja-build python3 nodejs npm
  libgtest-dev libelf-dev
  clang lld libclang-rt-14-dev libzydis-dev libc6-i386
  qemu-system-x86 ovmf ovmf-ia32
  swtpm swtpm-tools sbsigntool openssl
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# npm may come with Node.js from elsewhere; only ask Debian for it when absent.
if command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do [[ $p == npm || $p == nodejs ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  [ "$(id -u)" -eq 0 ] && sudo= || sudo=sudo
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
