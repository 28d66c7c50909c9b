"""Crowder geometry: random packings, and volume fractions whose names say
whose volume they count.

Two fractions describe a crowded box, and they differ by a large factor:

* the **obstacle fraction** (:func:`obstacle_fraction`) is the fraction of the
  box inside the crowders themselves, spheres of the given radii;
* the **excluded fraction** (:func:`excluded_fraction`) is the fraction of the
  box that the tracer's *centre* cannot enter: the union of the spheres of
  radius ``contact distance`` around every crowder, the contact distance being
  ``sigma`` of a walk (or ``tracer_radius + radii[i]``).  For a point tracer
  and ``sigma`` equal to the crowders' radius the two agree; a lattice of
  crowders of diameter ``sigma`` walked with ``sigma`` has an excluded
  fraction eight times its obstacle fraction.

Both count overlaps and periodic images once.  Where no two spheres overlap
the fraction is the closed form ``sum(4/3 pi a_i^3) / box_l^3``, exactly;
otherwise it is estimated by sampling, with its standard error.

Which theory to compare with
----------------------------
The long-time self-diffusion of a point tracer among dilute, fixed,
impenetrable spheres is ``D / d0 = 2 / (2 + phi)`` with ``phi`` the
**excluded** fraction (the tracer's own diffusion, what
:func:`~tovrik_lab.crowded_diffusion` measures).  Maxwell's
``2 (1 - phi) / (2 + phi)`` is the effective diffusivity of the *medium* (a
flux through the box, the porosity ``1 - phi`` included); it is not the
tracer's.  The walk's core is soft: compare with the excluded fraction of its
effective hard-sphere contact distance, ``excluded_fraction(..., eps=eps)``
(see :func:`effective_contact`).
"""
from __future__ import annotations

import math
from typing import Any, NamedTuple, Optional

import numpy as np

from . import _native
from ._checks import crowder_array, native_array, real
from ._checks import count as check_count
from ._checks import seed as check_seed

_FOUR_PI_OVER_3 = 4.0 * math.pi / 3.0
_WCA_CUTOFF = 2.0 ** (1.0 / 6.0)

# The random-sequential-addition (jamming) limit of equal spheres in three
# dimensions: no random packing of equal spheres goes beyond it.
RSA_LIMIT = 0.38278

# Samples of the estimate of an overlapping union: a relative standard error
# of about 0.3 / sqrt(samples) when spheres overlap heavily, less when they
# overlap little.
DEFAULT_SAMPLES = 1 << 17


class VolumeFraction(NamedTuple):
    """A volume fraction, with how it was obtained.

    ``value`` is the fraction of the box; ``stderr`` its standard error (0.0
    when ``exact``); ``exact`` tells whether it is the closed form of spheres
    that do not overlap, rather than an estimate.  ``float(f)`` is
    ``f.value``.
    """

    value: float
    stderr: float
    exact: bool

    def __float__(self) -> float:
        return self.value

    def __str__(self) -> str:
        if self.exact:
            return f"{self.value:.4g}"
        return f"{self.value:.4g} ± {self.stderr:.1g}"


def effective_contact(sigma: float, eps: float = 1.0) -> float:
    """The hard-sphere contact distance equivalent to the walk's soft core.

    The Barker-Henderson distance
    ``d = integral from 0 to 2^(1/6) sigma of (1 - exp(-U(r) / kT)) dr`` of
    the core ``U(r) = 4 eps [(sigma/r)^12 - (sigma/r)^6] + eps`` (cut at
    ``2^(1/6) sigma``), computed by quadrature to about 1e-13: the distance of
    closest approach of hard spheres that exclude the same second virial
    volume to first order.  It is ``sigma`` times a factor that depends on
    ``eps`` alone: 1.0156 at ``eps`` = 1, rising towards 2^(1/6) = 1.1225 as
    the core stiffens, falling to 0 as ``eps`` goes to 0.

    Parameters
    ----------
    sigma : float
        The contact distance of the core (the walk's ``sigma``, or
        ``tracer_radius + radii[i]``), zero or positive.
    eps : float, optional
        The energy of the core, in kT; zero or positive.

    Returns
    -------
    float
        The effective contact distance, in the units of ``sigma``.
    """
    F = "effective_contact"
    sigma = real(F, "sigma", sigma, "contact distance of the core", non_negative=True)
    eps = real(F, "eps", eps, "core energy in kT", non_negative=True)
    return sigma * _contact_factor(eps)


