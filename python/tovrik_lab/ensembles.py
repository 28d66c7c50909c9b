"""The stochastic estimators of tovrik as ensembles of per-replica values.

Every function here runs the same engine as the matching ``tovrik`` function
(the same walks, random streams and sums) and returns every replica's value
with the estimate, its standard error and a confidence interval.  Replica
``i`` of a call owns the random stream fixed by ``seed`` and ``i``, so the
replicas ``first .. first + replicas - 1`` of a call are exactly those
replicas of one big call, wherever they are computed; :func:`combine` joins
such shards into the result of one call, bit for bit.

The calls release the interpreter lock while the engine works, answer Ctrl-C
within a fraction of a second, report progress on request, and run on the
process-wide thread pool (see :func:`threads`); no result depends on the
number of threads.
"""
from __future__ import annotations

import math
import os
import warnings
import zlib
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Callable, Dict, Optional, Tuple, Union, cast

import numpy as np

from . import _native
from ._checks import count, crowder_array, real, replica_range, seed as check_seed
from ._checks import times as check_times
from ._progress import resolve
from .crowders import check_free_space, check_walk_geometry, contact_terms, walk_fraction
from .pocket import RadialProfile, dt_warning, pocket, reorient_period
from .results import DiffusionResult, PassageResult, SeriesSums, warn_unreliable

if TYPE_CHECKING:
    from .checkpoint import Checkpoint

Progress = Union[bool, None, Callable[[int, int], Any]]
Checkpointed = Union[None, str, "os.PathLike[str]", "Checkpoint"]


def _noise(func: str, d0: float, dt: float) -> None:
    if not math.isfinite(math.sqrt((d0 + d0) * dt)):
        raise ValueError(f"{func}: the noise amplitude sqrt(2 d0 dt) overflows for d0 = {d0!r}, "
                         f"dt = {dt!r}")


@dataclass(frozen=True)
class Checked:
    """The checked arguments of one estimator's call.

    ``kwargs`` are the keyword arguments of the tovrik_lab function (all but
    ``replicas``, ``first``, ``crowders`` and ``progress``), converted and in
    range; ``crowders`` is the crowder array of a crowded call.  The Dask layer
    checks a call on the client with the same functions before it submits
    anything.
    """

    func: str
    kwargs: Dict[str, Any]
    replicas: int
    first: int
    crowders: Optional[np.ndarray] = None


def _check_walk(func: str, d0: Any, dt: Any, steps: Any, replicas: Any, first: Any,
                what: str) -> Tuple[float, float, int, int, int]:
    d0 = real(func, "d0", d0, "diffusion coefficient", non_negative=True)
    dt = real(func, "dt", dt, "time step", positive=True)
    steps = count(func, "steps", steps, f"number of steps per {what}", low=1)
    replicas, first = replica_range(func, replicas, first)
    return d0, dt, steps, replicas, first


def _check_recording(func: str, times: Any, steps: int,
                     keep_series: Any) -> Tuple[Optional[np.ndarray], bool]:
    # Whether kept series fit the host budget is checked by the run, which
    # reads the budget (TOVRIK_MAX_BYTES, or max_bytes) before it makes them.
    t = check_times(func, times, steps)
    keep = bool(keep_series)
    if keep and t is None:
        raise ValueError(f"{func}: keep_series=True needs times= to record")
    return t, keep


def check_free(d0: Any, dt: Any, steps: Any, replicas: Any, seed: Any = 0, *, first: Any = 0,
               times: Any = None, keep_series: Any = False) -> Checked:
    """The checked arguments of :func:`free_diffusion`; raises what it raises."""
    F = "free_diffusion"
    d0, dt, steps, replicas, first = _check_walk(F, d0, dt, steps, replicas, first, "replica")
    seed = check_seed(F, seed)
    _noise(F, d0, dt)
    t, keep = _check_recording(F, times, steps, keep_series)
    return Checked(F, dict(d0=d0, dt=dt, steps=steps, seed=seed, times=t, keep_series=keep),
                   replicas, first)


STARTS = ("origin", "random")


