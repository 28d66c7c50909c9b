"""A fitted tovrik.Forest kept and moved by value once tovrik_lab is imported
(which registers its pickling with copyreg): pickle, copy, joblib, its saved
bytes refused when damaged, and the class's guards."""
import copy
import copyreg
import io
import os
import pickle
import random
import struct
import subprocess
import sys
import textwrap

import pytest

import tovrik
import tovrik_lab  # noqa: F401  registers the pickling of tovrik.Forest
from conftest import bits, internal_failure_of

Forest = tovrik.Forest

ROWS = [[(i * 7) % 11 * 0.5, (i * 3) % 5, i * 0.1] for i in range(80)]
TARGETS = [((i * 13) % 17) * 0.3 + (i % 4) for i in range(80)]


@pytest.fixture(scope="module")
def forest():
    return Forest.fit(ROWS, TARGETS, n_trees=9, max_depth=5, min_split=2, mtry=2, seed=77)


def payload_of(f):
    fn, (payload,) = copyreg.dispatch_table[Forest](f)
    return fn, payload


def run_child(script, timeout=60, limits=""):
    """Runs `script` in a fresh interpreter; returns (returncode, stdout, stderr)."""
    prelude = "import resource, sys\n" + limits
    proc = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(script)], capture_output=True,
                          text=True, timeout=timeout,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    return proc.returncode, proc.stdout, proc.stderr


@pytest.mark.parametrize("round_trip", [
    lambda f: pickle.loads(pickle.dumps(f)),
    lambda f: pickle.loads(pickle.dumps(f, protocol=0)),
    lambda f: pickle.loads(pickle.dumps([f, f], protocol=5))[1],
    copy.copy,
    copy.deepcopy,
])
def test_round_trips_predict_bit_for_bit(forest, round_trip):
    other = round_trip(forest)
    assert type(other) is Forest and other is not forest
    rows = ROWS + [[100.0, -3.0, 0.25], [float("nan"), 0.0, 1.0]]
    assert [bits(v) for v in other.predict_many(rows)] == [bits(v) for v in forest.predict_many(rows)]
    assert payload_of(other)[1] == payload_of(forest)[1]


def test_joblib_round_trip(forest, tmp_path):
    joblib = pytest.importorskip("joblib")
    path = tmp_path / "forest.joblib"
    joblib.dump(forest, path)
    assert joblib.load(path).predict_many(ROWS) == forest.predict_many(ROWS)


PICKLE_CHILD = """
import copy, pickle, tovrik
IMPORT
f = tovrik.Forest.fit([[1.0], [2.0], [4.0]], [1.0, 2.0, 3.0], n_trees=3, seed=1)
for name, make in [("pickle", lambda: pickle.loads(pickle.dumps(f))), ("copy", lambda: copy.copy(f)),
                   ("deepcopy", lambda: copy.deepcopy(f))]:
    try:
        print(name, make().predict_many([[1.5], [3.0]]) == f.predict_many([[1.5], [3.0]]))
    except TypeError as e:
        print(name, "TypeError:", e)
"""


@pytest.mark.parametrize("imported,expected", [
    ("import tovrik_lab", ["pickle True", "copy True", "deepcopy True"]),
    # Without tovrik_lab, Python's defaults for an object whose class cannot
    # be called and says nothing of how to rebuild one.
    ("", ["pickle TypeError: cannot pickle 'builtins.Forest' object",
          "copy TypeError: cannot pickle 'builtins.Forest' object",
          "deepcopy TypeError: cannot pickle 'builtins.Forest' object"]),
])
def test_a_forest_pickles_once_tovrik_lab_is_imported(imported, expected):
    code, out, err = run_child(PICKLE_CHILD.replace("IMPORT", imported))
    assert code == 0, err
    assert out.splitlines() == expected