def _contact_factor(eps: float) -> float:
    """d / sigma of the Barker-Henderson integral, by composite Gauss-Legendre
    quadrature in x = r / sigma.  The integrand is analytic on [0, 2^(1/6)];
    it falls from 1 to 0 over a width of about 0.4 / sqrt(eps) just below the
    cutoff, so the panels also narrow geometrically towards the cutoff and a
    stiff core is resolved as well as a soft one."""
    if eps == 0.0:
        return 0.0
    nodes, weights = np.polynomial.legendre.leggauss(40)
    graded = _WCA_CUTOFF * (1.0 - 2.0 ** -np.arange(5.0, 45.0))
    edges = np.unique(np.concatenate([np.linspace(0.0, _WCA_CUTOFF, 33), graded]))
    lo, hi = edges[:-1, None], edges[1:, None]
    x = (0.5 * (hi - lo) * nodes + 0.5 * (hi + lo)).ravel()
    w = (0.5 * (hi - lo) * weights).ravel()
    with np.errstate(over="ignore", divide="ignore", invalid="ignore"):
        s6 = x ** -6.0
        u = 4.0 * eps * (s6 * s6 - s6) + eps
        f = -np.expm1(-u)
    f = np.where(np.isfinite(f), f, 1.0)
    return float(np.dot(w, f))


def _radii(func: str, name: str, value: Any, n: int) -> np.ndarray:
    """`value` as n finite, non-negative radii (a scalar stands for all n)."""
    if isinstance(value, (str, bytes)):
        raise TypeError(f"{func}: {name} must be numbers, not a string")
    try:
        arr = np.asarray(value)
    except (TypeError, ValueError) as e:
        raise TypeError(f"{func}: {name} must be an array of numbers: {e}") from None
    if arr.dtype.kind not in "iuf":
        raise TypeError(f"{func}: {name} must hold real numbers, got dtype {arr.dtype}")
    if arr.ndim == 0:
        arr = np.full(n, float(arr))
    if arr.ndim != 1 or len(arr) != n:
        raise ValueError(f"{func}: {name} must hold one radius per crowder ({n}), "
                         f"got shape {arr.shape}")
    arr = native_array(arr)
    bad = np.flatnonzero(~(np.isfinite(arr) & (arr >= 0.0)))
    if len(bad):
        raise ValueError(f"{func}: {name}[{int(bad[0])}] must be finite and zero or positive, "
                         f"got {float(arr[bad[0]])!r}")
    return arr


class Contacts(NamedTuple):
    """The checked contact terms of a walk: ``sigma`` for every crowder, or
    ``radii`` and ``tracer_radius``; ``contact`` the contact distance of each
    crowder, ``tracer_radius + radii[i]`` or ``sigma``."""

    sigma: Optional[float]
    radii: Optional[np.ndarray]
    tracer_radius: float
    contact: np.ndarray


