"""Forest.fit and Forest.predict_many against scikit-learn's RandomForestRegressor.

Both run side by side in one process with matching settings (number of trees,
maximum depth, minimum node size to split, features per split, bootstrap, one
thread), on the same synthetic tables of 1 000, 5 000 and 20 000 rows by 10
features, and each timing is the best of a few repetitions.  tovrik receives
plain lists (what scripts pass it; the conversion is part of its time) and
scikit-learn numpy arrays.  Then both forests are fitted on scikit-learn's
bundled diabetes data and scored on held-out rows, averaged over a few seeds
(one forest's R2 varies by about 0.01 from seed to seed).

Usage: PYTHONPATH=build/<dir>/bindings python bench/bench_forest.py [--quick]
"""
import argparse
import time

import numpy as np
from sklearn.datasets import load_diabetes
from sklearn.ensemble import RandomForestRegressor
from sklearn.metrics import r2_score as sk_r2
from sklearn.model_selection import train_test_split

import tovrik


def best_of(reps, fn):
    best, out = float("inf"), None
    for _ in range(reps):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def synthetic(n, seed):
    """Friedman's first regression problem in 10 features (5 of them noise)."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n, 10))
    y = (10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2 + 10 * x[:, 3]
         + 5 * x[:, 4] + rng.normal(scale=1.0, size=n))
    return x, y


def sklearn_forest(n_trees, max_depth, min_split, mtry, seed):
    return RandomForestRegressor(n_estimators=n_trees, max_depth=max_depth, min_samples_split=min_split,
                                 max_features=(mtry if mtry else 1.0), bootstrap=True, n_jobs=1,
                                 random_state=seed)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="fewer trees and repetitions")
    args = ap.parse_args()
    n_trees = 30 if args.quick else 100
    reps = 1 if args.quick else 3
    max_depth, min_split = 8, 4

    print(f"trees {n_trees}, max_depth {max_depth}, min_split {min_split}, bootstrap, one thread; "
          f"best of {reps}")
    print(f"{'rows':>6} {'mtry':>4} | {'fit tovrik':>10} {'fit sklearn':>11} {'speed-up':>8} | "
          f"{'pred tovrik':>11} {'pred sklearn':>12} {'speed-up':>8}")
    for n in (1000, 5000, 20000):
        x, y = synthetic(n, 1)
        x_list, y_list = x.tolist(), y.tolist()
        for mtry in (0, 3):
            t_fit, forest = best_of(reps, lambda: tovrik.Forest.fit(
                x_list, y_list, n_trees=n_trees, max_depth=max_depth, min_split=min_split, mtry=mtry, seed=1))
            model = sklearn_forest(n_trees, max_depth, min_split, mtry, 1)
            s_fit, _ = best_of(reps, lambda: model.fit(x, y))
            t_pred, _ = best_of(reps, lambda: forest.predict_many(x_list))
            s_pred, _ = best_of(reps, lambda: model.predict(x))
            print(f"{n:>6} {mtry:>4} | {t_fit:>9.3f}s {s_fit:>10.3f}s {s_fit / t_fit:>7.2f}x | "
                  f"{t_pred:>10.4f}s {s_pred:>11.4f}s {s_pred / t_pred:>7.2f}x")

    data = load_diabetes()
    xa, xb, ya, yb = train_test_split(data.data, data.target, test_size=0.25, random_state=0)
    print(f"\ndiabetes: {len(ya)} training rows, {len(yb)} held out, {xa.shape[1]} features")
    seeds = range(2 if args.quick else 5)
    for mtry in (0, 3):
        n = 200
        ours, theirs = [], []
        for seed in seeds:
            forest = tovrik.Forest.fit(xa.tolist(), ya.tolist(), n_trees=n, max_depth=max_depth,
                                       min_split=min_split, mtry=mtry, seed=seed)
            ours.append(tovrik.r2_score(yb.tolist(), forest.predict_many(xb.tolist())))
            model = sklearn_forest(n, max_depth, min_split, mtry, seed).fit(xa, ya)
            theirs.append(sk_r2(yb, model.predict(xb)))
        r2_t, r2_s = float(np.mean(ours)), float(np.mean(theirs))
        print(f"  mtry {mtry}: held-out R2 tovrik {r2_t:.4f}, sklearn {r2_s:.4f} "
              f"(means over {len(seeds)} seeds), difference {r2_t - r2_s:+.4f}")

if __name__ == "__main__":
    main()
