"""Escape-walk throughput: mean_residence_time on two threads against one, and
against the same walk vectorised over replicas in numpy, in one run.

Escape times are heavy-tailed (a few walks take many times the mean), so the
two-thread figure shows whether the replicas are balanced over the threads.
The one-thread run is a child process pinned to one CPU before it imports
tovrik (the thread pool sizes itself from the affinity mask).  The numpy
version is what a user would write: the active replicas as arrays, numpy's
default generator, escaped replicas dropped as they leave.

    python bench/bench_kinetics.py [--replicas 1000] [--barrier 3] [--dt 1e-4]
"""
import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

import tovrik

CHILD = """
import json, os, sys, time
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
import tovrik
args = json.loads(sys.argv[1])
for _ in sys.stdin:  # one timed call per request line
    t0 = time.perf_counter()
    value = tovrik.mean_residence_time(*args)
    print(json.dumps([time.perf_counter() - t0, value]), flush=True)
"""


def numpy_mean_residence_time(barrier, r_b, d0, dt, max_steps, replicas, seed):
    rng = np.random.default_rng(seed)
    p = np.zeros((replicas, 3))
    sigma = np.sqrt(2.0 * d0 * dt)
    c6 = 6.0 * barrier
    total = 0.0
    step = 0
    while len(p) and step < max_steps:
        r2 = np.einsum("ij,ij->i", p, p)
        r = np.sqrt(r2)
        s = r / r_b
        with np.errstate(invalid="ignore", divide="ignore"):
            k = np.where(r2 > 0.0, -(1.0 - s) * c6 * s / r_b / r, 0.0)
        p += (k * d0 * dt)[:, None] * p + rng.normal(0.0, sigma, size=p.shape)
        step += 1
        out = np.einsum("ij,ij->i", p, p) >= r_b * r_b
        if out.any():
            total += out.sum() * step * dt
            p = p[~out]
    total += len(p) * max_steps * dt
    return total / replicas


def best_of(fn, repeats):
    best, value = float("inf"), None
    for _ in range(repeats):
        t0 = time.perf_counter()
        value = fn()
        best = min(best, time.perf_counter() - t0)
    return best, value


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--replicas", type=int, default=1000)
    ap.add_argument("--barrier", type=float, default=3.0)
    ap.add_argument("--dt", type=float, default=1e-4)
    ap.add_argument("--repeats", type=int, default=9)
    a = ap.parse_args()
    args = [a.barrier, 1.0, 1.0, a.dt, 10**9, a.replicas, 1]

    cores = len(os.sched_getaffinity(0))
    child = subprocess.Popen([sys.executable, "-c", CHILD, json.dumps(args)], text=True,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})

    def one_thread():
        child.stdin.write("go\n")
        child.stdin.flush()
        return json.loads(child.stdout.readline())

    # The machine is shared: alternate the two measurements and keep the best
    # of each, so that a burst of foreign load hits both alike.
    tovrik.mean_residence_time(*args)  # start the thread pool
    one_thread()
    t_two = t_one = float("inf")
    for _ in range(a.repeats):
        t, v_two = best_of(lambda: tovrik.mean_residence_time(*args), 1)
        t_two = min(t_two, t)
        t, v_one = one_thread()
        t_one = min(t_one, t)
    child.stdin.close()
    child.wait()
    t_np, v_np = best_of(lambda: numpy_mean_residence_time(*args), max(1, a.repeats // 4))

    steps = v_two * a.replicas / a.dt  # walk steps of the whole ensemble
    print(f"escape walks: {a.replicas} replicas, barrier {a.barrier} kT, r_b 1, d0 1, "
          f"dt {a.dt}, {steps / a.replicas:.0f} steps per walk on average; {cores} CPUs")
    print(f"  tovrik, {cores} threads : {t_two * 1e3:8.1f} ms  {steps / t_two / 1e6:7.1f} M steps/s"
          f"  mean {v_two:.4f}")
    print(f"  tovrik, 1 thread  : {t_one * 1e3:8.1f} ms  {steps / t_one / 1e6:7.1f} M steps/s"
          f"  mean {v_one:.4f}")
    print(f"  numpy, vectorised : {t_np * 1e3:8.1f} ms  {steps / t_np / 1e6:7.1f} M steps/s"
          f"  mean {v_np:.4f}")
    speedup = t_one / t_two
    print(f"  {cores} threads over 1 : {speedup:.2f}x (parallel efficiency {speedup / cores:.0%})")
    print(f"  tovrik {cores} threads over numpy : {t_np / t_two:.1f}x;"
          f"  1 thread over numpy : {t_np / t_one:.1f}x")


if __name__ == "__main__":
    main()
