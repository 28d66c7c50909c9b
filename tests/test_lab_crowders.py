"""Crowder geometry of tovrik_lab: the obstacle and excluded fractions (exact
where spheres do not overlap, estimates within their error where they do),
the soft core's effective contact distance, and random packings."""
import math
import re

import numpy as np
import pytest

import tovrik_lab as tl
from conftest import STATISTICS_OF_MANY_WALKS

BOX = 10.0
LATTICE = tl.cubic_lattice(BOX, 10)  # spacing 1


def ball(a):
    return 4.0 / 3.0 * math.pi * a ** 3


def cap(a, h):
    return math.pi * h * h * (3.0 * a - h) / 3.0


def lattice_union(a):
    """Fraction of a simple cubic lattice of spacing 1 inside balls of radius
    a, 1/2 <= a <= 1/sqrt(2): each ball loses six caps to its neighbours'
    cells, which its neighbours' balls cover twice over."""
    return ball(a) - 6.0 * cap(a, a - 0.5)


def lens_union(a, b, d):
    """Volume of the union of two balls of radii a, b whose centres are d apart."""
    if d >= a + b:
        return ball(a) + ball(b)
    lens = math.pi * (a + b - d) ** 2 * (d * d + 2 * d * (a + b) - 3 * (a - b) ** 2) / (12 * d)
    return ball(a) + ball(b) - lens


def min_gap(centres, radii, box):
    """The smallest minimum-image centre distance minus the sum of radii,
    over every pair (row blocks, so that memory stays small)."""
    best = np.inf
    for start in range(0, len(centres) - 1, 256):
        rows = slice(start, start + 256)
        d = centres[rows, None, :] - centres[None, :, :]
        d -= box * np.round(d / box)
        gap = np.sqrt((d * d).sum(-1)) - (radii[rows, None] + radii[None, :])
        i, j = np.indices(gap.shape)
        best = min(best, gap[j > i + start].min())
    return best


# ---- the fractions ----------------------------------------------------------------------------

def rsa_cloud():
    radii = np.linspace(0.3, 0.9, 150)
    return tl.random_crowders(BOX, radii, seed=4), radii


@pytest.mark.parametrize("case", ["tangent lattice", "random packing", "with a tracer"])
def test_spheres_that_do_not_overlap_give_the_closed_form_exactly(case):
    if case == "tangent lattice":  # neighbouring exclusion spheres just touch
        f = tl.excluded_fraction(LATTICE, BOX, sigma=0.5)
        expected = 1000 * ball(0.5) / BOX ** 3
    else:
        centres, radii = rsa_cloud()
        t = 0.0 if case == "random packing" else 0.25
        # A tracer of radius t sees exclusion spheres of radius r + t, which
        # only stay apart when the spheres were placed that far apart.
        centres = centres if t == 0.0 else tl.random_crowders(BOX, radii + t, seed=4)
        f = tl.excluded_fraction(centres, BOX, radii=radii, tracer_radius=t)
        expected = math.fsum(ball(r + t) for r in radii) / BOX ** 3
    assert f.exact and f.stderr == 0.0
    assert f.value == pytest.approx(expected, rel=1e-14)
    assert float(f) == f.value


@pytest.mark.parametrize("sigma", [0.55, 0.6, 0.7])
def test_overlapping_lattice_is_estimated_within_its_error(sigma):
    f = tl.excluded_fraction(LATTICE, BOX, sigma=sigma)
    exact = lattice_union(sigma)
    assert not f.exact and 0.0 < f.stderr < 0.002
    assert abs(f.value - exact) < 4.0 * f.stderr


