"""How well tovrik_lab's forest says how sure it is, side by side with the
quantile-forest package in one run.

For each data set, over several random splits into training and held-out
rows: tovrik_lab.ForestRegressor.predict_quantiles (a quantile regression
forest) and quantile-forest's RandomForestQuantileRegressor, with the same
settings (200 trees, every feature examined, bootstrap samples, leaves of at
least 5 rows, both cores), give the 10/90 % and 5/95 % quantiles of every
held-out row.  The table shows the share of held-out targets inside each
interval (nominal 80 % and 90 %), the mean interval width, and the time of
fit + quantile prediction (best over the splits, and the ratio of tovrik's
time to the peer's).  The row "tovrik +-z std" is the interval
mean +- z * std from predict(X, return_std=True), the spread of the trees,
for comparison: not a prediction interval, its coverage is whatever the
trees' disagreement happens to give.

Data: make_friedman1 (2 000 rows, 10 features, noise 1.0; 1 500 to train)
and scikit-learn's diabetes table (442 rows, 10 features; 75 % to train).

quantile-forest is a test-time reference only; when it is not importable
the table shows tovrik alone.  Install it apart from the project, e.g.
    pip install --no-deps --target .extra quantile-forest
and pass --extra .extra.

Usage: python bench/bench_forest_intervals.py [--splits N] [--extra DIR]
"""
import argparse
import sys
import time

import numpy as np
from sklearn.datasets import load_diabetes, make_friedman1
from sklearn.model_selection import train_test_split

from common import cores, missing

TREES, LEAF = 200, 5
LEVELS = {"80 %": (0.10, 0.90), "90 %": (0.05, 0.95)}
Z = {"80 %": 1.2815515655446004, "90 %": 1.6448536269514722}


def data_sets():
    X, y = make_friedman1(n_samples=2000, n_features=10, noise=1.0, random_state=0)
    yield "friedman1", X, y, 1500
    d = load_diabetes()
    yield "diabetes", d.data, d.target, int(0.75 * len(d.target))


def tovrik_quantiles(X, y, X_new, seed):
    from tovrik_lab import ForestRegressor

    model = ForestRegressor(n_estimators=TREES, min_samples_leaf=LEAF, random_state=seed).fit(X, y)
    qs = sorted({q for pair in LEVELS.values() for q in pair})
    got = model.predict_quantiles(X_new, qs)
    return {q: got[:, i] for i, q in enumerate(qs)}, model


def peer_quantiles(X, y, X_new, seed):
    from quantile_forest import RandomForestQuantileRegressor

    model = RandomForestQuantileRegressor(n_estimators=TREES, min_samples_leaf=LEAF, max_features=1.0,
                                          n_jobs=cores(), random_state=seed).fit(X, y)
    qs = sorted({q for pair in LEVELS.values() for q in pair})
    got = model.predict(X_new, quantiles=qs)
    return {q: got[:, i] for i, q in enumerate(qs)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--splits", type=int, default=5)
    parser.add_argument("--extra", help="a directory holding the quantile-forest package")
    args = parser.parse_args()
    if args.extra:
        sys.path.append(args.extra)
    try:
        import quantile_forest  # noqa: F401
        have_peer = True
    except ImportError as e:
        missing("quantile-forest", str(e), "pip install --no-deps --target .extra quantile-forest; --extra .extra")
        have_peer = False

    print(f"{TREES} trees, leaves of at least {LEAF} rows, every feature, bootstrap; {cores()} cores; "
          f"{args.splits} splits")
    print(f"{'data':10} {'method':16} {'cover 80%':>9} {'width 80%':>10} {'cover 90%':>9} {'width 90%':>10} "
          f"{'time s':>8} {'ratio':>6}")
    for name, X, y, n_train in data_sets():
        rows = {"tovrik qrf": [], "tovrik +-z std": []}
        if have_peer:
            rows["quantile-forest"] = []
        times = {"tovrik qrf": [], "quantile-forest": []}
        for split in range(args.splits):
            Xa, Xb, ya, yb = train_test_split(X, y, train_size=n_train, random_state=split)
            t0 = time.perf_counter()
            q, model = tovrik_quantiles(Xa, ya, Xb, split)
            times["tovrik qrf"].append(time.perf_counter() - t0)
            mean, std = model.predict(Xb, return_std=True)
            found = {"tovrik qrf": {lv: (q[a], q[b]) for lv, (a, b) in LEVELS.items()},
                     "tovrik +-z std": {lv: (mean - Z[lv] * std, mean + Z[lv] * std) for lv in LEVELS}}
            if have_peer:
                t0 = time.perf_counter()
                p = peer_quantiles(Xa, ya, Xb, split)
                times["quantile-forest"].append(time.perf_counter() - t0)
                found["quantile-forest"] = {lv: (p[a], p[b]) for lv, (a, b) in LEVELS.items()}
            for method, by_level in found.items():
                rows[method].append([(np.mean((yb >= lo) & (yb <= hi)), np.mean(hi - lo))
                                     for lo, hi in by_level.values()])
        for method, per_split in rows.items():
            m = np.mean(np.array(per_split), axis=0)
            cells = " ".join(f"{100 * m[i, 0]:8.1f}% {m[i, 1]:10.3f}" for i in range(len(LEVELS)))
            t = times.get(method)
            if t:
                ratio = ""
                if method == "tovrik qrf" and times["quantile-forest"]:
                    ratio = f"{min(times['tovrik qrf']) / min(times['quantile-forest']):6.2f}"
                print(f"{name:10} {method:16} {cells} {min(t):8.3f} {ratio:>6}")
            else:
                print(f"{name:10} {method:16} {cells} {'':>8}")


if __name__ == "__main__":
    main()
