#!/usr/bin/env bash
# Installs the Debian packages that a command needs, when they are missing:
#   install-deps.sh demo   the native build of the programs (scripts/demo.sh)
#   install-deps.sh        that and what the tests need (scripts/test.sh)
# As root this uses apt-get; anyone else is told which packages to ask for.
set -euo pipefail

packages=(cmake ninja-build g++ zlib1g-dev libdeflate-dev)
case "${1:-test}" in
  demo) ;;
  test) packages+=(libgtest-dev python3 gzip) ;;
  *)
    echo "usage: $0 [demo|test]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "Installing the missing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y "${missing[@]}"
else
  echo "Missing Debian packages: ${missing[*]}" >&2
  echo "Install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