@pytest.mark.parametrize("a, b, d", [(1.0, 1.0, 1.5), (2.0, 0.5, 2.2), (1.5, 1.0, 0.7)])
def test_two_overlapping_spheres_across_the_box_edge(a, b, d):
    # The pair straddles the periodic boundary: its overlap is seen only
    # through the minimum image.
    centres = np.array([[0.2, 5.0, 5.0], [0.2 - d + BOX, 5.0, 5.0]])
    f = tl.obstacle_fraction(centres, np.array([a, b]), BOX)
    exact = lens_union(a, b, d) / BOX ** 3
    assert not f.exact
    assert abs(f.value - exact) < 4.0 * f.stderr


def test_crowders_outside_the_box_are_their_periodic_images():
    shift = BOX * np.array([[3.0, -2.0, 1.0]])
    for sigma in (0.5, 0.6):
        inside = tl.excluded_fraction(LATTICE, BOX, sigma=sigma)
        outside = tl.excluded_fraction(LATTICE + shift, BOX, sigma=sigma)
        assert outside.exact == inside.exact
        assert outside.value == pytest.approx(inside.value, rel=1e-12)


def test_excluded_and_obstacle_fractions_say_whose_volume_they_count():
    # Crowders of diameter sigma walked with contact distance sigma: the
    # tracer's centre is kept out of eight times their volume.
    obstacle = tl.obstacle_fraction(LATTICE, 0.25, BOX)
    excluded = tl.excluded_fraction(LATTICE, BOX, sigma=0.5)
    assert obstacle.value == pytest.approx(tl.volume_fraction(1000, 0.5, BOX), rel=1e-14)
    assert excluded.value == pytest.approx(8.0 * obstacle.value, rel=1e-14)
    # A point tracer with the crowders' radii as contact distances sees them as they are.
    assert tl.excluded_fraction(LATTICE, BOX, radii=0.25) == obstacle


def test_an_estimate_is_fixed_by_its_seed():
    a = tl.excluded_fraction(LATTICE, BOX, sigma=0.6, samples=5000, seed=3)
    assert a == tl.excluded_fraction(LATTICE, BOX, sigma=0.6, samples=5000, seed=3)
    assert a != tl.excluded_fraction(LATTICE, BOX, sigma=0.6, samples=5000, seed=4)


@pytest.mark.parametrize("kwargs, exc, text", [
    (dict(), TypeError, "either sigma"),
    (dict(sigma=0.5, radii=0.5), TypeError, "either sigma"),
    (dict(sigma=0.5, tracer_radius=0.1), TypeError, "tracer_radius goes with radii"),
    (dict(radii=np.ones(999)), ValueError, "one radius per crowder"),
    (dict(radii=-0.1), ValueError, "zero or positive"),
    (dict(radii=np.full(1000, np.nan)), ValueError, "finite"),
    (dict(sigma=5.5), ValueError, "above half the box"),
    (dict(radii=4.0, tracer_radius=1.5), ValueError, "above half the box"),
    (dict(sigma=0.6, samples=1), ValueError, "samples"),
])
def test_fraction_arguments_are_checked(kwargs, exc, text):
    with pytest.raises(exc, match=text):
        tl.excluded_fraction(LATTICE, BOX, **kwargs)


# ---- the soft core's effective contact distance -----------------------------------------------

@pytest.mark.parametrize("eps", [0.05, 1.0, 30.0])
def test_effective_contact_is_the_barker_henderson_integral(eps):
    integrate = pytest.importorskip("scipy.integrate")
    cutoff = 2.0 ** (1.0 / 6.0)

    def integrand(r):
        u = 4.0 * eps * (r ** -12 - r ** -6) + eps
        return -math.expm1(-u) if u < 700 else 1.0

    expected = integrate.quad(integrand, 0.0, cutoff, epsabs=1e-13, epsrel=1e-13, limit=200)[0]
    assert tl.effective_contact(1.0, eps) == pytest.approx(expected, rel=1e-11)
    assert tl.effective_contact(0.37, eps) == pytest.approx(0.37 * expected, rel=1e-14)


