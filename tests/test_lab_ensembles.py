"""tovrik_lab's ensembles: every replica's value bit for bit the one it has
inside the matching tovrik call, estimates bit for bit tovrik's, shards that
combine exactly, recorded MSD series, numpy crowders, argument checks,
engine failures as ordinary exceptions, and long calls that behave."""
import concurrent.futures
import os
import pickle
import re
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import tovrik
import tovrik_lab as tl
from conftest import SANITIZED, bits, f64, interrupt_child

LATTICE = tovrik.cubic_lattice(10.0, 10)

# (tovrik_lab call, tovrik call, estimate attribute), one per estimator.
ESTIMATORS = {
    "free": (lambda **k: tl.free_diffusion(1.0, 0.01, 200, 37, 5, **k),
             lambda: tovrik.free_diffusion_deff(1.0, 0.01, 200, 37, 5), "deff"),
    "crowded": (lambda **k: tl.crowded_diffusion(1.0, 1e-4, 300, 37, 10.0, np.array(LATTICE),
                                                 0.5, 1.0, 5, **k),
                lambda: tovrik.crowded_diffusion_deff(1.0, 1e-4, 300, 37, 10.0, LATTICE, 0.5,
                                                      1.0, 5), "deff"),
    "residence": (lambda **k: tl.residence_times(2.0, 1.0, 1.0, 1e-3, 10**5, 37, 5, **k),
                  lambda: tovrik.mean_residence_time(2.0, 1.0, 1.0, 1e-3, 10**5, 37, 5), "mean"),
    "egress": (lambda **k: tl.egress_times(2.0, 1.0, 1.0, 1e-3, 2.0, 20, 10**5, 37, 5, **k),
               lambda: tovrik.tauramd_egress_time(2.0, 1.0, 1.0, 1e-3, 2.0, 20, 10**5, 37, 5),
               "mean"),
}


@pytest.mark.parametrize("name", sorted(ESTIMATORS))
def test_estimate_is_the_tovrik_functions_bit_for_bit(name):
    lab, host, attr = ESTIMATORS[name]
    r = lab()
    assert bits(getattr(r, attr)) == bits(host())
    assert r.first == 0 and r.values.dtype == np.float64 and r.values.shape == (37,)


def test_values_are_the_reference_replicas(vectors):
    for case in vectors["free"]:
        d0, dt = f64(case["d0"]), f64(case["dt"])
        r = tl.free_diffusion(d0, dt, case["steps"], 2, case["seed"], first=2)
        assert [bits(v) for v in r.values] == case["replica_msd"][2:]
    for case in vectors["crowded"]:
        box = f64(case["box_l"])
        r = tl.crowded_diffusion(f64(case["d0"]), f64(case["dt"]), case["steps"], 4, box,
                                 tl.cubic_lattice(box, case["lattice_n"]), f64(case["sigma"]),
                                 f64(case["eps"]), case["seed"])
        assert [bits(v) for v in r.values] == case["walker_msd"]
    for case in vectors["escape"]:
        args = [f64(case[k]) for k in ("barrier", "r_b", "d0", "dt")]
        if f64(case["accel"]) > 0:
            r = tl.egress_times(*args, f64(case["accel"]), case["reorient_steps"],
                                case["max_steps"], 3, case["seed"], first=1)
        else:
            r = tl.residence_times(*args, case["max_steps"], 3, case["seed"], first=1)
        assert [bits(v) for v in r.values] == case["replica_times"][1:]
        assert r.escaped.all() and r.censored == 0


@pytest.mark.parametrize("name", sorted(ESTIMATORS))
def test_shards_cut_anywhere_combine_to_the_single_call(name):
    lab, _, attr = ESTIMATORS[name]
    times = {"times": [1, 17, 64, 200]} if name in ("free", "crowded") else {}
    whole = lab(**times)
    rng = np.random.default_rng(3)
    for _ in range(3):
        cuts = sorted({0, 37, *rng.integers(1, 37, size=3).tolist()})
        shards = []
        for a, b in zip(cuts, cuts[1:]):
            full = lab(**times)
            assert full.replicas == 37
            # the same call restricted to a .. b-1: replicas a .. b-1 of it
            r = _shard(name, a, b - a, times)
            assert np.array_equal(r.values, full.values[a:b])
            shards.append(r)
        rng.shuffle(shards)
        merged = tl.combine(shards)
        assert bits(getattr(merged, attr)) == bits(getattr(whole, attr))
        assert np.array_equal(merged.values, whole.values)
        if times:
            assert [bits(v) for v in merged.msd] == [bits(v) for v in whole.msd]
            assert [bits(v) for v in merged.msd_stderr] == [bits(v) for v in whole.msd_stderr]


def _shard(name, first, replicas, times):
    if name == "free":
        return tl.free_diffusion(1.0, 0.01, 200, replicas, 5, first=first, **times)
    if name == "crowded":
        return tl.crowded_diffusion(1.0, 1e-4, 300, replicas, 10.0, LATTICE, 0.5, 1.0, 5,
                                    first=first, **times)
    if name == "residence":
        return tl.residence_times(2.0, 1.0, 1.0, 1e-3, 10**5, replicas, 5, first=first)
    return tl.egress_times(2.0, 1.0, 1.0, 1e-3, 2.0, 20, 10**5, replicas, 5, first=first)


