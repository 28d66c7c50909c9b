"""First-passage times that a cap cuts off: the survival curve and a
censoring-aware mean, for :class:`PassageResult`.

A walk that has not escaped after ``max_steps`` steps is censored: all we know
is that its first-passage time exceeds the cap ``C = max_steps * dt``.  The
arithmetic mean counts it as C and is therefore low.  The statistics here
treat it as censored instead:

* the Kaplan-Meier estimate of the survival ``S(t) = P(T > t)`` with its
  pointwise Greenwood interval on the log(-log) scale;
* the mean first-passage time as the area under the survival curve, the
  Kaplan-Meier curve up to the cap and an exponential tail beyond it (see
  :meth:`PassageStatistics.mfpt`), with a delta-method interval.
"""
from __future__ import annotations

import math
import warnings
from dataclasses import dataclass
from functools import cached_property
from statistics import NormalDist
from typing import Any, Dict, Tuple

import numpy as np

#: Fraction of censored walks above which the estimators warn that the
#: arithmetic mean is a lower bound.
CENSORED_WARNING = 0.02
#: Standard scores beyond which the two halves of the tail window disagree on
#: the escape rate, so that the tail is not yet exponential.
TAIL_MISMATCH = 3.5


def _z(confidence: Any, func: str) -> float:
    if isinstance(confidence, bool) or not isinstance(confidence, (int, float)) or \
            not 0.0 < confidence < 1.0:
        raise ValueError(f"{func}: confidence must lie strictly between 0 and 1, "
                         f"got {confidence!r}")
    return NormalDist().inv_cdf(0.5 + confidence / 2.0)


@dataclass(frozen=True)
class Survival:
    """The Kaplan-Meier survival curve of first-passage times.

    Every array has one entry per distinct observed time, after a first entry
    at time 0; ``survival[k]`` holds from ``time[k]`` until the next time.

    Attributes
    ----------
    time : numpy.ndarray
        0, then the distinct first-passage times (escapes and the cap), in
        the time units of ``dt``.
    survival : numpy.ndarray
        The estimate of ``S(t) = P(T > t)`` just after each time.
    lower, upper : numpy.ndarray
        Its pointwise interval at `confidence`: Greenwood's variance of
        ``log S``, ``v = sum d / (n (n - d))``, on the log(-log) scale,
        ``S ** exp(-+ z sqrt(v) / log S)``; both are 1 where S is 1, and 0
        where S is 0.
    at_risk : numpy.ndarray
        Walks that had not escaped nor been cut off just before each time.
    escaped : numpy.ndarray
        Walks that escaped at each time.
    censored : numpy.ndarray
        Walks cut off at each time (only at the cap).
    confidence : float
        The level of the interval.
    """

    time: np.ndarray
    survival: np.ndarray
    lower: np.ndarray
    upper: np.ndarray
    at_risk: np.ndarray
    escaped: np.ndarray
    censored: np.ndarray
    confidence: float

    def to_dataframe(self) -> Any:
        """The curve as a pandas DataFrame indexed by time (needs pandas)."""
        import pandas as pd

        return pd.DataFrame({"survival": self.survival, "lower": self.lower,
                             "upper": self.upper, "at_risk": self.at_risk,
                             "escaped": self.escaped, "censored": self.censored},
                            index=pd.Index(self.time, name="time"))


def kaplan_meier(times: np.ndarray, escaped: np.ndarray, confidence: float = 0.95) -> Survival:
    """The Kaplan-Meier curve of `times`, where a time whose `escaped` flag is
    False is censored (an escape and a censoring at the same time: the escape
    comes first)."""
    z = _z(confidence, "survival")
    t, d, c, n = _table(times, escaped)
    with np.errstate(divide="ignore", invalid="ignore"):
        s = np.cumprod(1.0 - d / n)
        green = np.where(n > d, d / (n * (n - d)), 0.0)
        v = np.cumsum(green)
        log_s = np.log(s)
        spread = z * np.sqrt(v) / log_s
        lower = np.exp(-np.exp(np.log(-log_s) - spread))
        upper = np.exp(-np.exp(np.log(-log_s) + spread))
    lower = np.where(np.isnan(lower), 1.0, lower)
    upper = np.where(np.isnan(upper), 1.0, upper)
    lower = np.where(s == 0.0, 0.0, lower)
    upper = np.where(s == 0.0, 0.0, upper)
    one = np.ones(1)
    return Survival(np.concatenate(([0.0], t)), np.concatenate((one, s)),
                    np.concatenate((one, lower)), np.concatenate((one, upper)),
                    np.concatenate(([len(times)], n)).astype(np.int64),
                    np.concatenate(([0], d)).astype(np.int64),
                    np.concatenate(([0], c)).astype(np.int64), float(confidence))


