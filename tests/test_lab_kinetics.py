"""Passage times a scientist can trust: survival statistics that treat walks
cut off at max_steps as censored, the exact mean first-passage time of a
pocket, tabulated pocket profiles, the time-step guard, reorientation in time
units, escape paths as arrays and the checked binding free energy."""
import math
import pickle
import re
import warnings

import numpy as np
import pytest

integrate = pytest.importorskip("scipy.integrate")  # scipy also interpolates profiles

import tovrik
import tovrik_lab as tl
from conftest import STATISTICS_OF_MANY_WALKS, bits


def quiet(call, *args, **kwargs):
    """`call` with its RuntimeWarnings (coarse dt, censoring) silenced."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return call(*args, **kwargs)


def smoothstep(barrier, r_b):
    return lambda r: barrier * (3.0 * (r / r_b) ** 2 - 2.0 * (r / r_b) ** 3)


def nested_quad_mfpt(w, r_b, d0):
    """T = (1/d0) int_0^r_b e^w(r) r^-2 int_0^r r'^2 e^-w(r') dr' dr, by
    scipy's adaptive quadrature, one inner integral per outer point."""
    def outer(r):
        inner = integrate.quad(lambda x: x * x * math.exp(-w(x)), 0.0, r, epsabs=0.0,
                               epsrel=1e-13, limit=200)[0]
        return math.exp(w(r)) * inner / (r * r)
    return integrate.quad(outer, 0.0, r_b, epsabs=0.0, epsrel=1e-13, limit=200)[0] / d0


# ---- the exact mean first-passage time --------------------------------------------------

@pytest.mark.parametrize("r_b,d0", [(1.0, 1.0), (1.3, 0.7), (0.02, 5e-3), (40.0, 3.0)])
def test_flat_pocket_takes_r_b_squared_over_six_d0(r_b, d0):
    expected = r_b * r_b / (6.0 * d0)
    assert tl.mfpt_exact(0.0, r_b, d0) == pytest.approx(expected, rel=1e-12)
    flat = tl.RadialProfile(np.linspace(0.0, r_b, 9), np.zeros(9))
    assert tl.mfpt_exact(None, r_b, d0, profile=flat) == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize("barrier,r_b,d0", [(2.0, 1.0, 1.0), (6.0, 0.8, 2.5), (12.0, 1.0, 1.0),
                                            (25.0, 2.0, 0.1), (-4.0, 1.0, 1.0)])
def test_smoothstep_mfpt_is_the_smoluchowski_integral(barrier, r_b, d0):
    expected = nested_quad_mfpt(smoothstep(barrier, r_b), r_b, d0)
    assert tl.mfpt_exact(barrier, r_b, d0) == pytest.approx(expected, rel=1e-10)


def trapezoid_mfpt(w, r_b, d0, points=200001):
    """The same integral by the trapezoid rule on a fine even grid, refined
    once by Richardson extrapolation."""
    def on(n):
        r = np.linspace(0.0, r_b, n)
        f = r * r * np.exp(-w(r))
        inner = np.concatenate(([0.0], np.cumsum(0.5 * (f[1:] + f[:-1]) * np.diff(r))))
        g = np.zeros_like(r)
        g[1:] = np.exp(w(r[1:])) * inner[1:] / (r[1:] * r[1:])
        return float(np.sum(0.5 * (g[1:] + g[:-1]) * np.diff(r))) / d0
    return (4.0 * on(2 * points - 1) - on(points)) / 3.0


def test_profile_of_many_pieces_is_integrated_piece_by_piece():
    r = np.linspace(0.0, 1.5, 401)
    p = tl.RadialProfile(r, 4.0 * np.sin(2.0 * r) ** 2 - 0.5 * r)
    expected = trapezoid_mfpt(p, 1.5, 0.8)
    assert tl.mfpt_exact(None, 1.5, 0.8, profile=p) == pytest.approx(expected, rel=1e-10)
    # A quadratic well is one cubic piece after another: the smoothstep's integral.
    harmonic = tl.RadialProfile(r, 2.0 * r * r)
    expected = nested_quad_mfpt(lambda x: 2.0 * x * x, 1.5, 0.8)
    assert tl.mfpt_exact(None, 1.5, 0.8, profile=harmonic) == pytest.approx(expected, rel=1e-10)