def test_combine_refuses_gaps_overlaps_and_foreign_results():
    a = tl.free_diffusion(1.0, 0.01, 10, 4, 1)
    b = tl.free_diffusion(1.0, 0.01, 10, 4, 1, first=5)
    c = tl.free_diffusion(1.0, 0.01, 10, 4, 1, first=3)
    other = tl.free_diffusion(1.0, 0.01, 10, 4, 2, first=4)
    for parts, text in [([], "no results"), ([a, b], "follow one another"),
                        ([a, c], "follow one another"), ([a, other], "different")]:
        with pytest.raises(ValueError, match=text):
            tl.combine(parts)


@pytest.mark.parametrize("kwargs", [
    pytest.param([{}, {"times": [1, 10]}], id="times after none"),
    pytest.param([{"times": [1, 10]}, {}], id="none after times"),
    pytest.param([{"times": [1, 10]}, {"times": [2, 10]}], id="other times"),
    pytest.param([{"times": [1, 10]}, {"times": [1, 10], "keep_series": True}],
                 id="series after none"),
    pytest.param([{"times": [1, 10], "keep_series": True}, {"times": [1, 10]}],
                 id="none after series"),
])
def test_combine_refuses_results_recorded_differently(kwargs):
    parts = [tl.free_diffusion(1.0, 0.01, 10, 4, 1, first=4 * i, **k) for i, k in enumerate(kwargs)]
    with pytest.raises(ValueError, match="recorded different times|keep_series"):
        tl.combine(parts)
    with pytest.raises(ValueError, match="recorded different times|keep_series"):
        tl.combine(parts[::-1])


@pytest.mark.parametrize("results, text", [
    ([1, 2], "got int"),
    ([tl.free_diffusion(1.0, 0.01, 10, 4, 1), None], "got NoneType"),
    (5, "an iterable of DiffusionResult or PassageResult objects, not int"),
])
def test_combine_names_what_it_was_given_instead_of_results(results, text):
    with pytest.raises(TypeError, match="combine: results .*" + re.escape(text)):
        tl.combine(results)


INTEGER_DTYPES = [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64]


@pytest.mark.parametrize("dtype", INTEGER_DTYPES, ids=lambda d: np.dtype(d).name)
@pytest.mark.parametrize("name", ["free", "crowded"])
def test_times_of_every_integer_dtype_are_checked_by_value(name, dtype):
    run = ESTIMATORS[name][0]
    for wrong in ([10, 5], [5, 5], [1, 100, 99]):
        with pytest.raises(ValueError, match="strictly increasing"):
            run(times=np.array(wrong, dtype), keep_series=True)
    r = run(times=np.array([1, 5, 100], dtype), keep_series=True)
    same = run(times=[1, 5, 100], keep_series=True)
    assert np.array_equal(r.times, same.times)
    assert np.array_equal(r.msd, same.msd) and np.array_equal(r.series, same.series)


@pytest.mark.parametrize("n, sigma, box", [
    (3, 1.0, 1e-110),      # the box's volume underflows to 0
    (0, 1.0, 1e-110),
    (3, 0.0, 1e-110),
    (3, 1e200, 1e-110),
    (3, 1e200, 1e200),
    (2**64 - 1, 1e-100, 1e-100),
    (1000, 0.5, 10.0),
])
def test_volume_fraction_is_tovriks_at_every_extreme(n, sigma, box):
    assert bits(tl.volume_fraction(n, sigma, box)) == bits(tovrik.volume_fraction(n, sigma, box))


def all_points(steps, n):
    """log_times made from the whole grid of n points."""
    grid = np.unique(np.round(np.geomspace(1.0, float(steps), n)).astype(np.int64))
    grid[-1] = steps
    return np.unique(grid)


def test_log_times_of_more_points_than_steps_is_every_step_without_the_grid():
    import tracemalloc
    for steps, n in [(1, 2**63), (10, 10**9), (1000, 2**64 - 1)]:
        tracemalloc.start()
        try:
            got = tl.log_times(steps, n)
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
        assert np.array_equal(got, np.arange(1, steps + 1)) and got.dtype == np.int64
        assert peak < 64 * 1024 + 8 * steps
    # Around the number of points from which the grid holds every step, and
    # below it, the counts are those of the whole grid.
    for steps in (2, 3, 10, 100, 1000):
        dense = int(2 * steps * np.log(steps)) + 1
        for n in [1, 2, 3, 7, steps - 1, steps, steps + 1, *range(dense - 3, dense + 4), 4 * dense]:
            if n >= 1:
                assert np.array_equal(tl.log_times(steps, n), all_points(steps, n)), (steps, n)


