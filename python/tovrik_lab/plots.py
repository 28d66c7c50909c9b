"""Plots of results with matplotlib (optional): the recorded MSD(t) and D(t)
of a diffusion result, and an estimate against one swept parameter.

Each function draws into the Axes it is given (the current Axes by default)
and returns it, as pandas' plots do; axis labels carry the quantities and
their units (tovrik's lengths and times are in the units of its arguments,
energies in kT)."""
from __future__ import annotations

import math
from statistics import NormalDist
from typing import Any, Optional

import numpy as np

from ._optional import optional
from .results import DiffusionResult

# The swept parameters of tovrik's estimators, as axis labels with their units.
PARAMETER_LABELS = {
    "d0": "diffusion coefficient $d_0$ (length²/time)",
    "dt": "time step $dt$ (time)",
    "steps": "steps per walker",
    "replicas": "replicas",
    "box_l": "box edge $L$ (length)",
    "sigma": "core contact distance $\\sigma$ (length)",
    "eps": "core energy $\\epsilon$ (kT)",
    "phi": "crowder volume fraction $\\phi$",
    "barrier": "barrier height (kT)",
    "r_b": "bottleneck radius $r_b$ (length)",
    "accel": "random acceleration (kT/length)",
    "reorient_steps": "reorientation period (steps)",
    "max_steps": "largest number of steps",
    "seed": "seed",
}


def pyplot(what: str) -> Any:
    return optional("matplotlib.pyplot", what, "matplotlib", "plot")


def _z(what: str, level: float) -> float:
    if not (isinstance(level, (int, float)) and 0.0 < level < 1.0):
        raise ValueError(f"{what}: level must lie strictly between 0 and 1, got {level!r}")
    return NormalDist().inv_cdf(0.5 + level / 2.0)


def diffusion(r: DiffusionResult, ax: Any = None, *, y: str = "d", level: float = 0.95) -> Any:
    """See :meth:`DiffusionResult.plot`."""
    what = "DiffusionResult.plot"
    if y not in ("d", "msd"):
        raise ValueError(f"{what}: y must be 'd' (D(t) / d0) or 'msd' (MSD(t)), got {y!r}")
    z = _z(what, level)
    if r.times is None or r.msd is None or r.msd_stderr is None or r.d_of_t is None:
        raise ValueError(f"{what}: this result recorded no series (give times= to the "
                         "estimator, see tovrik_lab.log_times)")
    plt = pyplot(what)
    if ax is None:
        ax = plt.gca()
    dt, d0 = float(r.params["dt"]), float(r.params["d0"])
    t = r.times * dt
    end = float(r.params["steps"]) * dt
    lo, hi = r.ci(level)
    band = f"{level:.0%} interval"
    if y == "msd":
        ax.plot(t, r.msd, "o-", markersize=3, label="MSD(t)")
        ax.fill_between(t, r.msd - z * r.msd_stderr, r.msd + z * r.msd_stderr, alpha=0.3,
                        label=band)
        ax.plot(t, 6.0 * r.deff * t, "--", label=f"$6 D_{{eff}} t$, $D_{{eff}}$ = {r.deff:.4g}")
        if d0 > 0.0:
            ax.plot(t, 6.0 * d0 * t, ":", color="grey", label=f"free: $6 d_0 t$, $d_0$ = {d0:g}")
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_ylabel("mean-squared displacement MSD(t) (length²)")
    else:
        scale, name = (d0, "$D(t) / d_0$") if d0 > 0.0 else (1.0, "$D(t)$ (length²/time)")
        d_err = z * r.msd_stderr / (6.0 * t)
        ax.plot(t, r.d_of_t / scale, "o-", markersize=3, label="$D(t)$ = MSD(t) / (6 t)")
        ax.fill_between(t, (r.d_of_t - d_err) / scale, (r.d_of_t + d_err) / scale, alpha=0.3,
                        label=band)
        ax.axhline(r.deff / scale, linestyle="--", color="black",
                   label=f"plateau estimate $D_{{eff}}$ at t = {end:g}: "
                         f"{r.deff / scale:.4g} ({lo / scale:.4g} .. {hi / scale:.4g})")
        if math.isfinite(lo) and math.isfinite(hi):
            ax.axhspan(lo / scale, hi / scale, color="black", alpha=0.1)
        ax.set_xscale("log")
        ax.set_ylabel(name)
    ax.set_xlabel("time t (time units)")
    ax.set_title(f"{r.kind} diffusion, {r.replicas} walkers", fontsize="medium")
    ax.legend(fontsize="small")
    return ax


def plot_sweep(table: Any, x: str, ax: Any = None, *, estimate: str = "estimate",
               stderr: str = "stderr", by: Optional[str] = None, level: float = 0.95,
               ylabel: Optional[str] = None) -> Any:
    """Draws a sweep's estimate with its interval against one swept parameter.

    Parameters
    ----------
    table : pandas.DataFrame
        A sweep table: a column per parameter, ``estimate`` and ``stderr``
        (as ``tovrik_lab.dask.sweep`` returns it, or any table like it).
    x : str
        The swept parameter: the column drawn along the horizontal axis.
    ax : matplotlib.axes.Axes, optional
        Where to draw; the current Axes by default.
    estimate, stderr : str, optional
        The columns of the estimate and of its standard error.
    by : str, optional
        A column whose every value gets its own line (another swept parameter).
    level : float, optional
        Coverage of the error bars, ``estimate ± z stderr`` (normal approximation).
    ylabel : str, optional
        Label of the vertical axis; by default the estimate with its unit,
        told from the table's columns (``unstable``: an effective diffusion
        coefficient; ``censored``: a mean first-passage time).

    Returns
    -------
    matplotlib.axes.Axes
        The Axes drawn into.
    """
    what = "plot_sweep"
    z = _z(what, level)
    plt = pyplot(what)
    for column in (x, estimate, stderr) + (() if by is None else (by,)):
        if column not in table.columns:
            raise ValueError(f"{what}: the table has no column {column!r} (it has "
                             f"{list(table.columns)})")
    if ax is None:
        ax = plt.gca()
    groups = [(None, table)] if by is None else list(table.groupby(by, sort=True))
    for key, rows in groups:
        rows = rows.sort_values(x)
        label = None if by is None else f"{by} = {key}"
        ax.errorbar(np.asarray(rows[x]), np.asarray(rows[estimate], np.float64),
                    yerr=z * np.asarray(rows[stderr], np.float64), fmt="o-", capsize=3,
                    label=label)
    ax.set_xlabel(PARAMETER_LABELS.get(x, x))
    if ylabel is None:
        if "unstable" in table.columns:
            ylabel = "effective diffusion coefficient $D_{eff}$ (length²/time)"
        elif "censored" in table.columns:
            ylabel = "mean first-passage time (time)"
        else:
            ylabel = estimate
    ax.set_ylabel(f"{ylabel}, ± {level:.0%} interval")
    if by is not None:
        ax.legend(fontsize="small")
    return ax