def contact_terms(func: str, n: int, sigma: Any, radii: Any, tracer_radius: Any) -> Contacts:
    """The contact terms of n crowders: sigma for all, or tracer_radius +
    radii[i]; exactly one of sigma and radii."""
    t = real(func, "tracer_radius", tracer_radius, "radius of the tracer", non_negative=True)
    if (sigma is None) == (radii is None):
        raise TypeError(f"{func}: give either sigma (one contact distance for every crowder) "
                        "or radii (one radius per crowder), not both or neither")
    if radii is None:
        if t != 0.0:
            raise TypeError(f"{func}: tracer_radius goes with radii; sigma is already the "
                            "contact distance of the tracer's and the crowder's centres")
        s = real(func, "sigma", sigma, "contact distance of the core", non_negative=True)
        return Contacts(s, None, 0.0, np.full(n, s))
    r = _radii(func, "radii", radii, n)
    return Contacts(None, r, t, native_array(t + r))


def contact_distances(func: str, n: int, sigma: Any, radii: Any,
                      tracer_radius: Any) -> np.ndarray:
    """The contact distance of the tracer with each of n crowders."""
    return contact_terms(func, n, sigma, radii, tracer_radius).contact


def _check_half_box(func: str, contact: np.ndarray, box_l: float, what: str) -> None:
    if len(contact) and float(contact.max()) > 0.5 * box_l:
        i = int(np.argmax(contact))
        raise ValueError(f"{func}: {what} {i} is {float(contact[i])!r}, above half the box "
                         f"({0.5 * box_l!r}): a sphere would overlap its own periodic image")


def _union_fraction(func: str, centres: np.ndarray, radii: np.ndarray, box_l: float,
                    samples: Any, seed: Any) -> VolumeFraction:
    """The fraction of the periodic box inside the union of the spheres."""
    samples = check_count(func, "samples", samples, "number of sample points", low=2,
                          high=2**31)
    seed = check_seed(func, seed)
    n = len(centres)
    if n >= 2**32 - 1:
        raise ValueError(f"{func}: at most {2**32 - 2} crowders, got {n}")
    volumes = _FOUR_PI_OVER_3 * radii ** 3
    cube = box_l ** 3
    total = math.fsum(volumes.tolist())
    if total == 0.0:
        return VolumeFraction(0.0, 0.0, True)
    overlaps, _, _ = _native.overlapping_pairs(centres, radii, box_l, 1)
    if overlaps == 0:
        return VolumeFraction(total / cube, 0.0, True)
    # Overlapping spheres: the union's volume is total * E[1 / k(X)], X a
    # point drawn uniformly from the spheres taken separately (a sphere with
    # probability proportional to its volume, then a uniform point inside it)
    # and k(X) the number of spheres holding X.  Each term lies in (0, 1], so
    # the estimate is unbiased with a bounded relative error, small when the
    # spheres overlap little.
    rng = np.random.Generator(np.random.PCG64(seed))
    pick = rng.choice(n, size=samples, p=volumes / volumes.sum())
    direction = rng.standard_normal((samples, 3))
    direction /= np.linalg.norm(direction, axis=1)[:, None]
    reach = radii[pick] * np.cbrt(rng.random(samples))
    points = native_array(centres[pick] + direction * reach[:, None])
    counts = _native.cover_counts(centres, radii, box_l, points)
    weights = 1.0 / np.maximum(counts, 1)  # a point rounded onto a surface still counts once
    scale = total / cube
    # When no sample fell where spheres overlap, the spread is 0, yet the
    # overlaps may hold up to about 1 / samples of the spheres' volume.
    spread = max(float(weights.std(ddof=1)) / math.sqrt(samples), 1.0 / samples)
    return VolumeFraction(scale * float(weights.mean()), scale * spread, False)