def test_log_times_reach_the_largest_step_count_exactly():
    top = 2**63 - 1
    got = tl.log_times(top, 5)
    assert got[0] == 1 and got[-1] == top and np.all(got[1:] > got[:-1])
    with pytest.raises(ValueError, match=re.escape("steps (last step count) must be between 1 and")):
        tl.log_times(2**63, 5)


def test_recorded_msd_series():
    steps = 400
    times = tl.log_times(steps, 12)
    assert times[0] == 1 and times[-1] == steps and np.all(np.diff(times) > 0)
    plain = tl.free_diffusion(1.0, 0.01, steps, 500, 9)
    r = tl.free_diffusion(1.0, 0.01, steps, 500, 9, times=times, keep_series=True)
    # recording changes no replica, and the last time is the last step
    assert np.array_equal(r.values, plain.values) and bits(r.deff) == bits(plain.deff)
    assert bits(r.d_of_t[-1]) == bits(r.deff)
    assert np.array_equal(r.series[:, -1], r.values)
    # the streamed ensemble moments are those of the kept series
    np.testing.assert_allclose(r.msd, r.series.mean(axis=0), rtol=1e-12)
    np.testing.assert_allclose(r.msd_stderr, r.series.std(axis=0, ddof=1) / np.sqrt(500),
                               rtol=1e-9)
    # free diffusion: D(t) ~ d0 and alpha ~ 1 at every time
    assert np.all(np.abs(r.d_of_t - 1.0) < 5 * r.msd_stderr / (6 * 0.01 * times))
    assert np.all(np.abs(r.alpha[3:] - 1.0) < 0.3)
    # among crowders D(t) falls from about d0 towards its plateau
    c = tl.crowded_diffusion(1.0, 1e-4, 2000, 300, 10.0, LATTICE, 0.5, 1.0, 2,
                             times=tl.log_times(2000, 8))
    assert c.d_of_t[0] > c.d_of_t[-1] and bits(c.d_of_t[-1]) == bits(c.deff)
    assert r.series is not None and plain.msd is None and plain.series is None


def test_a_host_budget_below_one_walker_is_a_memory_error_with_the_refusal(monkeypatch):
    # Only TOVRIK_MAX_BYTES can set it (max_bytes= below 64 is a ValueError);
    # the text is that of tovrik's refusal, then the budget's own message.
    monkeypatch.setenv("TOVRIK_MAX_BYTES", "10")
    with pytest.raises(MemoryError) as excinfo:
        tl.crowded_diffusion(1.0, 1e-4, 100, 4, 10.0, LATTICE, 0.5, 1.0)
    assert str(excinfo.value) == (
        'a streamed ensemble fits the default 256 MiB budget: MemoryBudgetExceeded { what: '
        '"host ensemble", requested_bytes: 64, cap_bytes: 10 }; host ensemble: requested 64 bytes '
        "exceeds the 10-byte memory budget (raise TOVRIK_MAX_BYTES or reduce the workload)")


def _recording(kind, **k):
    """Walkers 5 .. 41 of a walk of 150 steps recorded at every step."""
    every = np.arange(1, 151)
    if kind == "free":
        return tl.free_diffusion(1.0, 0.01, 150, 37, 4, first=5, times=every, **k)
    return tl.crowded_diffusion(1.0, 1e-4, 150, 37, 10.0, LATTICE, 0.5, 1.0, 4, first=5,
                                times=every, **k)


@pytest.mark.parametrize("kind", ["free", "crowded"])
def test_recorded_sums_are_the_tree_sums_of_the_kept_series(kind):
    r = _recording(kind, keep_series=True)
    totals = r._series_sums.totals()
    for k in range(len(r.times)):
        column = np.ascontiguousarray(r.series[:, k])
        for total, values in [(totals[k], column), (totals[len(r.times) + k], column * column)]:
            assert bits(total) == bits(tl._native.tree_sum(values, 5)), k


@pytest.mark.parametrize("kind", ["free", "crowded"])
def test_recorded_sums_do_not_depend_on_the_budget_or_the_threads(kind, monkeypatch):
    # A budget of 64 bytes runs one piece at a time; kept series go straight
    # to the result instead of a piece's own rows.
    monkeypatch.delenv("TOVRIK_MAX_BYTES", raising=False)
    whole = _recording(kind)
    for n, budget, keep in [(1, 64, False), (2, 64, False), (2, 50_000, True), (2, None, False)]:
        budget_kwargs = {}
        if kind == "crowded":
            budget_kwargs["max_bytes"] = budget
        elif budget is not None:
            monkeypatch.setenv("TOVRIK_MAX_BYTES", str(budget))
        else:
            monkeypatch.delenv("TOVRIK_MAX_BYTES", raising=False)
        with tl.threads(n):
            r = _recording(kind, keep_series=keep, **budget_kwargs)
        case = (n, budget, keep)
        assert np.array_equal(r.values.view(np.uint64), whole.values.view(np.uint64)), case
        mine, theirs = r._series_sums, whole._series_sums
        assert np.array_equal(mine.level, theirs.level) and np.array_equal(mine.index, theirs.index)
        assert np.array_equal(mine.sums.view(np.uint64), theirs.sums.view(np.uint64)), case
        assert np.array_equal(r.msd_stderr.view(np.uint64), whole.msd_stderr.view(np.uint64)), case


