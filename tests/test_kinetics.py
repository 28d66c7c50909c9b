"""Residence and egress times, escape paths and the binding free energy:
reference values, the relations between the walk, the path and the
estimators, censoring warnings, interruption, and physics checks against
independent quadratures."""
import math
import os
import signal
import subprocess
import sys
import warnings

import numpy as np
import pytest

import tovrik
from conftest import SIGINT_RAISES, bits, f64, internal_failure_of

GOLDEN = 0x9E3779B97F4A7C15
MASK = (1 << 64) - 1


def replica_seed(seed, i):
    """The seed whose replica 0 walks like replica i of `seed`."""
    return (seed ^ (i * GOLDEN)) & MASK


@pytest.fixture
def no_warnings():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        yield


def walk_args(case):
    return [f64(case[k]) for k in ("barrier", "r_b", "d0", "dt", "accel")]


# ---- surface ------------------------------------------------------------------

@pytest.mark.parametrize("name,signature,doc", [
    ("mean_residence_time", "(barrier, r_b, d0, dt, max_steps, replicas, seed=0)",
     "Mean residence time (`1 / k_off`): the average first-passage time out of the\n"
     "pocket under plain Brownian dynamics."),
    ("binding_free_energy", "(r_b, well_depth, kt=1.0, v0=1.0, n=4000)",
     "Binding free energy of the pocket: the thermodynamic partner of the kinetic\n"
     "barrier. The bound well has depth `well_depth` below bulk; `dG` is the\n"
     "configurational Boltzmann integral over the bound basin against standard-state\n"
     "volume `v0`, in the energy units of `kt` (`k_B T`). Deeper well, stronger\n"
     "binding. `n` is the radial quadrature resolution."),
    ("tauramd_egress_time",
     "(barrier, r_b, d0, dt, accel, reorient_steps, max_steps, replicas, seed=0)",
     "Mean tauRAMD egress time under a reoriented random-acceleration force of\n"
     "magnitude `accel`; the egress times rank the true residence times."),
    ("escape_path", "(barrier, r_b, d0, dt, accel, reorient_steps, max_steps, stride, seed=0)",
     "Record one escape trajectory (positions every `stride` steps) from the pocket\n"
     "centre until the ligand crosses the bottleneck, for visualising egress paths."),
])
def test_signatures_and_docstrings(name, signature, doc):
    f = getattr(tovrik, name)
    assert f.__text_signature__ == signature
    assert f.__doc__ == doc


def test_parameters_by_keyword_and_defaults(no_warnings):
    walk = dict(barrier=2.0, r_b=1.0, d0=1.0, dt=1e-3, max_steps=100000)
    by_position = tovrik.mean_residence_time(2.0, 1.0, 1.0, 1e-3, 100000, 3)
    assert tovrik.mean_residence_time(**walk, replicas=3, seed=0) == by_position
    assert tovrik.tauramd_egress_time(**walk, accel=0.0, reorient_steps=4, replicas=3) == by_position
    path = tovrik.escape_path(**walk, accel=3.0, reorient_steps=4, stride=7)
    assert path == tovrik.escape_path(2.0, 1.0, 1.0, 1e-3, 3.0, 4, 100000, 7, 0)
    assert tovrik.binding_free_energy(r_b=0.5, well_depth=2.0) == \
        tovrik.binding_free_energy(0.5, 2.0, 1.0, 1.0, 4000)
    with pytest.raises(TypeError, match="^argument 'max_steps': "):
        tovrik.mean_residence_time(2.0, 1.0, 1.0, 1e-3, 10.0, 3)
    with pytest.raises(TypeError, match="^argument 'stride': "):
        tovrik.escape_path(2.0, 1.0, 1.0, 1e-3, 0.0, 0, 10, "1")
    with pytest.raises(OverflowError):
        tovrik.tauramd_egress_time(2.0, 1.0, 1.0, 1e-3, 0.0, 0, 10, 3, -1)


# ---- reference values ---------------------------------------------------------

