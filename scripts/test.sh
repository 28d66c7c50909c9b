#!/usr/bin/env bash
# Builds everything and runs every test suite: the C++ engine tests (ctest)
# and the Python tests of the host module (pytest).  Exits non-zero on any
# failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh

build=build/test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVRIK_BUILD_TESTS=ON \
      -DPython_EXECUTABLE="$root/.venv/bin/python" >/dev/null
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$(nproc)"

.venv/bin/python -m pip install -q --no-build-isolation .
# Test-only libraries (the fake CUDA driver and the like) come from the ctest build.
export TOVRIK_TEST_BUILD_DIR="$root/$build"
cd tests
../.venv/bin/python -m pytest -q -p no:cacheprovider .
