"""Rank binding pockets by tauRAMD egress time, beside their mean residence time.

Each pocket is a sphere of bottleneck radius r_b with a smooth barrier of
height `barrier` (in kT) between its centre and the bottleneck.  Plain
Brownian escape gives the residence time 1/k_off; pushing the ligand with a
randomly reoriented force (tauRAMD) makes it leave much sooner, and the egress
times keep the order of the residence times, which is what makes them useful
for ranking.  The binding free energy of a well as deep as the barrier is
shown alongside.  One escape path is saved as a 3-D plot when matplotlib is
available.

    python examples/egress.py [--png egress_path.png]
"""
import argparse
import warnings

import tovrik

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


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--png", default="egress_path.png", help="where to save the path plot")
    a = ap.parse_args()

    rows = []
    for name, barrier, r_b in POCKETS:
        with warnings.catch_warnings():
            # A walk stopped at MAX_STEPS makes the mean a lower bound; say so.
            warnings.simplefilter("always")
            residence = tovrik.mean_residence_time(barrier, r_b, D0, DT, MAX_STEPS, REPLICAS, SEED)
            egress = tovrik.tauramd_egress_time(barrier, r_b, D0, DT, ACCEL, REORIENT, MAX_STEPS,
                                                REPLICAS, SEED)
        dg = tovrik.binding_free_energy(r_b, barrier)
        rows.append((name, barrier, r_b, egress, residence, dg))

    by_residence = sorted(rows, key=lambda row: row[4])
    print(f"{'pocket':8} {'barrier':>7} {'r_b':>5} {'tauRAMD egress':>15} {'residence':>10}"
          f" {'rank':>5} {'dG':>7}")
    for name, barrier, r_b, egress, residence, dg in sorted(rows, key=lambda row: row[3]):
        rank = 1 + [row[0] for row in by_residence].index(name)
        print(f"{name:8} {barrier:7.1f} {r_b:5.2f} {egress:15.4f} {residence:10.4f} {rank:5d} {dg:7.3f}")
    print("(ranked by egress time; 'rank' is the pocket's place by residence time)")

    barrier, r_b = 4.0, 1.0
    path = tovrik.escape_path(barrier, r_b, D0, DT, ACCEL, REORIENT, MAX_STEPS, 5, SEED)
    # The path with seed s is the walk of replica 0 of the estimators with seed s.
    t = tovrik.tauramd_egress_time(barrier, r_b, D0, DT, ACCEL, REORIENT, MAX_STEPS, 1, SEED)
    print(f"one tauRAMD escape from the medium pocket: {round(t / DT)} steps (t = {t:.3f}), "
          f"{len(path)} positions recorded")
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        import numpy as np
    except ImportError:
        print("matplotlib is not installed; no plot")
        return
    xyz = np.array(path)
    fig = plt.figure(figsize=(6, 6))
    ax = fig.add_subplot(projection="3d")
    u, v = np.mgrid[0:2 * np.pi:40j, 0:np.pi:20j]
    ax.plot_wireframe(r_b * np.cos(u) * np.sin(v), r_b * np.sin(u) * np.sin(v), r_b * np.cos(v),
                      color="0.8", linewidth=0.4)
    ax.plot(xyz[:, 0], xyz[:, 1], xyz[:, 2], color="tab:blue", linewidth=0.8)
    ax.scatter(*xyz[0], color="tab:green", label="pocket centre")
    ax.scatter(*xyz[-1], color="tab:red", label="escape")
    ax.set_title(f"tauRAMD escape path (barrier {barrier:g} kT, r_b {r_b:g})")
    ax.legend(loc="upper left")
    fig.savefig(a.png, dpi=120)
    print(f"saved {a.png}")


if __name__ == "__main__":
    main()
