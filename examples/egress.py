"""Rank binding pockets by tauRAMD egress time, with intervals and the exact answer.

Each pocket is a sphere of bottleneck radius r_b with a smooth barrier of
height `barrier` (in kT) between its centre and the bottleneck.  Plain
Brownian escape gives the residence time 1/k_off; pushing the ligand with a
randomly reoriented force (tauRAMD) makes it leave sooner, and the egress
times keep the order of the residence times, which is what makes them useful
for ranking.  Here the residence times are also known exactly
(tovrik_lab.mfpt_exact), so the script shows how close the simulated ones come.

Every walk takes the time step that tovrik_lab.advised_dt gives for its pocket
(a bias of the passage time within 1 %).  The push does accel * r_b kT of work
across a pocket, about its barrier here, and keeps its direction for
REORIENT_TIME: bench/bench_tauramd.py shows that such pushes keep the ranking
while much stronger ones wash it out.  Egress times come with their 95 %
bootstrap interval; residence times with the censoring-aware mfpt and its
interval.  The binding free energy of a well as deep as the barrier is shown
alongside.

The script saves plots when matplotlib is available: the egress times with
their intervals against the residence times, the survival curve of one
pocket's residence times, and one escape path in 3-D.

    python examples/egress.py [--png egress.png] [--survival-png egress_survival.png]
        [--path-png egress_path.png]
"""
from __future__ import annotations

import argparse
import warnings
from typing import List, NamedTuple

import numpy as np

import tovrik_lab as tl

POCKETS = [  # name, barrier (kT), bottleneck radius
    ("shallow", 2.0, 0.8),
    ("narrow", 4.0, 0.7),
    ("medium", 4.0, 1.0),
    ("wide", 4.0, 1.4),
    ("deep", 6.0, 1.0),
]
D0 = 1.0
ACCEL, REORIENT_TIME = 4.0, 0.2  # a force in kT per length unit; a time
MAX_STEPS, REPLICAS, SEED = 10_000_000, 300, 7


class Row(NamedTuple):
    name: str
    barrier: float
    r_b: float
    dt: float
    egress: tl.PassageResult
    residence: tl.PassageResult
    exact: float
    dg: float


def measure() -> List[Row]:
    rows: List[Row] = []
    for name, barrier, r_b in POCKETS:
        dt = tl.advised_dt(barrier, r_b, D0)
        with warnings.catch_warnings():
            # Walks stopped at MAX_STEPS, or a time step too coarse: say so.
            warnings.simplefilter("always")
            residence = tl.residence_times(barrier, r_b, D0, dt, MAX_STEPS, REPLICAS, SEED)
            egress = tl.egress_times(barrier, r_b, D0, dt, ACCEL, None, MAX_STEPS, REPLICAS, SEED,
                                     reorient_time=REORIENT_TIME)
        rows.append(Row(name, barrier, r_b, dt, egress, residence,
                        tl.mfpt_exact(barrier, r_b, D0), tl.binding_free_energy(r_b, barrier)))
    return rows


def report(rows: List[Row]) -> None:
    by_exact = [row.name for row in sorted(rows, key=lambda row: row.exact)]
    print(f"{'pocket':8} {'barrier':>7} {'r_b':>5} {'dt':>8} {'tauRAMD egress (95% CI)':>27}"
          f" {'residence mfpt (95% CI)':>27} {'exact':>7} {'rank':>5} {'dG':>7}")
    for row in sorted(rows, key=lambda row: row.egress.mean):
        lo, hi = row.egress.ci(0.95)
        rlo, rhi = row.residence.mfpt_ci(0.95)
        rank = 1 + by_exact.index(row.name)
        print(f"{row.name:8} {row.barrier:7.1f} {row.r_b:5.2f} {row.dt:8.2g}"
              f" {row.egress.mean:8.4f} ({lo:7.4f}..{hi:7.4f})"
              f" {row.residence.mfpt:8.4f} ({rlo:7.4f}..{rhi:7.4f}) {row.exact:7.4f} {rank:5d}"
              f" {row.dg:7.3f}")
    print("(ranked by egress time; 'rank' is the pocket's place by its exact residence time)")


def plot(rows: List[Row], png: str, survival_png: str, path_png: str) -> None:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed; no plot")
        return
    fig, ax = plt.subplots(figsize=(5.5, 4))
    for row in rows:
        lo, hi = row.egress.ci(0.95)
        rlo, rhi = row.residence.mfpt_ci(0.95)
        m, e = row.residence.mfpt, row.egress.mean
        ax.errorbar(m, e, xerr=[[m - rlo], [rhi - m]], yerr=[[e - lo], [hi - e]], fmt="o",
                    capsize=3)
        ax.annotate(row.name, (m, e), textcoords="offset points", xytext=(5, 5), fontsize=8)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("residence time, mfpt (time units, 95% CI)")
    ax.set_ylabel("tauRAMD egress time (time units, 95% bootstrap CI)")
    fig.tight_layout()
    fig.savefig(png, dpi=120)
    print(f"saved {png}")

    fig2, ax2 = plt.subplots(figsize=(5.5, 4))
    rows[-1].residence.plot(ax2)
    fig2.tight_layout()
    fig2.savefig(survival_png, dpi=120)
    print(f"saved {survival_png}")

    barrier, r_b = 4.0, 1.0
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        path = tl.escape_path(barrier, r_b, D0, tl.advised_dt(barrier, r_b, D0), ACCEL, None,
                              MAX_STEPS, 50, SEED, reorient_time=REORIENT_TIME)
    xyz = path.positions
    fig3 = plt.figure(figsize=(6, 6))
    ax3 = fig3.add_subplot(projection="3d")
    u, v = np.mgrid[0:2 * np.pi:40j, 0:np.pi:20j]
    ax3.plot_wireframe(r_b * np.cos(u) * np.sin(v), r_b * np.sin(u) * np.sin(v),
                       r_b * np.cos(v), color="0.8", linewidth=0.4)
    ax3.plot(xyz[:, 0], xyz[:, 1], xyz[:, 2], color="tab:blue", linewidth=0.8)
    ax3.scatter(*xyz[0], color="tab:green", label="pocket centre")
    ax3.scatter(*xyz[-1], color="tab:red", label=f"escape at t = {path.time:.3g}")
    ax3.set_title(f"tauRAMD escape path (barrier {barrier:g} kT, r_b {r_b:g})")
    ax3.legend(loc="upper left")
    fig3.savefig(path_png, dpi=120)
    print(f"saved {path_png} ({len(xyz)} positions)")


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--png", default="egress.png", help="where to save the ranking plot")
    ap.add_argument("--survival-png", default="egress_survival.png",
                    help="where to save the survival curve of the deepest pocket")
    ap.add_argument("--path-png", default="egress_path.png", help="where to save the path plot")
    a = ap.parse_args()
    rows = measure()
    report(rows)
    plot(rows, a.png, a.survival_png, a.path_png)


if __name__ == "__main__":
    main()
