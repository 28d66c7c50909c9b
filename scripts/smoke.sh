#!/usr/bin/env bash
# Installs a wheel into a fresh virtual environment and runs it from outside
# the checkout: both packages import, each native module loads oneTBB from the
# tbb wheel beside it (never from the build tree or the system), the quickstart
# example runs, and auditwheel names the platform tag the wheel supports.
#
#   bash scripts/smoke.sh WHEEL     (needs .venv from setup.sh --test, for auditwheel)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
wheel=$(realpath "$1")
python=${PYTHON:-python3}
venv="$root/build/smoke-venv"
rm -rf "$venv"
"$python" -m venv "$venv"
"$venv/bin/python" -m pip install -q --disable-pip-version-check "$wheel"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$venv/bin/python" - "$venv" <<'PY'
import importlib.util, os, sys
venv = os.path.realpath(sys.argv[1])
import tovrik
modules = [tovrik]
if importlib.util.find_spec("tovrik_lab") is not None:
    import tovrik_lab, tovrik_lab._native
    modules.append(tovrik_lab._native)
for m in modules:
    assert os.path.realpath(m.__file__).startswith(venv + os.sep), m.__file__
    print(f"smoke: {m.__name__} from {m.__file__}")
with open("/proc/self/maps") as maps:
    libtbb = {os.path.realpath(l.split()[-1]) for l in maps if "libtbb.so.12" in l}
assert libtbb == {os.path.join(venv, "lib", os.path.basename(p)) for p in libtbb}, libtbb
print(f"smoke: oneTBB from {', '.join(sorted(libtbb))}")
PY
for so in $(find "$venv/lib" -name '*.abi3.so'); do
  echo "smoke: ldd ${so#$venv/}"
  ldd "$so" | sed 's/^/    /'
done
"$venv/bin/python" "$root/examples/quickstart.py"

# The platform tag, judged with the tbb wheel's library (the declared
# dependency) rather than whatever oneTBB the system may have.
LD_LIBRARY_PATH="$venv/lib" "$root/.venv/bin/auditwheel" show "$wheel"
tag=$(basename "$wheel" | sed -n 's/.*-manylinux_2_\([0-9]*\)_x86_64\.whl$/\1/p')
if [ -z "$tag" ] || [ "$tag" -gt 28 ]; then
  echo "smoke: $(basename "$wheel") is not tagged manylinux_2_28 or older" >&2
  exit 1
fi