@pytest.mark.parametrize("barrier,r_b", [(0.0, 1.0), (3.0, 1.0), (7.5, 0.6), (-2.0, 2.0)])
def test_profile_sampled_from_the_smoothstep_is_the_smoothstep(barrier, r_b):
    p = tl.RadialProfile.smoothstep(barrier, r_b, points=11)
    assert p.r_b == r_b and p.barrier == pytest.approx(barrier, abs=1e-13)
    x = np.linspace(0.0, r_b, 1001)
    assert p(x) == pytest.approx(smoothstep(barrier, r_b)(x), abs=1e-12)
    s = x / r_b
    assert p.force(x) == pytest.approx(-6.0 * barrier * s * (1.0 - s) / r_b, abs=1e-11)
    assert tl.mfpt_exact(None, r_b, 1.0, profile=p) == \
        pytest.approx(tl.mfpt_exact(barrier, r_b, 1.0), rel=1e-12)
    for depth_kt in (1.0, 0.5):
        well = tl.RadialProfile.smoothstep(barrier / depth_kt, r_b, points=11)
        assert tl.binding_free_energy(r_b, None, depth_kt, 2.0, 500, profile=well) == \
            pytest.approx(tovrik.binding_free_energy(r_b, barrier, depth_kt, 2.0, 500), rel=1e-12)


# ---- RadialProfile and the one convention ------------------------------------------------

@pytest.mark.parametrize("r,w,exc,text", [
    ([0.0, 0.5, 1.0], [0.0, 1.0], ValueError, "same length"),
    ([0.0, 1.0], [0.0, 1.0], ValueError, "at least 3"),
    ([[0.0, 0.5, 1.0]], [[0.0, 1.0, 2.0]], ValueError, "1-d"),
    ([0.1, 0.5, 1.0], [0.0, 1.0, 2.0], ValueError, "r[0] = 0"),
    ([0.0, 0.5, 0.5, 1.0], [0.0, 1.0, 1.0, 2.0], ValueError, "strictly increasing"),
    ([0.0, 0.6, 0.5, 1.0], [0.0, 1.0, 1.0, 2.0], ValueError, "r[1] = 0.6 and r[2] = 0.5"),
    ([0.0, 0.5, np.inf], [0.0, 1.0, 2.0], ValueError, "r[2] is not finite"),
    ([0.0, 0.5, 1.0], [0.0, np.nan, 2.0], ValueError, "w[1] is not finite"),
    ([0.0, 0.5, 1.0], ["0", "1", "2"], TypeError, "real numbers"),
    ([0.0, 0.5, 1.0], [0j, 1j, 2j], TypeError, "real numbers"),
    ([0.0, 0.5, 0.5 + 2.0**-22, 1.0], [0.0, 1.0, 1.0, 2.0], ValueError, "r[-1] / 2**20 apart"),
])
def test_profile_refuses_a_table_it_cannot_interpolate(r, w, exc, text):
    with pytest.raises(exc, match=re.escape(text)):
        tl.RadialProfile(r, w)


def test_profile_keeps_its_table_and_pickles_by_value():
    r, w = np.array([0.0, 0.3, 1.0]), np.array([1.0, 2.0, 4.0])
    p = tl.RadialProfile(r, w)
    r[1] = 0.5  # the profile holds its own copy
    assert p.r[1] == 0.3 and not p.r.flags.writeable and p.barrier == 3.0
    again = pickle.loads(pickle.dumps(p))
    assert again == p and again(0.7) == p(0.7)
    assert p != tl.RadialProfile([0.0, 0.3, 1.0], [1.0, 2.0, 4.5])
    assert p.force(0.0) == 0.0  # zero slope at the centre