def _table(times: np.ndarray, escaped: np.ndarray) -> Tuple[np.ndarray, ...]:
    """Distinct times, escapes and censorings at each, and walks at risk."""
    t, inverse, removed = np.unique(times, return_inverse=True, return_counts=True)
    d = np.bincount(inverse, weights=escaped.astype(np.float64), minlength=len(t))
    n = float(len(times)) - np.concatenate(([0.0], np.cumsum(removed)[:-1]))
    return t, d, removed - d, n


@dataclass(frozen=True)
class PassageFit:
    """The censoring-aware mean first-passage time and its parts.

    Attributes
    ----------
    mfpt : float
        ``restricted + tail``.
    stderr : float
        Its standard error (delta method).
    cap : float
        The cap ``max_steps * dt``.
    restricted : float
        The area under the Kaplan-Meier curve from 0 to the cap.
    survival_at_cap : float
        The Kaplan-Meier estimate at the cap: the censored fraction.
    tail_start : float
        Start of the window on which the escape rate is fitted.
    rate : float
        The fitted escape rate in that window (escapes per unit time).
    tail_escapes : int
        Escapes in the window.
    tail : float
        The area beyond the cap, ``survival_at_cap / rate`` times
        ``tail_escapes / (tail_escapes + 1)``.
    tail_mismatch : float
        The standard score of the difference between the rates of the two
        halves of the window (its early and late escapes).
    """

    mfpt: float
    stderr: float
    cap: float
    restricted: float
    survival_at_cap: float
    tail_start: float
    rate: float
    tail_escapes: int
    tail: float
    tail_mismatch: float


