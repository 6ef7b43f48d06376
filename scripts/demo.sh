#!/usr/bin/env bash
# Builds vrx and shows its main job on the project's own sample files:
# rebuild a pair from examples/sample, list it, extract it, compare.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh demo
# The build type and flags of scripts/test.sh, so that it reuses this build;
# the tests are left out, the demo needs no test library.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVRX_WERROR=ON \
  -DVRX_TESTS=OFF >/dev/null
cmake --build build

demo=build/demo
rm -rf "$demo"
mkdir -p "$demo/extracted"
vrx=$(pwd)/build/vrx

echo "== rebuild a pair from examples/sample"
"$vrx" -b "$demo/sample.vrx" examples/sample
echo "== list it"
"$vrx" -l "$demo/sample.zdx" "$demo/extracted"
echo "== extract it"
"$vrx" "$demo/sample.zdx" "$demo/extracted"
echo "== compare"
diff -r examples/sample "$demo/extracted"
echo "the extracted tree equals examples/sample"
