#!/usr/bin/env bash
# Builds and installs tovrik into .venv, as `pip install .` does for any user
# (oneTBB comes from PyPI), then runs the quickstart example. Needs no root.
# Says what it does before each step; the build is the long one (a few
# minutes on two cores), through which pip reports its own progress.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
start=$SECONDS
step() { echo "quickstart [$((SECONDS - start)) s]: $*"; }

step "checking the prerequisites and preparing .venv (scripts/setup.sh: seconds, more if" \
     "it installs system packages)"
bash scripts/setup.sh
step "building tovrik and installing it into .venv with pip: pip fetches the build tools" \
     "and oneTBB, then compiles the C++ engine and both native modules while it shows" \
     "'Building wheel for tovrik': about 3 minutes on two cores (less with more cores," \
     "more on a busy machine)"
.venv/bin/python -m pip install --disable-pip-version-check .
step "running examples/quickstart.py (a few seconds)"
.venv/bin/python examples/quickstart.py
step "done: .venv/bin/python has tovrik installed"
