"""Result objects of the ensemble estimators, and the combination of shards.

A result holds every replica's value in replica order, the index of its
first replica, and the estimate formed from them exactly as the matching
``tovrik`` function forms it: the sum over replicas along the fixed tree of
the whole ensemble (a tree fixed by the replica count alone), then the
function's own formula, which the engine owns (every estimate, mean,
standard error and warning text here comes from it; the standard errors from
the tree sums of the values and of their squares, so that they too are the
same bits however the replicas were cut).  Results of adjacent replica ranges
combine into the result of their union, bit for bit the result of one call.
"""
from __future__ import annotations

import math
import os
import warnings
from dataclasses import dataclass
from statistics import NormalDist
from typing import TYPE_CHECKING, Any, Dict, Iterable, List, Optional, Sequence, Tuple, Union

import numpy as np

from . import _native
from ._checks import native_array
from .crowders import VolumeFraction
from .fits import DeffFit, fit_slope
from .survival import CENSORED_WARNING, PassageStatistics


@dataclass(frozen=True, eq=False)
class SeriesSums:
    """The partial sums of recorded series over a replica range: its maximal
    aligned blocks (level, index) with one row of sums each (the series
    values at every recorded time, then their squares)."""

    begin: int
    level: np.ndarray
    index: np.ndarray
    sums: np.ndarray

    def __post_init__(self) -> None:
        self.__setstate__(dict(self.__dict__))

    def __setstate__(self, state: Dict[str, Any]) -> None:
        # The arrays are read from memory by the native module; unpickled
        # buffers may sit at odd addresses.
        object.__setattr__(self, "begin", int(state["begin"]))
        object.__setattr__(self, "level", native_array(state["level"], np.uint8))
        object.__setattr__(self, "index", native_array(state["index"], np.uint64))
        object.__setattr__(self, "sums", native_array(state["sums"], np.float64))

    @property
    def blocks(self) -> "_native._Blocks":
        return (self.begin, self.level, self.index, self.sums)

    def totals(self) -> np.ndarray:
        return _native.series_totals(self.blocks)

    def merged(self, right: "SeriesSums") -> "SeriesSums":
        return SeriesSums(*_native.series_merge(self.blocks, right.blocks))


def _normal_interval(estimate: float, stderr: float, level: float) -> Tuple[float, float]:
    _check_level(level)
    z = NormalDist().inv_cdf(0.5 + level / 2.0)
    return (estimate - z * stderr, estimate + z * stderr)


def _check_level(level: float) -> None:
    if not (isinstance(level, (int, float)) and 0.0 < level < 1.0):
        raise ValueError(f"ci: level must lie strictly between 0 and 1, got {level!r}")


@dataclass(frozen=True)
class Counts:
    """What a result knows of its per-replica values: their number, how many
    are flagged (unstable walkers, or replicas that did not escape), the sum
    of their squares along the fixed tree, and whether per-replica series
    were kept.  A result summarised on a cluster holds only these; its values
    stay where its shards wrote them."""

    replicas: int
    flagged: int
    squares: float
    series_kept: bool = False
    starts_kept: bool = False

    @classmethod
    def of(cls, values: np.ndarray, flagged: int, first: int,
           series: Optional[np.ndarray] = None) -> "Counts":
        squares = _native.series_totals(_native.moments(native_array(values), first))[1]
        return cls(len(values), int(flagged), float(squares), series is not None)


_PER_REPLICA = frozenset({"values", "unstable", "escaped", "series", "starts"})