def test_effective_contact_of_a_stiff_and_of_no_core():
    # A stiff core falls from 1 to 0 within 0.4 / sqrt(eps) of the cutoff; to
    # leading order the distance falls short of it by sqrt(pi / (2 U'' eps)),
    # U'' = 144 * 2^(-4/3) the curvature of the potential at its minimum.
    eps = 1e8
    short = math.sqrt(math.pi / (2.0 * 144.0 * 2.0 ** (-4.0 / 3.0) * eps))
    assert tl.effective_contact(1.0, eps) == pytest.approx(2.0 ** (1 / 6) - short, abs=1e-8)
    assert tl.effective_contact(1.0, 0.0) == 0.0
    assert tl.effective_contact(1.0, 1.0) == pytest.approx(1.0156, abs=1e-4)


def test_the_fraction_of_the_effective_core():
    soft = tl.excluded_fraction(LATTICE, BOX, sigma=0.45, eps=1.0)
    hard = tl.excluded_fraction(LATTICE, BOX, sigma=tl.effective_contact(0.45, 1.0))
    assert soft == hard and soft.exact


# ---- random packings --------------------------------------------------------------------------

def test_random_packing_is_a_packing():
    radii = np.array([0.2, 0.9, 0.5] * 100)
    centres = tl.random_crowders(BOX, radii, seed=9, clearance=1.0)
    assert centres.shape == (300, 3) and centres.dtype == np.float64
    assert ((centres >= 0.0) & (centres < BOX)).all()
    assert min_gap(centres, radii, BOX) >= 0.0  # each centre kept its own radius
    to_origin = np.linalg.norm(centres - BOX * np.round(centres / BOX), axis=1)
    assert (to_origin - radii).min() >= 1.0
    f = tl.obstacle_fraction(centres, radii, BOX)
    assert f.exact and f.value == pytest.approx(np.sum(ball(radii)) / BOX ** 3, rel=1e-13)


def test_random_packing_is_fixed_by_its_seed():
    radii = np.full(200, 0.5)
    a = tl.random_crowders(BOX, radii, 1)
    assert np.array_equal(a, tl.random_crowders(BOX, radii, 1))
    assert not np.array_equal(a, tl.random_crowders(BOX, radii, 2))


def test_a_dense_packing_reaches_far_into_jamming():
    # 0.36 of the box in equal spheres: draws over the whole box would need
    # thousands of tries per sphere by the end; the packing is still complete.
    n, r = 1000, 0.5
    box = (n * ball(r) / 0.36) ** (1.0 / 3.0)
    centres = tl.random_crowders(box, np.full(n, r), seed=2, clearance=None)
    assert min_gap(centres, np.full(n, r), box) >= 0.0


def test_packings_jam_at_the_random_sequential_addition_limit():
    # Asked for more than fits, the packing goes on until no room is left for
    # another sphere: equal spheres jam at 0.3828 (within about 0.002 for a
    # thousand of them).  Room overlooked would jam them early.
    n, r = 999, 0.5
    box = (n * ball(r) / 0.42) ** (1.0 / 3.0)
    reached = []
    for seed in range(4):
        with pytest.raises(ValueError, match="jammed") as e:
            tl.random_crowders(box, np.full(n, r), seed=seed, clearance=None)
        reached.append(float(re.search(r"volume fraction ([0-9.]+)", str(e.value)).group(1)))
    assert abs(np.mean(reached) - 0.3828) < 0.004 and np.ptp(reached) < 0.012


@pytest.mark.parametrize("n, r, box, text", [
    (60, 0.2, 1.0, "jammed after"),             # more than the box holds
    (2000, 0.5, 12.0, "limit of random sequential addition"),  # refused before any draw
])
def test_a_fraction_beyond_reach_is_refused(n, r, box, text):
    with pytest.raises(ValueError, match=text):
        tl.random_crowders(box, np.full(n, r), seed=1)


