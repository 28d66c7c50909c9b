"""What tovrik_lab's ensembles as data cost, beside the tovrik calls they
extend, in one interleaved run.

* Per-replica results: tovrik_lab.free_diffusion / crowded_diffusion (every
  replica's value kept, estimate and error bars) against tovrik's
  free_diffusion_deff / crowded_diffusion_deff, which return one number.
  Target: at most 5 % more time.
* Time-resolved MSD: the same calls recording the ensemble MSD at 20
  log-spaced times against no recording.  Target: at most 10 % more.
* Recording every step: a free and a crowded walk of 20 000 steps recording
  the MSD after each of them against no recording.  Target: at most 1.3x.
* Crowders from numpy: taking in a 1 000 000 x 3 float64 array (target: well
  under 50 ms) against the list of 3-tuples that tovrik converts.

Each pair is timed alternately, several rounds, and the best time of each is
kept, so that load from other processes hits both alike (bench/common.py).

    python bench/bench_lab.py [--rounds 5]
"""
import argparse
import time

import numpy as np

import tovrik
import tovrik_lab as tl
from common import interleaved
from tovrik_lab._checks import crowder_array


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def pair(name, base, other, rounds, target):
    t = interleaved({"base": base, "lab": other}, rounds)
    a, b = t["base"], t["lab"]
    ratio = b.best / a.best
    verdict = "ok" if ratio <= target else "ABOVE TARGET"
    print(f"{name:60} {a.best:7.3f} s {b.best:7.3f} s  ratio {ratio:5.3f}  "
          f"(target <= {target:.2f}: {verdict}; spread {a.spread:.2f}/{b.spread:.2f})")
    return ratio


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    a = ap.parse_args()
    print(f"tovrik_lab on {tl.pool_threads()} threads; best of {a.rounds} alternating rounds")
    print(f"{'':60} {'baseline':>9} {'lab':>9}")

    lattice = tovrik.cubic_lattice(10.0, 10)
    lattice_np = tl.cubic_lattice(10.0, 10)
    free = (1.0, 0.01, 1000, 10_000)
    crowded = (1.0, 1e-4, 2000, 2000, 10.0)
    pair("free 10 000 x 1 000: per-replica vs tovrik",
         lambda: tovrik.free_diffusion_deff(*free, 1),
         lambda: tl.free_diffusion(*free, 1), a.rounds, 1.05)
    pair("crowded 2 000 x 2 000 (1 000 crowders): per-walker vs tovrik",
         lambda: tovrik.crowded_diffusion_deff(*crowded, lattice, 0.5, 1.0, 1),
         lambda: tl.crowded_diffusion(*crowded, lattice_np, 0.5, 1.0, 1), a.rounds, 1.05)
    # The same call recording the MSD against none: (name, call, times, target).
    long_free, long_crowded = (1.0, 0.01, 20_000, 256), (1.0, 1e-4, 20_000, 256, 10.0)
    every = np.arange(1, 20_001)
    recordings = [
        ("free 10 000 x 1 000: MSD at 20 times vs none",
         lambda **k: tl.free_diffusion(*free, 1, **k), tl.log_times(1000, 20), 1.10),
        ("crowded 2 000 x 2 000: MSD at 20 times vs none",
         lambda **k: tl.crowded_diffusion(*crowded, lattice_np, 0.5, 1.0, 1, **k),
         tl.log_times(2000, 20), 1.10),
        ("free 256 x 20 000: MSD at every step vs none",
         lambda **k: tl.free_diffusion(*long_free, 1, **k), every, 1.30),
        ("crowded 256 x 20 000: MSD at every step vs none",
         lambda **k: tl.crowded_diffusion(*long_crowded, lattice_np, 0.5, 1.0, 1, **k), every, 1.30),
    ]
    for name, call, times, target in recordings:
        pair(name, call, lambda call=call, times=times: call(times=times), a.rounds, target)

    print()
    rng = np.random.default_rng(0)
    big = rng.uniform(0.0, 100.0, size=(1_000_000, 3))
    tuples = [tuple(p) for p in big.tolist()]
    take_in = min(timed(lambda: crowder_array("bench", big)) for _ in range(a.rounds))
    one_step = (1.0, 1e-5, 1, 1, 100.0)
    lab_call = min(timed(lambda: tl.crowded_diffusion(*one_step, big, 0.1, 1.0)) for _ in range(a.rounds))
    tuple_call = min(timed(lambda: tovrik.crowded_diffusion_deff(*one_step, tuples, 0.1, 1.0))
                     for _ in range(max(1, a.rounds // 2)))
    print(f"1 000 000 crowders, C-contiguous float64: checked and taken in {take_in * 1e3:8.2f} ms "
          f"(target well under 50 ms)")
    print(f"  one walker of one step among them: tovrik_lab with the array {lab_call * 1e3:8.1f} ms, "
          f"tovrik with 3-tuples {tuple_call * 1e3:8.1f} ms (ratio {lab_call / tuple_call:.3f}); "
          "both include building the cell list")


if __name__ == "__main__":
    main()
