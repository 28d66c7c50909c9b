"""Crowder size sweep: how a lattice of fixed spheres slows a tracer.

The crowders sit on a fixed simple cubic lattice (1 000 of them, spacing 1, in
a periodic box of side 10), held in a numpy array; their diameter grows from
0 to 0.8 of the spacing (smaller non-zero diameters would need a smaller time
step: the noise of a step must stay well below the core size, or the walkers
are flagged as unstable).  Near 0.65 the windows between neighbouring cages
close and the tracer, which starts in a cage, stops diffusing.

For each diameter the script prints two fractions: phi, the volume of the
crowders as spheres of diameter sigma, and the excluded fraction, the volume
the tracer's centre cannot enter (spheres of radius sigma, overlaps counted
once: the phi of diffusion theory, eight times the first until the spheres
overlap).  Then D_eff/d0 with its 95 % confidence interval, and whether the
apparent D(t) = MSD/(6t) has reached its long-time plateau: D(t) at the last
recorded time must agree with D(t) at a quarter of the run within their
errors.  With matplotlib it saves two panels into a PNG (next to this script,
or at the path given on the command line): D_eff/d0 against the excluded
fraction with error bars, and D(t)/d0 against t on a log axis, one curve per
diameter.

    python examples/crowding_sweep.py [out.png]
"""
from __future__ import annotations

import pathlib
import sys
import time
import warnings
from typing import List, Tuple

import numpy as np

import tovrik_lab as tl

BOX, N_SIDE = 10.0, 10
D0, DT, STEPS, WALKERS, SEED = 1.0, 1e-4, 10_000, 400, 1
SIGMAS = [0.0, 0.3, 0.4, 0.5, 0.55, 0.6, 0.65, 0.7, 0.75, 0.8]

Row = Tuple[float, float, float, tl.DiffusionResult]  # sigma, phi, excluded fraction, result


def sweep() -> List[Row]:
    crowders = tl.cubic_lattice(BOX, N_SIDE)  # a (1000, 3) numpy array
    times = tl.log_times(STEPS, 20)
    rows: List[Row] = []
    print(f"{len(crowders)} crowders, box {BOX}, {WALKERS} walkers x {STEPS} steps of {DT}")
    print(f"{'sigma':>6} {'phi':>7} {'excluded':>15} {'D_eff/d0':>9} {'95% CI':>17}  plateau")
    for sigma in SIGMAS:
        phi = tl.volume_fraction(len(crowders), sigma, BOX)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # counted in n_unstable below
            r = tl.crowded_diffusion(D0, DT, STEPS, WALKERS, BOX, crowders, sigma, 1.0, SEED,
                                     times=times)
        assert r.d_of_t is not None and r.msd_stderr is not None
        lo, hi = r.ci(0.95)
        # D(t) has levelled off when it no longer falls over the last three
        # quarters of the run: D(T) and D(T/4) agree within two errors.
        d_err = r.msd_stderr / (6.0 * DT * times)
        k = int(np.searchsorted(times, STEPS // 4))
        settled = abs(r.d_of_t[-1] - r.d_of_t[k]) < 2.0 * float(np.hypot(d_err[-1], d_err[k]))
        note = f"  ({r.n_unstable} unstable walkers)" if r.n_unstable else ""
        excluded = r.excluded_fraction
        assert excluded is not None
        print(f"{sigma:6.2f} {phi:7.4f} {str(excluded):>15} {r.deff / D0:9.3f} "
              f"{lo / D0:8.3f}..{hi / D0:<8.3f} {'yes' if settled else 'not yet'}{note}")
        rows.append((sigma, phi, excluded.value, r))
    return rows


def plot(rows: List[Row], path: pathlib.Path) -> None:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: no plot")
        return
    fig, (left, right) = plt.subplots(1, 2, figsize=(10, 4))
    excluded = [row[2] for row in rows]
    deff = np.array([row[3].deff for row in rows]) / D0
    err = np.array([1.96 * row[3].stderr for row in rows]) / D0
    left.errorbar(excluded, deff, yerr=err, fmt="o-", capsize=3)
    for sigma, _, ex, r in rows:
        left.annotate(f"{sigma:g}", (ex, r.deff / D0), textcoords="offset points",
                      xytext=(4, 4), fontsize=7)
    left.set_xlabel("excluded fraction (the volume the tracer's centre cannot enter)")
    left.set_ylabel("$D_{eff} / d_0$ (95% CI)")
    left.set_title("labels: diameter / spacing", fontsize=9)
    left.set_ylim(0, 1.1)
    for sigma, _, _, r in rows:
        assert r.times is not None and r.d_of_t is not None
        right.semilogx(r.times * DT, r.d_of_t / D0, label=f"{sigma:g}")
    right.set_xlabel("time t")
    right.set_ylabel("$D(t) / d_0 = MSD / (6 t d_0)$")
    right.set_title("a flat tail means the plateau is reached", fontsize=9)
    right.legend(title="diameter", fontsize=7, ncol=2)
    fig.suptitle("Tracer among a cubic lattice of WCA spheres")
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    print(f"plot saved to {path}")


if __name__ == "__main__":
    out = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else \
        pathlib.Path(__file__).resolve().with_name("crowding_sweep.png")
    t0 = time.perf_counter()
    result = sweep()
    print(f"({time.perf_counter() - t0:.1f} s)")
    plot(result, out)