@pytest.mark.parametrize("radii, clearance, exc, text", [
    (np.full(3, 0.6), 0.0, ValueError, "above half the box"),
    (np.array([[0.1, 0.1]]), 0.0, ValueError, "1-d"),
    (0.1, 0.0, ValueError, "1-d"),
    (np.array([0.1, -0.1]), 0.0, ValueError, "zero or positive"),
    (np.array([0.1]), -1.0, ValueError, "clearance"),
    (["a"], 0.0, TypeError, "real numbers"),
])
def test_packing_arguments_are_checked(radii, clearance, exc, text):
    with pytest.raises(exc, match=text):
        tl.random_crowders(1.0, radii, 0, clearance=clearance)


# ---- crowders from tables ---------------------------------------------------------------------

def test_a_dataframe_of_crowders_is_read_by_column_name():
    pd = pytest.importorskip("pandas")
    base = LATTICE[::37]
    run = lambda c: tl.crowded_diffusion(1.0, 1e-3, 40, 6, BOX, c, 0.6, 1.0, 4).values
    expected = run(base)
    shuffled = pd.DataFrame({"z": base[:, 2], "label": np.arange(len(base)), "x": base[:, 0],
                             "y": base[:, 1]})
    assert np.array_equal(run(shuffled), expected)
    assert np.array_equal(run(shuffled[["z", "y", "x"]]), expected)  # not taken as x, y, z
    assert np.array_equal(run(pd.DataFrame(base)), expected)  # unnamed columns 0, 1, 2
    with pytest.raises(ValueError, match="columns named x, y and z"):
        run(pd.DataFrame(base, columns=["X", "Y", "Z"]))


# ---- what a crowded walk refuses, and what its result reports ---------------------------------

@pytest.mark.parametrize("crowders, sigma, text", [
    ([[0.0, 0.0, 0.0]], 0.5, "inside the contact distance of crowder 0"),
    ([[5.0, 5.0, 5.0], [BOX, 0.1, -0.2]], 0.5, "inside the contact distance of crowder 1"),
    ([[0.3, 0.0, 0.0]], 0.5, "at distance 0.3 of its centre"),
    ([[5.0, 5.0, 5.0]], 4.5, "above half the box"),  # its cutoff 5.05 reaches past 5
])
def test_a_walk_the_geometry_forbids_is_refused_with_its_cause(crowders, sigma, text):
    with pytest.raises(ValueError, match=text):
        tl.crowded_diffusion(1.0, 1e-4, 10, 2, BOX, crowders, sigma, 1.0)


def test_a_crowder_at_exactly_its_contact_distance_from_the_start_is_allowed():
    r = tl.crowded_diffusion(1.0, 1e-4, 10, 2, BOX, [[0.5, 0.0, 0.0], [5.0, 5.0, 5.0]], 0.5, 1.0)
    assert r.n_unstable == 0


def test_a_crowded_result_reports_its_excluded_fraction():
    run = lambda n, **k: tl.crowded_diffusion(1.0, 1e-4, 20, n, BOX, LATTICE, 0.5, 1.0, 3, **k)
    r = run(6)
    assert r.excluded_fraction == tl.excluded_fraction(LATTICE, BOX, sigma=0.5)
    assert "excluded fraction 0.5236" in repr(r)
    assert tl.combine([run(2), run(4, first=2)]).excluded_fraction == r.excluded_fraction
    assert tl.free_diffusion(1.0, 0.01, 10, 2).excluded_fraction is None


# ---- against theory ---------------------------------------------------------------------------

