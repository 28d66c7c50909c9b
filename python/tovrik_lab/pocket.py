"""The pocket itself: its radial free energy, the exact mean first-passage
time out of it, the time step that resolves it, and its binding free energy.

A pocket is spherically symmetric.  Its free energy W(r), in kT, rises from
the centre (r = 0) to the bottleneck sphere of radius ``r_b``, where the
ligand counts as escaped.  It is either the built-in smooth barrier
``barrier * (3 s^2 - 2 s^3)`` with ``s = r / r_b``, or a :class:`RadialProfile`
tabulated by the user.  Every function of the pocket takes it the same way:
``barrier`` (or ``well_depth``) with ``r_b`` for the built-in shape, or
``barrier=None`` (``well_depth=None``) with ``profile=p`` and ``r_b`` equal to
``p.r_b``.
"""
from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Callable, Optional, Tuple

import numpy as np

import tovrik

from ._checks import count, real

_REL_TOL = 1e-12  # successive refinements agree this closely; the error is far smaller
_MAX_PANELS = 1 << 16

# The discrete walk looks at the bottleneck once per step, so it overshoots it:
# it behaves like the continuous walk with the bottleneck moved out by
# OVERSHOOT * sqrt(2 d0 dt).  The constant is -zeta(1/2) / sqrt(2 pi) for a
# flat boundary; bench/calibrate_dt.py measures it on the escape walks.
OVERSHOOT = 0.5826
#: Relative bias of the mean first-passage time that the time-step guard allows.
DT_BIAS = 0.01


