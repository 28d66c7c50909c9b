#!/usr/bin/env bash
# Builds and installs tovrik into .venv, then runs the quickstart example.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
.venv/bin/python -m pip install -q --no-build-isolation .
.venv/bin/python examples/quickstart.py
