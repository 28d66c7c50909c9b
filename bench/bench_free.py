"""free_diffusion_deff against the same walk written with numpy, in one run.

Both compute the effective diffusion coefficient MSD / (6 t) of R free
replicas of N Euler-Maruyama steps.  The numpy version is what a user would
write: the ensemble vectorised over replicas, numpy's default generator.
Also reports the cost of one normal variate of tovrik's generator alone
(the native micro-benchmark, when the test build has produced it).

    python bench/bench_free.py [--replicas 10000] [--steps 1000]
"""
import argparse
import os
import pathlib
import subprocess
import time

import numpy as np

import tovrik


def numpy_deff(d0, dt, steps, replicas, seed):
    rng = np.random.default_rng(seed)
    pos = np.zeros((replicas, 3))
    sigma = np.sqrt(2.0 * d0 * dt)
    for _ in range(steps):
        pos += rng.normal(0.0, sigma, size=(replicas, 3))
    return (pos * pos).sum(axis=1).mean() / (6.0 * steps * dt)


def best_of(fn, repeats):
    times, value = [], None
    for _ in range(repeats):
        t0 = time.perf_counter()
        value = fn()
        times.append(time.perf_counter() - t0)
    return min(times), value


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--replicas", type=int, default=10000)
    ap.add_argument("--steps", type=int, default=1000)
    ap.add_argument("--repeats", type=int, default=3)
    a = ap.parse_args()
    d0, dt = 1.0, 0.01
    variates = a.replicas * a.steps * 3
    t_tov, v_tov = best_of(lambda: tovrik.free_diffusion_deff(d0, dt, a.steps, a.replicas, 1), a.repeats)
    t_np, v_np = best_of(lambda: numpy_deff(d0, dt, a.steps, a.replicas, 1), a.repeats)
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    print(f"free diffusion, {a.replicas} replicas x {a.steps} steps, {cores} cores")
    print(f"  tovrik : {t_tov * 1e3:9.1f} ms   D = {v_tov:.4f}   "
          f"{t_tov * 1e9 / variates * cores:6.2f} ns per variate per core (whole walk)")
    print(f"  numpy  : {t_np * 1e3:9.1f} ms   D = {v_np:.4f}")
    print(f"  speed-up of tovrik over numpy: {t_np / t_tov:.1f}x")

    root = pathlib.Path(__file__).resolve().parent.parent
    build = pathlib.Path(os.environ.get("TOVRIK_TEST_BUILD_DIR", root / "build" / "test"))
    exe = build / "bench" / "bench_rng"
    if exe.exists():
        out = subprocess.run([str(exe), "50000000"], capture_output=True, text=True)
        print("  generator alone, one thread: " + out.stdout.strip())
    else:
        print(f"  (native generator benchmark not built: {exe}; run scripts/test.sh first)")


if __name__ == "__main__":
    main()