def check_crowded(d0: Any, dt: Any, steps: Any, replicas: Any, box_l: Any, crowders: Any,
                  sigma: Any, eps: Any, seed: Any = 0, *, first: Any = 0, times: Any = None,
                  keep_series: Any = False, max_bytes: Any = None, radii: Any = None,
                  tracer_radius: Any = 0.0, start: Any = "origin",
                  return_starts: Any = False) -> Checked:
    """The checked arguments of :func:`crowded_diffusion`; raises what it raises."""
    F = "crowded_diffusion"
    d0, dt, steps, replicas, first = _check_walk(F, d0, dt, steps, replicas, first, "walker")
    box_l = real(F, "box_l", box_l, "box edge", positive=True)
    centres = crowder_array(F, crowders)
    contacts = contact_terms(F, len(centres), sigma, radii, tracer_radius)
    eps = real(F, "eps", eps, "core energy in kT", non_negative=True)
    if not isinstance(start, str) or start not in STARTS:
        raise ValueError(f"{F}: start must be \"origin\" or \"random\", got {start!r}")
    check_walk_geometry(F, centres, contacts.contact, box_l, start == "origin")
    seed = check_seed(F, seed)
    _noise(F, d0, dt)
    if max_bytes is not None:
        max_bytes = count(F, "max_bytes", max_bytes, "host memory budget in bytes", low=64)
    t, keep = _check_recording(F, times, steps, keep_series)
    k = dict(d0=d0, dt=dt, steps=steps, box_l=box_l, sigma=contacts.sigma, eps=eps, seed=seed,
             times=t, keep_series=keep, max_bytes=max_bytes, radii=contacts.radii,
             tracer_radius=contacts.tracer_radius, start=start,
             return_starts=bool(return_starts))
    return Checked(F, k, replicas, first, centres)


def _check_pocket(func: str, barrier: Any, r_b: Any, d0: Any, dt: Any,
                  profile: Any = None) -> Dict[str, Any]:
    p = pocket(func, barrier, r_b, profile)
    k: Dict[str, Any] = {"barrier": p.barrier, "r_b": p.r_b,
         "d0": real(func, "d0", d0, "diffusion coefficient", non_negative=True),
         "dt": real(func, "dt", dt, "time step", positive=True)}
    if p.profile is not None:
        k["profile"] = p.profile
    return k


def escape_plan(k: Dict[str, Any], first: int, count: int) -> "_native._EscapeRun":
    """The native plan of the escape walks of replicas first .. first+count-1
    with the checked arguments `k` (a walk without accel is not pushed)."""
    profile: Optional[RadialProfile] = k.get("profile")
    return {"barrier": profile.barrier if profile is not None else k["barrier"],
            "r_b": k["r_b"], "d0": k["d0"], "dt": k["dt"], "accel": k.get("accel", 0.0),
            "reorient_steps": k.get("reorient_steps", 0), "max_steps": k["max_steps"],
            "seed": k["seed"], "first": first, "count": count,
            "profile_knots": None if profile is None else profile.r,
            "profile_slopes": None if profile is None else profile.slopes()}


def _check_passage(func: str, k: Dict[str, Any], max_steps: Any, replicas: Any, seed: Any,
                   first: Any) -> Checked:
    k["max_steps"] = count(func, "max_steps", max_steps, "largest number of steps of a walk", low=1)
    replicas, first = replica_range(func, replicas, first)
    k["seed"] = check_seed(func, seed)
    _noise(func, k["d0"], k["dt"])
    return Checked(func, k, replicas, first)


def check_residence(barrier: Any, r_b: Any, d0: Any, dt: Any, max_steps: Any, replicas: Any,
                    seed: Any = 0, *, first: Any = 0, profile: Any = None) -> Checked:
    """The checked arguments of :func:`residence_times`; raises what it raises."""
    F = "residence_times"
    return _check_passage(F, _check_pocket(F, barrier, r_b, d0, dt, profile), max_steps, replicas,
                          seed, first)


def check_egress(barrier: Any, r_b: Any, d0: Any, dt: Any, accel: Any, reorient_steps: Any,
                 max_steps: Any, replicas: Any, seed: Any = 0, *, first: Any = 0,
                 reorient_time: Any = None, profile: Any = None) -> Checked:
    """The checked arguments of :func:`egress_times`; raises what it raises."""
    F = "egress_times"
    k = _check_pocket(F, barrier, r_b, d0, dt, profile)
    k["accel"] = real(F, "accel", accel, "random-acceleration force in kT per length unit",
                      non_negative=True)
    k["reorient_steps"] = reorient_period(F, reorient_steps, reorient_time, k["dt"])
    return _check_passage(F, k, max_steps, replicas, seed, first)


_CHECKPOINT_DOC = """
    checkpoint : str, os.PathLike or Checkpoint, optional
        A directory in which the call keeps every finished piece of replicas
        as it completes (see :class:`Checkpoint`).  The same call with the
        same checkpoint reads the finished pieces back and computes only the
        missing ones, so a run that was killed resumes where it stopped; the
        result is bit for bit that of one uninterrupted call.  A checkpoint
        made by a call with other arguments is refused with a ValueError that
        names the first argument that differs."""


