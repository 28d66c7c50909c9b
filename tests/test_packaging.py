"""What the distribution promises beyond the API: oneTBB found by one rule and
the same bits either way, a hardened module that names no builder's paths,
exact type stubs, and a wheel that carries them with its license."""
import importlib.metadata
import importlib.util
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

import tovrik
from conftest import SANITIZED

REPO = pathlib.Path(__file__).resolve().parent.parent
STUB = REPO / "python" / "tovrik-stubs" / "__init__.pyi"
TYPING = REPO / "tests" / "typing"

needs_readelf = pytest.mark.skipif(shutil.which("readelf") is None, reason="needs binutils' readelf")
needs_mypy = pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="needs mypy")


def native_modules():
    """Paths of the native modules of the distribution that this process imports."""
    paths = [tovrik.__file__]
    if importlib.util.find_spec("tovrik_lab") is not None:
        import tovrik_lab._native
        paths.append(tovrik_lab._native.__file__)
    return paths


# ---- oneTBB: where each build finds it, and the same bits either way --------

# Run in a child process against one build: where its modules and libtbb come
# from, and the bits of a fixed set of results (ensembles large enough to be
# spread over the pool).
PROBE = textwrap.dedent("""
    import json, struct, tovrik
    def bits(x):
        return struct.pack("<d", x).hex()
    crowders = tovrik.cubic_lattice(6.0, 6)
    rows = [[float(i % 7), float(i % 5) * 0.5, float(i % 3) - 1.0] for i in range(200)]
    target = [r[0] - 2.0 * r[1] + 0.1 * r[2] * r[0] for r in rows]
    forest = tovrik.Forest.fit(rows, target, n_trees=20, max_depth=6, mtry=2, seed=3)
    values = [
        tovrik.free_diffusion_deff(1.0, 0.01, 50, 20000, seed=7),
        tovrik.crowded_diffusion_deff(1.0, 1e-4, 200, 3000, 6.0, crowders, 0.4, 1.0, seed=7),
        tovrik.volume_fraction(len(crowders), 0.4, 6.0),
        tovrik.mean_residence_time(2.0, 1.0, 1.0, 1e-3, 10**5, 400, seed=7),
        tovrik.tauramd_egress_time(2.0, 1.0, 1.0, 1e-3, 5.0, 20, 10**5, 400, seed=7),
        tovrik.binding_free_energy(1.0, 5.0),
        *[c for p in tovrik.escape_path(2.0, 1.0, 1.0, 1e-3, 0.0, 0, 10**5, 100, seed=7) for c in p],
        *forest.predict_many(rows),
        tovrik.r2_score(target, forest.predict_many(rows)),
    ]
    with open("/proc/self/maps") as maps:
        libtbb = sorted({line.split()[-1] for line in maps if "libtbb.so" in line})
    print(json.dumps({"module": tovrik.__file__, "libtbb": libtbb,
                      "bits": [bits(v) for v in values]}))
""")


def probe(pythonpath):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(pythonpath)}
    run = subprocess.run([sys.executable, "-c", PROBE], capture_output=True, text=True, env=env,
                         cwd=REPO / "tests")
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


@pytest.fixture(scope="module")
def builds():
    """The probe of the module under test and, when there is one, of the development build."""
    found = {"under test": probe(sys.path)}
    build = os.environ.get("TOVRIK_TEST_BUILD_DIR")
    module = pathlib.Path(build or "/nonexistent") / "python" / "tovrik.abi3.so"
    if module.is_file() and module.resolve() != pathlib.Path(tovrik.__file__).resolve():
        found["development"] = probe([str(module.parent)] + sys.path)
    return found


def runpath(path):
    out = subprocess.run(["readelf", "-dW", path], capture_output=True, text=True, check=True).stdout
    found = re.search(r"\((?:RUNPATH|RPATH)\)\s+Library (?:runpath|rpath): \[(.*)\]", out)
    return found.group(1).split(":") if found else []


@needs_readelf
@pytest.mark.parametrize("which", ["under test", "development"])
def test_each_build_loads_onetbb_where_the_rule_says(builds, which):
    if which not in builds:
        pytest.skip("no development build beside the module under test")
    seen = builds[which]
    assert len(seen["libtbb"]) >= 1, "libtbb.so.12 is not loaded"
    libtbb = pathlib.Path(next(p for p in seen["libtbb"] if "libtbb.so.12" in p)).resolve()
    entries = runpath(seen["module"])
    origin = [e for e in entries if e.startswith("$ORIGIN")]
    if origin:
        # oneTBB from PyPI: the tbb wheel's lib/ of the module's own environment,
        # and no directory of the build machine.
        assert origin == entries, entries
        here = os.path.dirname(seen["module"])
        dirs = [pathlib.Path(e.replace("$ORIGIN", here)).resolve() for e in entries]
        assert libtbb.parent in dirs, (libtbb, dirs)
    else:
        # A system oneTBB: the module loads it, not a tbb wheel of the environment.
        assert not str(libtbb).startswith(str(pathlib.Path(sys.prefix).resolve()) + os.sep), libtbb


