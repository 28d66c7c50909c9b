"""What keeping results costs, side by side in one run.

* Saving and loading 10^7 per-replica values (a free ensemble of 10^7
  one-step walkers: 80 MB of values and 10 MB of flags): r.save(path) and
  tovrik_lab.load(path) against numpy writing and reading the same two arrays
  as .npy files (np.save, flushed to the disk as save does, and np.load).
  Target: well under a second each.
* A crowded run checkpointed in 100 pieces against the same run without a
  checkpoint (about --seconds long).  Target: at most 2 % more time (wall and
  CPU).  And what a piece costs by itself: 100 pieces of a run too short to
  matter against the same run in one call, per piece.  A piece costs one call
  of the engine (its set-up: the crowders checked, copied and sorted into
  cells), a result and a file (written on a thread of its own while the next
  piece runs), so a run whose pieces are long against that cost pays nothing
  measurable; pieces sized by time (10 s each by default) are.

Each pair is timed alternately, several rounds, and the best time of each is
kept, so that load from other processes hits both alike (bench/common.py).

    python bench/bench_keep.py [--rounds 3] [--seconds 60] [--dir DIR]
"""
import argparse
import os
import shutil
import tempfile
import time
import warnings

import numpy as np

import tovrik_lab as tl
from common import interleaved


def numpy_save(r, directory):
    for name, a in (("values", r.values), ("unstable", r.unstable)):
        with open(os.path.join(directory, name + ".npy"), "wb") as fh:
            np.save(fh, a)
            fh.flush()
            os.fsync(fh.fileno())


def numpy_load(directory):
    return [np.load(os.path.join(directory, name + ".npy")) for name in ("values", "unstable")]


def report(name, t, base, other, target=None):
    a, b = t[base], t[other]
    verdict = ""
    if target is not None:
        verdict = f"  (target <= {target:.2f}: {'ok' if b.best / a.best <= target else 'ABOVE TARGET'})"
    print(f"{name:58} {a.best:8.3f} s {b.best:8.3f} s  ratio {b.best / a.best:5.3f}  "
          f"CPU {a.best_cpu:7.3f} s {b.best_cpu:7.3f} s  ratio {b.best_cpu / a.best_cpu:5.3f}"
          f"{verdict}")


def files(directory, rounds):
    r = tl.free_diffusion(1.0, 0.01, 1, 10**7, 1)
    path = os.path.join(directory, "result.npz")
    raw = os.path.join(directory, "raw")
    os.makedirs(raw, exist_ok=True)
    t = interleaved({"numpy": lambda: numpy_save(r, raw), "save": lambda: r.save(path)}, rounds)
    report("save 10^7 values and flags: np.save vs r.save", t, "numpy", "save")
    size = os.path.getsize(path)
    t = interleaved({"numpy": lambda: numpy_load(raw), "load": lambda: tl.load(path)}, rounds)
    report("load them: np.load vs tl.load (checked)", t, "numpy", "load")
    back = t["load"].value
    same = np.array_equal(back.values.view(np.uint64), r.values.view(np.uint64))
    print(f"  file of {size / 2**20:.1f} MiB; loaded result the same bits: {same}")


def checkpointed(directory, rounds, seconds):
    lattice = tl.cubic_lattice(10.0, 10)
    steps = 10_000

    def crowded(walkers, **k):
        return tl.crowded_diffusion(1.0, 1e-4, steps, walkers, 10.0, lattice, 0.5, 1.0, 1, **k)

    t0 = time.perf_counter()
    crowded(200)
    walkers = max(100, int(200 * seconds / (time.perf_counter() - t0)) // 100 * 100)
    counter = iter(range(10**6))

    def with_checkpoint():
        where = os.path.join(directory, f"ck{next(counter)}")
        r = crowded(walkers, checkpoint=tl.Checkpoint(where, piece=walkers // 100))
        shutil.rmtree(where)
        return r

    t = interleaved({"plain": lambda: crowded(walkers), "checkpoint": with_checkpoint}, rounds)
    report(f"crowded {walkers} x {steps} (1 000 crowders): none vs 100 pieces", t, "plain",
           "checkpoint", 1.02)
    a, b = t["plain"].value, t["checkpoint"].value
    print(f"  the same bits: {np.array_equal(a.values, b.values) and a.deff == b.deff}")

    def short(**k):
        return tl.crowded_diffusion(1.0, 1e-4, 10, 2000, 10.0, lattice, 0.5, 1.0, 1, **k)

    def short_checkpoint():
        where = os.path.join(directory, f"short{next(counter)}")
        short(checkpoint=tl.Checkpoint(where, piece=20))
        shutil.rmtree(where)

    t = interleaved({"plain": short, "checkpoint": short_checkpoint}, max(rounds, 5))
    wall = (t["checkpoint"].best - t["plain"].best) / 100
    cpu = (t["checkpoint"].best_cpu - t["plain"].best_cpu) / 100
    print(f"  one piece costs {wall * 1e3:.2f} ms wall, {cpu * 1e3:.2f} ms CPU (100 pieces of 20 "
          f"walkers x 10 steps against one call): 2 % of a run whose pieces take "
          f"{wall / 0.02:.2f} s or more")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=60.0,
                    help="length of the crowded run without a checkpoint")
    ap.add_argument("--dir", default=None, help="where to write (default: a temporary directory)")
    a = ap.parse_args()
    warnings.simplefilter("ignore", RuntimeWarning)
    directory = tempfile.mkdtemp(dir=a.dir)
    try:
        print(f"tovrik_lab on {tl.pool_threads()} threads, files in {directory}; best of "
              f"{a.rounds} alternating rounds")
        print(f"{'':58} {'baseline':>10} {'keeping':>10}")
        files(directory, a.rounds)
        checkpointed(directory, a.rounds, a.seconds)
    finally:
        shutil.rmtree(directory)


if __name__ == "__main__":
    main()