PROFILE = tl.RadialProfile.smoothstep(3.0, 1.0)
POCKET_FUNCTIONS = [  # call(first, r_b, profile), the name of the first argument
    (lambda b, r_b, **k: tl.mfpt_exact(b, r_b, 1.0, **k), "barrier"),
    (lambda b, r_b, **k: tl.advised_dt(b, r_b, 1.0, **k), "barrier"),
    (lambda b, r_b, **k: tl.binding_free_energy(r_b, b, **k), "well_depth"),
    (lambda b, r_b, **k: tl.residence_times(b, r_b, 1.0, 1e-5, 10, 2, **k), "barrier"),
    (lambda b, r_b, **k: tl.egress_times(b, r_b, 1.0, 1e-5, 2.0, 5, 10, 2, **k), "barrier"),
    (lambda b, r_b, **k: tl.escape_path(b, r_b, 1.0, 1e-5, 0.0, 0, 10, 1, **k), "barrier"),
]


@pytest.mark.parametrize("call,name", POCKET_FUNCTIONS)
@pytest.mark.parametrize("first,r_b,kw,exc,text", [
    (3.0, 1.0, {"profile": PROFILE}, ValueError, "give either {} or profile=, not both"),
    (None, 1.0, {}, ValueError, "give {0}, or {0}=None with profile="),
    (None, 1.5, {"profile": PROFILE}, ValueError, "r_b must be the profile's last radius, 1.0"),
    (None, 1.0, {"profile": [0.0, 1.0]}, TypeError, "profile must be a RadialProfile"),
    (None, -1.0, {"profile": PROFILE}, ValueError, "r_b (bottleneck radius) must be positive"),
])
def test_a_pocket_is_a_barrier_or_a_profile_with_its_own_r_b(call, name, first, r_b, kw, exc,
                                                             text):
    with pytest.raises(exc, match=re.escape(text.format(name))):
        call(first, r_b, **kw)


# ---- walks in a profile -------------------------------------------------------------------

@pytest.mark.parametrize("accel", [0.0, 6.0])
def test_walks_in_a_profile_of_the_smoothstep_are_the_smoothstep_walks(accel):
    # The spline reproduces the barrier up to rounding: the same streams take
    # the same steps, so nearly every replica escapes at the same step.
    profile = tl.RadialProfile.smoothstep(3.0, 1.0, points=33)
    walk = (1.0, 1.0, 1e-4, accel, None, 10**7, 600, 4)
    smooth = quiet(tl.egress_times, 3.0, *walk, reorient_time=0.05)
    tabulated = quiet(tl.egress_times, None, *walk, reorient_time=0.05, profile=profile)
    assert np.mean(smooth.values == tabulated.values) >= 0.99
    assert abs(tabulated.mean - smooth.mean) <= 0.2 * smooth.stderr
    assert tabulated.params["profile"] == profile and "profile" not in smooth.params
    if accel == 0.0:
        plain = quiet(tl.residence_times, None, 1.0, 1.0, 1e-4, 10**7, 600, 4, profile=profile)
        assert np.array_equal(plain.values, tabulated.values)


@STATISTICS_OF_MANY_WALKS
def test_a_walk_in_a_profile_takes_its_exact_passage_time():
    r = np.linspace(0.0, 1.0, 17)
    w = 2.5 * r * r * (3.0 - 2.0 * r) - 0.8 * np.exp(-((r - 0.5) / 0.15) ** 2)  # a dip midway
    p = tl.RadialProfile(r, w)
    exact = tl.mfpt_exact(None, 1.0, 1.0, profile=p)
    dt = tl.advised_dt(None, 1.0, 1.0, profile=p)  # a bias of about +1 %
    run = tl.residence_times(None, 1.0, 1.0, dt, 10**9, 3000, 1, profile=p)
    assert abs(run.mean / (1.01 * exact) - 1.0) <= 3.0 * run.stderr / exact + 0.005
    # Shards combine, the profile being part of the arguments.
    short = [quiet(tl.residence_times, None, 1.0, 1.0, dt, 6000, n, 1, first=a, profile=p)
             for a, n in [(0, 300), (100, 200), (0, 100)]]
    assert bits(tl.combine(short[1:]).mean) == bits(short[0].mean)
    escaped = short[0].escaped  # cut off at max_steps, the same walks
    assert 0 < escaped.sum() < 300
    assert np.array_equal(short[0].values[escaped], run.values[:300][escaped])
    path = tl.escape_path(None, 1.0, 1.0, dt, 0.0, 0, 10**9, 100, 1, profile=p)
    assert path.escaped and path.time == run.values[0] and path.times[-1] == path.time


