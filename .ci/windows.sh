#!/usr/bin/env bash
# The 32-bit Windows build: installs the MinGW-w64 cross compiler, wine and
# the GoogleTest sources, cross-builds vrx.exe, vrxpatch.exe and the unit
# tests into build-win32/, checks that the programs are 32-bit PE files that
# need no DLL of ours, and runs the unit tests and the end-to-end suite under
# wine, with a native vrx beside vrx.exe for the test that compares them.
# Run as root on Debian. Arguments go to ctest (-R NAME runs some).
set -euo pipefail
cd "$(dirname "$0")/.."

# googletest: its sources (/usr/src/googletest), built for Windows here.
packages=(g++-mingw-w64-i686-posix libz-mingw-w64-dev wine wine32:i386 googletest)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  dpkg --add-architecture i386
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

build=build-win32
# A native vrx, which must write the same pairs as vrx.exe: the test
# command's (build/vrx, made first in CI), or one made here.
native=$PWD/build/vrx
if [ ! -x "$native" ]; then
  bash scripts/install-deps.sh demo
  cmake -S . -B "$build/native" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVRX_TESTS=OFF >/dev/null
  cmake --build "$build/native" --target vrx
  native=$PWD/$build/native/vrx
fi
cmake --preset windows-i686 -DVRX_WERROR=ON -DVRX_E2E_NATIVE_VRX="$native" >/dev/null
cmake --build --preset windows-i686

for exe in "$build/vrx.exe" "$build/vrxpatch.exe"; do
  format=$(i686-w64-mingw32-objdump -f "$exe" | sed -n 's/.*file format //p')
  if [ "$format" != "pei-i386" ]; then
    echo "$exe: file format '$format', not a 32-bit PE file" >&2
    exit 1
  fi
  # Statically linked: only system DLLs may be imported.
  extra=$(i686-w64-mingw32-objdump -p "$exe" | sed -n 's/^\tDLL Name: //p' |
    grep -viE '^(kernel32|msvcrt|user32|advapi32|shell32)\.dll$' || true)
  if [ -n "$extra" ]; then
    echo "$exe needs DLLs that Windows lacks: $extra" >&2
    exit 1
  fi
  echo "$exe: 32-bit PE ($format), system DLLs only"
done

# The release archive, vrx-<version>-win32.zip: both programs and the README.
(cd "$build" && cpack -G ZIP)

# Wine gets a prefix of its own, made before the tests so that its first-run
# messages don't land in a test's output; no Mono or Gecko is offered.
export WINEPREFIX="$PWD/$build/wineprefix" WINEDEBUG=-all
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  WINEDLLOVERRIDES="mscoree,mshtml=" wineboot --init </dev/null >/dev/null 2>&1
  wineserver -w
fi
# One wine server for the whole suite rather than one per program run. Its
# helper processes (services.exe and the like) start with the first program
# of a server and keep that program's streams: start them here on the null
# device, or a test's pipes would stay open until the server ends.
wineserver -p </dev/null >/dev/null 2>&1 || true  # one may run already
trap 'wineserver -k || true' EXIT
WINEDLLOVERRIDES="mscoree,mshtml=" wineboot </dev/null >/dev/null 2>&1

# Wine, not the programs, now and then fails a test on a loaded machine: a
# process that passed its test crashes in wine's exit, or a console event
# reaches the processes of a group late. A failed test gets one more run; a
# real fault fails both.
if ! ctest --preset windows-i686 --no-tests=error -j "$(nproc)" "$@"; then
  echo "== wine: the failed tests once more"
  ctest --preset windows-i686 --no-tests=error --rerun-failed --output-on-failure "$@"
fi