def _checkpointed(c: Checked, checkpoint: Any, progress: Progress) -> Any:
    """The checked call `c`, in pieces kept in `checkpoint` (see tovrik_lab.checkpoint)."""
    from .checkpoint import resume
    return resume(c, checkpoint, progress)


def _diffusion(func: str, kind: str, params: Dict[str, Any], plan: Dict[str, Any],
               progress: Progress, run: Callable[..., Any],
               crowders: Optional[np.ndarray] = None) -> DiffusionResult:
    """The run of `plan` (its walkers first .. first+count-1) as a result."""
    report, close = resolve(func, progress, plan["count"], "walker")
    try:
        out = run(plan, report)
    finally:
        close()
    times, blocks = plan["times"], out["blocks"]
    result = DiffusionResult(kind=kind, params=params, first=plan["first"], values=out["values"],
                             unstable=out["flags"].astype(bool), total=out["total"],
                             times=None if times is None else times.astype(np.int64),
                             series_sums=None if blocks is None else SeriesSums(*blocks),
                             series=out["series"], crowders=crowders)
    warn_unreliable(func, result, stacklevel=3)
    return result


def free_diffusion(d0: float, dt: float, steps: int, replicas: int, seed: int = 0, *,
                   first: int = 0, times: Optional[Any] = None, progress: Progress = False,
                   keep_series: bool = False, checkpoint: Checkpointed = None) -> DiffusionResult:
    """Free-tracer diffusion, replica by replica.

    Each replica is a tracer that starts at the origin and moves by pure
    Brownian motion (Euler-Maruyama steps with Gaussian increments of variance
    ``2 d0 dt`` per axis), with no forces and no boundaries.

    Parameters
    ----------
    d0 : float
        Diffusion coefficient, in length^2 / time; finite, zero or positive.
    dt : float
        Time step, in time units; positive and finite.
    steps : int
        Number of steps per replica, at least 1; the elapsed time is ``steps * dt``.
    replicas : int
        Number of replicas this call computes, at least 1.
    seed : int, optional
        Seed of the ensemble, 0 <= seed < 2**64.  Replica ``i`` walks on the
        random stream fixed by ``seed`` and ``i``.
    first : int, optional
        Index of the first replica computed: the call computes replicas
        ``first .. first + replicas - 1`` of the ensemble.
    times : array_like of int, optional
        Step counts at which to record the ensemble mean-squared displacement:
        strictly increasing, each between 1 and ``steps`` (see :func:`log_times`).
        Recording never changes a replica's draws or values.  The recorded
        sums of the replicas being computed stay within the host memory budget
        (``TOVRIK_MAX_BYTES``, or 256 MiB) whatever the number of threads:
        with many times and a small budget fewer replicas run at once, down to
        one small group.
    progress : bool or callable, optional
        True shows a progress bar (with tqdm installed); a callable receives
        ``(done, total)`` in replicas from time to time on the calling thread.
    keep_series : bool, optional
        Also keep every replica's squared displacement at every recorded time
        (``result.series``, replicas x times).  Off by default: the ensemble
        MSD is streamed and takes no memory per replica; kept series must fit
        the host memory budget.

    Returns
    -------
    DiffusionResult
        ``values`` (each replica's squared displacement), ``deff``, ``stderr``,
        ``ci()``, and with ``times`` the ``msd``, ``msd_stderr``, ``d_of_t``
        and ``alpha`` series.  ``deff`` is bit for bit
        ``tovrik.free_diffusion_deff(d0, dt, steps, replicas, seed)`` when
        ``first`` is 0.

    Raises
    ------
    TypeError, ValueError
        For an argument of the wrong type or outside its range (the message
        names it), before any work.
    MemoryError
        When the kept series do not fit the host budget.
    EngineError
        For a failure inside the engine.
    KeyboardInterrupt
        On Ctrl-C; the module stays usable.

    Notes
    -----
    The estimate is ``MSD / (6 t)``: its expected value is ``d0`` for any
    ``steps``, with a relative standard deviation of ``sqrt(2 / (3 R))`` for
    ``R`` replicas.

    Examples
    --------
    >>> import tovrik_lab as tl
    >>> r = tl.free_diffusion(1.0, 0.01, 1000, 2000, seed=1)
    >>> lo, hi = r.ci(0.95)
    """
    c = check_free(d0, dt, steps, replicas, seed, first=first, times=times,
                   keep_series=keep_series)
    if checkpoint is not None:
        return cast(DiffusionResult, _checkpointed(c, checkpoint, progress))
    k = c.kwargs
    params = {"d0": k["d0"], "dt": k["dt"], "steps": k["steps"], "seed": k["seed"]}
    plan: _native._FreeRun = {
        "d0": k["d0"], "dt": k["dt"], "steps": k["steps"], "seed": k["seed"], "first": c.first,
        "count": c.replicas, "times": k["times"], "keep_series": k["keep_series"],
        "max_bytes": None}
    return _diffusion(c.func, "free", params, dict(plan), progress, _native.free_run)