# ---- binding free energy ----------------------------------------------------------------

@pytest.mark.parametrize("args", [(1.0, 0.0), (1.0, 5.0, 1.0, 1.0, 3), (0.7, 2.0, 0.8, 1.3),
                                  (2.5, 12.0, 0.6, 0.05, 1), (0.3, -3.0)])
def test_binding_free_energy_is_tovriks_bit_for_bit(args):
    assert bits(tl.binding_free_energy(*args)) == bits(tovrik.binding_free_energy(*args))


@pytest.mark.parametrize("change,exc,text", [
    ({"r_b": -1.0}, ValueError, "r_b (bottleneck radius) must be positive"),
    ({"r_b": 0.0}, ValueError, "r_b"),
    ({"v0": 0.0}, ValueError, "v0 (standard-state volume) must be positive"),
    ({"kt": -1.0}, ValueError, "kt (thermal energy k_B T) must be positive"),
    ({"kt": math.inf}, ValueError, "kt"),
    ({"n": 0}, ValueError, "n (number of quadrature intervals) must be between 1"),
    ({"n": 2.5}, TypeError, "n (number of quadrature intervals) must be an int"),
    ({"well_depth": math.nan}, ValueError, "well_depth"),
    ({"well_depth": "5"}, TypeError, "well_depth"),
])
def test_binding_free_energy_refuses_what_the_defined_function_turns_into_nan(change, exc, text):
    args = {"r_b": 1.0, "well_depth": 5.0, "kt": 1.0, "v0": 1.0, "n": 4000, **change}
    with pytest.raises(exc, match=re.escape(text)):
        tl.binding_free_energy(**args)


def test_an_empty_well_still_confines_the_ligand():
    # Depth 0: Z is the basin's volume, and dG = -ln(V / v0) is 0 only for V = v0.
    v = 4.0 * math.pi / 3.0
    flat = tl.RadialProfile([0.0, 0.5, 1.0], [2.0, 2.0, 2.0])
    for dg in (tl.binding_free_energy(1.0, 0.0), tl.binding_free_energy(1.0, None, profile=flat)):
        assert dg == pytest.approx(-math.log(v), abs=1e-6)
    assert tl.binding_free_energy(1.0, 0.0, v0=v) == pytest.approx(0.0, abs=1e-6)


# ---- the time-step guard ----------------------------------------------------------------

@pytest.mark.parametrize("call", [
    lambda dt: tl.residence_times(3.0, 1.0, 1.0, dt, 20, 8, 1),
    lambda dt: tl.egress_times(3.0, 1.0, 1.0, dt, 5.0, 10, 20, 8, 1),
    lambda dt: tl.escape_path(3.0, 1.0, 1.0, dt, 0.0, 0, 20, 5, 1),
])
def test_a_time_step_that_biases_the_passage_time_is_named_with_the_largest_advised(call):
    advised = tl.advised_dt(3.0, 1.0, 1.0)
    for dt, warned in [(1e-3, True), (1.05 * advised, True), (advised, False),
                       (0.95 * advised, False)]:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            call(dt)
        found = [w for w in caught if "biases the mean first-passage time" in str(w.message)]
        assert len(found) == int(warned), found
        if warned:
            text = str(found[0].message)
            assert f"take dt <= {advised:.3g}" in text and text.endswith("advised_dt)")
            assert found[0].filename == __file__  # the caller's line


def test_advised_time_step_shrinks_with_the_square_of_the_bias_allowed():
    wide = tl.advised_dt(4.0, 1.0, 1.0)
    assert tl.advised_dt(4.0, 1.0, 1.0, bias=0.005) == pytest.approx(wide / 4.0, rel=1e-12)
    # A walk four times faster needs a step four times shorter; a larger
    # pocket of the same barrier takes a longer one.
    assert tl.advised_dt(4.0, 1.0, 4.0) == pytest.approx(wide / 4.0, rel=1e-12)
    assert tl.advised_dt(4.0, 2.0, 1.0) == pytest.approx(wide * 4.0, rel=1e-12)
    with pytest.raises(ValueError, match="bias"):
        tl.advised_dt(4.0, 1.0, 1.0, bias=1.0)