class RadialProfile:
    """A radial free energy W(r), in kT, tabulated from the pocket centre to
    the bottleneck.

    Parameters
    ----------
    r : array_like
        Radii, in length units: at least three, strictly increasing, the first
        exactly 0 (the centre) and the last the bottleneck radius ``r_b``.
    w : array_like
        W at each radius, in kT, finite.  Only differences matter: W(0) may
        be any value.

    Attributes
    ----------
    r, w : numpy.ndarray
        The table, as given (read-only float64 copies).
    r_b : float
        The bottleneck radius ``r[-1]``.
    barrier : float
        ``W(r_b) - W(0)``, in kT.

    Raises
    ------
    TypeError
        When `r` or `w` does not hold real numbers.
    ValueError
        When they are not 1-d of the same length (three or more), `r` does not
        start at 0 or is not strictly increasing, or a value is not finite.

    Notes
    -----
    Between the tabulated radii W is the cubic spline through every point,
    twice continuously differentiable, with zero slope at the centre (a
    radial free energy is smooth there, so the force vanishes at r = 0) and
    the not-a-knot condition at the bottleneck (the last two pieces are one
    cubic).  The force on the ligand at position ``p``, at ``r = |p| > 0``, is
    ``-W'(r) p / r`` in kT per length unit, with W' the spline's exact
    derivative; it is 0 at the centre.  A cubic with zero slope at the centre
    is reproduced exactly, so a profile sampled from the built-in barrier (see
    :meth:`smoothstep`) is the built-in barrier, up to rounding.

    The same profile is the barrier of the escape walks of
    :func:`residence_times`, :func:`egress_times` and :func:`escape_path`
    (from the centre to the bottleneck; they evaluate the spline's
    derivative, :meth:`slopes`, piece by piece) and the bound basin of
    :func:`binding_free_energy`, whose energy relative to bulk is
    ``W(r) - W(r_b)``.
    """

    def __init__(self, r: Any, w: Any) -> None:
        F = "RadialProfile"
        rr, ww = _table(F, "r", r), _table(F, "w", w)
        if rr.ndim != 1 or ww.ndim != 1 or rr.shape != ww.shape or len(rr) < 3:
            raise ValueError(f"{F}: r and w must be 1-d of the same length, at least 3, got "
                             f"shapes {rr.shape} and {ww.shape}")
        for name, a in (("r", rr), ("w", ww)):
            bad = np.flatnonzero(~np.isfinite(a))
            if bad.size:
                raise ValueError(f"{F}: {name}[{bad[0]}] is not finite: {float(a[bad[0]])!r}")
        if rr[0] != 0.0:
            raise ValueError(f"{F}: r must start at the pocket centre, r[0] = 0, got "
                             f"{float(rr[0])!r}")
        steps = np.flatnonzero(np.diff(rr) <= 0.0)
        if steps.size:
            i = int(steps[0])
            raise ValueError(f"{F}: r must be strictly increasing, got r[{i}] = {float(rr[i])!r} "
                             f"and r[{i + 1}] = {float(rr[i + 1])!r}")
        close = np.flatnonzero(np.diff(rr) < math.ldexp(float(rr[-1]), -20))
        if close.size:
            i = int(close[0])
            raise ValueError(f"{F}: r must be spaced at least r[-1] / 2**20 apart, got r[{i}] = "
                             f"{float(rr[i])!r} and r[{i + 1}] = {float(rr[i + 1])!r}")
        try:
            from scipy.interpolate import CubicSpline
        except ImportError:  # pragma: no cover - scipy comes with the profile extra
            raise ImportError("RadialProfile needs scipy (pip install scipy, or the "
                              "tovrik[profile] extra)") from None
        rr.setflags(write=False)
        ww.setflags(write=False)
        self.r, self.w = rr, ww
        self._spline = CubicSpline(rr, ww, bc_type=((1, 0.0), "not-a-knot"))
        self._slope = self._spline.derivative()

    @classmethod
    def smoothstep(cls, barrier: float, r_b: float, points: int = 65) -> "RadialProfile":
        """The built-in barrier ``barrier * (3 s^2 - 2 s^3)``, ``s = r / r_b``,
        sampled at `points` evenly spaced radii from 0 to `r_b`."""
        F = "RadialProfile.smoothstep"
        b = real(F, "barrier", barrier, "barrier height in kT")
        rb = real(F, "r_b", r_b, "bottleneck radius", positive=True)
        n = count(F, "points", points, "number of tabulated radii", low=3, high=10**7)
        r = np.linspace(0.0, rb, n)
        r[-1] = rb
        return cls(r, _smoothstep(b, rb)(r))

    @property
    def r_b(self) -> float:
        """The bottleneck radius, the last tabulated radius."""
        return float(self.r[-1])

    @property
    def barrier(self) -> float:
        """W(r_b) - W(0), in kT."""
        return float(self.w[-1] - self.w[0])

    def __call__(self, r: Any) -> np.ndarray:
        """W at radii `r` (between 0 and ``r_b``), in kT."""
        return np.asarray(self._spline(np.asarray(r, np.float64)), np.float64)

    def force(self, r: Any) -> np.ndarray:
        """The radial force ``-W'(r)`` at radii `r`, in kT per length unit
        (positive outwards)."""
        return -np.asarray(self._slope(np.asarray(r, np.float64)), np.float64)

    def slopes(self) -> np.ndarray:
        """The spline's derivative on each piece, one row (a2, a1, a0) per
        interval ``r[j] <= r < r[j + 1]``: ``W'(r) = (a2 x + a1) x + a0``
        with ``x = r - r[j]``; what the escape walks evaluate."""
        return np.ascontiguousarray(self._slope.c.T, dtype=np.float64)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, RadialProfile):
            return NotImplemented
        return bool(np.array_equal(self.r, other.r) and np.array_equal(self.w, other.w))

    __hash__ = None  # type: ignore[assignment]  # equal by value, and mutable in principle

    def __reduce__(self) -> Tuple[Any, ...]:
        return (RadialProfile, (self.r.copy(), self.w.copy()))

    def __repr__(self) -> str:
        return (f"RadialProfile({len(self.r)} points, r_b={self.r_b:.6g}, "
                f"barrier={self.barrier:.6g} kT)")


def _table(func: str, name: str, value: Any) -> np.ndarray:
    arr = np.asarray(value)
    if arr.dtype.kind not in "iuf":
        raise TypeError(f"{func}: {name} must hold real numbers, got dtype {arr.dtype}")
    return np.array(arr, dtype=np.float64)