def test_the_rebuild_function_is_found_by_pickle_and_named_nowhere_in_tovrik(forest):
    from tovrik_lab import _forest_pickle
    fn, _ = payload_of(forest)
    assert fn is _forest_pickle._rebuild
    assert (fn.__module__, fn.__qualname__) == ("tovrik_lab._forest_pickle", "_rebuild")
    assert all(getattr(tovrik, name) is not fn for name in dir(tovrik))
    # A pickle made in one process loads in another.
    code, out, err = run_child(f"""
        import pickle, tovrik
        f = pickle.loads({pickle.dumps(forest)!r})
        print(f.predict({ROWS[5]!r}) == {forest.predict(ROWS[5])!r})
    """)
    assert code == 0 and out.strip() == "True", err


def _sealed(b):
    """The payload with its checksum (FNV-1a of everything before it) rewritten."""
    h = 0xcbf29ce484222325
    for byte in b[:-8]:
        h = ((h ^ byte) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return b[:-8] + struct.pack("<Q", h)


def _with(b, offset, fmt, value):
    b = bytearray(b)
    struct.pack_into(fmt, b, offset, value)
    return _sealed(bytes(b))


def damaged(good):
    n_trees, total = struct.unpack_from("<QQ", good, 24)
    feat0 = 40 + 8 * n_trees
    right0 = feat0 + 12 * total
    return {
        "empty": b"",
        "truncated": good[:-1],
        "extended": good + b"\0",
        "foreign magic": _sealed(b"NOTAFRST" + good[8:]),
        "another pickle": pickle.dumps({"trees": 3}),
        "future version": _with(good, 8, "<I", 2),
        "flipped bit": good[:60] + bytes([good[60] ^ 4]) + good[61:],
        "absurd tree count": _with(good, 24, "<Q", 2 ** 60),
        "absurd node count": _with(good, 32, "<Q", 2 ** 62),
        "feature out of range": _with(good, feat0, "<I", 3),
        "cycle": _with(good, right0, "<I", 0),
        "right child out of range": _with(good, right0, "<I", 2 ** 31),
    }


@pytest.mark.parametrize("name", sorted(damaged(bytes(200))))
def test_damaged_payloads_raise_value_error(forest, name):
    fn, good = payload_of(forest)
    with pytest.raises(ValueError) as e:
        fn(damaged(good)[name])
    assert str(e.value).startswith("not a loadable forest: ")


def test_a_payload_must_be_bytes(forest):
    fn, good = payload_of(forest)
    with pytest.raises(TypeError):
        fn(bytearray(good))


def test_short_fuzz_of_payloads_never_crashes():
    # In a child, so that a crash fails the test instead of the run.
    code, out, err = run_child(f"""
        import random, tovrik
        from tovrik_lab._forest_pickle import _rebuild
        from tovrik_lab._forest_pickle import _reduce
        good = _reduce(tovrik.Forest.fit({ROWS!r}, {TARGETS!r}, n_trees=4, max_depth=4, min_split=2, seed=1))[1][0]
        rnd, loaded, refused = random.Random(5), 0, 0
        for _ in range(3000):
            b = bytearray(good)
            for _ in range(rnd.randint(1, 4)):
                at = rnd.randrange(len(b))
                kind = rnd.randrange(3)
                if kind == 0: b[at] ^= 1 << rnd.randrange(8)
                elif kind == 1: del b[at:]
                else: b.insert(at, rnd.randrange(256))
                if len(b) < 2: b = bytearray(good)
            try:
                f = _rebuild(bytes(b)); f.predict([0.5, 0.5, 0.5]); loaded += 1
            except ValueError:
                refused += 1
        print(loaded, refused)
    """)
    assert code == 0, err
    loaded, refused = map(int, out.split())
    assert refused > 2900


# ---- guards of the class ---------------------------------------------------------


@pytest.mark.parametrize("attempt", [
    "tovrik.Forest.__new__ = lambda cls, *a: object.__new__(cls); tovrik.Forest().predict([1.0])",
    "object.__new__(tovrik.Forest).predict([1.0])",
    "tovrik.Forest.__new__(tovrik.Forest).predict([1.0])",
    "class F(tovrik.Forest): pass",
    "tovrik.Forest.predict = lambda self, x: 0",
    "import tovrik_lab._forest_pickle as p; p._reduce(object())",
    "import copyreg; copyreg.__newobj__(tovrik.Forest).predict([1.0])",
])
def test_no_path_reaches_a_forest_object_without_a_forest(attempt):
    code, out, err = run_child(f"""
        import tovrik
        try:
            {attempt}
        except TypeError as e:
            print("refused", e)
    """)
    assert code == 0, f"exit {code}: {err}"
    assert out.startswith("refused"), out


def test_a_forest_that_cannot_fit_in_the_memory_left_is_refused_before_any_work():
    # With 8 GB of address space left, 3 * 10**8 trees of one leaf each cannot
    # fit: refused at once, without taking memory first.
    code, out, err = run_child("""
        import time, tovrik
        vm = int([l.split()[1] for l in open("/proc/self/status") if l.startswith("VmSize")][0]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + 8 * 2**30, resource.RLIM_INFINITY))
        t0 = time.monotonic()
        try:
            tovrik.Forest.fit([], [], n_trees=3 * 10**8)
            print("accepted")
        except BaseException as e:
            print(type(e).__name__, round(time.monotonic() - t0, 1),
                  resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024, "|", e)
    """, timeout=120)
    assert code == 0, err
    name, seconds, peak_mb, _, message = out.split(" ", 4)
    assert name == "InternalFailure", out
    assert message.startswith("cannot hold the trees of the forest"), out
    assert float(seconds) < 5.0 and int(peak_mb) < 1024, out


def test_a_missing_target_or_feature_fails_only_where_the_fit_reads_it():
    # No checks up front: row 49 is read exactly when a tree's bootstrap
    # sample draws it, and then its target changes the forest.  Without that
    # target, or with the row too short for the features every root examines,
    # the fit fails exactly then; otherwise it is the fit of the whole table.
    x = [[i * 0.1, (i * 7) % 5] for i in range(50)]
    y = [float(i % 9) for i in range(50)]
    ragged = x[:49] + [[4.9]]
    outcomes = set()
    for seed in range(20):
        whole = Forest.fit(x, y[:49] + [1e6], n_trees=1, seed=seed).predict_many(x)
        drawn = whole != Forest.fit(x, y[:49] + [-1e6], n_trees=1, seed=seed).predict_many(x)
        outcomes.add(drawn)
        for rows, targets, message in [
            (x, y[:49], "row 49 has no target: y holds 49 values"),
            (ragged, y[:49] + [1e6], "row 49 has 1 features, but feature 1 is examined at a node that holds it"),
        ]:
            if drawn:
                with pytest.raises(BaseException) as e:
                    Forest.fit(rows, targets, n_trees=1, seed=seed)
                assert internal_failure_of(e) == message
            else:
                assert Forest.fit(rows, targets, n_trees=1, seed=seed).predict_many(x) == whole
    assert outcomes == {True, False}
    # A NaN feature fails only where a search reads it.
    nan_row = [row[:] for row in x]
    nan_row[10][1] = float("nan")
    Forest.fit(nan_row, y, n_trees=2, max_depth=0)


def test_same_trees_on_one_thread_and_on_all():
    from tovrik_lab import pool_threads, threads
    rows = [[random.Random(i).random() for _ in range(4)] for i in range(3000)]
    y = [r[0] * 3 + r[1] ** 2 + (i % 3) for i, r in enumerate(rows)]
    with threads(1):
        assert pool_threads() == 1
        one = Forest.fit(rows, y, n_trees=8, max_depth=6, min_split=3, mtry=2, seed=4)
        p_one = one.predict_many(rows)
    every = Forest.fit(rows, y, n_trees=8, max_depth=6, min_split=3, mtry=2, seed=4)
    assert payload_of(one)[1] == payload_of(every)[1]
    assert [bits(v) for v in every.predict_many(rows)] == [bits(v) for v in p_one]