# ---- reorientation in time units, escape paths --------------------------------------------

def test_reorient_time_is_a_whole_number_of_steps():
    by_steps = quiet(tl.egress_times, 2.0, 1.0, 1.0, 1e-4, 3.0, 25, 10**6, 12, 4)
    for tau in (2.5e-3, 2.46e-3, 2.54e-3):  # rounded to 25 steps
        by_time = quiet(tl.egress_times, 2.0, 1.0, 1.0, 1e-4, 3.0, None, 10**6, 12, 4,
                        reorient_time=tau)
        assert np.array_equal(by_time.values, by_steps.values) and by_time.params == by_steps.params
    once = quiet(tl.egress_times, 2.0, 1.0, 1.0, 1e-4, 3.0, None, 10**6, 12, 4,
                 reorient_time=math.inf)
    assert once.params["reorient_steps"] == 0


@pytest.mark.parametrize("steps,tau,exc,text", [
    (10, 1e-3, ValueError, "exactly one of reorient_steps"),
    (None, None, ValueError, "exactly one of reorient_steps"),
    (None, 4e-5, ValueError, "at least half a time step"),
    (None, -1.0, ValueError, "reorient_time (reorientation period in time units) must be positive"),
    (None, math.nan, ValueError, "reorient_time"),
    (None, "1", TypeError, "reorient_time"),
])
def test_reorientation_is_given_once(steps, tau, exc, text):
    for call in (tl.egress_times, tl.escape_path):
        with pytest.raises(exc, match=re.escape(text)):
            call(2.0, 1.0, 1.0, 1e-4, 3.0, steps, 100, 4, reorient_time=tau)


@pytest.mark.parametrize("walk,max_steps,stride", [
    ((2.0, 1.0, 1.0, 1e-4, 4.0, 20), 10**6, 7),
    ((2.0, 1.0, 1.0, 1e-4, 0.0, 0), 10**6, 1),
    ((2.0, 1.0, 1.0, 1e-4, 0.0, 0), 10**6, 0),
    ((5.0, 1.0, 1.0, 1e-4, 0.0, 0), 50, 7),  # stopped at max_steps
])
def test_escape_path_gives_positions_with_their_times(walk, max_steps, stride):
    path = quiet(tl.escape_path, *walk, max_steps, stride, 9)
    expected = tovrik.escape_path(*walk, max_steps, stride, 9)
    assert path.positions.shape == (len(expected), 3)
    assert path.positions.tolist() == [list(p) for p in expected]
    replica = quiet(tl.egress_times, *walk, max_steps, 1, 9)
    assert path.escaped == bool(replica.escaped[0]) and path.time == replica.values[0]
    assert path.times[0] == 0.0 and np.all(np.diff(path.times) >= 0.0)
    inside = np.linalg.norm(path.positions, axis=1) < walk[1]
    assert np.array_equal(inside, path.times < path.time) or not path.escaped
    if path.escaped:  # the escaping position is the last, and maybe a sample too
        assert path.times[-1] == path.time and not inside[-1]
    samples = path.times[1:len(path.times) - int(path.escaped)]
    if stride:
        assert samples == pytest.approx((np.arange(len(samples)) * stride + 1) * walk[3])
        if not path.escaped:
            assert samples[-1] <= max_steps * walk[3] < samples[-1] + stride * walk[3]
    else:
        assert len(samples) == 0


# ---- survival statistics ------------------------------------------------------------------

RUNS = {  # coarse steps give many tied times
    "censored 60%": lambda: quiet(tl.residence_times, 3.0, 1.0, 1.0, 0.005, 46, 300, 4),
    "censored 90%": lambda: quiet(tl.residence_times, 3.0, 1.0, 1.0, 0.005, 8, 300, 4),
    "none censored": lambda: quiet(tl.residence_times, 1.0, 1.0, 1.0, 1e-3, 10**6, 200, 4),
}


