#!/usr/bin/env bash
# Builds everything and runs every test: unit tests and end-to-end tests.
# Extra arguments go to cmake's configure step (the sanitizer build uses it).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${VRX_BUILD_DIR:-build}
bash scripts/install-deps.sh test
# VRX_TESTS=ON: a build that scripts/demo.sh configured without the tests
# gets them back; its programs are not compiled again. VRX_TEST_SEAMS=ON:
# the seams that the end-to-end tests use.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVRX_WERROR=ON -DVRX_TESTS=ON \
  -DVRX_TEST_SEAMS=ON \
  "$@" >/dev/null
cmake --build "$build"
cd "$build"
ctest --output-on-failure -j "$(nproc)"