def test_development_build_gives_the_same_bits(builds):
    if "development" not in builds:
        pytest.skip("no development build beside the module under test")
    ours, theirs = builds["under test"], builds["development"]
    assert ours["bits"] == theirs["bits"], (
        f"{ours['module']} with {ours['libtbb']} and {theirs['module']} with {theirs['libtbb']} "
        "give different results")


# ---- the shared object itself ----------------------------------------------

@needs_readelf
@pytest.mark.skipif(SANITIZED, reason="the sanitizer build is not fortified")
@pytest.mark.parametrize("path", native_modules())
def test_module_is_hardened_and_names_no_machine_paths(path):
    dynamic = subprocess.run(["readelf", "-dW", path], capture_output=True, text=True,
                             check=True).stdout
    assert re.search(r"\(FLAGS\)\s+.*BIND_NOW|\(FLAGS_1\)\s+Flags:.*\bNOW\b", dynamic)
    segments = subprocess.run(["readelf", "-lW", path], capture_output=True, text=True,
                              check=True).stdout
    assert "GNU_RELRO" in segments
    stack = re.search(r"GNU_STACK(?:\s+\S+){5}\s+(\S+)", segments)
    assert stack and "E" not in stack.group(1), "the stack must not be executable"
    symbols = subprocess.run(["readelf", "--dyn-syms", "-W", path], capture_output=True,
                             text=True, check=True).stdout
    assert "__stack_chk_fail" in symbols
    assert re.search(r"__\w+_chk\b", symbols.replace("__stack_chk_fail", "")), "not fortified"
    # No absolute path of a source file: reports name them from the checkout.
    text = pathlib.Path(path).read_bytes()
    assert re.findall(rb"(?<![\w.+-])/[\w.+-]+(?:/[\w.+-]+)*\.(?:cpp|hpp|cu|inc|h)\b", text) == []


def test_failure_report_names_a_project_relative_source():
    script = ("import tovrik\n"
              "try:\n    tovrik.free_diffusion_deff(-1.0, 0.01, 10, 4)\n"
              "except BaseException as e:\n    print(type(e).__name__)\n")
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert run.stdout.strip() == "InternalFailure", run.stderr
    where = re.search(r"internal failure at (\S+):(\d+) ", run.stderr)
    assert where, run.stderr
    source = where.group(1)
    assert not source.startswith("/") and str(REPO) not in run.stderr, run.stderr
    assert (REPO / source).is_file(), source


# ---- typing ------------------------------------------------------------------

@pytest.fixture(scope="module")
def stub_root(tmp_path_factory):
    """A directory that holds the checkout's stubs as tovrik.pyi, for MYPYPATH."""
    root = tmp_path_factory.mktemp("stubs")
    shutil.copy(STUB, root / "tovrik.pyi")
    return root


def mypy(args, mypypath=None, cwd=REPO):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    env.pop("MYPYPATH", None)
    if mypypath:
        env["MYPYPATH"] = str(mypypath)
    return subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", *args],
                          capture_output=True, text=True, env=env, cwd=cwd)


@needs_mypy
@pytest.mark.parametrize("package", ["tovrik", "tovrik_lab"])
def test_stubs_match_the_module(stub_root, package):
    # Names, order, kinds and defaults of every parameter, and the module's
    # names, against the imported module's own signatures. tovrik's stubs are
    # the checkout's; the companion package carries its own (py.typed, .pyi).
    if importlib.util.find_spec(package) is None:
        pytest.skip(f"{package} is not installed")
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path), "MYPYPATH": str(stub_root)}
    # The project's mypy settings: optional untyped libraries are ignored.
    run = subprocess.run([sys.executable, "-m", "mypy.stubtest", "--mypy-config-file",
                          str(REPO / "pyproject.toml"), "--allowlist",
                          str(TYPING / "stubtest_allowlist.txt"), "--ignore-unused-allowlist",
                          package],
                         capture_output=True, text=True, env=env, cwd=stub_root)
    assert run.returncode == 0, run.stdout + run.stderr


@pytest.fixture(scope="module")
def strict_check(stub_root):
    """One mypy --strict run over the examples and both typing fixtures."""
    if importlib.util.find_spec("mypy") is None:
        pytest.skip("needs mypy")
    run = mypy(["--strict", "--python-version", "3.10", "examples",
                "tests/typing/results.py", "tests/typing/wrong_calls.py"], mypypath=stub_root)
    errors = {}
    for line in run.stdout.splitlines():
        m = re.match(r"(.+?):(\d+): error: .*\[([\w-]+)\]$", line)
        if m:
            errors.setdefault(pathlib.Path(m.group(1)).as_posix(), set()).add(
                (int(m.group(2)), m.group(3)))
    assert "error:" not in run.stderr, run.stderr
    return errors, run.stdout