@STATISTICS_OF_MANY_WALKS
def test_dilute_random_obstacles_slow_the_tracer_as_2_over_2_plus_phi():
    # Point tracer among random equal spheres excluding a tenth of the box:
    # the long-time D / d0 is 2 / (2 + phi) with phi the excluded fraction of
    # the core's effective contact distance, and not Maxwell's
    # 2 (1 - phi) / (2 + phi), which is the medium's.
    box, sigma, eps = 10.0, 0.5, 1.0
    n = round(0.1 * box ** 3 / ball(sigma))
    crowders = tl.random_crowders(box, np.full(n, sigma), seed=1)
    phi = tl.excluded_fraction(crowders, box, sigma=sigma, eps=eps)
    assert 0.10 < phi.value < 0.11 and phi.stderr < 1e-3
    steps = 12000
    r = tl.crowded_diffusion(1.0, 2.5e-4, steps, 4000, box, crowders, sigma, eps, seed=1,
                             times=tl.log_times(steps, 30), keep_series=True)
    fit = r.fit_deff(t_min=0.75)
    assert r.n_unstable == 0
    assert abs(fit.deff - 2.0 / (2.0 + phi.value)) < 2.0 * fit.stderr
    assert abs(fit.deff - 2.0 * (1.0 - phi.value) / (2.0 + phi.value)) > 3.0 * fit.stderr


# ---- crowders of their own sizes --------------------------------------------------------------

@pytest.mark.filterwarnings("ignore:crowded_diffusion.*unstable:RuntimeWarning")
@pytest.mark.parametrize("dt, times", [(1e-4, None), (2e-3, [1, 7, 60])])  # stable, and not
def test_equal_radii_are_the_sigma_walk_bit_for_bit(dt, times):
    crowders = tl.random_crowders(BOX, np.full(300, 0.45), seed=8, clearance=0.1)
    sigma = 0.55
    run = lambda **k: tl.crowded_diffusion(1.0, dt, 60, 21, BOX, crowders, eps=2.0, seed=6,
                                           times=times, keep_series=times is not None, **k)
    a = run(sigma=sigma)
    b = run(sigma=None, radii=np.full(300, sigma))
    assert a.values.tobytes() == b.values.tobytes()
    assert np.array_equal(a.unstable, b.unstable) and a.deff == b.deff
    if times is not None:
        assert a.n_unstable > 0  # the flags were put to the test
        assert a.series.tobytes() == b.series.tobytes()
    assert a.excluded_fraction == b.excluded_fraction


def test_a_tracer_radius_adds_to_every_crowder():
    crowders = tl.random_crowders(BOX, np.full(100, 0.6), seed=2, clearance=0.5)
    radii = np.linspace(0.2, 0.4, 100)
    a = tl.crowded_diffusion(1.0, 1e-4, 50, 9, BOX, crowders, None, 1.0, 3, radii=radii,
                             tracer_radius=0.2)
    b = tl.crowded_diffusion(1.0, 1e-4, 50, 9, BOX, crowders, None, 1.0, 3, radii=0.2 + radii)
    assert a.values.tobytes() == b.values.tobytes()
    assert a.params != b.params  # what was asked stays on record
    assert a.excluded_fraction == tl.excluded_fraction(crowders, BOX, radii=radii,
                                                       tracer_radius=0.2)


@pytest.mark.parametrize("kwargs, exc, text", [
    (dict(sigma=0.5, radii=np.full(8, 0.5)), TypeError, "either sigma"),
    (dict(sigma=None), TypeError, "either sigma"),
    (dict(sigma=0.5, tracer_radius=0.1), TypeError, "tracer_radius goes with radii"),
    (dict(sigma=None, radii=np.full(7, 0.5)), ValueError, "one radius per crowder"),
    (dict(sigma=None, radii=np.full(8, 0.5), tracer_radius=-1.0), ValueError, "tracer_radius"),
    (dict(sigma=0.5, start="center"), ValueError, "start must be"),
    (dict(sigma=None, radii=np.full(8, 2.0), tracer_radius=3.0), ValueError, "above half"),
    (dict(sigma=4.4, start="random"), ValueError, "needs free space"),  # spheres fill the box
])
def test_radii_and_start_arguments_are_checked(kwargs, exc, text):
    with pytest.raises(exc, match=text):
        tl.crowded_diffusion(1.0, 1e-4, 10, 2, BOX, LATTICE[::125], eps=1.0, **kwargs)