def test_reference_replica_times(vectors, no_warnings):
    for case in vectors["escape"]:
        args = walk_args(case)
        for i, expected in enumerate(case["replica_times"]):
            seed = replica_seed(case["seed"], i)
            got = tovrik.tauramd_egress_time(*args, case["reorient_steps"], case["max_steps"], 1, seed)
            assert bits(got) == expected, (case["seed"], i)
            if args[4] == 0.0:
                got = tovrik.mean_residence_time(*args[:4], case["max_steps"], 1, seed)
                assert bits(got) == expected
        times = [f64(t) for t in case["replica_times"]]
        mean = tovrik.tauramd_egress_time(*args, case["reorient_steps"], case["max_steps"],
                                          len(times), case["seed"])
        assert mean == pytest.approx(math.fsum(times) / len(times), rel=1e-15)


def test_reference_paths(vectors, no_warnings):
    for case in vectors["escape"]:
        path = tovrik.escape_path(*walk_args(case), case["reorient_steps"], case["max_steps"],
                                  case["stride"], case["seed"])
        assert isinstance(path, list)
        assert all(type(p) is tuple and len(p) == 3 and all(type(c) is float for c in p)
                   for p in path)
        assert [bits(c) for p in path for c in p] == case["path_flat"]


def test_reference_binding_free_energies(vectors):
    for case in vectors["binding"]:
        got = tovrik.binding_free_energy(f64(case["r_b"]), f64(case["well_depth"]),
                                         f64(case["kt"]), f64(case["v0"]), case["n"])
        assert bits(got) == case["dg"]


# ---- relations between the walk, the path and the estimators ------------------

@pytest.mark.parametrize("barrier,r_b,d0,dt,accel,reorient", [
    (2.0, 1.0, 1.0, 1e-3, 0.0, 0),
    (4.0, 1.0, 1.0, 1e-3, 10.0, 25),
    (4.0, 1.0, 1.0, 1e-3, 10.0, 0),
    (-3.0, 0.5, 2.0, 1e-4, 0.0, 0),
])
def test_path_follows_replica_zero(barrier, r_b, d0, dt, accel, reorient, no_warnings):
    for seed in (0, 3, 2**64 - 1):
        every = tovrik.escape_path(barrier, r_b, d0, dt, accel, reorient, 10**6, 1, seed)
        k = len(every) - 2
        assert every[0] == (0.0, 0.0, 0.0)
        assert every[-1] == every[-2]
        time = tovrik.tauramd_egress_time(barrier, r_b, d0, dt, accel, reorient, 10**6, 1, seed)
        assert time == k * dt
        r2 = [(x * x + y * y) + z * z for x, y, z in every]
        assert all(v < r_b * r_b for v in r2[1:-2])  # the last two are the escape
        assert r2[-1] >= r_b * r_b
        sparse = tovrik.escape_path(barrier, r_b, d0, dt, accel, reorient, 10**6, 4, seed)
        assert sparse[1:-1] == every[1:-1:4]  # after moves 1, 5, 9, ...
        assert sparse[-1] == every[-1]
        assert tovrik.escape_path(barrier, r_b, d0, dt, accel, reorient, 10**6, 0, seed) == \
            [every[0], every[-1]]


@pytest.mark.parametrize("accel", [0.0, -0.0, -1.5, math.nan, -math.inf])
@pytest.mark.parametrize("reorient", [0, 1, 13])
def test_acceleration_off_is_plain_brownian(accel, reorient, no_warnings):
    plain = tovrik.mean_residence_time(3.0, 1.0, 1.0, 1e-3, 10**6, 40, 8)
    assert bits(tovrik.tauramd_egress_time(3.0, 1.0, 1.0, 1e-3, accel, reorient, 10**6, 40, 8)) == \
        bits(plain)
    assert tovrik.escape_path(3.0, 1.0, 1.0, 1e-3, accel, reorient, 10**6, 5, 8) == \
        tovrik.escape_path(3.0, 1.0, 1.0, 1e-3, 0.0, 0, 10**6, 5, 8)


def test_acceleration_speeds_egress(no_warnings):
    plain = tovrik.mean_residence_time(4.0, 1.0, 1.0, 1e-3, 10**6, 200, 5)
    pushed = tovrik.tauramd_egress_time(4.0, 1.0, 1.0, 1e-3, 20.0, 20, 10**6, 200, 5)
    assert pushed < 0.5 * plain