def crowded_diffusion(d0: float, dt: float, steps: int, replicas: int, box_l: float,
                      crowders: Any, sigma: Optional[float], eps: float, seed: int = 0, *,
                      first: int = 0, times: Optional[Any] = None, progress: Progress = False,
                      keep_series: bool = False, max_bytes: Optional[int] = None,
                      radii: Optional[Any] = None, tracer_radius: float = 0.0,
                      start: str = "origin", return_starts: bool = False,
                      checkpoint: Checkpointed = None) -> DiffusionResult:
    """Diffusion of a tracer among fixed crowder spheres, walker by walker.

    Each walker is a tracer that starts at the origin, the corner (0, 0, 0) of
    a cubic periodic box of side ``box_l`` (or, with ``start="random"``, at a
    random point of the free space), and moves by overdamped Brownian
    dynamics among fixed crowders, repelled by each through a
    Weeks-Chandler-Andersen core.  The walker itself is never wrapped into the
    box: periodicity enters only through the minimum-image distance to each
    crowder, so the squared displacement is that of the unwrapped trajectory.

    Parameters
    ----------
    d0 : float
        Free diffusion coefficient, in length^2 / time, zero or positive;
        also the mobility (energies are in kT).
    dt : float
        Time step, in time units; positive (see Notes for how small).
    steps : int
        Number of steps per walker, at least 1.
    replicas : int
        Number of walkers this call computes, at least 1.
    box_l : float
        Edge of the periodic cubic box, in length units; positive.
    crowders : array_like, shape (N, 3)
        Crowder centres: a numpy array (a C-contiguous float64 array is read
        straight from its memory), a list of lists or tuples, or a DataFrame
        whose columns ``x``, ``y`` and ``z`` are read by name; finite entries.
        May be empty.  A centre outside the box stands for its periodic image
        inside it: the walk sees every crowder at its nearest image, so
        shifting a centre by whole boxes changes nothing.
    sigma : float or None
        Contact distance of the crowder core, in length units, zero or
        positive: the separation of tracer and crowder centres at which the
        core repels with ``eps`` (see Notes).  None with ``radii``.
    eps : float
        Energy of the core, in kT; zero or positive.
    seed : int, optional
        Seed of the ensemble, 0 <= seed < 2**64; walker ``i`` walks on the
        random stream fixed by ``seed`` and ``i``.
    first : int, optional
        Index of the first walker computed: the call computes walkers
        ``first .. first + replicas - 1`` of the ensemble.
    times : array_like of int, optional
        Step counts at which to record the ensemble MSD (see :func:`log_times`).
        The recorded sums of the walkers being computed stay within
        ``max_bytes`` whatever the number of threads.
    progress : bool or callable, optional
        True shows a progress bar (with tqdm installed); a callable receives
        ``(done, total)`` in walkers.
    keep_series : bool, optional
        Also keep every walker's squared displacement at every recorded time;
        they must fit the host budget.
    max_bytes : int, optional
        Host memory budget in bytes, at least 64: the walkers run in batches of
        ``max_bytes / 64``, and the recorded sums of the walkers being
        computed stay within it too (with many times and a small budget fewer
        walkers run at once, down to one small group).  Default:
        ``TOVRIK_MAX_BYTES``, or 256 MiB.  The budget never changes a result.
    radii : array_like, shape (N,), optional
        One radius per crowder, zero or positive, in place of ``sigma`` (which
        must then be None): crowder ``i``'s contact distance is
        ``tracer_radius + radii[i]``, and its core, the cell list and the
        stability check use that distance.  With every radius equal to a
        ``sigma`` and no tracer radius, every walker's value is bit for bit
        that of the ``sigma`` walk.
    tracer_radius : float, optional
        The tracer's radius, added to every crowder's radius (with ``radii``
        only).
    start : {"origin", "random"}, optional
        Where the walkers start: all at the origin (the default), or each at
        a point drawn uniformly from the space its centre may enter (at least
        each crowder's contact distance from it).  A walker's start is drawn
        from a stream of its own fixed by ``seed`` and its number, apart from
        its increments, which are those of the origin start: values stay
        reproducible and shards combine exactly.  Random starts sample the
        crowders around every point of the box, so that D(t) carries no trace
        of one start point; the long-time D is the same.
    return_starts : bool, optional
        Also return where every walker started, ``result.starts``
        (replicas x 3).

    Returns
    -------
    DiffusionResult
        Per-walker squared displacements and unstable flags, ``deff``,
        ``stderr``, ``ci()``, and with ``times`` the MSD(t), D(t) and alpha(t)
        series, and ``excluded_fraction``.  ``deff`` is bit for bit
        ``tovrik.crowded_diffusion_deff(...)`` with the same arguments when
        ``first`` is 0.

    Raises
    ------
    TypeError, ValueError
        For an argument of the wrong type or outside its range, crowders of
        the wrong shape or with non-finite entries, a core whose cutoff
        ``2^(1/6) sigma`` reaches beyond half the box, or a crowder whose
        contact distance holds the origin where the walkers start, each with
        its own message, before any work.
    MemoryError
        When the kept series do not fit the budget.
    EngineError
        For a failure inside the engine.

    Warns
    -----
    RuntimeWarning
        When some walkers were unstable: the time step is too large for the
        core.

    Notes
    -----
    The core is the Lennard-Jones potential cut at its minimum and shifted,
    ``U(r) = 4 eps [(sigma/r)^12 - (sigma/r)^6] + eps`` for
    ``r < 2^(1/6) sigma`` and 0 beyond, where ``r`` is the distance between
    the tracer's and the crowder's centres.  So ``sigma`` is the contact
    distance of the pair, not a crowder diameter: for a point tracer it is the
    crowder's radius-like exclusion distance.  :func:`volume_fraction` treats
    ``sigma`` as a crowder diameter; the same number therefore describes
    crowders of diameter ``sigma`` when the tracer is as large as a crowder.
    The fraction of the box the tracer's centre cannot enter, which theory
    calls ``phi``, is ``result.excluded_fraction`` (:func:`excluded_fraction`):
    for the lattice of :func:`cubic_lattice` (10.0, 10) and ``sigma`` 0.5 it is
    0.52, eight times ``volume_fraction(1000, 0.5, 10.0)``.  The long-time
    ``deff / d0`` of a tracer among dilute fixed obstacles is
    ``2 / (2 + phi)``, with ``phi`` the excluded fraction of the core's
    effective contact distance (``excluded_fraction(..., eps=eps)``).

    The step is unstable when the drift of one step, ``d0 * |F| * dt``, is
    longer than the contact distance (``sigma``, or with ``radii`` the
    smallest contact distance among the crowders acting on the tracer): the
    tracer then jumps deep into a core and is flung out.  Keep
    ``sqrt(2 d0 dt)`` well below the smallest contact distance (a twentieth
    of it or less); walkers whose integration went unstable are flagged in
    ``unstable`` and counted in a RuntimeWarning.

    With :func:`cubic_lattice` crowders the origin lies half a lattice
    spacing from the nearest crowders along each axis; every walker starting
    there meets its cage at the same time, which leaves a dip in D(t) before
    the plateau.  ``start="random"`` removes it.
    """
    c = check_crowded(d0, dt, steps, replicas, box_l, crowders, sigma, eps, seed, first=first,
                      times=times, keep_series=keep_series, max_bytes=max_bytes, radii=radii,
                      tracer_radius=tracer_radius, start=start, return_starts=return_starts)
    if checkpoint is not None:
        return cast(DiffusionResult, _checkpointed(c, checkpoint, progress))
    k, centres = c.kwargs, c.crowders
    assert centres is not None
    r = k["radii"]
    params = {"d0": k["d0"], "dt": k["dt"], "steps": k["steps"], "box_l": k["box_l"],
              "sigma": k["sigma"], "eps": k["eps"], "seed": k["seed"], "n_crowders": len(centres),
              "crowders_crc32": zlib.crc32(centres.data)}
    if r is not None:
        params.update(radii_crc32=zlib.crc32(r.data), tracer_radius=k["tracer_radius"])
    if k["start"] != "origin":
        params["start"] = k["start"]
    plan: _native._CrowdedRun = {
        "d0": k["d0"], "dt": k["dt"], "steps": k["steps"], "box_l": k["box_l"],
        "crowders": centres, "sigma": 0.0 if k["sigma"] is None else k["sigma"], "eps": k["eps"],
        "seed": k["seed"], "first": c.first, "count": c.replicas, "times": k["times"],
        "keep_series": k["keep_series"], "max_bytes": k["max_bytes"], "radii": r,
        "tracer_radius": k["tracer_radius"], "start": k["start"]}
    contact = np.full(len(centres), k["sigma"]) if r is None else k["tracer_radius"] + r
    if k["start"] == "random":
        check_free_space(c.func, centres, contact, k["box_l"])
    excluded = walk_fraction(centres, contact, k["box_l"])
    result = _diffusion(c.func, "crowded", params, dict(plan), progress, _native.crowded_run,
                        crowders=centres.copy())
    result.radii = None if r is None else r.copy()
    result.excluded_fraction = excluded
    if k["return_starts"]:
        result.starts = _native.walk_starts(plan)
    return result