class _Result:
    """What both results share: their counts, saving, tables and summaries.
    The per-replica arrays of a result that holds only its counts are
    missing attributes, which say where the arrays are."""

    store: Optional[str] = None  # the checkpoint holding the values, if any
    _counts: Counts

    @property
    def replicas(self) -> int:
        """Number of replicas held."""
        return self._counts.replicas

    @property
    def has_values(self) -> bool:
        """Whether the per-replica arrays are held (False for a result summarised
        on a cluster with ``values=False``)."""
        return "values" in self.__dict__

    def __setstate__(self, state: Dict[str, Any]) -> None:
        # Results pickled before they kept their counts.
        if "_counts" not in state:
            values: np.ndarray = state["values"]
            if "unstable" in state:
                flagged = int(np.count_nonzero(state["unstable"]))
            else:
                flagged = len(values) - int(np.count_nonzero(state["escaped"]))
            state["_counts"] = Counts.of(values, flagged, state["first"], state.get("series"))
        if "unstable" in state:  # results pickled before walks could return their starts
            state.setdefault("starts", None)
        self.__dict__.update(state)

    def to_dataframe(self) -> Any:
        """The per-replica values as a pandas DataFrame (pandas is optional).

        Returns
        -------
        pandas.DataFrame
            One row per replica, indexed by its number (``replica``): for a
            diffusion result ``sq_displacement`` (length²) and ``unstable``
            (and where each walker started, ``x0``, ``y0``, ``z0``, when the
            call returned the starts); for a passage result ``passage_time`` (time) and ``escaped``
            (False: censored at ``max_steps * dt``).

        Raises
        ------
        ImportError
            Without pandas.
        """
        from .tables import replica_frame
        return replica_frame(self)  # type: ignore[arg-type]

    def to_xarray(self) -> Any:
        """The result as an xarray Dataset, for netCDF or zarr (xarray is optional).

        Returns
        -------
        xarray.Dataset
            Per replica (dimension ``replica``, the replica numbers): the
            values (``sq_displacement`` or ``passage_time``) and flags
            (``unstable`` or ``escaped``), when held.  For a diffusion result
            with recorded times (dimension ``time``, coordinates ``step`` and
            ``t``): ``msd``, ``msd_stderr``, ``d_of_t``, ``alpha`` and, when
            kept, ``series`` (replica x time); the returned ``starts``
            (replica x ``xyz``); the crowders of a crowded result (``crowder``
            x ``xyz``) and their ``radii``; a profile's table ``profile_r``,
            ``profile_w`` (``profile_point``).  Attributes: the estimator,
            every other parameter of the call that is not None, the replica
            range, the estimate with its standard error and flagged count,
            the excluded fraction, and the tovrik version.

        Raises
        ------
        ImportError
            Without xarray.
        """
        from .tables import xarray_dataset
        return xarray_dataset(self)  # type: ignore[arg-type]

    def save(self, path: Union[str, "os.PathLike[str]"]) -> None:
        """Writes the result into one self-describing file (``.npz`` layout).

        The file holds the per-replica values and flags, the recorded times,
        series and the sums that let it combine exactly with other results,
        every parameter of the call (the crowders, their radii and a
        profile's table as arrays), the returned starts and the excluded
        fraction, the seed, the replica range, the estimate and the tovrik
        version; numpy and any zip
        reader read it without tovrik (its layout: docs/files.md).  It is
        written into a temporary file and renamed, so a crash never leaves a
        torn file.  :func:`tovrik_lab.load` reads it back, bit for bit.

        Parameters
        ----------
        path : str or os.PathLike
            The file to write (replaced if it exists); ``.npz`` is customary.
        """
        from .files import save
        save(self, path)  # type: ignore[arg-type]

    def __repr__(self) -> str:
        from .display import text
        return text(self)  # type: ignore[arg-type]

    def _repr_html_(self) -> str:
        from .display import html_table
        return html_table(self)  # type: ignore[arg-type]

    if not TYPE_CHECKING:  # the arrays keep their declared types for type checkers
        def __getattr__(self, name: str) -> Any:
            # Also reached when a property of the class (mfpt, say) needs the
            # per-replica arrays and they are not held.
            if ("_counts" in self.__dict__ and not self.has_values
                    and (name in _PER_REPLICA or hasattr(type(self), name))):
                store = self.__dict__.get("store")
                where = (f"they stay in the checkpoint {store!r}, and tovrik_lab.load({store!r}) "
                         "reads them" if store else
                         "they were not kept (values=False without a checkpoint)")
                raise AttributeError(f"{type(self).__name__}.{name}: this result holds the "
                                     f"summary of its {self.replicas} replicas only; {where}")
            raise AttributeError(f"{type(self).__name__!r} object has no attribute {name!r}")


