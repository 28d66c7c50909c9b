"""Crowder lattice, volume fraction and crowded diffusion from the host."""
import math
import os
import re
import subprocess
import sys
import time
import warnings

import pytest

import tovrik
from conftest import SANITIZED, bits, f64, internal_failure_of

GOLDEN = 0x9E3779B97F4A7C15


def walker_seed(seed, i):
    return seed ^ ((i * GOLDEN) % 2**64)


# ---- documentation -----------------------------------------------------------

@pytest.mark.parametrize("fn, signature, doc", [
    (tovrik.crowded_diffusion_deff,
     "(d0, dt, steps, replicas, box_l, crowders, sigma, eps, seed=0)",
     "Effective diffusion of a tracer among fixed crowder spheres (excluded volume\n"
     "via a Weeks-Chandler-Andersen core), under the periodic minimum image."),
    (tovrik.cubic_lattice, "(box_l, n)",
     "`n^3` crowder centres on a cubic lattice spanning a box of side `box_l`."),
    (tovrik.volume_fraction, "(n_crowders, sigma, box_l)",
     "Crowder volume fraction `phi` for `n` spheres of diameter `sigma` in the box."),
])
def test_signatures_and_docstrings(fn, signature, doc):
    assert fn.__text_signature__ == signature
    assert fn.__doc__ == doc


# ---- cubic_lattice -------------------------------------------------------------

@pytest.mark.parametrize("args, expected", [
    ((10.0, 2), [(2.5, 2.5, 2.5), (2.5, 2.5, 7.5), (2.5, 7.5, 2.5), (2.5, 7.5, 7.5),
                 (7.5, 2.5, 2.5), (7.5, 2.5, 7.5), (7.5, 7.5, 2.5), (7.5, 7.5, 7.5)]),
    ((3.0, 0), []),
    ((1.0, 1), [(0.5, 0.5, 0.5)]),
    ((-4.0, 1), [(-2.0, -2.0, -2.0)]),
])
def test_cubic_lattice_points(args, expected):
    points = tovrik.cubic_lattice(*args)
    assert type(points) is list
    assert all(type(p) is tuple and all(type(v) is float for v in p) for p in points)
    assert points == expected


def test_cubic_lattice_spacing_is_computed_once():
    n, box = 7, 1.0
    points = tovrik.cubic_lattice(box_l=box, n=n)
    a = box / n
    assert len(points) == n**3
    for i, j, k in [(0, 0, 0), (3, 5, 6), (6, 6, 6), (1, 0, 4)]:
        got = points[(i * n + j) * n + k]
        assert [bits(v) for v in got] == [bits((i + 0.5) * a), bits((j + 0.5) * a),
                                         bits((k + 0.5) * a)]


@pytest.mark.parametrize("n, says", [
    (2**22, "more than can be represented"),       # n^3 overflows
    (2**64 - 1, "more than can be represented"),
    (5000, "bytes of memory available"),           # 1.25e11 points: beyond any machine
])
def test_cubic_lattice_refuses_what_cannot_be_held(n, says):
    with pytest.raises(BaseException) as excinfo:
        tovrik.cubic_lattice(1.0, n)
    message = internal_failure_of(excinfo)
    assert message.startswith("cubic_lattice: n = %d " % n)
    assert says in message
    assert tovrik.cubic_lattice(1.0, 1) == [(0.5, 0.5, 0.5)]


def test_cubic_lattice_arguments():
    with pytest.raises(TypeError, match="^argument 'n': "):
        tovrik.cubic_lattice(1.0, 2.0)
    with pytest.raises(OverflowError):
        tovrik.cubic_lattice(1.0, -1)
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'n'"):
        tovrik.cubic_lattice(1.0)


# ---- volume_fraction -----------------------------------------------------------

def phi(n, sigma, box):
    """The volume fraction in its defined order of operations."""
    return (float(n) * (((sigma * sigma) * sigma) * 0.5235987755982988)) / ((box * box) * box)


def phi_reordered(n, sigma, box):
    return float(n) * (sigma**3) * 0.5235987755982988 / box**3


VOLUME_CASES = [(8, 1.0, 10.0), (1000, 0.5, 10.0), (125, 0.73, 5.1), (3, 1.1, 0.7),
                (77, 0.3, 2.9), (9, 1.3, 3.3), (2**53 + 1, 1e-5, 1.0), (1, -1.0, 2.0)]