def obstacle_fraction(crowders: Any, radii: Any, box_l: float, *,
                      samples: int = DEFAULT_SAMPLES, seed: int = 0) -> VolumeFraction:
    """The fraction of the periodic box inside the crowders themselves.

    Parameters
    ----------
    crowders : array_like, shape (N, 3)
        Crowder centres (as :func:`~tovrik_lab.crowded_diffusion` takes them);
        a centre outside the box stands for its periodic image inside it.
    radii : float or array_like, shape (N,)
        The crowders' radii (one for all, or one each), zero or positive and
        at most half the box.
    box_l : float
        Edge of the periodic cubic box; positive.
    samples : int, optional
        Sample points of the estimate when spheres overlap.
    seed : int, optional
        Seed of those sample points, so the estimate is reproducible.

    Returns
    -------
    VolumeFraction
        ``(value, stderr, exact)``: overlaps and periodic images counted
        once; exactly ``sum(4/3 pi r_i^3) / box_l^3`` when no two crowders
        overlap, otherwise an estimate with its standard error.

    See Also
    --------
    excluded_fraction : the fraction the tracer's centre cannot enter, which
        is what diffusion theory needs.
    """
    F = "obstacle_fraction"
    centres = crowder_array(F, crowders)
    box_l = real(F, "box_l", box_l, "box edge", positive=True)
    r = _radii(F, "radii", radii, len(centres))
    _check_half_box(F, r, box_l, "the radius of crowder")
    return _union_fraction(F, centres, r, box_l, samples, seed)


def excluded_fraction(crowders: Any, box_l: float, *, sigma: Optional[float] = None,
                      radii: Any = None, tracer_radius: float = 0.0,
                      eps: Optional[float] = None, samples: int = DEFAULT_SAMPLES,
                      seed: int = 0) -> VolumeFraction:
    """The fraction of the periodic box that the tracer's centre cannot enter.

    It is the union of the exclusion spheres around the crowders, each of
    radius the contact distance of tracer and crowder centres: ``sigma`` for
    every crowder (the walk's ``sigma``), or ``tracer_radius + radii[i]``.
    This is the ``phi`` of diffusion theory for a tracer among fixed obstacles
    (see Notes), and it is not the crowders' own volume fraction
    (:func:`obstacle_fraction`).

    Parameters
    ----------
    crowders : array_like, shape (N, 3)
        Crowder centres; a centre outside the box stands for its periodic
        image inside it.
    box_l : float
        Edge of the periodic cubic box; positive.
    sigma : float, optional
        One contact distance for every crowder.
    radii : float or array_like, shape (N,), optional
        The crowders' radii; give either ``sigma`` or ``radii``.
    tracer_radius : float, optional
        The tracer's radius, added to each of ``radii``.
    eps : float, optional
        With the walk's core energy here, each contact distance is replaced
        by its effective hard-sphere distance (:func:`effective_contact`): the
        fraction to compare with hard-obstacle theory.  Without it the
        nominal contact distances are used.
    samples : int, optional
        Sample points of the estimate when exclusion spheres overlap.
    seed : int, optional
        Seed of those sample points.

    Returns
    -------
    VolumeFraction
        ``(value, stderr, exact)``: overlaps and periodic images counted
        once; exactly ``sum(4/3 pi a_i^3) / box_l^3`` when no two exclusion
        spheres overlap, otherwise an unbiased estimate with its standard
        error.

    Raises
    ------
    TypeError, ValueError
        For arguments of the wrong kind or range, both or neither of
        ``sigma`` and ``radii``, or a contact distance above half the box.

    Notes
    -----
    For a point tracer among dilute, fixed, impenetrable spheres, the
    tracer's long-time self-diffusion coefficient is
    ``D / d0 = 2 / (2 + phi)`` with ``phi`` this fraction; Maxwell's
    ``2 (1 - phi) / (2 + phi)`` is the effective diffusivity of the medium,
    porosity included, not the tracer's.  The walk's soft core excludes a
    little more than ``sigma``: pass ``eps`` to use its effective contact
    distance, 1.016 sigma at ``eps`` = 1.

    Examples
    --------
    >>> import tovrik_lab as tl
    >>> lattice = tl.cubic_lattice(10.0, 10)
    >>> tl.volume_fraction(len(lattice), 0.5, 10.0)   # spheres of diameter 0.5
    0.06544984694978735
    >>> round(tl.excluded_fraction(lattice, 10.0, sigma=0.5).value, 4)  # what the tracer sees
    0.5236
    """
    F = "excluded_fraction"
    centres = crowder_array(F, crowders)
    box_l = real(F, "box_l", box_l, "box edge", positive=True)
    contact = contact_distances(F, len(centres), sigma, radii, tracer_radius)
    if eps is not None:
        contact = native_array(contact * _contact_factor(
            real(F, "eps", eps, "core energy in kT", non_negative=True)))
    _check_half_box(F, contact, box_l, "the contact distance of crowder")
    return _union_fraction(F, centres, contact, box_l, samples, seed)