def _smoothstep(barrier: float, r_b: float) -> Callable[[np.ndarray], np.ndarray]:
    def u(r: np.ndarray) -> np.ndarray:
        s = r / r_b
        return barrier * (3.0 * s * s - 2.0 * s * s * s)
    return u


@dataclass(frozen=True)
class Pocket:
    """A checked pocket: W(r) in kT on [0, r_b], and the panels on which it
    is smooth (the profile's intervals; the whole range for the built-in shape)."""

    r_b: float
    potential: Callable[[np.ndarray], np.ndarray]
    edges: np.ndarray
    profile: Optional[RadialProfile]
    barrier: Optional[float]  # of the built-in shape (or its well depth); None with a profile


def pocket(func: str, barrier: Any, r_b: Any, profile: Any, name: str = "barrier") -> Pocket:
    """The pocket of `barrier` and `r_b`, or of `profile` (with barrier None
    and r_b its last radius); TypeError or ValueError naming what is wrong."""
    if profile is None:
        if barrier is None:
            raise ValueError(f"{func}: give {name}, or {name}=None with profile= a RadialProfile")
        b = real(func, name, barrier, "barrier height in kT" if name == "barrier" else
                 "depth of the bound well, in the energy unit of kt")
        rb = real(func, "r_b", r_b, "bottleneck radius", positive=True)
        return Pocket(rb, _smoothstep(b, rb), np.array([0.0, rb]), None, b)
    if not isinstance(profile, RadialProfile):
        raise TypeError(f"{func}: profile must be a RadialProfile, not {type(profile).__name__}")
    if barrier is not None:
        raise ValueError(f"{func}: give either {name} or profile=, not both: with a profile, "
                         f"pass {name}=None")
    rb = real(func, "r_b", r_b, "bottleneck radius", positive=True)
    if rb != profile.r_b:
        raise ValueError(f"{func}: r_b must be the profile's last radius, {profile.r_b!r}, "
                         f"got {rb!r}")
    return Pocket(rb, profile, profile.r, profile, None)


# ---- the exact mean first-passage time ---------------------------------------------------

@dataclass(frozen=True)
class _Passage:
    mfpt: float       # from the centre to r_b
    slope: float      # d mfpt / d r_b with W held fixed


def _passage(p: Pocket, d0: float) -> _Passage:
    """Composite Gauss-Legendre quadrature of
    T = (1/d0) int_0^R e^W(r) r^-2 int_0^r r'^2 e^-W(r') dr' dr,
    on panels that split the pocket's smooth pieces, halved until two
    successive results agree to _REL_TOL."""
    previous = math.nan
    split = 1
    while True:
        t = _passage_on(p, np.linspace(0.0, 1.0, split + 1), d0)
        if abs(t.mfpt - previous) <= _REL_TOL * abs(t.mfpt) or not math.isfinite(t.mfpt):
            return t
        if split * (len(p.edges) - 1) >= _MAX_PANELS:
            raise ArithmeticError("mfpt_exact: the quadrature does not converge (is the "
                                  "profile's range of W hundreds of kT?)")
        previous = t.mfpt
        split *= 2


def _integration_matrix(nodes: np.ndarray) -> np.ndarray:
    """Q with (Q f)[k] = int_{-1}^{nodes[k]} p(t) dt for the polynomial p
    through the values f at the nodes (exact up to degree len(nodes) - 1)."""
    leg = np.polynomial.legendre
    to_coef = np.linalg.inv(leg.legvander(nodes, len(nodes) - 1))
    return np.stack([leg.legval(nodes, leg.legint(to_coef[:, j], lbnd=-1.0))
                     for j in range(len(nodes))], axis=1)


@dataclass(frozen=True)
class _Rule:
    """Gauss-Legendre nodes and weights on [-1, 1], and the integration
    matrix from -1 to each node."""

    nodes: np.ndarray
    weights: np.ndarray
    partial: np.ndarray

    @classmethod
    def of(cls, n: int) -> "_Rule":
        x, w = np.polynomial.legendre.leggauss(n)
        return cls(x, w, _integration_matrix(x))