@pytest.mark.parametrize("n, sigma, box", VOLUME_CASES)
def test_volume_fraction_keeps_its_order_of_operations(n, sigma, box):
    assert bits(tovrik.volume_fraction(n, sigma, box)) == bits(phi(n, sigma, box))


def test_volume_fraction_cases_tell_orders_apart():
    # Otherwise the exactness test above could not catch a reordering.
    assert any(bits(phi(*c)) != bits(phi_reordered(*c)) for c in VOLUME_CASES)


def test_volume_fraction_edges():
    assert tovrik.volume_fraction(8, 1.0, 10.0) == (8 * 0.5235987755982988) / 1000
    assert bits(tovrik.volume_fraction(0, 1.0, 10.0)) == bits(0.0)
    assert tovrik.volume_fraction(8, 1.0, 0.0) == math.inf
    assert math.isnan(tovrik.volume_fraction(0, 1.0, 0.0))
    assert tovrik.volume_fraction(n_crowders=8, sigma=1.0, box_l=10.0) < 0.005


# ---- crowded_diffusion_deff ----------------------------------------------------

def crowded_case(c):
    return dict(d0=f64(c["d0"]), dt=f64(c["dt"]), steps=c["steps"], box_l=f64(c["box_l"]),
                crowders=tovrik.cubic_lattice(f64(c["box_l"]), c["lattice_n"]),
                sigma=f64(c["sigma"]), eps=f64(c["eps"]))


def test_single_walker_matches_reference(vectors):
    for c in vectors["crowded"]:
        got = tovrik.crowded_diffusion_deff(replicas=1, seed=c["seed"], **crowded_case(c))
        assert bits(got) == c["deff_replicas_1"]


def test_every_walker_matches_reference(vectors):
    # Walker i of seed s is the single walker of seed s ^ (i * golden).
    for c in vectors["crowded"]:
        args = crowded_case(c)
        for i, msd in enumerate(c["walker_msd"]):
            got = tovrik.crowded_diffusion_deff(replicas=1, seed=walker_seed(c["seed"], i),
                                                **args)
            expected = f64(msd) / ((args["dt"] * args["steps"]) * (1 * 6.0))
            assert bits(got) == bits(expected), (c["seed"], i)


def test_without_crowders_walkers_are_free_walkers():
    for seed in [0, 1, 2**64 - 1]:
        free = tovrik.free_diffusion_deff(0.7, 1e-3, 300, 1, seed)
        crowded = tovrik.crowded_diffusion_deff(0.7, 1e-3, 300, 1, 3.0, [], 1.0, 1.0, seed)
        assert bits(crowded) == bits(free)
    many = tovrik.crowded_diffusion_deff(1.0, 1e-3, 300, 500, 3.0, [], 1.0, 1.0, 5)
    assert many == pytest.approx(tovrik.free_diffusion_deff(1.0, 1e-3, 300, 500, 5), rel=1e-12)


def test_free_tracer_recovers_d0():
    d = tovrik.crowded_diffusion_deff(2.0, 1e-3, 200, 3000, 4.0, [], 1.0, 1.0, 11)
    assert d == pytest.approx(2.0, rel=0.06)  # four standard deviations


def test_crowders_slow_the_tracer():
    lattice = tovrik.cubic_lattice(10.0, 10)
    d = tovrik.crowded_diffusion_deff(1.0, 1e-4, 3000, 200, 10.0, lattice, 0.5, 1.0, 3)
    assert 0.4 < d < 0.95


def test_same_seed_same_walkers():
    args = (1.0, 1e-4, 200, 37, 5.0, tovrik.cubic_lattice(5.0, 4), 0.6, 1.0, 9)
    assert bits(tovrik.crowded_diffusion_deff(*args)) == bits(tovrik.crowded_diffusion_deff(*args))
    assert tovrik.crowded_diffusion_deff(*args[:-1]) == tovrik.crowded_diffusion_deff(*args[:-1], 0)


@pytest.mark.parametrize("replicas, steps", [(0, 10), (3, 0), (0, 0)])
def test_no_walk_gives_nan(replicas, steps):
    lattice = tovrik.cubic_lattice(5.0, 2)
    assert math.isnan(tovrik.crowded_diffusion_deff(-1.0, 1e-3, steps, replicas, 5.0, lattice,
                                                    1.0, 1.0))


def test_degenerate_box_gives_nan():
    for box in [0.0, math.inf]:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            d = tovrik.crowded_diffusion_deff(1.0, 1e-3, 10, 4, box, [(1.0, 1.0, 1.0)], 1.0, 1.0)
        assert math.isnan(d)


