#!/usr/bin/env bash
# The 32-bit Windows build: installs the MinGW-w64 cross compiler, wine and
# the GoogleTest sources, cross-builds vrx.exe, vrxpatch.exe and the unit
# tests into build-win32/, checks that the programs are 32-bit PE files that
# need no DLL of ours, makes the release zip, and runs the unit tests and the
# end-to-end suite under wine, with a native vrx beside vrx.exe for the test
# that compares them.
# A machine that cannot start 32-bit programs (a kernel without IA-32
# emulation) cannot run them under wine either: there the 32-bit programs and
# the zip are still built and checked, and the tests run on the same sources
# built for 64-bit Windows, in build-win64/, under wine64. VRX_NO_32BIT=1 takes
# that route on any machine, to try it.
# Run as root on Debian. Arguments go to ctest (-R NAME runs some).
set -euo pipefail
cd "$(dirname "$0")/.."

mkdir -p build-win32
# Whether 32-bit programs start, asked of the kernel with the least 32-bit
# Linux program (it only exits 0; a crash of the exit call is a no too), so
# that wine, its packages and a prefix need not be there yet.
can_start_32bit() {
  local probe=build-win32/ia32-probe
  local elf='7f454c46010101000000000000000000 02000300010000005480040834000000'
  elf+=' 00000000000000003400200001000000 00000000'
  elf+=' 01000000000000000080040800800408 5c0000005c0000000500000000100000'
  elf+=' 31db31c040cd80f4' # xor ebx,ebx; xor eax,eax; inc eax; int 0x80; hlt
  printf '%b' "$(tr -d ' ' <<<"$elf" | sed 's/../\\x&/g')" >"$probe"
  chmod +x "$probe"
  { "./$probe"; } >/dev/null 2>&1
}
if [ -n "${VRX_NO_32BIT:-}" ]; then
  win64=yes
  echo "== VRX_NO_32BIT is set: the tests run on the 64-bit Windows build, under wine64"
elif can_start_32bit; then
  win64=
else
  win64=yes
  echo "== this machine cannot start 32-bit programs: the tests run on the 64-bit Windows build, under wine64"
fi

# googletest: its sources (/usr/src/googletest), built for Windows here.
# locales: the sources from which a test makes locales whose Windows code
# pages are no UTF-8. The 32-bit cross compiler builds the release on either
# route.
packages=(g++-mingw-w64-i686-posix libz-mingw-w64-dev googletest locales)
if [ -n "$win64" ]; then
  packages+=(g++-mingw-w64-x86-64-posix wine64)
else
  packages+=(wine wine32:i386)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  [ -n "$win64" ] || dpkg --add-architecture i386
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# A native vrx, which must write the same pairs as vrx.exe: the test
# command's (build/vrx, made first in CI), or one made here.
native=$PWD/build/vrx
if [ ! -x "$native" ]; then
  bash scripts/install-deps.sh demo
  cmake -S . -B build-win32/native -G Ninja -DCMAKE_BUILD_TYPE=Release -DVRX_TESTS=OFF >/dev/null
  cmake --build build-win32/native --target vrx
  native=$PWD/build-win32/native/vrx
fi

# Builds a preset's programs and checks that they are PE files of the given
# format that need no DLL of ours: build_and_check PRESET DIR TRIPLE FORMAT WHAT
build_and_check() {
  local preset=$1 build=$2 triple=$3 want=$4 what=$5
  cmake --preset "$preset" -DVRX_WERROR=ON -DVRX_E2E_NATIVE_VRX="$native" >/dev/null
  cmake --build --preset "$preset"
  for exe in "$build/vrx.exe" "$build/vrxpatch.exe"; do
    format=$("$triple-objdump" -f "$exe" | sed -n 's/.*file format //p')
    if [ "$format" != "$want" ]; then
      echo "$exe: file format '$format', not a $what PE file" >&2
      exit 1
    fi
    # Statically linked: only system DLLs may be imported.
    extra=$("$triple-objdump" -p "$exe" | sed -n 's/^\tDLL Name: //p' |
      grep -viE '^(kernel32|msvcrt|user32|advapi32|shell32)\.dll$' || true)
    if [ -n "$extra" ]; then
      echo "$exe needs DLLs that Windows lacks: $extra" >&2
      exit 1
    fi
    # 4 GiB of address space for a 32-bit program on 64-bit Windows.
    if [ "$want" = pei-i386 ] &&
      ! "$triple-objdump" -p "$exe" | grep 'large address aware' >/dev/null; then
      echo "$exe is not large-address-aware" >&2
      exit 1
    fi
    echo "$exe: $what PE ($format), system DLLs only"
  done
}

build_and_check windows-i686 build-win32 i686-w64-mingw32 pei-i386 32-bit
# The release archive, vrx-<version>-win32.zip: both programs and the README,
# from a build of its own without the tests' seams, put beside the test build.
release=build-win32/release
cmake -S . -B "$release" -G Ninja --toolchain cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=Release \
  -DVRX_WERROR=ON -DVRX_TESTS=OFF -DVRX_TEST_SEAMS=OFF >/dev/null
cmake --build "$release"
if i686-w64-mingw32-strings "$release/vrx.exe" "$release/vrxpatch.exe" |
  grep -E 'VRX_(TEST|FAULT)' >/dev/null; then
  echo "$release: a test seam in a release program" >&2
  exit 1
fi
(cd "$release" && cpack -G ZIP && cp vrx-*-win32.zip ..)

if [ -n "$win64" ]; then
  build_and_check windows-x86_64 build-win64 x86_64-w64-mingw32 pei-x86-64 64-bit
  preset=windows-x86_64 build=build-win64 arch=win64
  wine=/usr/lib/wine/wine64 wineserver=/usr/lib/wine/wineserver64
else
  preset=windows-i686 build=build-win32 arch=win32
  wine=wine wineserver=wineserver
fi

# Wine gets a prefix of its own, made before the tests so that its first-run
# messages don't land in a test's output; no Mono or Gecko is offered. The
# prefix is of the build's bitness, whichever wineserver is installed; one of
# the other kind (from an older run) is made anew.
export WINEPREFIX="$PWD/$build/wineprefix" WINEARCH=$arch WINEDEBUG=-all
if [ -f "$WINEPREFIX/system.reg" ] && ! grep -qx "#arch=$arch" "$WINEPREFIX/system.reg"; then
  rm -rf "$WINEPREFIX"
fi
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  WINEDLLOVERRIDES="mscoree,mshtml=" "$wine" wineboot --init </dev/null >/dev/null 2>&1
  "$wineserver" -w
fi
# One wine server for the whole suite rather than one per program run. Its
# helper processes (services.exe and the like) start with the first program
# of a server and keep that program's streams: start them here on the null
# device, or a test's pipes would stay open until the server ends.
"$wineserver" -p </dev/null >/dev/null 2>&1 || true # one may run already
trap '"$wineserver" -k || true' EXIT
WINEDLLOVERRIDES="mscoree,mshtml=" "$wine" wineboot </dev/null >/dev/null 2>&1

# Wine, not the programs, now and then fails a test on a loaded machine: a
# process that passed its test crashes in wine's exit, or a console event
# reaches the processes of a group late. A failed test gets one more run; a
# real fault fails both.
if ! ctest --preset "$preset" --no-tests=error -j "$(nproc)" "$@"; then
  echo "== wine: the failed tests once more"
  ctest --preset "$preset" --no-tests=error --rerun-failed --output-on-failure "$@"
fi