# Draws in a row that find no room before a packing gives up, where its
# voxels can no longer tell (points among spheres, or the finest voxels).
_MAX_FAILURES = 1_000_000


def random_crowders(box_l: float, radii: Any, seed: int = 0, *,
                    clearance: Optional[float] = 0.0) -> np.ndarray:
    """Non-overlapping spheres at random in the periodic box.

    Random sequential addition: the spheres are placed one at a time, largest
    first, each at a uniform random point of the room left for it, drawn
    again while it overlaps a sphere already placed (touching is allowed).
    The result is fixed by ``seed`` (the draws share nothing with the
    walkers' streams of the same seed).

    Parameters
    ----------
    box_l : float
        Edge of the periodic cubic box; positive.
    radii : array_like, shape (N,)
        One radius per sphere, each zero or positive and at most half the
        box; the centres come back in this order.
    seed : int, optional
        Seed of the packing, 0 <= seed < 2**64.
    clearance : float or None, optional
        Every sphere's surface keeps at least this distance from the origin
        (and its periodic images), where walkers start by default: with 0.0
        (the default) no sphere holds the origin; for a tracer of radius
        ``t`` starting there, pass ``t`` or more.  None puts no condition on
        the origin.

    Returns
    -------
    numpy.ndarray, shape (N, 3)
        The centres, inside ``[0, box_l)``.

    Raises
    ------
    ValueError
        For radii out of range, or when the spheres do not fit: the packing
        jammed (no room was left anywhere for the next sphere) before all
        were placed; the message says how far it got.  A thousand or more
        equal spheres above the jamming limit of random sequential addition
        (0.3828) are refused at once.

    Notes
    -----
    Random sequential addition jams well below the fraction of dense
    packings: at 0.3828 for equal spheres, somewhat higher for mixed sizes.
    Once draws over the whole box rarely succeed, the draws are confined to
    small cubes that still hold room, which keeps the distribution of the
    placed spheres and tells exactly when none is left.  100 000 equal
    spheres take some hundredths of a second up to a fraction of 0.1, a
    fifth of a second at 0.2, about two seconds at 0.3 and ten up to
    jamming (bench/bench_crowders.py).
    """
    F = "random_crowders"
    box_l = real(F, "box_l", box_l, "box edge", positive=True)
    if isinstance(radii, (str, bytes)) or np.ndim(radii) != 1:
        raise ValueError(f"{F}: radii must be a 1-d array of one radius per sphere, "
                         f"got {type(radii).__name__} of {np.ndim(radii)} dimensions")
    r = _radii(F, "radii", radii, len(radii))
    seed = check_seed(F, seed)
    if clearance is None:
        keep = -1.0
    else:
        keep = real(F, "clearance", clearance, "distance kept from the origin",
                    non_negative=True)
    n = len(r)
    if n >= 2**32 - 1:
        raise ValueError(f"{F}: at most {2**32 - 2} spheres, got {n}")
    _check_half_box(F, r, box_l, "the radius of sphere")
    asked = math.fsum((_FOUR_PI_OVER_3 * r ** 3).tolist()) / box_l ** 3
    if n >= 1000 and float(r.min()) == float(r.max()) and asked > RSA_LIMIT:
        raise ValueError(f"{F}: {n} equal spheres of radius {float(r[0])!r} fill {asked:.4g} "
                         f"of the box, above the limit of random sequential addition for "
                         f"equal spheres ({RSA_LIMIT}): use fewer or smaller spheres or a "
                         "larger box")
    packing = _native.random_packing(box_l, r, seed, keep, _MAX_FAILURES)
    placed, fraction = packing["placed"], packing["fraction"]
    if not packing["complete"]:
        raise ValueError(f"{F}: the packing jammed after {placed} of {n} spheres (volume "
                         f"fraction {fraction:.4g} of the {asked:.4g} asked): no room was left "
                         "for the next one.  Random sequential addition does not go beyond "
                         f"about {RSA_LIMIT} for equal spheres" +
                         (" (less with a clearance around the origin)" if keep > 0.0 else "") +
                         "; use fewer or smaller spheres or a larger box")
    centres: np.ndarray = packing["centres"]
    return centres