RECORDING_PEAK = textwrap.dedent("""
    import sys
    import numpy as np, tovrik_lab as tl

    def peak_kib():
        with open("/proc/self/status") as fh:
            return int(next(l for l in fh if l.startswith("VmHWM:")).split()[1])

    lattice = tl.cubic_lattice(10.0, 4)
    times = np.arange(1, 20001)
    # The pool and everything a call needs once, before the peak is taken.
    tl.free_diffusion(1.0, 0.01, 10, 64, 1, times=[1, 10])
    tl.crowded_diffusion(1.0, 1e-4, 10, 64, 10.0, lattice, 0.5, 1.0, 1, times=[1, 10])
    before = peak_kib()
    if sys.argv[1] == "free":
        tl.free_diffusion(1.0, 0.01, 20000, 256, 1, times=times)
    else:
        tl.crowded_diffusion(1.0, 1e-4, 20000, 256, 10.0, lattice, 0.5, 1.0, 1, times=times,
                             max_bytes=int(sys.argv[2]))
    print(peak_kib() - before)
""")


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer's shadow memory and quarantine grow the "
                                       "peak by themselves")
@pytest.mark.parametrize("kind,budget", [("free", 16 << 20), ("crowded", 4096)])
def test_a_recording_call_stays_within_its_budget_on_many_threads(kind, budget):
    # 20 000 recorded times on 32 threads: the pieces in flight hold no more
    # than the budget (TOVRIK_MAX_BYTES for the free walk, max_bytes for the
    # crowded one), whatever the thread count.
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path), "TOVRIK_NUM_THREADS": "32",
           "TOVRIK_MAX_BYTES": str(budget)}
    out = subprocess.run([sys.executable, "-c", RECORDING_PEAK, kind, str(budget)], env=env,
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    grown = int(out.stdout) * 1024
    assert grown < budget + (16 << 20), f"peak memory grew by {grown >> 20} MiB"


def test_kept_series_must_fit_the_budget():
    with pytest.raises(MemoryError, match="host budget"):
        tl.crowded_diffusion(1.0, 1e-4, 100, 1000, 10.0, LATTICE, 0.5, 1.0,
                             times=[10, 100], keep_series=True, max_bytes=1000)


@pytest.mark.parametrize("crowders", [
    pytest.param(lambda a: a, id="ndarray"),
    pytest.param(lambda a: np.asfortranarray(a), id="fortran"),
    pytest.param(lambda a: np.repeat(a, 2, axis=0)[::2], id="strided view"),
    pytest.param(lambda a: a.tolist(), id="list of lists"),
    pytest.param(lambda a: [tuple(p) for p in a.tolist()], id="list of tuples"),
])
def test_crowders_as_any_n_by_3_array_like(crowders):
    base = np.array(tovrik.cubic_lattice(5.0, 3))
    expected = tovrik.crowded_diffusion_deff(1.0, 1e-3, 50, 8, 5.0, [tuple(p) for p in base],
                                             0.6, 1.0, 4)
    r = tl.crowded_diffusion(1.0, 1e-3, 50, 8, 5.0, crowders(base), 0.6, 1.0, 4)
    assert bits(r.deff) == bits(expected)


def test_integer_crowders_are_converted_once():
    points = [(1, 2, 3), (4, 0, 2), (2, 2, 2)]
    a = tl.crowded_diffusion(1.0, 1e-3, 50, 8, 5.0, np.array(points, dtype=np.int64), 0.6, 1.0, 4)
    b = tovrik.crowded_diffusion_deff(1.0, 1e-3, 50, 8, 5.0, [tuple(map(float, p)) for p in points],
                                      0.6, 1.0, 4)
    assert bits(a.deff) == bits(b)


def misaligned(values):
    """A copy of the float64 array `values` placed one byte off alignment, as
    buffers unpickled by process pools and Dask can be."""
    raw = np.zeros(values.size * 8 + 1, np.uint8)
    out = np.frombuffer(raw.data, np.float64, count=values.size, offset=1).reshape(values.shape)
    out[...] = values
    assert not out.flags.aligned and out.flags.c_contiguous
    return out


def test_arrays_at_odd_addresses_are_read_as_well():
    base = np.array(tovrik.cubic_lattice(5.0, 3))
    a = tl.crowded_diffusion(1.0, 1e-3, 50, 8, 5.0, misaligned(base), 0.6, 1.0, 4)
    b = tl.crowded_diffusion(1.0, 1e-3, 50, 8, 5.0, base, 0.6, 1.0, 4)
    assert bits(a.deff) == bits(b.deff)
    r = tl.free_diffusion(1.0, 0.01, 50, 8, 4, times=[5, 50])
    moved = pickle.loads(pickle.dumps(r))
    state = dict(moved._series_sums.__dict__, sums=misaligned(moved._series_sums.sums))
    moved._series_sums.__setstate__(state)  # as unpickling an odd buffer does
    assert np.array_equal(tl.combine([moved]).msd, r.msd)
    pytest.importorskip("sklearn")
    X = np.random.default_rng(0).normal(size=(200, 4))
    y = X[:, 0] + 0.1 * X[:, 1]
    model = tl.ForestRegressor(n_estimators=5, random_state=1).fit(misaligned(X), misaligned(y))
    same = tl.ForestRegressor(n_estimators=5, random_state=1).fit(X, y)
    assert np.array_equal(model.predict(misaligned(X)), same.predict(X))


def test_crowders_from_a_dataframe():
    pd = pytest.importorskip("pandas")
    base = np.array(tovrik.cubic_lattice(5.0, 3))
    frame = pd.DataFrame(base, columns=["x", "y", "z"])
    a = tl.crowded_diffusion(1.0, 1e-3, 50, 8, 5.0, frame, 0.6, 1.0, 4)
    b = tl.crowded_diffusion(1.0, 1e-3, 50, 8, 5.0, base, 0.6, 1.0, 4)
    assert bits(a.deff) == bits(b.deff)


def test_lattice_and_volume_fraction_match_tovrik():
    assert np.array_equal(tl.cubic_lattice(10.0, 4), np.array(tovrik.cubic_lattice(10.0, 4)))
    assert tl.cubic_lattice(3.0, 0).shape == (0, 3)
    assert bits(tl.volume_fraction(1000, 0.5, 10.0)) == bits(tovrik.volume_fraction(1000, 0.5, 10.0))


FREE = dict(d0=1.0, dt=0.01, steps=10, replicas=4)
CROWDED = dict(d0=1.0, dt=1e-3, steps=10, replicas=4, box_l=5.0, crowders=LATTICE[:8],
               sigma=0.5, eps=1.0)
ESCAPE = dict(barrier=2.0, r_b=1.0, d0=1.0, dt=1e-3, max_steps=100, replicas=4)

BAD_ARGUMENTS = [
    (tl.free_diffusion, FREE, {"dt": -0.1}, ValueError, "dt (time step) must be positive"),
    (tl.free_diffusion, FREE, {"dt": float("nan")}, ValueError, "dt (time step) must be finite"),
    (tl.free_diffusion, FREE, {"d0": -1.0}, ValueError, "d0 (diffusion coefficient) must be zero or positive"),
    (tl.free_diffusion, FREE, {"d0": "1"}, TypeError, "d0 (diffusion coefficient) must be a real number"),
    (tl.free_diffusion, FREE, {"replicas": 0}, ValueError, "replicas (number of replicas"),
    (tl.free_diffusion, FREE, {"steps": 0}, ValueError, "steps (number of steps"),
    (tl.free_diffusion, FREE, {"steps": 2.0}, TypeError, "steps (number of steps per replica) must be an int"),
    (tl.free_diffusion, FREE, {"seed": -1}, ValueError, "seed (random seed)"),
    (tl.free_diffusion, FREE, {"seed": 2**64}, ValueError, "seed (random seed)"),
    (tl.free_diffusion, FREE, {"first": 2**64 - 2}, ValueError, "first + replicas"),
    (tl.free_diffusion, FREE, {"times": [5, 3]}, ValueError, "strictly increasing"),
    (tl.free_diffusion, FREE, {"times": [0, 3]}, ValueError, "between 1 and steps"),
    (tl.free_diffusion, FREE, {"times": [3, 11]}, ValueError, "between 1 and steps"),
    (tl.free_diffusion, FREE, {"keep_series": True}, ValueError, "needs times"),
    (tl.free_diffusion, FREE, {"d0": 1e300, "dt": 1e300}, ValueError, "overflows"),
    (tl.free_diffusion, FREE, {"progress": "yes"}, TypeError, "progress must be"),
    (tl.crowded_diffusion, CROWDED, {"box_l": 0.0}, ValueError, "box_l (box edge) must be positive"),
    (tl.crowded_diffusion, CROWDED, {"sigma": -0.5}, ValueError, "sigma"),
    (tl.crowded_diffusion, CROWDED, {"eps": float("inf")}, ValueError, "eps"),
    (tl.crowded_diffusion, CROWDED, {"crowders": [[0.0, 1.0]]}, ValueError, "shape (N, 3)"),
    (tl.crowded_diffusion, CROWDED, {"crowders": [[0.0, 1.0, float("nan")]]}, ValueError, "crowder 0 is not finite"),
    (tl.crowded_diffusion, CROWDED, {"crowders": "abc"}, TypeError, "not a string"),
    (tl.crowded_diffusion, CROWDED, {"max_bytes": 63}, ValueError, "max_bytes"),
    *[(tl.crowded_diffusion, CROWDED, {"crowders": a}, TypeError,
       f"crowders must hold real numbers, got dtype {a.dtype}")
      for a in [np.array(LATTICE[:8]) + 0j, np.array(LATTICE[:8]) > 1.0,
                np.ones((8, 3), "m8[s]"), np.ones((8, 3), "M8[s]"),
                np.array(LATTICE[:8]).astype(str), np.array(LATTICE[:8]).astype(bytes),
                np.array(LATTICE[:8], dtype=object)]],
    (tl.residence_times, ESCAPE, {"r_b": 0.0}, ValueError, "r_b (bottleneck radius) must be positive"),
    (tl.residence_times, ESCAPE, {"max_steps": 0}, ValueError, "max_steps"),
    (tl.residence_times, ESCAPE, {"barrier": float("nan")}, ValueError, "barrier"),
]


@pytest.mark.parametrize("func,base,change,exc,text", BAD_ARGUMENTS)
def test_arguments_are_checked_before_any_work(func, base, change, exc, text):
    with pytest.raises(exc, match=re.escape(text)):
        func(**{**base, **change})


def test_egress_arguments_are_checked():
    with pytest.raises(ValueError, match="accel"):
        tl.egress_times(2.0, 1.0, 1.0, 1e-3, -1.0, 10, 100, 4)
    with pytest.raises(TypeError, match="reorient_steps"):
        tl.egress_times(2.0, 1.0, 1.0, 1e-3, 1.0, 1.5, 100, 4)


FREE_PLAN = {"d0": 1.0, "dt": 0.01, "steps": 10, "seed": 0, "first": 0, "count": 4,
             "times": None, "keep_series": False, "max_bytes": None}
CROWDED_PLAN = {**FREE_PLAN, "box_l": 5.0, "crowders": np.array(LATTICE[:8]), "sigma": 0.5,
                "eps": 1.0, "radii": None, "tracer_radius": 0.0, "start": "origin"}
ESCAPE_PLAN = {"barrier": 2.0, "r_b": 1.0, "d0": 1.0, "dt": 1e-3, "accel": 0.0,
               "reorient_steps": 0, "max_steps": 100, "seed": 0, "first": 0, "count": 4,
               "profile_knots": None, "profile_slopes": None}
KNOTS, SLOPES = np.array([0.0, 0.5, 1.0]), np.ones((2, 3))


def _without(plan, key):
    return {k: v for k, v in plan.items() if k != key}


# The native module takes one plan per run and checks it itself: what the
# package never hands over is refused with the key it concerns.
BAD_PLANS = [
    ("free_run", [FREE_PLAN], TypeError, "argument 'plan': 'list' object is not an instance of 'dict'"),
    ("free_run", _without(FREE_PLAN, "max_bytes"), TypeError,
     "argument 'plan': the plan has no key 'max_bytes'"),
    ("escape_run", {**ESCAPE_PLAN, "times": None}, TypeError,
     "argument 'plan': the plan has an unknown key 'times'"),
    ("free_run", {**FREE_PLAN, "d0": "1"}, TypeError, "argument 'plan': key 'd0': must be real number, not str"),
    ("free_run", {**FREE_PLAN, "steps": -1}, OverflowError, "key 'steps': can't convert negative int"),
    ("free_run", {**FREE_PLAN, "keep_series": 1}, TypeError,
     "argument 'plan': key 'keep_series': 'int' object is not an instance of 'bool'"),
    ("free_run", {**FREE_PLAN, "times": [1, 2]}, TypeError,
     "argument 'plan': key 'times': 'list' object is not an instance of 'ndarray'"),
    ("free_run", {**FREE_PLAN, "times": np.array([1, 2], np.int64)}, TypeError,
     "argument 'plan': key 'times': expected an array of typestr '<u8', got '<i8'"),
    ("free_run", {**FREE_PLAN, "times": np.arange(1, 9, dtype=np.uint64)[::2]}, ValueError,
     "key 'times': expected a C-contiguous array"),
    ("free_run", {**FREE_PLAN, "times": np.array([[1, 2]], np.uint64)}, ValueError, "times is a 1-d array"),
    ("free_run", {**FREE_PLAN, "times": np.array([2, 1], np.uint64)}, ValueError,
     "times are strictly increasing step counts between 1 and steps"),
    ("free_run", {**FREE_PLAN, "times": np.array([11], np.uint64)}, ValueError,
     "times are strictly increasing step counts between 1 and steps"),
    ("free_run", {**FREE_PLAN, "keep_series": True}, ValueError, "keep_series needs times"),
    ("free_run", {**FREE_PLAN, "count": 0}, ValueError, "a run covers at least one replica"),
    ("escape_run", {**ESCAPE_PLAN, "first": 2**64 - 2}, ValueError, "a run covers at least one replica"),
    ("escape_run", {**ESCAPE_PLAN, "profile_knots": KNOTS}, ValueError,
     "a profile has knots and slopes, or neither"),
    ("escape_run", {**ESCAPE_PLAN, "profile_knots": KNOTS, "profile_slopes": np.ones(6)}, ValueError,
     "a profile's knots are a 1-d array and its slopes a K x 3 array"),
    ("escape_run", {**ESCAPE_PLAN, "r_b": 2.0, "profile_knots": KNOTS, "profile_slopes": SLOPES},
     ValueError, "a profile's last knot is r_b"),
    ("escape_run", {**ESCAPE_PLAN, "profile_knots": KNOTS, "profile_slopes": np.ones((3, 3))},
     ValueError, "a pocket profile has K + 1 knots and K rows"),
    ("escape_run", {**ESCAPE_PLAN, "profile_knots": np.array([0.0, 0.7, 0.5, 1.0]),
                    "profile_slopes": np.ones((3, 3))},
     ValueError, "a pocket profile's knots are finite and strictly increasing"),
    ("escape_path_run", {**ESCAPE_PLAN, "count": 2}, ValueError, "a path run records one replica"),
    ("crowded_run", {**CROWDED_PLAN, "crowders": np.zeros((4, 2))}, ValueError, "crowders is an N x 3 array"),
    ("crowded_run", {**CROWDED_PLAN, "crowders": np.zeros((4, 3), np.float32)}, TypeError,
     "argument 'plan': key 'crowders': expected an array of typestr '<f8', got '<f4'"),
    ("crowded_run", {**CROWDED_PLAN, "radii": np.ones(7)}, ValueError, "radii holds one radius per crowder"),
    ("crowded_run", {**CROWDED_PLAN, "start": "centre"}, ValueError, 'start is "origin" or "random"'),
    ("walk_starts", {**CROWDED_PLAN, "count": 0}, ValueError, "a run covers at least one replica"),
]


@pytest.mark.parametrize("run,plan,exc,text", BAD_PLANS)
def test_the_native_runs_check_their_plan(run, plan, exc, text):
    with pytest.raises(exc, match="^" + re.escape(text)):
        getattr(tl._native, run)(plan, *([5] if run == "escape_path_run" else []))


def test_a_native_run_returns_its_arrays_and_the_estimate_is_the_engines():
    times = np.array([2, 5, 10], np.uint64)
    out = tl._native.free_run({**FREE_PLAN, "first": 3, "times": times, "keep_series": True},
                              progress=None)
    r = tl.free_diffusion(1.0, 0.01, 10, 4, 0, first=3, times=times, keep_series=True)
    assert [bits(v) for v in out["values"]] == [bits(v) for v in r.values]
    assert out["flags"].dtype == np.uint8 and out["series"].shape == (4, 3)
    begin, level, index, sums = out["blocks"]
    assert begin == 3 and sums.shape == (len(level), 6) and len(index) == len(level)
    assert bits(out["total"]) == bits(tl._native.tree_sum(out["values"], 3))
    # Without times nothing is recorded.
    plain = tl._native.escape_run(ESCAPE_PLAN)
    assert set(plain) == {"total", "values", "flags"}
    with pytest.raises(ValueError, match='kind is "free" or "crowded", not "other"'):
        tl._native.deff("other", 1.0, 2, 3.0, 0.1)
    # The formulas take floats, or arrays of one length entry by entry.
    s1, s2 = np.array([1.0, 3.0]), np.array([1.0, 5.0])
    assert [bits(x) for x in tl._native.stderr(s1, s2, 3)] == \
        [bits(tl._native.stderr(a, b, 3)) for a, b in zip(s1, s2)]
    with pytest.raises(ValueError, match="arrays of different lengths"):
        tl._native.stderr(s1, np.zeros(3), 3)


def _engine_failure():
    # The package refuses such arguments; the native module reaches the engine.
    tl._native.free_run({"d0": -1.0, "dt": 0.01, "steps": 10, "seed": 0, "first": 0, "count": 4,
                         "times": None, "keep_series": False, "max_bytes": None})


def test_engine_failures_are_ordinary_picklable_exceptions():
    with pytest.raises(tl.EngineError, match="sigma is finite and non-negative") as info:
        _engine_failure()
    assert isinstance(info.value, Exception) and tl.EngineError.__module__ == "tovrik_lab"
    again = pickle.loads(pickle.dumps(info.value))
    assert type(again) is tl.EngineError and str(again) == str(info.value)
    # A process pool hands it back to the caller instead of breaking.
    with concurrent.futures.ProcessPoolExecutor(1) as pool:
        with pytest.raises(tl.EngineError, match="sigma"):
            pool.submit(_engine_failure).result(timeout=60)
    assert tl.free_diffusion(1.0, 0.01, 10, 4).replicas == 4  # still usable


def test_progress_reports_and_their_failures():
    seen = []
    r = tl.residence_times(3.0, 1.0, 1.0, 1e-4, 10**6, 200, 1, progress=lambda d, t: seen.append((d, t)))
    assert seen and seen[-1] == (200, 200) and all(t == 200 for _, t in seen)
    assert [d for d, _ in seen] == sorted(d for d, _ in seen)

    def broken(done, total):
        raise RuntimeError("progress callable failed")

    with pytest.raises(RuntimeError, match="progress callable failed"):
        tl.residence_times(3.0, 1.0, 1.0, 1e-4, 10**6, 400, 1, progress=broken)
    assert r.replicas == 200


def test_other_threads_run_while_a_call_works():
    ticks = []
    stop = threading.Event()

    def counter():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.005)

    worker = threading.Thread(target=counter)
    worker.start()
    # Calls back to back for at least half a second: the counter must keep
    # ticking while they hold the calling thread.
    spans = []
    try:
        while sum(b - a for a, b in spans) < 0.5:
            t0 = time.monotonic()
            tl.residence_times(4.5, 1.0, 1.0, 1e-4, 10**7, 2000, 1)
            spans.append((t0, time.monotonic()))
    finally:
        stop.set()
        worker.join()
    during = [t for t in ticks if any(a < t < b for a, b in spans)]
    assert len(during) >= 20, (spans, len(during))


