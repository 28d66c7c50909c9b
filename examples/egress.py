"""Rank binding pockets by tauRAMD egress time, with bootstrap intervals.

Each pocket is a sphere of bottleneck radius r_b with a smooth barrier of
height `barrier` (in kT) between its centre and the bottleneck.  Plain
Brownian escape gives the residence time 1/k_off; pushing the ligand with a
randomly reoriented force (tauRAMD) makes it leave much sooner, and the egress
times keep the order of the residence times, which is what makes them useful
for ranking.  Every mean comes with its 95 % bootstrap interval over the
replicas' first-passage times, as tauRAMD practice reports them: two pockets
whose intervals overlap are not told apart by this many replicas.  The
binding free energy of a well as deep as the barrier is shown alongside.

The script saves two plots when matplotlib is available: the egress times
with their intervals against the residence times, and one escape path in 3-D.

    python examples/egress.py [--png egress.png] [--path-png egress_path.png]
"""
from __future__ import annotations

import argparse
import warnings
from typing import List, Tuple

import numpy as np

import tovrik
import tovrik_lab as tl

POCKETS = [  # name, barrier (kT), bottleneck radius
    ("shallow", 2.0, 0.8),
    ("narrow", 4.0, 0.7),
    ("medium", 4.0, 1.0),
    ("wide", 4.0, 1.4),
    ("deep", 6.0, 1.0),
]
D0, DT = 1.0, 1e-3
ACCEL, REORIENT = 8.0, 20  # much stronger pushes wash out the ranking
MAX_STEPS, REPLICAS, SEED = 2_000_000, 300, 7

Row = Tuple[str, float, float, tl.PassageResult, tl.PassageResult, float]


def measure() -> List[Row]:
    rows: List[Row] = []
    for name, barrier, r_b in POCKETS:
        with warnings.catch_warnings():
            # A walk stopped at MAX_STEPS makes the mean a lower bound; say so.
            warnings.simplefilter("always")
            residence = tl.residence_times(barrier, r_b, D0, DT, MAX_STEPS, REPLICAS, SEED)
            egress = tl.egress_times(barrier, r_b, D0, DT, ACCEL, REORIENT, MAX_STEPS, REPLICAS,
                                     SEED)
        dg = tovrik.binding_free_energy(r_b, barrier)
        rows.append((name, barrier, r_b, egress, residence, dg))
    return rows


def report(rows: List[Row]) -> None:
    by_residence = [row[0] for row in sorted(rows, key=lambda row: row[4].mean)]
    print(f"{'pocket':8} {'barrier':>7} {'r_b':>5} {'tauRAMD egress (95% CI)':>28}"
          f" {'residence':>10} {'rank':>5} {'dG':>7}")
    for name, barrier, r_b, egress, residence, dg in sorted(rows, key=lambda row: row[3].mean):
        lo, hi = egress.ci(0.95)
        rank = 1 + by_residence.index(name)
        print(f"{name:8} {barrier:7.1f} {r_b:5.2f} {egress.mean:9.4f} ({lo:7.4f}..{hi:7.4f})"
              f" {residence.mean:10.4f} {rank:5d} {dg:7.3f}")
    print("(ranked by egress time; 'rank' is the pocket's place by residence time)")


def plot(rows: List[Row], png: str, path_png: str) -> None:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed; no plot")
        return
    fig, ax = plt.subplots(figsize=(5.5, 4))
    for name, _, _, egress, residence, _ in rows:
        lo, hi = egress.ci(0.95)
        rlo, rhi = residence.ci(0.95)
        ax.errorbar(residence.mean, egress.mean,
                    xerr=[[residence.mean - rlo], [rhi - residence.mean]],
                    yerr=[[egress.mean - lo], [hi - egress.mean]], fmt="o", capsize=3)
        ax.annotate(name, (residence.mean, egress.mean), textcoords="offset points",
                    xytext=(5, 5), fontsize=8)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("mean residence time (95% bootstrap CI)")
    ax.set_ylabel("mean tauRAMD egress time (95% bootstrap CI)")
    fig.tight_layout()
    fig.savefig(png, dpi=120)
    print(f"saved {png}")

    barrier, r_b = 4.0, 1.0
    path = np.array(tovrik.escape_path(barrier, r_b, D0, DT, ACCEL, REORIENT, MAX_STEPS, 5, SEED))
    fig3 = plt.figure(figsize=(6, 6))
    ax3 = fig3.add_subplot(projection="3d")
    u, v = np.mgrid[0:2 * np.pi:40j, 0:np.pi:20j]
    ax3.plot_wireframe(r_b * np.cos(u) * np.sin(v), r_b * np.sin(u) * np.sin(v),
                       r_b * np.cos(v), color="0.8", linewidth=0.4)
    ax3.plot(path[:, 0], path[:, 1], path[:, 2], color="tab:blue", linewidth=0.8)
    ax3.scatter(*path[0], color="tab:green", label="pocket centre")
    ax3.scatter(*path[-1], color="tab:red", label="escape")
    ax3.set_title(f"tauRAMD escape path (barrier {barrier:g} kT, r_b {r_b:g})")
    ax3.legend(loc="upper left")
    fig3.savefig(path_png, dpi=120)
    print(f"saved {path_png} ({len(path)} positions)")


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--png", default="egress.png", help="where to save the ranking plot")
    ap.add_argument("--path-png", default="egress_path.png", help="where to save the path plot")
    a = ap.parse_args()
    rows = measure()
    report(rows)
    plot(rows, a.png, a.path_png)


if __name__ == "__main__":
    main()