def test_bad_noise_is_an_internal_failure():
    with pytest.raises(BaseException) as excinfo:
        tovrik.crowded_diffusion_deff(-1.0, 1e-3, 10, 2, 5.0, [], 1.0, 1.0)
    assert internal_failure_of(excinfo).startswith("sigma is finite and non-negative")
    assert tovrik.crowded_diffusion_deff(1.0, 1e-3, 1, 1, 5.0, [], 1.0, 1.0) > 0


@pytest.mark.parametrize("crowders, exc, message", [
    ([[0.0, 0.0, 0.0]], TypeError, "argument 'crowders': 'list' object is not an instance of 'tuple'"),
    ([(0.0, 0.0)], ValueError, "expected tuple of length 3, but got tuple of length 2"),
    (5, TypeError, "argument 'crowders': 'int' object is not an instance of 'Sequence'"),
    (None, TypeError, "argument 'crowders': 'None' is not an instance of 'Sequence'"),
])
def test_crowders_must_be_a_sequence_of_triples(crowders, exc, message):
    with pytest.raises(exc) as excinfo:
        tovrik.crowded_diffusion_deff(1.0, 1e-3, 10, 2, 5.0, crowders, 1.0, 1.0)
    assert str(excinfo.value) == message


def test_crowders_accept_tuples_and_other_sequences():
    a = tovrik.crowded_diffusion_deff(1.0, 1e-3, 50, 2, 5.0, [(2, 2, 2), (1, 2, 3)], 1.0, 1.0)
    b = tovrik.crowded_diffusion_deff(1.0, 1e-3, 50, 2, 5.0, ((2.0, 2.0, 2.0), (1.0, 2.0, 3.0)),
                                      1.0, 1.0)
    assert bits(a) == bits(b)
    with pytest.raises(TypeError, match="^argument 'crowders': "):
        tovrik.crowded_diffusion_deff(1.0, 1e-3, 10, 2, 5.0, "abc", 1.0, 1.0)


# ---- the host memory budget ----------------------------------------------------

BUDGET_CHILD = r"""
import sys, tovrik
try:
    print(repr(tovrik.crowded_diffusion_deff(1.0, 1e-3, 100, int(sys.argv[1]), 5.0,
                                             tovrik.cubic_lattice(5.0, 4), 0.6, 1.0, 4)))
except BaseException as e:
    print(type(e).__name__ + ": " + str(e))
"""


def run_child(value, replicas=40):
    env = dict(os.environ)
    env.pop("TOVRIK_MAX_BYTES", None)
    if value is not None:
        env["TOVRIK_MAX_BYTES"] = value
    out = subprocess.run([sys.executable, "-c", BUDGET_CHILD, str(replicas)], env=env,
                         capture_output=True, text=True, timeout=120)
    return out.stdout.strip()


# The refusal's text is fixed, word for word; the cap in force is in its
# debug form.
REFUSED = ("InternalFailure: a streamed ensemble fits the default 256 MiB budget: "
           'MemoryBudgetExceeded { what: "host ensemble", requested_bytes: 64, cap_bytes: %(cap)d }')


def test_budget_from_the_environment_in_a_child_process():
    default = run_child(None)
    assert math.isfinite(float(default))
    for value in ["", "abc", "-5", "+", "1e9", "64 MiB", "18446744073709551616"]:
        assert run_child(value) == default, value
    for value, cap in [("63", 63), ("10", 10), ("0", 0), (" 1 \n", 1)]:
        assert run_child(value) == REFUSED % {"cap": cap}, value
        assert run_child(value, replicas=0) == REFUSED % {"cap": cap}, value
    # Any budget: the same walkers added along the same tree, so the same bits.
    for value in ["64", "+64", " 127\t", "128", "1000"]:
        assert run_child(value) == default, value
    assert run_child("64", replicas=0) == "nan"


def test_the_budget_never_changes_a_bit(monkeypatch):
    args = (1.0, 5e-4, 100, 100, 5.0, tovrik.cubic_lattice(5.0, 4), 0.6, 1.0, 4)
    monkeypatch.delenv("TOVRIK_MAX_BYTES", raising=False)
    default = bits(tovrik.crowded_diffusion_deff(*args))
    for cap in ["64", "128", "200", "6400"]:
        monkeypatch.setenv("TOVRIK_MAX_BYTES", cap)
        assert bits(tovrik.crowded_diffusion_deff(*args)) == default, cap