# ---- random starts ----------------------------------------------------------------------------

def test_random_starts_lie_in_the_free_space_and_shards_combine_exactly():
    radii = np.array([0.3, 0.8] * 40)
    crowders = tl.random_crowders(BOX, radii, seed=5, clearance=None)  # one may hold the origin
    run = lambda n, **k: tl.crowded_diffusion(1.0, 1e-4, 40, n, BOX, crowders, None, 1.0, 9,
                                              radii=radii, tracer_radius=0.1, start="random",
                                              return_starts=True, times=[5, 40], **k)
    whole = run(30)
    parts = tl.combine([run(11, first=19), run(19)])
    assert whole.values.tobytes() == parts.values.tobytes()
    assert whole.starts.tobytes() == parts.starts.tobytes()
    assert np.array_equal(whole.msd, parts.msd)
    s = whole.starts
    assert s.shape == (30, 3) and ((s >= 0.0) & (s < BOX)).all()
    d = s[:, None, :] - crowders[None, :, :]
    d -= BOX * np.round(d / BOX)
    assert (np.sqrt((d * d).sum(-1)) >= radii + 0.1).all()
    assert len(np.unique(s, axis=0)) == 30
    with pytest.raises(ValueError, match="return_starts"):
        tl.combine([run(19), tl.crowded_diffusion(1.0, 1e-4, 40, 11, BOX, crowders, None, 1.0, 9,
                                                  radii=radii, tracer_radius=0.1, start="random",
                                                  times=[5, 40], first=19)])


def test_a_random_start_keeps_the_walkers_increments():
    # Without crowders a walker's displacement depends on its increments
    # alone: the same from a random start as from the origin, to rounding.
    origin = tl.crowded_diffusion(1.0, 1e-3, 200, 16, BOX, np.empty((0, 3)), 0.5, 1.0, 4)
    moved = tl.crowded_diffusion(1.0, 1e-3, 200, 16, BOX, np.empty((0, 3)), 0.5, 1.0, 4,
                                 start="random", return_starts=True)
    assert np.allclose(moved.values, origin.values, rtol=1e-9, atol=1e-12)
    assert not np.array_equal(moved.starts, np.zeros((16, 3)))


@STATISTICS_OF_MANY_WALKS
def test_random_starts_remove_the_start_point_dip_of_d_of_t():
    # From the corner of a lattice cage every walker meets the cage at the
    # same time: D(t) falls below its long-time value before it settles.
    # From random points of the free space it falls steadily to that value.
    steps, dt = 20000, 1e-4
    times = tl.log_times(steps, 30)
    runs = {start: tl.crowded_diffusion(1.0, dt, steps, 2000, BOX, LATTICE, 0.5, 1.0, 3,
                                        times=times, keep_series=True, start=start)
            for start in ("origin", "random")}

    def d_of_t(r):
        """D(t) of every walker (walkers x times)."""
        return r.series / (6.0 * dt * times)

    # Random starts: D(t) nowhere below its end value by more than its error
    # (that of the difference, walker by walker).
    d = d_of_t(runs["random"])
    below = d[:, -1:] - d[:, :-1]
    assert np.max(below.mean(0) / (below.std(0, ddof=1) / np.sqrt(len(d)))) < 2.5
    # The origin's lowest D(t) lies well below the random starts' D(t) then:
    # the dip belongs to the start point.
    o, r = d_of_t(runs["origin"]), d
    k = int(np.argmin(o.mean(0)))
    se = np.hypot(o[:, k].std(ddof=1), r[:, k].std(ddof=1)) / np.sqrt(len(o))
    assert (r[:, k].mean() - o[:, k].mean()) / se > 3.0
    assert o[:, k].mean() < o[:, -1].mean()