def _passage(func: str, kind: str, params: Dict[str, Any], first: int, replicas: int,
             progress: Progress) -> PassageResult:
    """Replicas first .. first+replicas-1 of an escape ensemble as a result."""
    plan = escape_plan(params, first, replicas)
    report, close = resolve(func, progress, replicas, "replica")
    try:
        out = _native.escape_run(plan, report)
    finally:
        close()
    result = PassageResult(kind=kind, params=params, first=first, values=out["values"],
                           escaped=out["flags"] == 0, total=out["total"])
    warn_unreliable(func, result, stacklevel=3)
    return result


_POCKET_NOTES = """
    Notes
    -----
    A ligand starts at the centre of a spherical pocket and diffuses by
    overdamped Brownian dynamics (Euler-Maruyama, mobility ``d0``, energies in
    kT) in the radial potential ``U(r) = barrier * (3 s^2 - 2 s^3)`` with
    ``s = r / r_b``: zero at the centre, ``barrier`` at the bottleneck sphere
    of radius ``r_b``, flat at both ends; or in the free energy W(r) of a
    :class:`RadialProfile` (the force ``-W'(r) p / r`` of its spline).  A
    replica's first-passage time is the first step count at which it
    reaches ``r_b``, times ``dt``.

    The walk looks at the bottleneck once per step and so escapes late, by
    about ``0.58 sqrt(2 d0 dt) dT/dr_b`` (a few per cent at
    ``sqrt(2 d0 dt) = r_b / 50``); a RuntimeWarning names the largest ``dt``
    that keeps this bias of the mean first-passage time within 1 %
    (:func:`advised_dt`, checked against :func:`mfpt_exact`).  A replica
    still in the pocket after ``max_steps`` is censored: ``mean`` is then a
    lower bound, while ``mfpt``, ``mfpt_ci()`` and ``survival()`` of the
    result treat it as censored."""