RSS_CHILD = r"""
import sys, tovrik
crowders = tovrik.cubic_lattice(5.0, 2)
tovrik.crowded_diffusion_deff(1.0, 1e-3, 1, 1000, 5.0, crowders, 0.6, 1.0)
print("ready", flush=True)
tovrik.crowded_diffusion_deff(1.0, 1e-3, 1, int(sys.argv[1]), 5.0, crowders, 0.6, 1.0)
"""


def _peak_kib(pid, field="VmHWM"):
    with open(f"/proc/{pid}/status") as fh:
        for line in fh:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(field + " not found")


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer's shadow memory and quarantine grow the "
                                       "peak by themselves")
@pytest.mark.parametrize("budget,replicas", [("64", 10**7), ("64", 10**12), (None, 10**15)])
def test_memory_of_a_call_is_the_budget_plus_a_constant(budget, replicas):
    # The batches are produced one at a time: no list of them grows with the
    # replica count, however small the budget.  The child runs the huge call
    # for a while and is then killed; its peak memory may not have grown.
    env = dict(os.environ)
    env.pop("TOVRIK_MAX_BYTES", None)
    if budget is not None:
        env["TOVRIK_MAX_BYTES"] = budget
    child = subprocess.Popen([sys.executable, "-c", RSS_CHILD, str(replicas)], env=env,
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        before = _peak_kib(child.pid)
        time.sleep(2.0)
        assert child.poll() is None, "the call ended too early to tell"
        grown = _peak_kib(child.pid) - before
    finally:
        child.kill()
        child.wait()
    assert grown < 8 * 1024, f"peak memory grew by {grown} KiB"


def test_budget_is_read_afresh_at_every_call(monkeypatch):
    args = (1.0, 1e-3, 10, 3, 5.0, tovrik.cubic_lattice(5.0, 2), 0.6, 1.0)
    monkeypatch.setenv("TOVRIK_MAX_BYTES", "63")
    with pytest.raises(BaseException) as excinfo:
        tovrik.crowded_diffusion_deff(*args)
    assert "InternalFailure: " + internal_failure_of(excinfo) == REFUSED % {"cap": 63}
    monkeypatch.setenv("TOVRIK_MAX_BYTES", "64")
    assert math.isfinite(tovrik.crowded_diffusion_deff(*args))
    monkeypatch.delenv("TOVRIK_MAX_BYTES")
    assert math.isfinite(tovrik.crowded_diffusion_deff(*args))


# ---- unstable integration ------------------------------------------------------

EXPLODING = (1.0, 0.001, 2000, 1000, 5.0, tovrik.cubic_lattice(5.0, 5), 0.5, 1.0, 7)
LAB_WARNING = (r"^crowded_diffusion: %d of %d walkers were unstable \(.*\): the time step "
               r"is too large for this crowder core and the result is unreliable$")


def test_unstable_walkers_leave_tovrik_silent_and_its_value_unchanged():
    # tovrik prints and warns nothing, so a test run with warnings as errors
    # gets the value; tovrik_lab flags each unstable walker and warns.
    import numpy as np
    import tovrik_lab as tl
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        value = tovrik.crowded_diffusion_deff(*EXPLODING)
        assert bits(tovrik.crowded_diffusion_deff(*EXPLODING)) == bits(value)
        non_finite = tovrik.crowded_diffusion_deff(1.0, 1e-3, 10, 3, 0.0, [(1.0, 1.0, 1.0)], 1.0,
                                                   1.0)
    assert 1e28 < value < 1e29 and math.isnan(non_finite)
    d0, dt, steps, replicas, box, crowders, sigma, eps, seed = EXPLODING
    with pytest.warns(RuntimeWarning) as record:
        lab = tl.crowded_diffusion(d0, dt, steps, replicas, box, np.array(crowders), sigma, eps,
                                   seed)
    assert 0 < lab.n_unstable < replicas
    assert len(record) == 1
    assert re.match(LAB_WARNING % (lab.n_unstable, replicas), str(record[0].message))
    assert bits(lab.deff) == bits(value)


@pytest.mark.parametrize("args", [
    (1.0, 1e-4, 1000, 100, 10.0, tovrik.cubic_lattice(10.0, 10), 0.5, 1.0, 1),
    (1.0, 1e-3, 500, 50, 5.0, [], 0.5, 1.0, 1),
    (1.0, 1e-3, 500, 0, 5.0, tovrik.cubic_lattice(5.0, 5), 0.5, 1.0, 1),
])
def test_stable_ensembles_do_not_warn(args):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        tovrik.crowded_diffusion_deff(*args)
