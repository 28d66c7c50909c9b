"""Predict ligand dissociation rates (log k_off) from system descriptors.

A small synthetic table stands in for a set of protein-ligand complexes: six
descriptors per complex (buried surface, hydrogen bonds, ligand mass, rotatable
bonds, pocket volume, logP) and a log k_off that depends on them non-linearly,
plus measurement noise.  A tovrik Forest is fitted on 80 % of the complexes and
scored on the rest, kept with pickle and loaded back; the same forest as a
scikit-learn estimator (tovrik_lab.ForestRegressor) ranks the descriptors by
importance.  With matplotlib installed, a predicted-against-true plot is saved
as a PNG.

Usage: python examples/koff_forest.py [--out koff_forest.png] [--seed 0]
"""
import argparse
import math
import pickle
import random

import tovrik

NAMES = ["buried_sasa", "hbonds", "ligand_mw", "rot_bonds", "pocket_volume", "logp"]


def complexes(n: int, rng: random.Random) -> tuple[list[list[float]], list[float]]:
    """Rows of descriptors and their log10 k_off (k_off in 1/s)."""
    rows, log_koff = [], []
    for _ in range(n):
        sasa = rng.uniform(300.0, 1200.0)       # buried surface, A^2
        hbonds = float(rng.randint(0, 8))
        mw = rng.uniform(180.0, 650.0)          # Da
        rot = float(rng.randint(0, 12))
        volume = rng.uniform(200.0, 1500.0)     # A^3
        logp = rng.uniform(-1.0, 6.0)
        # Tighter, more buried, better hydrogen-bonded ligands leave more slowly;
        # flexible ligands in roomy pockets leave faster.
        value = (1.5 - 0.004 * sasa - 0.35 * hbonds * (1.0 - math.exp(-sasa / 600.0))
                 + 0.08 * rot + 0.6 * math.tanh((volume - 800.0) / 300.0)
                 - 0.25 * max(0.0, logp - 3.0) - 0.0015 * (mw - 400.0)
                 + rng.gauss(0.0, 0.25))
        rows.append([sasa, hbonds, mw, rot, volume, logp])
        log_koff.append(value)
    return rows, log_koff


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", default="koff_forest.png", help="where to save the plot")
    ap.add_argument("--seed", type=int, default=0)
    args = ap.parse_args()

    rng = random.Random(args.seed)
    rows, log_koff = complexes(600, rng)
    cut = int(0.8 * len(rows))
    forest = tovrik.Forest.fit(rows[:cut], log_koff[:cut], n_trees=200, max_depth=10, min_split=4,
                               mtry=3, seed=args.seed)
    predicted = forest.predict_many(rows[cut:])
    truth = log_koff[cut:]
    print(f"{cut} complexes for training, {len(truth)} held out, descriptors: {', '.join(NAMES)}")
    print(f"held-out r2 of log k_off: {tovrik.r2_score(truth, predicted):.3f}")
    mae = sum(abs(p - t) for p, t in zip(predicted, truth)) / len(truth)
    print(f"mean absolute error: {mae:.2f} log units (a factor of {10 ** mae:.1f} in k_off)")

    # A fitted forest is kept by value: the loaded one predicts bit for bit alike.
    kept = pickle.loads(pickle.dumps(forest))
    print(f"{kept!r} after pickling predicts the same: {kept.predict_many(rows[cut:]) == predicted}")

    try:
        from tovrik_lab import ForestRegressor
        model = ForestRegressor(n_estimators=200, max_depth=10, min_samples_split=4, max_features=3,
                                random_state=args.seed, oob_score=True).fit(rows[:cut], log_koff[:cut])
    except ImportError:
        print("scikit-learn is not installed; no descriptor importances")
    else:
        print(f"same trees as tovrik.Forest: {list(model.predict(rows[cut:])) == predicted}; "
              f"out-of-bag r2 {model.oob_score_:.3f}")
        ranked = sorted(zip(model.feature_importances_, NAMES), reverse=True)
        print("descriptor importances: " + ", ".join(f"{name} {share:.2f}" for share, name in ranked))

    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed; no plot")
        return
    fig, ax = plt.subplots(figsize=(4.5, 4.5))
    ax.scatter(truth, predicted, s=12, alpha=0.7)
    lo, hi = min(truth + predicted), max(truth + predicted)
    ax.plot([lo, hi], [lo, hi], color="grey", linewidth=1)
    ax.set_xlabel("true log k_off")
    ax.set_ylabel("predicted log k_off")
    ax.set_title("tovrik Forest, held-out complexes")
    fig.tight_layout()
    fig.savefig(args.out, dpi=120)
    print(f"plot saved to {args.out}")


if __name__ == "__main__":
    main()