def test_examples_and_results_type_check(strict_check):
    errors, report = strict_check
    assert set(errors) <= {"tests/typing/wrong_calls.py"}, report


def test_wrong_calls_are_flagged(strict_check):
    errors, report = strict_check
    expected = set()
    for number, line in enumerate((TYPING / "wrong_calls.py").read_text().splitlines(), 1):
        m = re.search(r"# expect: ([\w-]+)", line)
        if m:
            expected.add((number, m.group(1)))
    assert errors.get("tests/typing/wrong_calls.py", set()) == expected, report


def test_results_have_the_declared_types():
    found = importlib.util.spec_from_file_location("typing_results", TYPING / "results.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)

    def conforms(value, declared):
        origin = getattr(declared, "__origin__", None)
        if origin is list:
            (item,) = declared.__args__
            return type(value) is list and all(conforms(v, item) for v in value)
        if origin is tuple:
            return (type(value) is tuple and len(value) == len(declared.__args__)
                    and all(conforms(v, t) for v, t in zip(value, declared.__args__)))
        return type(value) is declared

    for value, declared in module.calls():
        assert conforms(value, declared), (value, declared)


# ---- the installed wheel -----------------------------------------------------

def installed():
    """The tovrik distribution whose module this process imports, or None."""
    try:
        dist = importlib.metadata.distribution("tovrik")
    except importlib.metadata.PackageNotFoundError:
        return None
    module = pathlib.Path(dist.locate_file("tovrik.abi3.so")).resolve()
    return dist if module == pathlib.Path(tovrik.__file__).resolve() else None


def test_installed_wheel_carries_stubs_license_and_metadata():
    dist = installed()
    if dist is None:
        pytest.skip("the module under test is not an installed wheel")
    files = {f.as_posix() for f in dist.files}
    assert pathlib.Path(dist.locate_file("tovrik-stubs/__init__.pyi")).read_text() == \
        STUB.read_text()
    assert "tovrik-stubs/py.typed" in files
    licenses = [f for f in dist.files if f.as_posix().endswith("licenses/LICENSE")]
    assert len(licenses) == 1
    assert pathlib.Path(dist.locate_file(licenses[0])).read_text() == \
        (REPO / "LICENSE").read_text()
    meta = dist.metadata
    assert meta["Version"] == tovrik.__version__
    assert meta["License-Expression"] == "MIT"
    assert meta["Requires-Python"] == ">=3.10"
    assert any(re.match(r"tbb\b", r) for r in dist.requires)
    assert meta["Summary"] and meta["Description"]
    wheel = next(f for f in dist.files if f.as_posix().endswith(".dist-info/WHEEL"))
    tags = re.findall(r"^Tag: (.+)$", pathlib.Path(dist.locate_file(wheel)).read_text(), re.M)
    assert tags and all(t.startswith("cp310-abi3-") for t in tags), tags
    if "tovrik_lab/__init__.py" in files:
        assert {"tovrik_lab/py.typed", "tovrik_lab/_native.abi3.so"} <= files


@needs_mypy
def test_mypy_finds_the_installed_stubs(tmp_path):
    if installed() is None:
        pytest.skip("the module under test is not an installed wheel")
    (tmp_path / "use.py").write_text(
        "import tovrik\nlabel: str = tovrik.free_diffusion_deff(1.0, 0.01, 10, 100)\n")
    run = mypy(["--strict", "use.py"], cwd=tmp_path)
    assert run.returncode == 1 and re.search(r"use\.py:2: error: .*\[assignment\]", run.stdout), \
        run.stdout + run.stderr


def test_python_started_at_the_checkout_root_imports_the_package_under_test():
    # The folder Python starts in comes first on its path: the package's
    # sources must not sit there, or they shadow the built package.
    tovrik_lab = pytest.importorskip("tovrik_lab")
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    code = ("import tovrik, tovrik_lab, tovrik_lab._native\n"
            "print(tovrik_lab.__file__)\nprint(tovrik.__file__)\n"
            "print(tovrik_lab.free_diffusion(1.0, 0.01, 10, 4).replicas)\n")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                         cwd=REPO)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == [tovrik_lab.__file__, tovrik.__file__, "4"]


def test_importing_the_companion_leaves_its_optional_libraries_unloaded():
    # A diffusion script should not wait seconds for scikit-learn; the forest's
    # estimator is loaded when it is first asked for.
    probe = ("import sys, tovrik_lab as tl\n"
             "heavy = ['sklearn', 'scipy', 'pandas', 'matplotlib', 'dask']\n"
             "print(*[m for m in heavy if m in sys.modules])\n"
             "print(tl.ForestRegressor.__module__, 'sklearn' in sys.modules)\n")
    run = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, timeout=120,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == ["", "tovrik_lab.forest True"]
