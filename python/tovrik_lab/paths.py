"""Single escape paths as arrays, with the time of every recorded position."""
from __future__ import annotations

import warnings
from dataclasses import dataclass
from typing import Optional

import numpy as np

from . import _native
from ._checks import count, real, seed as check_seed
from .ensembles import _check_pocket, _noise, escape_plan
from .pocket import RadialProfile, dt_warning, reorient_period


@dataclass(frozen=True, eq=False)
class EscapePath:
    """One escape walk from the pocket centre.

    Attributes
    ----------
    positions : numpy.ndarray, shape (n, 3)
        The recorded positions (x, y, z), in length units: the centre, the
        position after moves 1, ``stride + 1``, ``2 stride + 1``, ..., and,
        when the walk escaped, the escaping position.
    times : numpy.ndarray, shape (n,)
        The time of each position: its move count times ``dt``.
    escaped : bool
        Whether the walk crossed the bottleneck within ``max_steps``.
    time : float
        The first-passage time (``max_steps * dt`` when it did not escape):
        the time of replica 0 of :func:`residence_times` or
        :func:`egress_times` with the same arguments and seed.
    """

    positions: np.ndarray
    times: np.ndarray
    escaped: bool
    time: float

    def __repr__(self) -> str:
        end = f"escaped at t = {self.time:.6g}" if self.escaped else \
            f"still inside at t = {self.time:.6g}"
        return f"EscapePath({len(self.times)} positions, {end})"


def escape_path(barrier: Optional[float], r_b: float, d0: float, dt: float, accel: float,
                reorient_steps: Optional[int], max_steps: int, stride: int, seed: int = 0, *,
                reorient_time: Optional[float] = None,
                profile: Optional[RadialProfile] = None) -> EscapePath:
    """Record one escape walk, as ``tovrik.escape_path`` does, as arrays with
    the time of every position.

    Parameters
    ----------
    barrier, r_b, d0, dt, accel, reorient_steps, max_steps, reorient_time, profile
        The pocket and the walk, as for :func:`egress_times` (``accel`` 0 for
        a plain Brownian walk).
    stride : int
        Record the position every `stride` moves (after moves 1,
        ``stride + 1``, ...); 0 records only the centre and the escape.
    seed : int, optional
        The walk's seed, 0 <= seed < 2**64: the walk is replica 0 of an
        ensemble with that seed.

    Returns
    -------
    EscapePath
        ``positions`` (n, 3), ``times`` (n,), ``escaped`` and ``time``.

    Raises
    ------
    TypeError, ValueError
        For an argument of the wrong type or outside its range, before any work.

    Warns
    -----
    RuntimeWarning
        When ``dt`` biases the mean first-passage time by more than 1 %.
    """
    F = "escape_path"
    k = _check_pocket(F, barrier, r_b, d0, dt, profile)
    k["accel"] = real(F, "accel", accel, "random-acceleration force in kT per length unit",
                      non_negative=True)
    k["reorient_steps"] = reorient_period(F, reorient_steps, reorient_time, k["dt"])
    k["max_steps"] = steps = count(F, "max_steps", max_steps, "largest number of steps of the walk",
                                   low=1)
    every = count(F, "stride", stride, "moves between recorded positions")
    k["seed"] = check_seed(F, seed)
    _noise(F, k["d0"], k["dt"])
    message = dt_warning(F, k["barrier"], k["r_b"], k["d0"], k["dt"], k.get("profile"))
    if message:
        warnings.warn(message, RuntimeWarning, stacklevel=2)
    # Replica 0 of an ensemble with this seed, recorded.
    walk = _native.escape_path_run(escape_plan(k, 0, 1), every)
    path = walk["positions"]
    time = float(walk["time"])
    escaped = bool(walk["escaped"])
    samples = len(path) - 1 - int(escaped)
    moves = round(time / k["dt"]) if escaped else steps
    assert every == 0 or samples == -(-moves // every), (samples, moves, every)
    times = np.empty(len(path), np.float64)
    times[0] = 0.0
    times[1:1 + samples] = (np.arange(samples, dtype=np.float64) * every + 1.0) * k["dt"]
    if escaped:
        times[-1] = time
    return EscapePath(path, times, escaped, time)