def residence_times(barrier: Optional[float], r_b: float, d0: float, dt: float, max_steps: int,
                    replicas: int, seed: int = 0, *, first: int = 0,
                    progress: Progress = False, profile: Optional[RadialProfile] = None,
                    checkpoint: Checkpointed = None) -> PassageResult:
    """Residence times: first-passage times out of the pocket under plain
    Brownian dynamics; their mean is ``1 / k_off``.

    Parameters
    ----------
    barrier : float or None
        Height of the barrier at the bottleneck, in kT; finite (a negative
        value pushes the ligand out).  None with `profile`.
    r_b : float
        Bottleneck radius, in length units; positive (with `profile`: its
        last radius).
    d0 : float
        Diffusion coefficient of the ligand, in length^2 / time; zero or positive.
    dt : float
        Time step, in time units; positive.
    max_steps : int
        Largest number of steps of one walk, at least 1; a replica that has
        not escaped by then is censored at ``max_steps * dt``.
    replicas : int
        Number of replicas this call computes, at least 1.
    seed : int, optional
        Seed of the ensemble, 0 <= seed < 2**64; replica ``i`` walks on the
        random stream fixed by ``seed`` and ``i``.
    first : int, optional
        Index of the first replica computed.
    progress : bool or callable, optional
        True shows a progress bar (with tqdm installed); a callable receives
        ``(done, total)`` in replicas.
    profile : RadialProfile, optional
        A tabulated free energy W(r) instead of the built-in barrier (give
        ``barrier=None`` and ``r_b=profile.r_b``).

    Returns
    -------
    PassageResult
        ``values`` (each replica's time), ``escaped``, ``censored``, ``mean``
        (bit for bit ``tovrik.mean_residence_time(...)`` when ``first`` is 0),
        ``stderr`` and the bootstrap interval ``ci()``.

    Raises
    ------
    TypeError, ValueError
        For an argument of the wrong type or outside its range, before any work.
    EngineError
        For a failure inside the engine.

    Warns
    -----
    RuntimeWarning
        When more than 2 % of the replicas did not escape within
        ``max_steps``, or when ``dt`` biases the mean first-passage time by
        more than 1 %.
    """
    c = check_residence(barrier, r_b, d0, dt, max_steps, replicas, seed, first=first,
                        profile=profile)
    if checkpoint is not None:
        return cast(PassageResult, _checkpointed(c, checkpoint, progress))
    k = c.kwargs
    _warn_dt(c.func, k)
    return _passage(c.func, "residence", dict(k), c.first, c.replicas, progress)


