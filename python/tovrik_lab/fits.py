"""The long-time diffusion coefficient from the slope of a recorded MSD(t)."""
from __future__ import annotations

import math
from typing import NamedTuple, Optional, Tuple

import numpy as np

from ._checks import real


class DeffFit(NamedTuple):
    """A diffusion coefficient from the slope of MSD(t), with its error.

    ``deff`` is the least-squares slope of the ensemble MSD over the recorded
    times ``t >= t_min``, divided by 6; ``stderr`` its standard error over
    the walkers; ``n_times`` the number of recorded times fitted.
    """

    deff: float
    stderr: float
    t_min: float
    n_times: int

    def ci(self, level: float = 0.95) -> Tuple[float, float]:
        """Normal confidence interval of ``deff`` at `level`."""
        from .results import _normal_interval
        return _normal_interval(self.deff, self.stderr, level)


def fit_slope(times: Optional[np.ndarray], dt: float, series: Optional[np.ndarray],
              t_min: float) -> DeffFit:
    """The fit of DiffusionResult.fit_deff (see there)."""
    F = "fit_deff"
    t_min = real(F, "t_min", t_min, "start of the fitted times")
    if times is None:
        raise ValueError(f"{F}: the result recorded no MSD(t): run with times= "
                         "(see log_times) and keep_series=True")
    if series is None:
        raise ValueError(f"{F}: the error of a slope needs every walker's own series, "
                         "which this result did not keep: run with keep_series=True")
    t = times.astype(np.float64) * dt
    fitted = t >= t_min
    k = int(np.count_nonzero(fitted))
    if k < 2:
        raise ValueError(f"{F}: {k} recorded time(s) at or after t_min = {t_min!r} (the last "
                         f"is {float(t[-1])!r}); the slope needs two or more")
    # The least-squares slope is a fixed linear combination of the MSD values,
    # sum_k w_k MSD(t_k); the MSD is the mean of the walkers' series, so the
    # slope is the mean of the walkers' own slopes, and those are independent:
    # their spread gives the error, with the correlation of one walker's
    # displacements across times included.
    tc = t[fitted] - t[fitted].mean()
    w = tc / float(np.dot(tc, tc))
    slopes = series[:, fitted] @ w
    n = len(slopes)
    stderr = float(np.std(slopes, ddof=1)) / math.sqrt(n) / 6.0 if n >= 2 else math.nan
    return DeffFit(float(slopes.mean()) / 6.0, stderr, t_min, k)
