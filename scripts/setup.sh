#!/usr/bin/env bash
# Prepares this checkout for building tovrik, without root.
#
#   bash scripts/setup.sh          what the quickstart needs
#   bash scripts/setup.sh --test   and what the test command needs
#
# Only the system can provide a C++20 compiler and Python 3.10 or later with
# its headers and venv module (and, for the C++ suites, GoogleTest). Run as
# root, this script installs what is missing of them with apt-get; otherwise
# it names the packages to install and stops. Everything else comes from PyPI
# into .venv inside the checkout: oneTBB, CMake and Ninja when the system has
# none recent enough, and the test tools of requirements-dev.txt.
#
# With --test, run as root, it also installs a system oneTBB, so that the test
# command builds one way against it and the other against oneTBB from PyPI.
# Idempotent.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

mode=quickstart
[ "${1:-}" = "--test" ] && mode=test
python=${PYTHON:-python3}
cxx=${CXX:-c++}
is_root=0
[ "$(id -u)" -eq 0 ] && is_root=1

missing=()  # what is missing, in words
debs=()     # ... as Debian / Ubuntu packages
rpms=()     # ... as Fedora / RHEL packages
need() { missing+=("$1"); debs+=("$2"); rpms+=("$3"); }

check_system() {
  missing=(); debs=(); rpms=()
  if ! command -v "$cxx" >/dev/null 2>&1 ||
     ! printf '#include <concepts>\n#include <source_location>\nint main() {}\n' |
       "$cxx" -std=c++20 -x c++ - -o /dev/null >/dev/null 2>&1; then
    need "a C++20 compiler as '$cxx' (GCC 11 or later; CXX names another)" g++ gcc-c++
  fi
  if ! command -v "$python" >/dev/null 2>&1 ||
     ! "$python" -c 'import sys; sys.exit(sys.version_info < (3, 10))' 2>/dev/null; then
    need "Python 3.10 or later as '$python' (PYTHON names another)" python3 python3
  else
    "$python" -c 'import os, sys, sysconfig
sys.exit(not os.path.isfile(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' ||
      need "the C headers of $("$python" -c 'import sys; print(sys.executable)')" python3-dev python3-devel
    "$python" -c 'import ensurepip, venv' 2>/dev/null ||
      need "the venv module of $python" python3-venv python3
  fi
  if [ "$mode" = test ] && ! have_gtest; then
    need "GoogleTest, for the C++ suites" libgtest-dev gtest-devel
  fi
}

have_gtest() {
  local prefixes=${CMAKE_PREFIX_PATH:-}
  local dirs=(${GTest_ROOT:-} ${prefixes//:/ } /usr /usr/local)
  for d in "${dirs[@]}"; do [ -f "$d/include/gtest/gtest.h" ] && return 0; done
  return 1
}

have_system_tbb() {
  local dirs=(${TBB_ROOT:-} /usr /usr/local)
  for d in "${dirs[@]}"; do [ -f "$d/include/oneapi/tbb.h" ] && return 0; done
  return 1
}

cmake_ok() {
  local v
  v=$(cmake --version 2>/dev/null | sed -n '1s/[^0-9]*\([0-9]*\.[0-9]*\).*/\1/p')
  [ -n "$v" ] && "$python" -c "import sys; sys.exit(tuple(map(int, '$v'.split('.'))) < (3, 22))"
}

apt_install() {
  echo "setup: installing with apt-get: $*"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

check_system
if [ ${#missing[@]} -gt 0 ] && [ $is_root -eq 1 ] && command -v apt-get >/dev/null 2>&1; then
  apt_install "${debs[@]}"
  check_system
fi
if [ ${#missing[@]} -gt 0 ]; then
  {
    echo "setup: these prerequisites are missing:"
    for m in "${missing[@]}"; do echo "  - $m"; done
    echo "Install them (this needs root) with"
    echo "  sudo apt-get install ${debs[*]}    # Debian, Ubuntu"
    echo "  sudo dnf install ${rpms[*]}    # Fedora, RHEL, Rocky, Alma"
    echo "and run this command again."
  } >&2
  exit 1
fi

if [ "$mode" = test ] && ! have_system_tbb && [ $is_root -eq 1 ] &&
   command -v apt-get >/dev/null 2>&1; then
  apt_install libtbb-dev
fi

if [ ! -x .venv/bin/python ]; then
  "$python" -m venv .venv
fi
pip=(.venv/bin/python -m pip install -q --disable-pip-version-check)
"${pip[@]}" --upgrade pip

if [ "$mode" = test ]; then
  "${pip[@]}" -r requirements-dev.txt
  # CMake and Ninja for the development builds, from PyPI when the system's
  # are missing or too old (pip install . finds its own).
  if ! cmake_ok; then "${pip[@]}" "cmake>=3.22"; fi
  if ! command -v ninja >/dev/null 2>&1 && [ ! -x .venv/bin/ninja ]; then "${pip[@]}" ninja; fi
  # The development builds take oneTBB by the rule of the README: from the
  # Python environment's tbb-devel if it has one, else from the system. Where
  # the system has one, .venv holds no tbb-devel, so that the test command
  # builds against it; elsewhere .venv gets oneTBB from PyPI.
  if have_system_tbb; then
    if .venv/bin/python -m pip show -q tbb-devel >/dev/null 2>&1; then
      .venv/bin/python -m pip uninstall -q -y tbb-devel
    fi
  else
    echo "setup: no system oneTBB; every build of the test command takes oneTBB from PyPI" \
         "(install libtbb-dev to test the system way too)"
    "${pip[@]}" tbb-devel
  fi
fi
