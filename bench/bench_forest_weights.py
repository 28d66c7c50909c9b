"""The cost of sample weights in tovrik's forest, side by side in one run.

One table, one forest setting (100 trees, depth at most 8, every feature
examined at each split, bootstrap samples, nodes of fewer than 4 rows not
split), fitted three ways in each round: without weights, with whole-number
weights (each row 1, 2 or 3: the rows repeated within every tree's sample)
and with fractional weights (inverse variances 1 / sigma**2, sigma uniform in
[0.2, 2], the real-weight trees).  Data: Friedman's first problem in 10
features, 20 000 and 200 000 rows.

The fits run in rounds, one of each per round in turn, so that load from
elsewhere on the machine hits them alike.  The table gives each fit's best
wall-clock time over the rounds, its spread (median / best) and its ratio to
the unweighted fit in the same round (median over the rounds); the machine's
load average is printed beside it.

Usage: python bench/bench_forest_weights.py [--rounds N] [--rows N,...]
       (after pip install ., or with PYTHONPATH at a build's python directory)
"""
import argparse
import os
import statistics
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import cores, interleaved  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--rows", default="20000,200000", help="table sizes, comma-separated")
    args = parser.parse_args()

    from sklearn.datasets import make_friedman1

    from tovrik_lab import ForestRegressor

    print(f"cores: {cores()}, load average before: {os.getloadavg()}")
    print(f"{'rows':>8}  {'fit':<12} {'best s':>8} {'spread':>7} {'/ unweighted':>13}")
    for n in (int(v) for v in args.rows.split(",")):
        X, y = make_friedman1(n_samples=n, n_features=10, noise=1.0, random_state=0)
        g = np.random.default_rng(1)
        whole = g.integers(1, 4, size=n).astype(np.float64)
        fractional = 1.0 / g.uniform(0.2, 2.0, size=n) ** 2
        model = ForestRegressor(n_estimators=100, max_depth=8, min_samples_split=4, max_features=None,
                                random_state=0)

        def fit(w):
            return lambda: model.fit(X, y, sample_weight=w).predict(X[:1])

        timings = interleaved({"unweighted": fit(None), "whole": fit(whole), "fractional": fit(fractional)},
                              args.rounds)
        base = timings["unweighted"].times
        for name, t in timings.items():
            ratio = statistics.median(a / b for a, b in zip(t.times, base))
            print(f"{n:>8}  {name:<12} {t.best:>8.3f} {t.spread:>7.2f} {ratio:>13.2f}")
        print(f"load average after {n} rows: {os.getloadavg()}")


if __name__ == "__main__":
    main()
