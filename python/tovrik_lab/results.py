"""Result objects of the ensemble estimators, and the combination of shards.

A result holds every replica's value in replica order, the index of its
first replica, and the estimate formed from them exactly as the matching
``tovrik`` function forms it: the sum over replicas along the fixed tree of
the whole ensemble (a tree fixed by the replica count alone), then the
function's own formula, which the engine owns (every estimate, mean and
warning text here comes from it).  Results of adjacent replica ranges combine
into the result of their union, bit for bit the result of one call.
"""
from __future__ import annotations

import math
import warnings
from dataclasses import dataclass
from statistics import NormalDist
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple, Union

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


def _std_error(values: np.ndarray) -> float:
    n = len(values)
    if n < 2:
        return math.nan
    return float(np.std(values, ddof=1) / math.sqrt(n))


def _normal_interval(estimate: float, stderr: float, level: float) -> Tuple[float, float]:
    _check_level(level)
    z = NormalDist().inv_cdf(0.5 + level / 2.0)
    return (estimate - z * stderr, estimate + z * stderr)


def _check_level(level: float) -> None:
    if not (isinstance(level, (int, float)) and 0.0 < level < 1.0):
        raise ValueError(f"ci: level must lie strictly between 0 and 1, got {level!r}")


class DiffusionResult:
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
        asked for them (``return_starts=True``).
    """

    def __init__(self, *, kind: str, params: Dict[str, Any], first: int, values: np.ndarray,
                 unstable: np.ndarray, total: float, times: Optional[np.ndarray] = None,
                 series_sums: Optional[SeriesSums] = None,
                 series: Optional[np.ndarray] = None,
                 excluded_fraction: Optional[VolumeFraction] = None) -> None:
        self.kind = kind
        self.excluded_fraction = excluded_fraction
        self.starts: Optional[np.ndarray] = None
        self.params = dict(params)
        self.first = int(first)
        self.values = values
        self.unstable = unstable
        self.series = series
        self._series_sums = series_sums
        self._total = float(total)
        n = len(values)
        steps = float(params["steps"])
        dt = float(params["dt"])
        self.n_unstable = int(np.count_nonzero(unstable))
        self.deff: float = _native.deff(kind, self._total, n, steps, dt)
        self.stderr = _std_error(values) / (6.0 * steps * dt)
        self.times = times
        self.msd = self.msd_stderr = self.d_of_t = self.alpha = None
        if times is not None and series_sums is not None:
            k = len(times)
            totals = series_sums.totals()
            s1, s2 = totals[:k], totals[k:]
            R = float(n)
            t = times.astype(np.float64)
            self.msd = _native.mean(s1, n)
            if n >= 2:
                var = np.maximum(s2 - s1 * s1 / R, 0.0) / (R - 1.0)
                self.msd_stderr = np.sqrt(var) / math.sqrt(R)
            else:
                self.msd_stderr = np.full(k, math.nan)
            self.d_of_t = _native.deff(kind, s1, n, t, dt)
            with np.errstate(divide="ignore", invalid="ignore"):
                self.alpha = (np.gradient(np.log(self.msd), np.log(t)) if k >= 2
                              else np.full(k, math.nan))

    @property
    def replicas(self) -> int:
        """Number of replicas held."""
        return len(self.values)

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

    def __repr__(self) -> str:
        lo, hi = self.ci()
        text = (f"DiffusionResult({self.kind}, replicas {self.first}..{self.first + self.replicas - 1}, "
                f"deff={self.deff:.6g} ± {self.stderr:.2g} (95% CI {lo:.6g}..{hi:.6g})")
        if self.n_unstable:
            text += f", {self.n_unstable} unstable"
        if self.excluded_fraction is not None:
            text += f", excluded fraction {self.excluded_fraction}"
        if self.times is not None:
            text += f", MSD at {len(self.times)} times"
        return text + ")"


class PassageResult(PassageStatistics):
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
    """

    def __init__(self, *, kind: str, params: Dict[str, Any], first: int, values: np.ndarray,
                 escaped: np.ndarray, total: float) -> None:
        self.kind = kind
        self.params = dict(params)
        self.first = int(first)
        self.values = values
        self.escaped = escaped
        self._total = float(total)
        self.censored = int(len(values) - np.count_nonzero(escaped))
        self.mean: float = _native.mean(self._total, len(values))
        self.stderr = _std_error(values)

    @property
    def replicas(self) -> int:
        """Number of replicas held."""
        return len(self.values)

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

    def __repr__(self) -> str:
        text = (f"PassageResult({self.kind}, replicas {self.first}..{self.first + self.replicas - 1}, "
                f"mean={self.mean:.6g} ± {self.stderr:.2g}")
        if self.censored:
            text += f", {self.censored} censored"
        return text + ")"


Result = Union[DiffusionResult, PassageResult]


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
    whole = DiffusionResult(kind=head.kind, params=head.params, first=head.first, values=values,
                            unstable=np.concatenate([r.unstable for r in walks]), total=total,
                            times=times, series_sums=sums, series=series,
                            excluded_fraction=walks[0].excluded_fraction)
    if walks[0].starts is not None:
        whole.starts = np.concatenate([r.starts for r in walks if r.starts is not None])
    return whole