# A rule of high order for a few smooth pieces (the built-in barrier is one
# polynomial), a short one for a profile of many cubic pieces.
_FEW_PIECES, _MANY_PIECES = _Rule.of(20), _Rule.of(8)


def _passage_on(p: Pocket, fractions: np.ndarray, d0: float) -> _Passage:
    g = _FEW_PIECES if len(p.edges) <= 33 else _MANY_PIECES
    # Panels: every smooth piece cut at `fractions` of its length.
    a0, b0 = p.edges[:-1, None], p.edges[1:, None]
    cuts = a0 + (b0 - a0) * fractions[None, :]
    a, b = cuts[:, :-1].ravel(), cuts[:, 1:].ravel()
    half = 0.5 * (b - a)
    x = (a + half)[:, None] + half[:, None] * g.nodes       # (panels, nodes)
    w = p.potential(x)
    shift = float(w.min())                                     # keeps e^-W finite
    inner_f = x * x * np.exp(-(w - shift))
    # The inner integral up to every node: the panels before it, then the
    # part of its own panel up to it.
    whole = half * (inner_f @ g.weights)
    # (einsum: a threaded BLAS call costs more than it saves at this size)
    partial = half[:, None] * np.einsum("pk,jk->pj", inner_f, g.partial)
    inner = np.concatenate(([0.0], np.cumsum(whole)[:-1]))[:, None] + partial
    outer = np.exp(w - shift) * inner / (x * x)
    t = float(np.sum(half * (outer @ g.weights))) / d0
    r_b = p.r_b
    w_b = float(p.potential(np.array([r_b]))[0])
    slope = math.exp(w_b - shift) * float(np.sum(whole)) / (r_b * r_b) / d0
    return _Passage(t, slope)


def mfpt_exact(barrier: Optional[float], r_b: float, d0: float, *,
               profile: Optional[RadialProfile] = None) -> float:
    """The exact mean first-passage time from the pocket centre to the bottleneck.

    Parameters
    ----------
    barrier : float or None
        Height of the built-in barrier ``barrier * (3 s^2 - 2 s^3)``,
        ``s = r / r_b``, in kT; None with `profile`.
    r_b : float
        Bottleneck radius, in length units, positive (with `profile`: its last
        radius).
    d0 : float
        Diffusion coefficient, in length^2 / time, positive.
    profile : RadialProfile, optional
        A tabulated W(r) instead of the built-in barrier.

    Returns
    -------
    float
        The mean first-passage time, in the time unit of `d0`, of continuous
        overdamped Brownian motion started at the centre.

    Raises
    ------
    TypeError, ValueError
        For an argument of the wrong type or outside its range, or a
        `barrier`/`profile`/`r_b` combination other than the two above.

    Notes
    -----
    For a spherically symmetric free energy W(r) in kT the backward
    Smoluchowski equation gives

        T = (1 / d0) int_0^r_b e^W(r) r^-2 int_0^r r'^2 e^-W(r') dr' dr,

    which is ``r_b^2 / (6 d0)`` for a flat pocket.  It is evaluated by
    composite Gauss-Legendre quadrature (20 nodes per panel, 8 for a
    profile of more than 32 pieces; the inner
    integral up to each node from the polynomial through the panel's
    values), on panels that follow
    the profile's pieces and are halved until two successive results agree
    to 1e-12; the relative error is below 1e-10 and a call takes well under
    10 ms.  The walks of :func:`residence_times` approach this value as
    ``dt`` goes to 0 (see :func:`advised_dt`).
    """
    F = "mfpt_exact"
    p = pocket(F, barrier, r_b, profile)
    d = real(F, "d0", d0, "diffusion coefficient", positive=True)
    return _passage(p, d).mfpt


# ---- the time-step guard ----------------------------------------------------------------

def dt_bias(p: Pocket, d0: float, dt: float) -> float:
    """The relative bias of the walks' mean first-passage time at time step
    `dt`: the overshoot of the bottleneck moves it out by
    OVERSHOOT * sqrt(2 d0 dt), which lengthens the passage by that much times
    d T / d r_b."""
    return _bias(_passage(p, d0), d0, dt)