def test_degenerate_walks():
    origin = (0.0, 0.0, 0.0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        # max_steps 0: no step, no failure even for a non-finite step width
        assert tovrik.mean_residence_time(2.0, 1.0, -1.0, 1e-3, 0, 5) == 0.0
        assert tovrik.tauramd_egress_time(2.0, 1.0, 1.0, 1e-3, 3.0, 2, 0, 5) == 0.0
        assert tovrik.escape_path(2.0, 1.0, 1.0, 1e-3, 3.0, 2, 0, 1) == [origin]
        # no diffusion: the ligand stays at the centre until max_steps
        assert tovrik.mean_residence_time(2.0, 1.0, 0.0, 0.25, 10, 6) == 2.5
        assert tovrik.escape_path(2.0, 1.0, 0.0, 0.25, 0.0, 0, 10, 3) == [origin] * 5
        assert tovrik.escape_path(2.0, 1.0, 0.0, 0.25, 0.0, 0, 10, 0) == [origin]
    # zero bottleneck: every walk escapes at its first move
    assert tovrik.mean_residence_time(2.0, 0.0, 1.0, 1e-3, 100, 50) == pytest.approx(1e-3, rel=1e-15)
    path = tovrik.escape_path(2.0, 0.0, 1.0, 1e-3, 0.0, 0, 100, 1)
    assert len(path) == 3 and path[1] == path[2] != origin
    # no replicas: NaN, whatever the rest
    assert math.isnan(tovrik.mean_residence_time(2.0, 1.0, -1.0, 1e-3, 100, 0))
    assert math.isnan(tovrik.tauramd_egress_time(2.0, 1.0, 1.0, 1e-3, 1.0, 1, 100, 0))


@pytest.mark.parametrize("d0,dt", [(-1.0, 1e-3), (1.0, -1e-3), (math.nan, 1e-3), (1e308, 1e308)])
def test_non_finite_step_width_fails_once_a_step_is_taken(d0, dt):
    calls = [
        lambda m: tovrik.mean_residence_time(2.0, 1.0, d0, dt, m, 4),
        lambda m: tovrik.tauramd_egress_time(2.0, 1.0, d0, dt, 2.0, 3, m, 4),
        lambda m: tovrik.escape_path(2.0, 1.0, d0, dt, 2.0, 3, m, 1),
    ]
    for call in calls:
        with pytest.raises(BaseException) as excinfo:
            call(1)
        assert internal_failure_of(excinfo).startswith("sigma is finite and non-negative")
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            call(0)


def test_both_factors_negative_walk_backwards_in_time(no_warnings):
    assert tovrik.mean_residence_time(1.0, 1.0, -1.0, -1e-3, 10**6, 10) < 0.0


# ---- censoring ----------------------------------------------------------------
#
# tovrik reports nothing about replicas cut off at max_steps: it never warns,
# so a test run with warnings as errors gets the defined values.  A censored
# replica counts max_steps * dt.  tovrik_lab flags each one and warns.

def censored_count(seed, replicas, *walk):
    """Replicas that hit max_steps, found one walk at a time: the path of a
    walk that escapes ends with its exit point, so without samples on the
    way (stride 0) a cut-off walk's path is the centre alone."""
    return sum(len(tovrik.escape_path(*walk, 0, replica_seed(seed, i))) == 1
               for i in range(replicas))


@pytest.mark.parametrize("name,walk", [
    ("mean_residence_time", (4.0, 1.0, 1.0, 1e-3, 300)),
    ("tauramd_egress_time", (4.0, 1.0, 1.0, 1e-3, 2.0, 10, 300)),
])
def test_censored_replicas_are_counted_by_tovrik_lab_alone(name, walk, no_warnings):
    import tovrik_lab as tl
    full_walk = walk if len(walk) == 7 else walk[:4] + (0.0, 0) + walk[4:]
    expected = censored_count(21, 48, *full_walk)
    assert 0 < expected < 48
    got = getattr(tovrik, name)(*walk, 48, 21)
    lab_call = tl.residence_times if name == "mean_residence_time" else tl.egress_times
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        lab = lab_call(*walk, 48, 21)
    assert lab.censored == expected and bits(lab.mean) == bits(got)
    # (dt = 1e-3 also draws the time-step warning)
    censoring = [w for w in caught if "did not escape" in str(w.message)]
    assert len(censoring) == 1 and censoring[0].category is RuntimeWarning
    assert str(censoring[0].message).startswith(
        f"{lab_call.__name__}: {expected} of 48 replicas did not escape within max_steps")


@pytest.mark.parametrize("call,expected", [
    (lambda: tovrik.mean_residence_time(1.0, 1.0, 1.0, 0.1, 0, 4), 0.0),
    (lambda: tovrik.mean_residence_time(2.0, 1.0, 0.0, 0.5, 4, 7), 2.0),
    (lambda: tovrik.tauramd_egress_time(2.0, 1.0, 0.0, 0.5, 1.0, 2, 4, 7), 2.0),
    (lambda: tovrik.escape_path(1.0, 1.0, 1.0, 0.1, 0.0, 0, 0, 1), [(0.0, 0.0, 0.0)]),
])
def test_every_replica_censored_returns_the_defined_value_without_a_warning(call, expected,
                                                                            no_warnings):
    assert call() == expected


def test_escaping_walks_do_not_warn(no_warnings):
    tovrik.mean_residence_time(2.0, 1.0, 1.0, 1e-3, 10**6, 100, 3)
    tovrik.tauramd_egress_time(2.0, 1.0, 1.0, 1e-3, 5.0, 10, 10**6, 100, 3)
    tovrik.escape_path(2.0, 1.0, 1.0, 1e-3, 5.0, 10, 10**6, 10, 3)


def test_path_that_does_not_escape_ends_inside_the_pocket(no_warnings):
    path = tovrik.escape_path(4.0, 1.0, 1.0, 1e-3, 0.0, 0, 20, 5, 1)
    assert len(path) == 5  # centre and the samples after moves 1, 6, 11, 16
    assert all((x * x + y * y) + z * z < 1.0 for x, y, z in path)


# ---- interruption -------------------------------------------------------------

INTERRUPTIBLE = [
    "tovrik.mean_residence_time(1.0, 1.0, 0.0, 1e-3, 2**40, 4)",
    "tovrik.tauramd_egress_time(1.0, 1.0, 1.0, 1e-3, 0.0, 0, 2**40, 10**9)",
    "tovrik.escape_path(1.0, 1.0, 0.0, 1e-3, 0.0, 0, 2**40, 0)",
    "tovrik.binding_free_energy(1.0, 1.0, n=2**40)",
]


@pytest.mark.parametrize("call", INTERRUPTIBLE)
def test_ctrl_c_interrupts_a_long_call(call):
    script = (
        "import sys, warnings, tovrik\n"
        "warnings.simplefilter('ignore')\n"
        "print('ready', flush=True)\n"
        "try:\n"
        f"    {call}\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted', flush=True)\n"
        "print(tovrik.mean_residence_time(2.0, 1.0, 1.0, 1e-3, 10**6, 10, 1), flush=True)\n")
    child = subprocess.Popen([sys.executable, "-c", SIGINT_RAISES + script], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True,
                             env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    try:
        assert child.stdout.readline() == "ready\n"
        import time
        time.sleep(0.3)  # let the call start
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)  # a guard against a hang, not a timing
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err
    lines = out.split()
    assert lines[0] == "interrupted"
    assert float(lines[1]) == tovrik.mean_residence_time(2.0, 1.0, 1.0, 1e-3, 10**6, 10, 1)


# ---- physics ------------------------------------------------------------------

def smoothstep(s):
    return 3.0 * s**2 - 2.0 * s**3


def smoluchowski_mfpt(barrier, r_b, d0, r_end, points=200001):
    """T = (1/D) int_0^R e^U(r) r^-2 int_0^r r'^2 e^-U(r') dr' dr, the mean
    first-passage time from the centre to radius R in U = barrier g(r / r_b)."""
    r = np.linspace(0.0, r_end, points)
    u = barrier * smoothstep(r / r_b)
    inner_f = r**2 * np.exp(-u)
    inner = np.concatenate(([0.0], np.cumsum(0.5 * (inner_f[1:] + inner_f[:-1]) * np.diff(r))))
    outer_f = np.zeros_like(r)
    outer_f[1:] = np.exp(u[1:]) * inner[1:] / r[1:] ** 2
    return float(np.sum(0.5 * (outer_f[1:] + outer_f[:-1]) * np.diff(r))) / d0


def test_flat_pocket_mfpt_is_r_squared_over_six_d():
    assert smoluchowski_mfpt(0.0, 1.3, 0.7, 1.3) == pytest.approx(1.3**2 / (6 * 0.7), rel=1e-8)


@pytest.mark.parametrize("barrier", [0.0, 2.0, 4.0])
def test_mean_residence_time_is_the_smoluchowski_mfpt(barrier, no_warnings):
    r_b, d0, dt = 1.0, 1.0, 1e-4
    batches, per_batch = 16, 100
    means = np.array([tovrik.mean_residence_time(barrier, r_b, d0, dt, 10**8, per_batch, 1000 + b)
                      for b in range(batches)])
    estimate = means.mean()
    stderr = means.std(ddof=1) / math.sqrt(batches)
    exact = smoluchowski_mfpt(barrier, r_b, d0, r_b)
    # Watching the bottleneck only every dt lets the walk overshoot it: the
    # discrete walk behaves like the continuous one with the boundary moved out
    # by 0.5826 sqrt(2 d0 dt), a bias of a few per cent here.
    shifted = smoluchowski_mfpt(barrier, r_b, d0, r_b + 0.5826 * math.sqrt(2 * d0 * dt))
    bias = shifted - exact
    assert 0.0 < bias < 0.05 * exact
    assert abs(estimate - shifted) <= 4.0 * stderr + 0.5 * bias, (estimate, exact, stderr, bias)


def binding_free_energy_reference(r_b, well_depth, kt, v0, nodes=200):
    """Gauss-Legendre quadrature of Z = int_0^r_b 4 pi r^2 exp(-U / kt) dr."""
    x, w = np.polynomial.legendre.leggauss(nodes)
    r = 0.5 * r_b * (x + 1.0)
    u = -well_depth * (1.0 - smoothstep(r / r_b))
    z = 0.5 * r_b * np.sum(w * 4.0 * np.pi * r**2 * np.exp(-u / kt))
    return -kt * math.log(z / v0)


@pytest.mark.parametrize("r_b,well_depth,kt,v0", [
    (1.0, 0.0, 1.0, 1.0),
    (0.7, 2.0, 0.8, 1.3),
    (1.0, 5.0, 1.0, 1.0),
    (2.5, 12.0, 0.6, 0.05),
    (0.3, -3.0, 1.0, 1.0),
])
def test_binding_free_energy_is_the_boltzmann_integral(r_b, well_depth, kt, v0):
    got = tovrik.binding_free_energy(r_b, well_depth, kt, v0)
    assert got == pytest.approx(binding_free_energy_reference(r_b, well_depth, kt, v0), abs=1e-6)


def test_binding_free_energy_edges():
    assert tovrik.binding_free_energy(1.0, 0.0, n=0) == pytest.approx(-math.log(1.5 * math.pi), rel=1e-15)
    assert tovrik.binding_free_energy(1.0, 0.0) == pytest.approx(-math.log(4 * math.pi / 3), abs=1e-7)
    assert math.isnan(tovrik.binding_free_energy(0.0, 1.0))
    assert math.isnan(tovrik.binding_free_energy(1.0, 1.0, kt=0.0))
    assert tovrik.binding_free_energy(1.0, 1.0, v0=0.0) == -math.inf
    up = tovrik.binding_free_energy(1.0, 3.0, 0.7, 2.0) - tovrik.binding_free_energy(1.0, 3.0, 0.7, 1.0)
    assert up == pytest.approx(0.7 * math.log(2.0), rel=1e-12)