def test_results_do_not_depend_on_threads():
    runs = []
    for n in (1, 2):
        with tl.threads(n):
            assert tl.pool_threads() == n
            runs.append([tl.crowded_diffusion(1.0, 1e-4, 300, 40, 10.0, LATTICE, 0.5, 1.0, 3,
                                              times=[7, 300]),
                         tl.egress_times(2.0, 1.0, 1.0, 1e-3, 2.0, 20, 10**5, 40, 3),
                         tovrik.free_diffusion_deff(1.0, 0.01, 100, 101, 3)])
    (c1, e1, f1), (c2, e2, f2) = runs
    assert np.array_equal(c1.values, c2.values) and bits(c1.deff) == bits(c2.deff)
    assert np.array_equal(c1.msd, c2.msd)
    assert np.array_equal(e1.values, e2.values) and bits(e1.mean) == bits(e2.mean)
    assert bits(f1) == bits(f2)
    with pytest.raises(ValueError):
        with tl.threads(0):
            pass


def test_a_thread_limit_holds_for_tovrik_too():
    # With one thread the process cannot use more than one core's time.
    with tl.threads(1):
        c0, w0 = time.process_time(), time.perf_counter()
        while time.perf_counter() - w0 < 0.5:
            tovrik.mean_residence_time(4.5, 1.0, 1.0, 1e-4, 10**7, 2000, 1)
        cpu, wall = time.process_time() - c0, time.perf_counter() - w0
    assert cpu < 1.3 * wall, (cpu, wall)