class DiffusionResult(_Result):
    """Per-replica result of a free or crowded diffusion ensemble.

    Attributes
    ----------
    kind : {"free", "crowded"}
        The estimator that produced it.
    params : dict
        The arguments of the call other than the replica range.
    first : int
        Index of the first replica; ``values[i]`` belongs to replica ``first + i``.
    values : numpy.ndarray
        Squared displacement of every replica after the last step, in length
        units squared, in replica order (float64).
    unstable : numpy.ndarray
        Per replica, whether its integration was unstable (bool): some step
        had a force-driven displacement longer than ``sigma``, or the final
        squared displacement is not finite.  Always False for free walks.
    n_unstable : int
        Number of unstable replicas.
    deff : float
        Effective diffusion coefficient MSD / (6 t), bit for bit what the
        matching ``tovrik`` function returns for these replicas (for a result
        that starts at replica 0).
    stderr : float
        Standard error of ``deff`` over the replicas (NaN for one replica).
    times : numpy.ndarray or None
        The recorded step counts, when ``times=`` was given.
    msd, msd_stderr : numpy.ndarray or None
        Ensemble mean-squared displacement at each recorded time, and its
        standard error.
    d_of_t : numpy.ndarray or None
        The apparent diffusion coefficient MSD(t) / (6 t) at each recorded
        time; its last entry equals ``deff`` when the last time is ``steps``.
    alpha : numpy.ndarray or None
        The local exponent d ln MSD / d ln t (1 for free diffusion, below 1
        while the tracer is caged).
    series : numpy.ndarray or None
        Per replica, the squared displacement at each recorded time
        (replicas x times), when ``keep_series=True``.
    excluded_fraction : VolumeFraction or None
        For a crowded walk, the fraction of the box its tracer's centre
        cannot enter (:func:`excluded_fraction` of its crowders and contact
        distances): the ``phi`` to compare with theory, not the crowders' own
        volume fraction.  None for free walks.
    starts : numpy.ndarray or None
        Where each walker started (replicas x 3), when a crowded walk was
        asked for them (``return_starts=True``); per-replica, so not held by
        a result summarised on a cluster.
    crowders : numpy.ndarray or None
        The crowder centres of a crowded ensemble (N x 3), as the call took them.
    radii : numpy.ndarray or None
        The crowders' radii of a crowded ensemble run with ``radii=``.
    store : str or None
        The checkpoint that holds the per-replica arrays of a result
        summarised on a cluster (see ``has_values``).
    """

    values: np.ndarray
    unstable: np.ndarray
    series: Optional[np.ndarray]
    starts: Optional[np.ndarray]
    crowders: Optional[np.ndarray] = None
    radii: Optional[np.ndarray] = None
    excluded_fraction: Optional[VolumeFraction] = None

    def __init__(self, *, kind: str, params: Dict[str, Any], first: int,
                 values: Optional[np.ndarray], unstable: Optional[np.ndarray], total: float,
                 times: Optional[np.ndarray] = None, series_sums: Optional[SeriesSums] = None,
                 series: Optional[np.ndarray] = None, crowders: Optional[np.ndarray] = None,
                 counts: Optional[Counts] = None, store: Optional[str] = None,
                 excluded_fraction: Optional[VolumeFraction] = None,
                 starts: Optional[np.ndarray] = None,
                 radii: Optional[np.ndarray] = None) -> None:
        self.kind = kind
        self.excluded_fraction = excluded_fraction
        self.params = dict(params)
        self.first = int(first)
        self._total = float(total)
        self.crowders = crowders
        self.radii = radii
        self.store = store
        if values is not None:
            assert unstable is not None
            self.values, self.unstable, self.series = values, unstable, series
            self.starts = starts
            counts = Counts.of(values, int(np.count_nonzero(unstable)), first, series)
        elif counts is None:
            raise TypeError("DiffusionResult: give the values or their counts")
        else:
            if not counts.series_kept:
                self.series = None
            if not counts.starts_kept:
                self.starts = None
        self._counts = counts
        n = counts.replicas
        steps = float(params["steps"])
        dt = float(params["dt"])
        self.n_unstable = counts.flagged
        self.deff: float = _native.deff(kind, self._total, n, steps, dt)
        self.stderr: float = _native.deff_stderr(self._total, counts.squares, n, steps, dt)
        self._series_sums = series_sums
        self.times = times
        self.msd = self.msd_stderr = self.d_of_t = self.alpha = None
        if times is not None and series_sums is not None:
            k = len(times)
            totals = series_sums.totals()
            s1, s2 = totals[:k], totals[k:]
            t = times.astype(np.float64)
            self.msd = _native.mean(s1, n)
            self.msd_stderr = _native.stderr(s1, s2, n)
            self.d_of_t = _native.deff(kind, s1, n, t, dt)
            with np.errstate(divide="ignore", invalid="ignore"):
                self.alpha = (np.gradient(np.log(self.msd), np.log(t)) if k >= 2
                              else np.full(k, math.nan))

    def ci(self, level: float = 0.95) -> Tuple[float, float]:
        """Confidence interval of ``deff`` at `level`, from the normal
        approximation of the replica mean (the replicas are independent and
        their squared displacements have finite variance)."""
        return _normal_interval(self.deff, self.stderr, level)

    def fit_deff(self, t_min: float = 0.0) -> DeffFit:
        """The diffusion coefficient from the slope of the recorded MSD(t).

        Fits ``MSD(t) = 6 D t + c`` by least squares over the recorded times
        ``t = times * dt`` at or after `t_min`, so that the estimate rests on
        the whole plateau of D(t) rather than on its last point, and gives
        its standard error.

        Parameters
        ----------
        t_min : float, optional
            The earliest time fitted, in the time units of ``dt``: past the
            caging of the tracer, where D(t) has levelled off.

        Returns
        -------
        DeffFit
            ``(deff, stderr, t_min, n_times)``, with ``ci(level)``.

        Raises
        ------
        ValueError
            When the result did not record its series (run with ``times=``
            and ``keep_series=True``) or fewer than two times are fitted.

        Notes
        -----
        The MSD at different times comes from the same walkers, so its errors
        are strongly correlated and the residuals of the fit say nothing about
        the slope's error.  The slope is a fixed weighted sum of the MSD, and
        so the mean of every walker's own slope; the walkers are independent,
        and the standard error is that of the mean of their slopes.
        """
        return fit_slope(self.times, float(self.params["dt"]), self.series, t_min)

    def series_frame(self) -> Any:
        """The recorded series as a pandas DataFrame (pandas is optional).

        Returns
        -------
        pandas.DataFrame
            One row per recorded time: ``step`` (the step count), ``t``
            (``step * dt``), ``msd`` and ``msd_stderr`` (length²), ``d_of_t``
            (length²/time) and ``alpha``.

        Raises
        ------
        ValueError
            When the call recorded no times.
        ImportError
            Without pandas.
        """
        from .tables import series_frame
        return series_frame(self)

    def plot(self, ax: Any = None, *, y: str = "d", level: float = 0.95) -> Any:
        """Draws the recorded series with matplotlib (optional).

        Parameters
        ----------
        ax : matplotlib.axes.Axes, optional
            Where to draw; the current Axes by default.
        y : {"d", "msd"}, optional
            ``"d"``: the apparent diffusion coefficient D(t) = MSD(t) / (6 t)
            over ``d0`` against t (log axis), its band, and the plateau
            estimate ``deff`` with its interval marked as a line and a band.
            ``"msd"``: MSD(t) on log-log axes with its band, the line
            ``6 deff t`` of the estimate and the free line ``6 d0 t``.
        level : float, optional
            Coverage of the bands (normal approximation).

        Returns
        -------
        matplotlib.axes.Axes
            The Axes drawn into.

        Raises
        ------
        ValueError
            When the call recorded no times, or for a bad `y` or `level`.
        ImportError
            Without matplotlib.
        """
        from .plots import diffusion
        return diffusion(self, ax, y=y, level=level)