def _bias(t: _Passage, d0: float, dt: float) -> float:
    return OVERSHOOT * math.sqrt(2.0 * d0 * dt) * t.slope / t.mfpt


def _largest_dt(t: _Passage, d0: float, bias: float) -> float:
    width = bias * t.mfpt / (OVERSHOOT * t.slope)  # the largest sqrt(2 d0 dt)
    return width * width / (2.0 * d0)


def advised_dt(barrier: Optional[float], r_b: float, d0: float, *,
               profile: Optional[RadialProfile] = None, bias: float = DT_BIAS) -> float:
    """The largest time step whose bias of the mean first-passage time stays
    within `bias` (relative) for this pocket.

    Parameters
    ----------
    barrier, r_b, d0, profile
        The pocket and the diffusion coefficient, as for :func:`mfpt_exact`.
    bias : float, optional
        The relative bias allowed, between 0 and 1; 1 % by default, the bound
        of the warning of the escape walks.

    Returns
    -------
    float
        The time step, in time units.

    Notes
    -----
    A walk that checks the bottleneck once per step misses the crossings
    between steps, and so escapes late: to first order it behaves like the
    continuous walk to a bottleneck moved out by ``c sqrt(2 d0 dt)``, with
    ``c`` = 0.5826 (the overshoot of a Gaussian random walk; measured again on
    these walks by bench/calibrate_dt.py).  The relative bias is therefore
    ``c sqrt(2 d0 dt) (dT/dr_b) / T``, with ``T`` and ``dT/dr_b`` from the
    same quadrature as :func:`mfpt_exact`; the bias falls as ``sqrt(dt)``, so
    halving it takes a four times smaller step.  A push (tauRAMD) shortens
    the escape but not the overshoot: the step advised for the plain walk is
    also safe for pushed walks in the same pocket.
    """
    F = "advised_dt"
    p = pocket(F, barrier, r_b, profile)
    d = real(F, "d0", d0, "diffusion coefficient", positive=True)
    b = real(F, "bias", bias, "relative bias allowed", positive=True)
    if b >= 1.0:
        raise ValueError(f"{F}: bias (relative bias allowed) must be below 1, got {b!r}")
    return _largest_dt(_passage(p, d), d, b)


def dt_warning(func: str, barrier: float, r_b: float, d0: float, dt: float,
               profile: Optional[RadialProfile] = None) -> Optional[str]:
    """The warning for escape walks whose `dt` biases the mean first-passage
    time by more than DT_BIAS; None when it does not (or when the pocket has
    no finite passage time to bias)."""
    if not d0 > 0.0:
        return None
    p = pocket(func, barrier, r_b, profile)
    t = _passage(p, d0)
    if not (math.isfinite(t.mfpt) and math.isfinite(t.slope) and t.mfpt > 0.0):
        return None
    largest = _largest_dt(t, d0, DT_BIAS)
    if dt <= largest * (1.0 + 1e-9):  # advised_dt itself passes, whatever its last bits
        return None
    return (f"{func}: dt = {dt:.3g} biases the mean first-passage time by about "
            f"+{_bias(t, d0, dt):.1%} in this pocket (the walk overshoots the bottleneck between steps); "
            f"take dt <= {largest:.3g} for a bias within {DT_BIAS:.0%} "
            "(see tovrik_lab.advised_dt)")


def reorient_period(func: str, reorient_steps: Any, reorient_time: Any, dt: float) -> int:
    """The reorientation period in steps, from exactly one of `reorient_steps`
    (a count) and `reorient_time` (a time, rounded to whole steps)."""
    if (reorient_steps is None) == (reorient_time is None):
        raise ValueError(f"{func}: give exactly one of reorient_steps (in steps) and "
                         "reorient_time (in time units)")
    if reorient_time is None:
        return count(func, "reorient_steps", reorient_steps, "reorientation period in steps")
    if isinstance(reorient_time, (int, float)) and not isinstance(reorient_time, bool) \
            and reorient_time == math.inf:
        return 0
    tau = real(func, "reorient_time", reorient_time, "reorientation period in time units",
               positive=True)
    steps = round(tau / dt)
    if steps < 1:
        raise ValueError(f"{func}: reorient_time ({tau!r}) must be at least half a time step "
                         f"(dt = {dt!r})")
    return count(func, "reorient_time / dt", steps, "reorientation period in steps")