def egress_times(barrier: Optional[float], r_b: float, d0: float, dt: float, accel: float,
                 reorient_steps: Optional[int], max_steps: int, replicas: int, seed: int = 0, *,
                 first: int = 0, progress: Progress = False,
                 reorient_time: Optional[float] = None,
                 profile: Optional[RadialProfile] = None,
                 checkpoint: Checkpointed = None) -> PassageResult:
    """tauRAMD egress times: first-passage times out of the pocket under a
    random-acceleration force of constant magnitude whose direction is redrawn
    every ``reorient_steps`` steps; their means rank true residence times.

    Parameters
    ----------
    barrier : float or None
        Height of the barrier at the bottleneck, in kT; finite.  None with
        `profile`.
    r_b : float
        Bottleneck radius, in length units; positive (with `profile`: its
        last radius).
    d0 : float
        Diffusion coefficient of the ligand, in length^2 / time; zero or positive.
    dt : float
        Time step, in time units; positive.
    accel : float
        Magnitude of the random-acceleration force, zero (no force) or
        positive.  It is a force, in kT per length unit (not an acceleration:
        the walk is overdamped), so it adds a drift of ``d0 * accel`` per
        unit time along its direction, and pushing the ligand across the
        whole pocket does ``accel * r_b`` kT of work.  See Notes for how to
        choose it.
    reorient_steps : int or None
        Period, in steps, of redrawing the force's direction (uniform on the
        sphere); 0 draws it once.  None when `reorient_time` is given.
    max_steps : int
        Largest number of steps of one walk, at least 1.
    replicas : int
        Number of replicas this call computes, at least 1.
    seed : int, optional
        Seed of the ensemble, 0 <= seed < 2**64.
    first : int, optional
        Index of the first replica computed.
    progress : bool or callable, optional
        True shows a progress bar (with tqdm installed); a callable receives
        ``(done, total)`` in replicas.
    reorient_time : float, optional
        The reorientation period in time units instead of `reorient_steps`
        (give exactly one of them): rounded to the nearest whole number of
        steps, at least one; ``math.inf`` draws the direction once.  Unlike
        a count of steps it means the same push at any ``dt``.
    profile : RadialProfile, optional
        A tabulated free energy W(r) instead of the built-in barrier (give
        ``barrier=None`` and ``r_b=profile.r_b``).

    Returns
    -------
    PassageResult
        ``values``, ``escaped``, ``censored``, ``mean`` (bit for bit
        ``tovrik.tauramd_egress_time(...)`` when ``first`` is 0), ``stderr``
        and the bootstrap interval ``ci()``.

    Raises
    ------
    TypeError, ValueError
        For an argument of the wrong type or outside its range, before any work.
    EngineError
        For a failure inside the engine.

    Warns
    -----
    RuntimeWarning
        When more than 2 % of the replicas did not escape within
        ``max_steps``, or when ``dt`` biases the mean first-passage time of
        the plain walk in this pocket by more than 1 %.
    """
    c = check_egress(barrier, r_b, d0, dt, accel, reorient_steps, max_steps, replicas, seed,
                     first=first, reorient_time=reorient_time, profile=profile)
    if checkpoint is not None:
        return cast(PassageResult, _checkpointed(c, checkpoint, progress))
    k = c.kwargs
    _warn_dt(c.func, k)
    return _passage(c.func, "egress", dict(k), c.first, c.replicas, progress)


def _warn_dt(func: str, k: Dict[str, Any]) -> None:
    message = dt_warning(func, k["barrier"], k["r_b"], k["d0"], k["dt"], k.get("profile"))
    if message:
        warnings.warn(message, RuntimeWarning, stacklevel=3)


