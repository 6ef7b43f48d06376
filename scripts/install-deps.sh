#!/usr/bin/env bash
# Installs what the native build and its tests need, when it is missing.
# As root this uses apt-get; anyone else is told which Debian packages to ask for.
set -euo pipefail

packages=(cmake ninja-build g++ zlib1g-dev libdeflate-dev libgtest-dev python3 gzip)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
else
  echo "Missing Debian packages: ${missing[*]}" >&2
  echo "Install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