def fit_passage(times: np.ndarray, escaped: np.ndarray, cap: float) -> PassageFit:
    """The mean first-passage time of walks cut off at `cap` (see
    PassageStatistics.mfpt for the method)."""
    t, d, _, n = _table(times, escaped)
    h = d / n
    s = np.cumprod(1.0 - h)                      # just after each time
    edges = np.concatenate(([0.0], t, [cap]))
    widths = np.diff(edges)                      # the last is cap - last time, >= 0
    heights = np.concatenate(([1.0], s))
    areas = widths * heights
    restricted = math.fsum(areas)
    # R_j: the area from t_j to the cap (of the curve after t_j).
    beyond = np.cumsum(areas[::-1])[::-1][1:]
    s_cap = float(s[-1]) if len(s) else 1.0
    if s_cap == 0.0:
        rate, t0, n_late, tail, mismatch = math.inf, float(t[-1]), 0, 0.0, 0.0
        exposure = math.inf
    else:
        escapes = np.sort(times[escaped])
        t0 = float(escapes[len(escapes) // 2 - 1]) if len(escapes) >= 2 else 0.0
        late = escaped & (times > t0)
        n_late = int(np.count_nonzero(late))
        exposure = float(np.sum(np.maximum(times - t0, 0.0)))
        rate = n_late / exposure if exposure > 0.0 else math.nan
        tail = s_cap * exposure / (n_late + 1.0) if n_late > 0 else math.inf
        mismatch = _mismatch(times, escaped, t0, n_late)
    mfpt = restricted + tail
    # Delta method: every estimate here is a function of the hazards
    # h_j = d_j / n_j, whose errors are independent with variance
    # h_j (1 - h_j) / n_j given the walks at risk.
    with np.errstate(divide="ignore", invalid="ignore"):
        gain = np.where(n > d, (beyond + tail) / (1.0 - h), 0.0)
        if s_cap > 0.0 and n_late > 0:
            gain = gain + np.where(t > t0, n * tail / (rate * exposure), 0.0)
        var = float(np.sum(gain * gain * h * (1.0 - h) / n))
    return PassageFit(mfpt, math.sqrt(var), cap, restricted, s_cap, t0, rate, n_late, tail,
                      mismatch)


def _mismatch(times: np.ndarray, escaped: np.ndarray, t0: float, n_late: int) -> float:
    """The standard score of log(rate_early / rate_late) over the two halves
    of the tail window, split at its middle escape."""
    late = np.sort(times[escaped & (times > t0)])
    if n_late < 8:
        return 0.0
    tm = float(late[n_late // 2 - 1])
    d1 = int(np.count_nonzero(late <= tm))
    d2 = n_late - d1
    if d2 == 0:
        return 0.0
    e1 = float(np.sum(np.clip(times, t0, tm) - t0))
    e2 = float(np.sum(np.maximum(times - tm, 0.0)))
    if e1 <= 0.0 or e2 <= 0.0:
        return 0.0
    return math.log((d1 / e1) / (d2 / e2)) / math.sqrt(1.0 / d1 + 1.0 / d2)


class PassageStatistics:
    """Survival statistics of first-passage times (a base of PassageResult).

    Needs ``values`` (the times), ``escaped`` (per walk, whether it escaped)
    and ``params`` with ``max_steps`` and ``dt``.
    """

    values: np.ndarray
    escaped: np.ndarray
    params: Dict[str, Any]
    mean: float

    @property
    def cap(self) -> float:
        """The cap ``max_steps * dt`` at which walks are cut off."""
        return float(self.params["max_steps"]) * float(self.params["dt"])

    @cached_property
    def passage_fit(self) -> PassageFit:
        """The parts of :attr:`mfpt` (see :class:`PassageFit`)."""
        return fit_passage(self.values, np.asarray(self.escaped, bool), self.cap)

    def survival(self, confidence: float = 0.95) -> Survival:
        """The Kaplan-Meier survival curve ``S(t) = P(T > t)`` of the
        first-passage times, walks cut off at the cap counted as censored
        there, with its pointwise interval at `confidence` (Greenwood's
        variance on the log(-log) scale).  See :class:`Survival`."""
        return kaplan_meier(self.values, np.asarray(self.escaped, bool), confidence)

    @property
    def mfpt(self) -> float:
        """The mean first-passage time, with censored walks treated as censored.

        The area under the survival curve: the Kaplan-Meier curve from 0 to
        the cap ``C = max_steps * dt``, plus an exponential tail beyond it,

            mfpt = int_0^C S_KM(t) dt + S_KM(C) * E / (m + 1).

        The tail is fitted on the late escapes.  With ``t0`` the time of the
        middle escape (half of the escapes come after it), ``m`` walks escape
        after ``t0`` and ``E`` is the time all walks spent in the pocket after
        ``t0`` (up to their escape or the cap): ``k = m / E`` is the
        maximum-likelihood escape rate (:attr:`passage_fit` ``.rate``), and
        ``E / (m + 1)`` its nearly unbiased mean lifetime (``1 / k`` is long by
        about ``1 / m`` of itself).  The escape out of a pocket whose barrier
        is a few kT or more becomes a Poisson process soon after the start
        (the ligand settles in the well first), so its late survival is
        exponential; the tail assumes it.  With no walk censored the tail is
        0 and ``mfpt`` is ``mean``, bit for bit.

        A RuntimeWarning says when the escape rates of the early and late
        halves of the window differ by more than 3.5 standard errors (the
        survival is not yet exponential: raise ``max_steps``), or when no
        walk escaped after ``t0`` (``mfpt`` is then NaN).  See
        :meth:`mfpt_ci` for the interval and :attr:`passage_fit` for the
        parts.
        """
        if self.passage_fit.survival_at_cap == 0.0:
            return self.mean
        fit = self.passage_fit
        self._warn_tail(fit)
        return fit.mfpt if fit.tail_escapes > 0 else math.nan

    def _warn_tail(self, fit: PassageFit) -> None:
        if fit.tail_escapes == 0:
            warnings.warn(f"mfpt: no walk escaped after t = {fit.tail_start:.6g}, so the "
                          "escape rate beyond the cap is unknown: raise max_steps",
                          RuntimeWarning, stacklevel=3)
        elif abs(fit.tail_mismatch) > TAIL_MISMATCH:
            warnings.warn(f"mfpt: the escape rate changes within the fitted window "
                          f"({fit.tail_mismatch:+.1f} standard errors between its halves), so "
                          "the survival is not yet exponential at the cap and the tail beyond "
                          "it is uncertain: raise max_steps", RuntimeWarning, stacklevel=3)

    def mfpt_ci(self, confidence: float = 0.95) -> Tuple[float, float]:
        """Confidence interval of :attr:`mfpt` at `confidence`.

        The delta method on the log scale, ``mfpt * exp(-+ z se / mfpt)``:
        the estimate is a function of the Kaplan-Meier hazards
        ``h_j = d_j / n_j`` (the escaped ``d_j`` of the ``n_j`` at risk at
        each time), whose errors are independent with variance
        ``h_j (1 - h_j) / n_j``; the fitted rate is one of them, so the
        variance counts the restricted mean (Greenwood's term), the tail and
        their covariance.
        """
        z = _z(confidence, "mfpt_ci")
        m = self.mfpt
        if not math.isfinite(m):
            return (math.nan, math.nan)
        if m <= 0.0:
            return (m, m)
        spread = math.exp(z * self.passage_fit.stderr / m)
        return (m / spread, m * spread)

    @property
    def koff(self) -> float:
        """The unbinding rate ``1 / mfpt``, per unit time."""
        return 1.0 / self.mfpt

    def koff_ci(self, confidence: float = 0.95) -> Tuple[float, float]:
        """Confidence interval of :attr:`koff`: the inverse of that of
        :attr:`mfpt`."""
        lo, hi = self.mfpt_ci(confidence)
        return (1.0 / hi, 1.0 / lo)

    def plot(self, ax: Any = None, *, confidence: float = 0.95) -> Any:
        """The survival curve with its interval, and the fitted exponential tail.

        Parameters
        ----------
        ax : matplotlib.axes.Axes, optional
            Where to draw; the current Axes by default.
        confidence : float, optional
            The level of the shaded interval.

        Returns
        -------
        matplotlib.axes.Axes
            The Axes drawn on (needs matplotlib).
        """
        import matplotlib.pyplot as plt

        if ax is None:
            ax = plt.gca()
        km = self.survival(confidence)
        ax.step(km.time, km.survival, where="post", color="C0", label="Kaplan-Meier S(t)")
        ax.fill_between(km.time, km.lower, km.upper, step="post", color="C0", alpha=0.25,
                        label=f"{confidence:.0%} pointwise interval")
        fit = self.passage_fit
        if fit.survival_at_cap > 0.0 and fit.rate > 0.0:
            start = float(np.interp(fit.tail_start, km.time, km.survival))
            t = np.linspace(fit.tail_start, fit.cap + 3.0 / fit.rate, 200)
            ax.plot(t, start * np.exp(-fit.rate * (t - fit.tail_start)), "--", color="C1",
                    label=f"exponential tail, rate {fit.rate:.4g}")
            ax.axvline(fit.cap, color="0.5", linewidth=0.8, label="cap max_steps * dt")
        ax.set_yscale("log")
        ax.set_xlabel("first-passage time t (time units of dt)")
        ax.set_ylabel("survival S(t) = P(T > t)")
        lo, hi = self.mfpt_ci(confidence)
        ax.set_title(f"mfpt {self.mfpt:.4g} ({confidence:.0%} CI {lo:.4g}..{hi:.4g})")
        ax.legend(loc="lower left", fontsize="small")
        return ax