FORKED = textwrap.dedent("""
    import os, tovrik, tovrik_lab as tl
    before = (tovrik.free_diffusion_deff(1.0, 0.01, 50, 64, 1), tl.free_diffusion(1.0, 0.01, 50, 64, 1).deff)
    pid = os.fork()
    if pid == 0:
        after = (tovrik.free_diffusion_deff(1.0, 0.01, 50, 64, 1), tl.free_diffusion(1.0, 0.01, 50, 64, 1).deff)
        os._exit(0 if after == before else 3)
    _, status = os.waitpid(pid, 0)
    print(os.waitstatus_to_exitcode(status))
""")


def test_a_forked_child_computes_the_same_values():
    # The pool's worker threads do not survive a fork: the child does its
    # work on its own thread instead of waiting for workers that are gone.
    out = subprocess.run([sys.executable, "-c", FORKED], capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == "0", out.stderr


def test_thread_count_from_the_environment():
    out = subprocess.run([sys.executable, "-c", "import tovrik_lab; print(tovrik_lab.pool_threads())"],
                         env={**os.environ, "TOVRIK_NUM_THREADS": "1"}, capture_output=True,
                         text=True, timeout=60)
    assert out.stdout.strip() == "1", out.stderr


CHILD = textwrap.dedent("""
    import sys, time
    import tovrik_lab as tl
    print("ready", flush=True)
    try:
        CALL
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    print("after", tl.free_diffusion(1.0, 0.01, 10, 10, 1).deff, flush=True)
""")

LONG_CALLS = {
    "free": "tl.free_diffusion(1.0, 0.01, 3 * 10**9, 1, 1)",
    "crowded": "tl.crowded_diffusion(1.0, 1e-4, 2000, 10**8, 10.0, tl.cubic_lattice(10.0, 10), "
               "0.5, 1.0, 1, times=[10, 2000])",
    "egress": "tl.egress_times(2.0, 1.0, 1.0, 1e-4, 1.0, 10, 10**6, 10**7, 1)",
}


@pytest.mark.parametrize("name", sorted(LONG_CALLS))
def test_ctrl_c_interrupts_a_long_call(name):
    interrupt_child(CHILD.replace("CALL", LONG_CALLS[name]), wait=0.8)


def test_results_pickle_and_show_their_estimate():
    r = tl.free_diffusion(1.0, 0.01, 50, 20, 2, times=[5, 50])
    again = pickle.loads(pickle.dumps(r))
    assert bits(again.deff) == bits(r.deff) and np.array_equal(again.msd, r.msd)
    assert tl.combine([again]).deff == r.deff
    assert "deff=" in repr(r) and "MSD at 2 times" in repr(r)
    p = tl.residence_times(2.0, 1.0, 1.0, 1e-3, 10**5, 50, 2)
    assert p.ci(0.9) == p.ci(0.9)  # the bootstrap has a seed of its own
    lo, hi = p.ci(0.95)
    assert lo < p.mean < hi
    assert p.ci(0.95, seed=1) != (lo, hi)
    with pytest.raises(ValueError):
        p.ci(1.5)