@pytest.mark.parametrize("run", sorted(RUNS))
@pytest.mark.parametrize("confidence", [0.9, 0.95, 0.99])
def test_kaplan_meier_curve_and_interval_are_lifelines(run, confidence):
    from lifelines import KaplanMeierFitter  # a test-only reference

    r = RUNS[run]()
    km = r.survival(confidence)
    ref = KaplanMeierFitter(alpha=1.0 - confidence).fit(r.values, r.escaped)
    assert np.array_equal(km.time, ref.timeline)
    assert np.abs(km.survival - ref.survival_function_.iloc[:, 0].to_numpy()).max() <= 1e-12
    bounds = ref.confidence_interval_.to_numpy()
    assert np.abs(km.lower - bounds[:, 0]).max() <= 1e-12
    assert np.abs(km.upper - bounds[:, 1]).max() <= 1e-12
    assert km.at_risk[0] == r.replicas and km.escaped.sum() == r.replicas - r.censored
    assert km.censored.sum() == r.censored and km.confidence == confidence


def test_with_no_walk_censored_mfpt_is_the_mean():
    r = RUNS["none censored"]()
    assert r.censored == 0 and bits(r.mfpt) == bits(r.mean) and r.koff == 1.0 / r.mean
    lo, hi = r.mfpt_ci()
    assert lo < r.mean < hi and r.koff_ci() == (1.0 / hi, 1.0 / lo)
    boot = r.ci()
    assert abs(math.log((hi - lo) / (boot[1] - boot[0]))) < 0.25  # as wide as the bootstrap's


def shifted_reference(barrier, r_b, d0, dt):
    """The mean first-passage time of the continuous walk to the bottleneck
    moved out by the discrete walk's overshoot, 0.5826 sqrt(2 d0 dt), in the
    same potential: what the walks estimate at this dt."""
    r_end = r_b + 0.5826 * math.sqrt(2.0 * d0 * dt)
    r = np.linspace(0.0, r_end, 200)
    return tl.mfpt_exact(None, r_end, d0, profile=tl.RadialProfile(r, smoothstep(barrier, r_b)(r)))


@STATISTICS_OF_MANY_WALKS
@pytest.mark.parametrize("cap,censored", [(None, 0.0), (0.4365, 0.3), (0.2270, 0.6)])
def test_mfpt_interval_covers_the_exact_passage_time_under_censoring(cap, censored):
    # The pocket's survival is 0.3 at t = 0.4365 and 0.6 at t = 0.2270.
    barrier, dt, runs, replicas = 3.0, 1e-4, 40, 200
    exact = shifted_reference(barrier, 1.0, 1.0, dt)
    max_steps = 10**7 if cap is None else round(cap / dt)
    fits, means, covered, cut = [], [], 0, 0
    for seed in range(runs):
        r = quiet(tl.residence_times, barrier, 1.0, 1.0, dt, max_steps, replicas, 100 + seed)
        lo, hi = quiet(r.mfpt_ci)
        covered += lo <= exact <= hi
        fits.append(r.mfpt)
        means.append(r.mean)
        cut += r.censored
    assert cut / (runs * replicas) == pytest.approx(censored, abs=0.03)
    assert covered >= 34  # of 40, for a nominal 95 %
    stderr = np.std(fits, ddof=1) / math.sqrt(runs)
    assert abs(np.mean(fits) - exact) <= 3.0 * stderr + 0.005 * exact
    if censored > 0.5:
        assert np.mean(means) < 0.6 * exact  # the arithmetic mean is far below


@pytest.mark.parametrize("max_steps,censored,warned", [
    (46, 140, True), (300, 5, True),  # 2.5 %
    (400, 2, False),                  # 1 %: counted, not warned about
    (10**6, 0, False),
])
def test_censoring_is_warned_about_above_two_per_cent_and_points_to_mfpt(max_steps, censored,
                                                                          warned):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        r = tl.residence_times(3.0, 1.0, 1.0, 0.005, max_steps, 200, 4)
    assert r.censored == censored
    found = [str(w.message) for w in caught if "did not escape" in str(w.message)]
    assert len(found) == int(warned)
    if warned:
        assert found[0].startswith(f"residence_times: {censored} of 200 replicas did not escape")
        assert f"({censored / 200:.1%})" in found[0] and "use result.mfpt" in found[0]


