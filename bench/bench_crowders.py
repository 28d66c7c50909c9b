"""What crowders of their own sizes and crowder geometry cost, in one run.

* Radii: the crowded walk with one radius per crowder (all equal to sigma, so
  the same walk bit for bit, and mixed, 0.35 to 0.65) against the walk with
  one sigma, among the 1 000 crowders of
  cubic_lattice(10, 10) and the 97 336 of cubic_lattice(46, 46), interleaved.
  The CPU cost per step (all threads) is separated from the cost per call by
  timing each ensemble with the steps and with three times the steps.
  Target: each radii walk within 1.2x the sigma walk of the same reach (its
  largest contact distance) per step.
* Random starts against the origin start, the same way (the starts are drawn
  once per walker).
* Random packings: tovrik_lab.random_crowders placing 100 000 equal spheres at
  volume fractions from 0.05 up to jamming (0.38), wall-clock and CPU time.
  Target: well under a second up to 0.2.
* Excluded fractions of 100 000 crowders: exact (spheres apart) and estimated
  (spheres overlapping, 2^17 sample points).

Each figure is the best of a few rounds (bench/common.py).

    PYTHONPATH=build/dev/python python bench/bench_crowders.py [--rounds 3] [--n 100000]
        [--walkers 2000] [--steps 1000] [--only walks|geometry]
"""
import argparse
import math

import numpy as np

import tovrik_lab as tl
from common import interleaved


def walks(a):
    """Cost per step of the radii walks and of random starts beside the sigma
    walk from the origin."""
    sigma, eps, d0, dt, seed = 0.5, 1.0, 1.0, 1e-4, 1
    print(f"crowded walk, {a.walkers} walkers, cost per step from {a.steps} and {3 * a.steps} "
          f"steps; best of {a.rounds} interleaved rounds; {tl.pool_threads()} threads")
    for side in (10, 46):
        box = float(side)
        crowders = tl.cubic_lattice(box, side)
        n = len(crowders)
        mixed = sigma + 0.15 * np.cos(np.arange(n))  # 0.35 .. 0.65
        cases = {
            "sigma 0.5": dict(sigma=sigma),
            "radii, all 0.5": dict(sigma=None, radii=np.full(n, sigma)),
            "sigma 0.65": dict(sigma=mixed.max()),
            "radii, 0.35 .. 0.65": dict(sigma=None, radii=mixed),
            "sigma 0.5, random starts": dict(sigma=sigma, start="random"),
        }
        # Each radii walk beside the sigma walk of the same reach: its largest
        # contact distance decides how many crowders its lists hold.
        against = {"radii, all 0.5": "sigma 0.5", "radii, 0.35 .. 0.65": "sigma 0.65",
                   "sigma 0.5, random starts": "sigma 0.5"}
        contestants = {}
        for name, kw in cases.items():
            for k in (1, 3):
                contestants[(name, k)] = lambda kw=kw, k=k: tl.crowded_diffusion(
                    d0, dt, k * a.steps, a.walkers, box, crowders, eps=eps, seed=seed, **kw).deff
        t = interleaved(contestants, a.rounds)
        per_step, per_call = {}, {}
        for name in cases:
            one, three = t[(name, 1)], t[(name, 3)]
            per_step[name] = (three.best_cpu - one.best_cpu) / (2 * a.steps * a.walkers)
            per_call[name] = one.best - (three.best - one.best) / 2
        for name in cases:
            ratio = (f"x{per_step[name] / per_step[against[name]]:5.2f} {against[name]}"
                     if name in against else "")
            print(f"  {n:6d} crowders, {name:26s}: {per_step[name] * 1e9:7.1f} CPU ns per step "
                  f"{ratio:18s} + {per_call[name] * 1e3:6.1f} ms per call")


def geometry(a):
    """Random packings of --n spheres, and the excluded fractions of one."""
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--walkers", type=int, default=2000)
    ap.add_argument("--steps", type=int, default=1000)
    ap.add_argument("--only", choices=["walks", "geometry"],
                    help="the walks alone, or the packings and fractions alone")
    a = ap.parse_args()
    if a.only != "geometry":
        walks(a)
    if a.only != "walks":
        geometry(a)


if __name__ == "__main__":
    main()
