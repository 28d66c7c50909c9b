"""What crowder geometry costs, in one run.

* Random packings: tovrik_lab.random_crowders placing 100 000 equal spheres at
  volume fractions from 0.05 up to jamming (0.38), wall-clock and CPU time.
  Target: well under a second up to 0.2.
* Excluded fractions of 100 000 crowders: exact (spheres apart) and estimated
  (spheres overlapping, 2^17 sample points).

Each figure is the best of a few rounds (bench/common.py).

    PYTHONPATH=build/dev/python python bench/bench_crowders.py [--rounds 3] [--n 100000]
"""
import argparse
import math

import numpy as np

import tovrik_lab as tl
from common import interleaved


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--n", type=int, default=100_000)
    a = ap.parse_args()
    n, r = a.n, 0.5
    radii = np.full(n, r)
    print(f"random_crowders: {n} spheres of radius {r}; best of {a.rounds} rounds")
    print(f"  {'fraction':>8} {'box':>7} {'wall s':>8} {'CPU s':>8}")
    boxes = {}
    for phi in (0.05, 0.1, 0.2, 0.25, 0.3, 0.35, 0.38):
        box = (n * 4.0 / 3.0 * math.pi * r ** 3 / phi) ** (1.0 / 3.0)
        boxes[phi] = box
        t = interleaved({"pack": lambda box=box: tl.random_crowders(box, radii, seed=1)},
                        a.rounds)["pack"]
        print(f"  {phi:8.2f} {box:7.2f} {t.best:8.3f} {t.best_cpu:8.3f}")

    box = boxes[0.2]
    crowders = tl.random_crowders(box, radii, seed=1)
    cases = {
        "exact (contact = radius, spheres apart)":
            lambda: tl.excluded_fraction(crowders, box, sigma=r),
        "estimated (contact = 1.5 radius, overlapping)":
            lambda: tl.excluded_fraction(crowders, box, sigma=1.5 * r),
    }
    t = interleaved(cases, a.rounds)
    print(f"excluded_fraction of those {n} crowders at 0.2:")
    for name, timing in t.items():
        print(f"  {name:48} {timing.best:7.3f} s (CPU {timing.best_cpu:.3f} s)  "
              f"-> {timing.value}")


if __name__ == "__main__":
    main()
