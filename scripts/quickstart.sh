#!/usr/bin/env bash
# Builds and installs tovrik into .venv, as `pip install .` does for any user
# (oneTBB comes from PyPI), then runs the quickstart example. Needs no root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
.venv/bin/python -m pip install -q --disable-pip-version-check .
.venv/bin/python examples/quickstart.py
