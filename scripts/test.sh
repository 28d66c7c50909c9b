#!/usr/bin/env bash
# Builds everything and runs every suite; exits non-zero on any failure.
#   1. The development build (oneTBB by the rule: the system's where present)
#      and the C++ suites (ctest).
#   2. The sdist and the wheel, as `python -m build` makes them (oneTBB from
#      PyPI), retagged manylinux; a smoke run of the wheel in a fresh virtual
#      environment, away from the checkout.
#   3. The Python suites (pytest) against that wheel installed in .venv; the
#      packaging suite also runs the development build's module beside it and
#      requires the same bits, and type-checks examples/ with mypy --strict.
#   4. The API reference (Sphinx, warnings are errors).
#   5. An AddressSanitizer + UndefinedBehaviorSanitizer build: the C++ suites
#      and the Python suites again.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
start=$SECONDS
step() { echo; echo "== [$((SECONDS - start)) s] $*"; }

step "set-up"
bash scripts/setup.sh --test
export PATH="$root/.venv/bin:$PATH"
jobs=$(nproc)
cxx=${CXX:-c++}

step "development build and C++ suites"
build=build/test
mkdir -p "$build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVRIK_BUILD_TESTS=ON \
      -DPython_EXECUTABLE="$root/.venv/bin/python" > "$build/configure.log" ||
  { cat "$build/configure.log"; exit 1; }
grep "oneTBB" "$build/configure.log"
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs"

step "wheel, sdist and a smoke run in a fresh environment"
bash scripts/wheel.sh build/dist
wheel=$(ls build/dist/tovrik-*-manylinux_*.whl)
bash scripts/smoke.sh "$wheel"

step "Python suites against the installed wheel"
.venv/bin/python -m pip uninstall -q -y tovrik 2>/dev/null || true
.venv/bin/python -m pip install -q --disable-pip-version-check "$wheel"
# Test-only libraries (the fake CUDA driver and the like) come from the
# development build, whose module the packaging suite compares with the wheel.
(cd tests && TOVRIK_TEST_BUILD_DIR="$root/$build" \
   ../.venv/bin/python -m pytest -q -p no:cacheprovider .)

step "API reference"
# From docs/, so that the checkout's own package directories do not shadow the installed ones.
(cd docs && ../.venv/bin/python -m sphinx -W --keep-going -q -b html . ../build/docs)

step "AddressSanitizer + UndefinedBehaviorSanitizer"
asan=build/asan
cmake -S . -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVRIK_BUILD_TESTS=ON \
      -DTOVRIK_BUILD_BENCH=OFF -DTOVRIK_SANITIZE=ON \
      -DPython_EXECUTABLE="$root/.venv/bin/python" >/dev/null
cmake --build "$asan" -j "$jobs"
# Python's own allocations are not freed at exit, so leaks are looked for in
# the C++ suites only.
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Left out under the sanitizer:
#  - BatchSpans.AListThatCannotBeAllocatedIsAnOrderlyFailure asks for 2^46
#    bytes on purpose; AddressSanitizer aborts on that instead of throwing
#    std::bad_alloc.
skip='^(BatchSpans\.AListThatCannotBeAllocatedIsAnOrderlyFailure)$'
ASAN_OPTIONS=detect_leaks=1 \
  ctest --test-dir "$asan" --output-on-failure --no-tests=error -j "$jobs" -E "$skip"
# The interpreter is not instrumented: the sanitizer runtime is preloaded, and
# libstdc++ with it so that C++ exceptions can be intercepted. The packaging
# suite checks the shipped wheel, not this build. The Dask suite runs against
# the wheel only: its native calls are those of the ensemble suites, and under
# the sanitizer its time goes to starting, killing and restarting worker
# processes, not to our code. So do the documentation's examples: they call
# the estimators the suites call, with larger ensembles.
(cd tests &&
 LD_PRELOAD="$("$cxx" -print-file-name=libasan.so) $("$cxx" -print-file-name=libstdc++.so.6)" \
 ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 \
 PYTHONPATH="$root/$asan/python" TOVRIK_TEST_BUILD_DIR="$root/$asan" \
   ../.venv/bin/python -m pytest -q -p no:cacheprovider . --ignore=test_packaging.py --ignore=test_lab_dask.py \
   --ignore=test_docs.py)

step "done"
