"""A tracer among random obstacles, against theory.

Random packings of equal crowder spheres (random sequential addition) in a
periodic box, walked by a point tracer whose contact distance with a crowder
is the crowders' radius sigma.  For each packing the script prints

* the excluded fraction phi: the fraction of the box the tracer's centre
  cannot enter, of the soft core's effective hard-sphere contact distance
  (Barker-Henderson, 1.016 sigma at eps = 1), with its standard error where
  the exclusion spheres overlap;
* the long-time D / d0 from the slope of MSD(t) past the caging time, with
  its standard error from the walkers' own slopes;
* the tracer's dilute-obstacle theory 2 / (2 + phi) and how many standard
  errors the simulation lies from it, and Maxwell's 2 (1 - phi) / (2 + phi),
  the effective diffusivity of the medium (porosity included), which is not
  the tracer's.

With matplotlib it saves a plot (next to this script, or at the path given on
the command line): D / d0 with error bars over both curves.

    python examples/crowding_theory.py [out.png]
"""
from __future__ import annotations

import math
import pathlib
import sys
import time
from typing import List, NamedTuple

import numpy as np

import tovrik_lab as tl

BOX, SIGMA, EPS = 12.0, 0.5, 1.0
D0, DT, STEPS, WALKERS, T_MIN = 1.0, 1e-4, 40_000, 4000, 1.0
FRACTIONS = [0.02, 0.05, 0.1, 0.15, 0.2, 0.25, 0.3]  # nominal excluded fractions asked


class Row(NamedTuple):
    nominal: float
    phi: tl.VolumeFraction
    fit: tl.DeffFit


def tracer(phi: float) -> float:
    """The tracer's long-time D / d0 among dilute fixed impenetrable spheres."""
    return 2.0 / (2.0 + phi)


def maxwell(phi: float) -> float:
    """Maxwell's effective diffusivity of the medium, porosity included."""
    return 2.0 * (1.0 - phi) / (2.0 + phi)


def sweep() -> List[Row]:
    rows: List[Row] = []
    print(f"point tracer, crowders of radius {SIGMA} (contact distance {SIGMA}, eps {EPS}) in a "
          f"box of {BOX}; {WALKERS} walkers x {STEPS} steps of {DT}; D from the slope of MSD(t) "
          f"for t >= {T_MIN}")
    print(f"{'crowders':>8} {'excluded phi':>16} {'D/d0':>15} {'2/(2+phi)':>10} {'(SE)':>6} "
          f"{'Maxwell':>8}")
    times = tl.log_times(STEPS, 40)
    for k, nominal in enumerate(FRACTIONS):
        n = round(nominal * BOX ** 3 / (4.0 / 3.0 * math.pi * SIGMA ** 3))
        crowders = tl.random_crowders(BOX, np.full(n, SIGMA), seed=k + 1)
        phi = tl.excluded_fraction(crowders, BOX, sigma=SIGMA, eps=EPS)
        r = tl.crowded_diffusion(D0, DT, STEPS, WALKERS, BOX, crowders, SIGMA, EPS, seed=k + 1,
                                 times=times, keep_series=True)
        fit = r.fit_deff(t_min=T_MIN)
        d = fit.deff / D0
        err = fit.stderr / D0
        print(f"{n:8d} {str(phi):>16} {d:8.4f} ± {err:.4f} {tracer(phi.value):10.4f} "
              f"{(d - tracer(phi.value)) / err:+6.1f} {maxwell(phi.value):8.4f}")
        rows.append(Row(nominal, phi, fit))
    return rows


def plot(rows: List[Row], path: pathlib.Path) -> None:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: no plot")
        return
    fig, ax = plt.subplots(figsize=(6, 4.5))
    phi = np.array([row.phi.value for row in rows])
    d = np.array([row.fit.deff for row in rows]) / D0
    err = np.array([1.96 * row.fit.stderr for row in rows]) / D0
    grid = np.linspace(0.0, max(phi) * 1.05, 200)
    ax.plot(grid, [tracer(p) for p in grid], label="2 / (2 + phi): the tracer")
    ax.plot(grid, [maxwell(p) for p in grid], "--",
            label="2 (1 - phi) / (2 + phi): Maxwell, the medium")
    ax.errorbar(phi, d, yerr=err, fmt="o", capsize=3, label="simulation (95% CI)")
    ax.set_xlabel("excluded fraction phi (effective contact distance)")
    ax.set_ylabel("long-time D / d0")
    ax.set_title("Point tracer among random fixed spheres", fontsize=10)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    print(f"plot saved to {path}")


if __name__ == "__main__":
    out = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else \
        pathlib.Path(__file__).resolve().with_name("crowding_theory.png")
    t0 = time.perf_counter()
    result = sweep()
    print(f"({time.perf_counter() - t0:.1f} s)")
    plot(result, out)