# Fewer samples for the fraction a diffusion result reports than for a call of
# excluded_fraction: a relative standard error of 0.3 % at worst.
RESULT_SAMPLES = 1 << 14


def check_walk_geometry(func: str, centres: np.ndarray, contact: np.ndarray, box_l: float,
                        origin_start: bool) -> None:
    """Refuses, before any work, crowders that the walk cannot treat: a core
    whose reach (its cutoff 2^(1/6) times the contact distance) is above half
    the box, where a walker would feel one image of a crowder and not another
    as near; and, for walkers starting at the origin, a crowder whose contact
    distance holds the origin, where the first step would fling the walker
    out of the core."""
    if not len(centres):
        return
    reach = _WCA_CUTOFF * contact
    i = int(np.argmax(reach))
    if float(reach[i]) > 0.5 * box_l:
        raise ValueError(
            f"{func}: the contact distance {float(contact[i])!r} of crowder {i} reaches "
            f"{float(reach[i])!r} (its core's cutoff, 2^(1/6) times it), above half the box "
            f"({0.5 * box_l!r}): the walk sees each crowder only at its nearest periodic image, "
            "which then no longer holds; use a larger box or a smaller contact distance")
    if origin_start:
        nearest = centres - box_l * np.round(centres / box_l)
        dist = np.sqrt((nearest * nearest).sum(axis=1))
        inside = np.flatnonzero(dist < contact)
        if len(inside):
            j = int(inside[np.argmin(dist[inside] / contact[inside])])
            raise ValueError(
                f"{func}: walkers start at the origin, which lies inside the contact distance "
                f"of crowder {j} (at distance {float(dist[j]):.6g} of its centre, contact "
                f"distance {float(contact[j]):.6g}; {len(inside)} crowder(s) in all): move the "
                "crowders off the start (random_crowders(..., clearance=...)), or start the "
                "walkers at random points of the free space")


def check_free_space(func: str, centres: np.ndarray, contact: np.ndarray, box_l: float) -> None:
    """Refuses random starts where no free space can be found: not one of
    2^16 uniform points of the box lies outside every contact distance (the
    free space is below about 1/20000 of the box, where a start would take
    tens of thousands of draws)."""
    if not len(centres):
        return
    points = np.random.Generator(np.random.PCG64(0)).random((1 << 16, 3)) * box_l
    counts = _native.cover_counts(centres, native_array(contact), box_l, points)
    if int(counts.min()) > 0:
        raise ValueError(f"{func}: start=\"random\" needs free space, but none of {len(points)} "
                         "points drawn across the box lies outside every crowder's contact "
                         "distance: the crowders fill the box")


def walk_fraction(centres: np.ndarray, contact: np.ndarray, box_l: float) -> VolumeFraction:
    """The excluded fraction a diffusion result reports: of the nominal
    contact distances, from RESULT_SAMPLES samples where they overlap."""
    return _union_fraction("crowded_diffusion", centres, native_array(contact), box_l,
                           RESULT_SAMPLES, 0)
