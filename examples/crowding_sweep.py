"""Crowder size sweep: how a lattice of fixed spheres slows a tracer.

The crowders sit on a fixed simple cubic lattice (1 000 of them, spacing 1, in
a periodic box of side 10); their diameter grows from 0 to 0.8 of the spacing
(smaller non-zero diameters would need a smaller time step: the noise of a step
must stay well below the core size, or the function warns that the
integration is unstable).  Near 0.65 the windows between neighbouring cages
close and the tracer, which starts in a cage, stops diffusing.
For each diameter the script prints the volume fraction phi and the effective
diffusion coefficient relative to free diffusion, D_eff/d0, and, when
matplotlib is available, plots D_eff/d0 against phi into a PNG (next to this
script, or at the path given on the command line).

    python examples/crowding_sweep.py [out.png]
"""
import pathlib
import sys
import time
import warnings

import tovrik

BOX, N_SIDE = 10.0, 10
D0, DT, STEPS, WALKERS, SEED = 1.0, 1e-4, 10_000, 400, 1


def sweep() -> list[tuple[float, float, float]]:
    crowders = tovrik.cubic_lattice(BOX, N_SIDE)
    rows: list[tuple[float, float, float]] = []
    print(f"{len(crowders)} crowders, box {BOX}, {WALKERS} walkers x {STEPS} steps of {DT}")
    print(f"{'sigma':>6} {'phi':>7} {'D_eff/d0':>9}")
    for sigma in [0.0, 0.3, 0.4, 0.5, 0.55, 0.6, 0.65, 0.7, 0.75, 0.8]:
        phi = tovrik.volume_fraction(len(crowders), sigma, BOX)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            d = tovrik.crowded_diffusion_deff(D0, DT, STEPS, WALKERS, BOX, crowders, sigma, 1.0,
                                              SEED)
        note = "  (unstable: " + str(caught[0].message) + ")" if caught else ""
        print(f"{sigma:6.2f} {phi:7.4f} {d / D0:9.3f}{note}")
        rows.append((sigma, phi, d / D0))
    return rows


def plot(rows: list[tuple[float, float, float]], path: pathlib.Path) -> None:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: no plot")
        return
    fig, ax = plt.subplots(figsize=(5, 3.5))
    ax.plot([r[1] for r in rows], [r[2] for r in rows], "o-")
    for sigma, phi, d in rows:
        ax.annotate(f"{sigma:g}", (phi, d), textcoords="offset points", xytext=(4, 4),
                    fontsize=7)
    ax.set_xlabel("crowder volume fraction $\\phi$")
    ax.set_ylabel("$D_{eff} / d_0$")
    ax.set_title("Tracer among a cubic lattice of WCA spheres\n(labels: diameter / spacing)",
                 fontsize=9)
    ax.set_ylim(0, 1.1)
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    print(f"plot saved to {path}")


if __name__ == "__main__":
    out = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else \
        pathlib.Path(__file__).resolve().with_name("crowding_sweep.png")
    t0 = time.perf_counter()
    rows = sweep()
    print(f"({time.perf_counter() - t0:.1f} s)")
    plot(rows, out)