_EGRESS_NOTES = """

    The push shortens the escape by lowering the barrier along its direction
    by up to its work across the pocket, ``accel * r_b`` kT.  On six pockets
    of known residence time (bench/bench_tauramd.py, barriers 2 to 7 kT), a
    work of up to about one and a half times the barrier kept the ranking of
    the pockets exact and shortened the walks 1.5-fold; about three times the
    barrier shortened them 3-fold with a rank correlation (Kendall's tau) of
    0.97; five times or more broke the ranking (tau 0.7 and below), as every
    ligand then leaves in about the drift time ``r_b / (d0 * accel)``,
    whatever its barrier.  Keep the direction for about the time the ligand
    needs to diffuse across the pocket, ``reorient_time = r_b^2 / (6 d0)``: a
    direction redrawn much more often averages the push away, and the same
    speed-up then costs twice the force and the ranking.  Without exact
    answers, check a ranking by halving ``accel``."""

residence_times.__doc__ = (residence_times.__doc__ or "") + _POCKET_NOTES
egress_times.__doc__ = (egress_times.__doc__ or "") + _POCKET_NOTES + _EGRESS_NOTES
for _f in (free_diffusion, crowded_diffusion, residence_times, egress_times):
    _doc = _f.__doc__ or ""
    _at = _doc.index("\n\n    Returns\n")
    _f.__doc__ = _doc[:_at] + _CHECKPOINT_DOC + _doc[_at:]
del _f, _doc, _at


def log_times(steps: int, n: int = 20) -> np.ndarray:
    """About `n` step counts spaced evenly in log time from 1 to `steps`.

    Parameters
    ----------
    steps : int
        The last step count, between 1 and 2**63 - 1 (always included).
    n : int, optional
        The number of counts wanted, at least 1; fewer are returned when the
        rounded counts coincide at short times.

    Returns
    -------
    numpy.ndarray
        Strictly increasing int64 step counts, suitable for ``times=``.
    """
    steps = count("log_times", "steps", steps, "last step count", low=1, high=2**63 - 1)
    n = count("log_times", "n", n, "number of times", low=1)
    # Once the largest gap of the geometric grid, steps * (1 - steps**(-1 / (n - 1))),
    # is at most half a step, every count from 1 to steps is some point's
    # nearest: that grid is the whole range, made without its n points.
    # Below that n is under 2 steps ln(steps) + 2, so the grid stays small.
    if n - 1 >= 2.0 * steps * math.log(steps):
        return np.arange(1, steps + 1, dtype=np.int64)
    # The last point is steps itself, appended exactly: as a float it may not
    # be (nor fit int64).
    points = np.round(np.geomspace(1.0, float(steps), n)[:-1])
    below = points[points < steps].astype(np.int64)
    return np.unique(np.append(below, np.int64(steps)))


def cubic_lattice(box_l: float, n: int) -> np.ndarray:
    """``n**3`` crowder centres on a cubic lattice spanning a box of side `box_l`.

    Parameters
    ----------
    box_l : float
        Edge of the box, in length units; positive.
    n : int
        Lattice points per axis, zero or more.

    Returns
    -------
    numpy.ndarray, shape (n**3, 3)
        The centres of the ``n**3`` cells of side ``box_l / n``, z fastest:
        exactly the points of ``tovrik.cubic_lattice(box_l, n)``.  The origin,
        where walkers start, lies half a spacing from the nearest ones.
    """
    F = "cubic_lattice"
    box_l = real(F, "box_l", box_l, "box edge", positive=True)
    n = count(F, "n", n, "lattice points per axis", low=0, high=2**21)
    return _native.cubic_lattice(box_l, n)


def volume_fraction(n_crowders: int, sigma: float, box_l: float) -> float:
    """Volume fraction of `n_crowders` spheres of diameter `sigma` in a cube of
    edge `box_l`: ``n pi sigma^3 / 6 / box_l^3``, as ``tovrik.volume_fraction``
    computes it.

    Notes
    -----
    Here ``sigma`` is a crowder diameter, while the diffusion functions use
    ``sigma`` as the contact distance of tracer and crowder centres.
    """
    F = "volume_fraction"
    n = count(F, "n_crowders", n_crowders, "number of crowders")
    sigma = real(F, "sigma", sigma, "crowder diameter", non_negative=True)
    box_l = real(F, "box_l", box_l, "box edge", positive=True)
    return _native.volume_fraction(n, sigma, box_l)