class PassageResult(_Result, PassageStatistics):
    """Per-replica result of a residence-time or tauRAMD egress ensemble.

    Besides the replicas' times it gives their survival statistics, which
    treat walks cut off at ``max_steps`` as censored: ``survival()``,
    ``mfpt``, ``mfpt_ci()``, ``koff``, ``koff_ci()`` and ``plot()``.

    Attributes
    ----------
    kind : {"residence", "egress"}
        The estimator that produced it.
    params : dict
        The arguments of the call other than the replica range.
    first : int
        Index of the first replica; ``values[i]`` belongs to replica ``first + i``.
    values : numpy.ndarray
        First-passage time of every replica out of the pocket, in the time
        units of ``dt`` (float64); a replica that did not escape holds
        ``max_steps * dt``.
    escaped : numpy.ndarray
        Per replica, whether it crossed the bottleneck within ``max_steps`` (bool).
    censored : int
        Number of replicas that did not escape (their time is a lower bound,
        and so is the mean).
    mean : float
        Arithmetic mean of ``values``, bit for bit what the matching
        ``tovrik`` function returns for these replicas (for a result that
        starts at replica 0).  A censored replica counts ``max_steps * dt``,
        so under censoring the mean is a lower bound of the mean
        first-passage time: use ``mfpt``.
    stderr : float
        Standard error of the mean (NaN for one replica).
    store : str or None
        The checkpoint that holds the per-replica arrays of a result
        summarised on a cluster (see ``has_values``).
    """

    values: np.ndarray
    escaped: np.ndarray

    def __init__(self, *, kind: str, params: Dict[str, Any], first: int,
                 values: Optional[np.ndarray], escaped: Optional[np.ndarray], total: float,
                 counts: Optional[Counts] = None, store: Optional[str] = None) -> None:
        self.kind = kind
        self.params = dict(params)
        self.first = int(first)
        self._total = float(total)
        self.store = store
        if values is not None:
            assert escaped is not None
            self.values, self.escaped = values, escaped
            counts = Counts.of(values, len(values) - int(np.count_nonzero(escaped)), first)
        elif counts is None:
            raise TypeError("PassageResult: give the values or their counts")
        self._counts = counts
        self.censored = counts.flagged
        self.mean: float = _native.mean(self._total, counts.replicas)
        self.stderr: float = _native.stderr(self._total, counts.squares, counts.replicas)

    def ci(self, level: float = 0.95, *, n_boot: int = 10000, seed: int = 0) -> Tuple[float, float]:
        """Bootstrap confidence interval of the mean first-passage time.

        Parameters
        ----------
        level : float, optional
            Coverage, strictly between 0 and 1.
        n_boot : int, optional
            Number of bootstrap resamples of the replicas.
        seed : int, optional
            Seed of the resampling, independent of the simulation's seed, so
            the interval is reproducible.

        Returns
        -------
        (float, float)
            The percentile interval of the resampled means.

        Notes
        -----
        First-passage times are far from normal (roughly exponential, with a
        heavy tail), so the interval is the percentile bootstrap of the mean,
        as is customary for tauRAMD egress times.
        """
        _check_level(level)
        if isinstance(n_boot, bool) or not isinstance(n_boot, int) or n_boot < 1:
            raise ValueError(f"ci: n_boot must be a positive int, got {n_boot!r}")
        rng = np.random.Generator(np.random.PCG64(seed))
        n = len(self.values)
        means = np.empty(n_boot)
        chunk = max(1, (1 << 22) // max(n, 1))  # bounds the index arrays to 32 MiB
        for start in range(0, n_boot, chunk):
            stop = min(n_boot, start + chunk)
            idx = rng.integers(0, n, size=(stop - start, n))
            means[start:stop] = self.values[idx].mean(axis=1)
        lo, hi = np.quantile(means, [0.5 - level / 2.0, 0.5 + level / 2.0])
        return (float(lo), float(hi))


Result = Union[DiffusionResult, PassageResult]


def with_inputs(result: Result, crowders: Optional[np.ndarray],
                radii: Optional[np.ndarray]) -> Result:
    """`result` holding the input arrays of its call (the crowders and their
    radii), which shards and checkpoint pieces leave to their caller."""
    if isinstance(result, DiffusionResult) and crowders is not None:
        result.crowders, result.radii = crowders, radii
    return result


def warn_unreliable(func: str, result: Result, stacklevel: int) -> None:
    """Warns (RuntimeWarning) when some walkers of `result` were unstable or
    more than CENSORED_WARNING of its replicas did not escape; `stacklevel`
    as its caller would pass it to warnings.warn."""
    if isinstance(result, DiffusionResult) and result.n_unstable:
        text = _native.unstable_walkers(result.n_unstable, result.replicas)
    elif isinstance(result, PassageResult) and \
            result.censored > CENSORED_WARNING * result.replicas:
        text = _native.censored_replicas(result.censored, result.replicas)
    else:
        return
    warnings.warn(f"{func}: {text}", RuntimeWarning, stacklevel=stacklevel + 1)


def combine(results: Iterable[Result]) -> Result:
    """Combine the results of adjacent replica ranges into one.

    Parameters
    ----------
    results : iterable of DiffusionResult or PassageResult
        Results of the same estimator with the same arguments, whose replica
        ranges (``first`` .. ``first + replicas - 1``) follow one another
        without gaps or overlaps once sorted by ``first``.

    Returns
    -------
    DiffusionResult or PassageResult
        The result of the union of the ranges: its values, flags, estimate,
        standard error and recorded series are bit for bit those of one call
        over the whole range, because every sum is formed along the fixed tree
        of the whole ensemble.

    Raises
    ------
    TypeError
        If `results` is not an iterable of results.
    ValueError
        If the results are empty, of different estimators or arguments, of
        different recorded times or ``keep_series``, or their ranges leave a
        gap or overlap.
    """
    try:
        given = list(results)
    except TypeError:
        raise TypeError("combine: results must be an iterable of DiffusionResult or "
                        f"PassageResult objects, not {type(results).__name__}") from None
    for r in given:
        if not isinstance(r, (DiffusionResult, PassageResult)):
            raise TypeError("combine: results must hold DiffusionResult or PassageResult "
                            f"objects, got {type(r).__name__}")
    parts: List[Result] = sorted(given, key=lambda r: r.first)
    if not parts:
        raise ValueError("combine: no results to combine")
    head = parts[0]
    for r in parts[1:]:
        if type(r) is not type(head) or r.kind != head.kind or r.params != head.params:
            raise ValueError("combine: results come from different estimators or arguments "
                             f"({head.kind} {head.params} and {r.kind} {r.params})")
    for r in parts:
        if not r.has_values:
            raise ValueError(f"combine: the result of replicas {r.first}..{r.first + r.replicas - 1} "
                             "holds only its summary, not its values"
                             + (f" (tovrik_lab.load({r.store!r}) reads them)" if r.store else ""))
    for a, b in zip(parts, parts[1:]):
        if a.first + a.replicas != b.first:
            raise ValueError(f"combine: replica ranges must follow one another: "
                             f"{a.first}..{a.first + a.replicas - 1} then "
                             f"{b.first}..{b.first + b.replicas - 1}")
    values = native_array(np.concatenate([r.values for r in parts]))
    total = _native.tree_sum(values, head.first)
    if isinstance(head, PassageResult):
        passages = [r for r in parts if isinstance(r, PassageResult)]
        return PassageResult(kind=head.kind, params=head.params, first=head.first, values=values,
                             escaped=np.concatenate([r.escaped for r in passages]), total=total)
    walks = [r for r in parts if isinstance(r, DiffusionResult)]
    times = walks[0].times
    sums = walks[0]._series_sums
    for r in walks[1:]:
        if r.times is None or times is None:
            same_times = r.times is None and times is None
        else:
            same_times = bool(np.array_equal(r.times, times))
        if not same_times:
            raise ValueError("combine: results recorded different times (times= must be the "
                             "same for every result, or absent from all)")
        if (r.series is None) != (walks[0].series is None):
            raise ValueError("combine: some results kept their series and others did not "
                             "(keep_series= must be the same for every result)")
        if (r.starts is None) != (walks[0].starts is None):
            raise ValueError("combine: some results returned their starts and others did not "
                             "(return_starts= must be the same for every result)")
        if sums is not None:
            assert r._series_sums is not None
            sums = sums.merged(r._series_sums)
    series = (np.concatenate([r.series for r in walks if r.series is not None])
              if walks[0].series is not None else None)
    starts = (np.concatenate([r.starts for r in walks if r.starts is not None])
              if walks[0].starts is not None else None)
    return DiffusionResult(kind=head.kind, params=head.params, first=head.first, values=values,
                           unstable=np.concatenate([r.unstable for r in walks]), total=total,
                           times=times, series_sums=sums, series=series,
                           crowders=next((r.crowders for r in walks if r.crowders is not None),
                                         None),
                           radii=next((r.radii for r in walks if r.radii is not None), None),
                           excluded_fraction=next((r.excluded_fraction for r in walks
                                                   if r.excluded_fraction is not None), None),
                           starts=starts)