# ---- binding free energy ----------------------------------------------------------------

def binding_free_energy(r_b: float, well_depth: Optional[float], kt: float = 1.0,
                        v0: float = 1.0, n: int = 4000, *,
                        profile: Optional[RadialProfile] = None) -> float:
    """Binding free energy of the pocket, ``dG = -kt ln(Z / v0)``.

    Parameters
    ----------
    r_b : float
        Radius of the bound basin (the bottleneck), in length units; positive.
    well_depth : float or None
        Depth of the bound well below bulk, in the energy unit of `kt`; finite
        (negative for a bump).  None with `profile`.
    kt : float, optional
        The thermal energy ``k_B T``, positive; it sets the energy unit of
        `well_depth` and of the result.
    v0 : float, optional
        The standard-state volume, in the cube of the length unit of `r_b`,
        positive.  For the 1 mol/L standard state it is 1/(N_A * 1 mol/L):
        1.6605 nm^3, or 1660.5 Angstrom^3.
    n : int, optional
        Number of intervals of the radial quadrature, at least 1 (below 3 it
        uses 2).
    profile : RadialProfile, optional
        A tabulated free energy W(r), in kT, instead of the built-in well;
        `r_b` must then be its last radius.

    Returns
    -------
    float
        dG in the energy unit of `kt`: negative when binding is favourable.
        Without a profile it is bit for bit ``tovrik.binding_free_energy``.

    Raises
    ------
    TypeError, ValueError
        For an argument of the wrong type or outside its range (the defined
        function returns NaN or an infinity for such values instead), or a
        `well_depth`/`profile`/`r_b` combination other than the two above.

    Notes
    -----
    The bound basin is the ball ``r < r_b``.  The well is
    ``U(r) = -well_depth (1 - g(r / r_b))`` with the cubic smoothstep
    ``g(s) = 3 s^2 - 2 s^3``: ``-well_depth`` at the centre, 0 (bulk) at the
    rim, flat at both ends; it is the escape barrier of the same height seen
    from bulk.  With a profile, ``U(r) / kt = W(r) - W(r_b)``.  The
    configurational integral

        Z = int_0^r_b 4 pi r^2 exp(-U(r) / kt) dr

    is the basin's Boltzmann-weighted volume, taken by the trapezoid rule on
    `n` equal intervals; ``dG = -kt ln(Z / v0)``.  A well of depth 0 gives
    ``Z = V = 4 pi r_b^3 / 3`` and ``dG = -kt ln(V / v0)``, not 0: confining
    the ligand to the basin instead of the standard volume ``v0`` is itself a
    change of free energy (of translational entropy), positive when the basin
    is smaller than ``v0``.  dG depends on the standard state through ``v0``
    alone: doubling ``v0`` raises it by ``kt ln 2``.
    """
    F = "binding_free_energy"
    p = pocket(F, well_depth, r_b, profile, name="well_depth")
    t = real(F, "kt", kt, "thermal energy k_B T", positive=True)
    v = real(F, "v0", v0, "standard-state volume", positive=True)
    m = count(F, "n", n, "number of quadrature intervals", low=1)
    if p.profile is None:
        return tovrik.binding_free_energy(p.r_b, float(well_depth), t, v, m)  # type: ignore[arg-type]
    m = m if m >= 3 else 2
    h = p.r_b / float(m)
    r = np.arange(m + 1, dtype=np.float64) * h
    u = p.profile(r) - float(p.profile(np.array([p.r_b]))[0])  # W(r) - W(r_b), in kT
    f = 4.0 * math.pi * r * r * np.exp(-u)
    f[0] *= 0.5
    f[-1] *= 0.5
    z = h * math.fsum(f)
    return math.log(z / v) * (-t)
