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

The walkers start at random points of the free space.  The script then shows
why: on a lattice of crowders, D(t) from the origin (every walker at the
same corner of a cage) dips below its plateau before it settles, while from
random starts it falls steadily to it.

With matplotlib it saves a plot (next to this script, or at the path given on
the command line): D / d0 with error bars over both curves, and D(t) from the
origin and from random starts.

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


class Starts(NamedTuple):
    t: np.ndarray
    origin: tl.DiffusionResult
    random: tl.DiffusionResult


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
                                 times=times, keep_series=True, start="random")
        fit = r.fit_deff(t_min=T_MIN)
        d = fit.deff / D0
        err = fit.stderr / D0
        print(f"{n:8d} {str(phi):>16} {d:8.4f} ± {err:.4f} {tracer(phi.value):10.4f} "
              f"{(d - tracer(phi.value)) / err:+6.1f} {maxwell(phi.value):8.4f}")
        rows.append(Row(nominal, phi, fit))
    return rows


def starts() -> Starts:
    """D(t) on the lattice of cubic_lattice(10, 10), sigma 0.5, from the
    origin and from random starts."""
    lattice = tl.cubic_lattice(10.0, 10)
    steps, walkers = 20_000, 4000
    times = tl.log_times(steps, 40)
    excluded = tl.excluded_fraction(lattice, 10.0, sigma=0.5)
    print(f"\nD(t) among {len(lattice)} lattice crowders, contact distance 0.5 (excluded "
          f"fraction {excluded}, crowders as spheres of diameter 0.5: "
          f"{tl.volume_fraction(len(lattice), 0.5, 10.0):.3f}); {walkers} walkers:")
    runs = {start: tl.crowded_diffusion(D0, DT, steps, walkers, 10.0, lattice, 0.5, EPS, seed=1,
                                        times=times, start=start)
            for start in ("origin", "random")}
    for start, r in runs.items():
        assert r.d_of_t is not None and r.msd_stderr is not None
        k = int(np.argmin(r.d_of_t))
        se = r.msd_stderr / (6.0 * DT * times)
        print(f"  from {start:6}: lowest D(t)/d0 {r.d_of_t[k]:.3f} ± {se[k]:.3f} at "
              f"t = {times[k] * DT:.3g}, at the end {r.d_of_t[-1]:.3f} ± {se[-1]:.3f}")
    return Starts(times * DT, runs["origin"], runs["random"])


def plot(rows: List[Row], d_of_t: Starts, path: pathlib.Path) -> None:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: no plot")
        return
    fig, (ax, right) = plt.subplots(1, 2, figsize=(11, 4.5))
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
    for name, r in (("from the origin", d_of_t.origin), ("from random starts", d_of_t.random)):
        assert r.d_of_t is not None and r.msd_stderr is not None
        err = 1.96 * r.msd_stderr / (6.0 * d_of_t.t)
        right.semilogx(d_of_t.t, r.d_of_t / D0, label=name)
        right.fill_between(d_of_t.t, (r.d_of_t - err) / D0, (r.d_of_t + err) / D0, alpha=0.25)
    right.set_xlabel("time t")
    right.set_ylabel("D(t) / d0 = MSD / (6 t d0)  (95% band)")
    right.set_title("Lattice crowders: the start point's dip", fontsize=10)
    right.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    print(f"plot saved to {path}")


if __name__ == "__main__":
    out = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else \
        pathlib.Path(__file__).resolve().with_name("crowding_theory.png")
    t0 = time.perf_counter()
    result = sweep()
    dips = starts()
    print(f"({time.perf_counter() - t0:.1f} s)")
    plot(result, dips, out)