def synthetic(times, cap, dt):
    """A PassageResult of the given first-passage times, on steps of dt,
    cut off at about `cap`."""
    max_steps = round(cap / dt)
    steps = np.ceil(np.asarray(times) / dt)
    values = np.minimum(steps, max_steps) * dt
    return tl.PassageResult(kind="residence", params={"max_steps": max_steps, "dt": dt},
                            first=0, values=values, escaped=steps <= max_steps,
                            total=float(values.sum()))


def test_a_tail_that_is_not_yet_exponential_or_unknown_is_said():
    # Escape rate rising as t^2 (Weibull, shape 3): the halves of the tail
    # window disagree.
    rising = synthetic(np.random.default_rng(5).weibull(3.0, 4000), math.log(2.0) ** (1 / 3), 1e-4)
    assert 0.45 < rising.censored / 4000 < 0.55
    with pytest.warns(RuntimeWarning, match="not yet exponential"):
        assert math.isfinite(rising.mfpt)
    assert rising.passage_fit.tail_mismatch < -3.0
    steady = synthetic(np.random.default_rng(5).exponential(1.0, 4000), math.log(2.0), 1e-4)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert steady.mfpt == pytest.approx(1.0, rel=0.1)
    stuck = quiet(tl.residence_times, 3.0, 1.0, 0.0, 1e-3, 50, 10, 2)  # nothing moves
    with pytest.warns(RuntimeWarning, match="no walk escaped"):
        assert math.isnan(stuck.mfpt)
        assert all(math.isnan(x) for x in stuck.mfpt_ci())


def test_shards_combine_into_the_same_survival_statistics():
    whole = quiet(tl.residence_times, 3.0, 1.0, 1.0, 0.005, 46, 300, 4)
    parts = [quiet(tl.residence_times, 3.0, 1.0, 1.0, 0.005, 46, n, 4, first=a)
             for a, n in [(200, 100), (0, 130), (130, 70)]]
    joined = tl.combine(parts)
    assert bits(joined.mean) == bits(whole.mean) and bits(joined.mfpt) == bits(whole.mfpt)
    assert joined.mfpt_ci() == whole.mfpt_ci() and joined.passage_fit == whole.passage_fit
    a, b = joined.survival(), whole.survival()
    assert all(np.array_equal(getattr(a, f), getattr(b, f)) for f in ("time", "survival", "lower"))


@pytest.mark.parametrize("confidence", [0.0, 1.0, -0.5, 1.5, True, "0.9"])
def test_confidence_levels_are_checked(confidence):
    r = RUNS["censored 60%"]()
    for method in (r.survival, r.mfpt_ci, r.koff_ci):
        with pytest.raises(ValueError, match="confidence must lie strictly between 0 and 1"):
            method(confidence)


def test_plot_draws_the_curve_its_interval_and_the_tail():
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    r = RUNS["censored 60%"]()
    fig, ax = plt.subplots()
    try:
        assert r.plot(ax) is ax
        assert ax.get_xlabel() == "first-passage time t (time units of dt)"
        assert ax.get_ylabel() == "survival S(t) = P(T > t)"
        labels = [line.get_label() for line in ax.get_lines()]
        assert "Kaplan-Meier S(t)" in labels and any(l.startswith("exponential tail") for l in labels)
        tail = next(l for l in ax.get_lines() if l.get_label().startswith("exponential tail"))
        x, y = tail.get_data()
        fit = r.passage_fit
        assert x[0] == fit.tail_start and x[-1] > fit.cap
        assert y[-1] / y[0] == pytest.approx(math.exp(-fit.rate * (x[-1] - x[0])))
        assert len(ax.collections) == 1  # the shaded interval
    finally:
        plt.close(fig)
