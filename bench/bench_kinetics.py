"""The escape walks against their rivals, in one interleaved run.

mean_residence_time (plain Brownian escape) and tauramd_egress_time (with a
reoriented push) over 1 000 replicas, barrier 3 kT, r_b 1, d0 1, dt 1e-4 by
default, computed by:

  * tovrik on all cores, and tovrik on one CPU (a child process pinned to it
    before import): escape times are heavy-tailed, so the ratio of the two
    (and the share of each call the threads spent busy) shows whether the
    replicas are balanced over the threads;
  * numba as a skilled user would write it (rivals.py: nogil kernel, one
    Generator(SFC64) per thread, chunks of 8 replicas on a thread pool, compile
    time excluded);
  * numpy, the active replicas as arrays, escaped ones dropped as they leave;
  * optionally another build of tovrik (--baseline DIR), for before/after.

Each contestant runs once per round, in turn; the table gives the best time,
the spread (median / best), ratios tovrik / peer, ns per walk step per core
(wall-clock time x threads) and CPU ns per step (the process's CPU time,
which a machine shared with other work does not inflate), beside the
generator's cost of a step (three variates, from the native bench_rng when
the test build has made it).  numba is optional (pip install
numba).

    PYTHONPATH=build/test/bindings python bench/bench_kinetics.py [--replicas 1000]
        [--barrier 3] [--accel 8] [--reorient 50] [--rounds 7] [--baseline DIR]
"""
import argparse

import numpy as np

import common
import rivals
import tovrik


def numpy_escape_time(barrier, r_b, d0, dt, accel, reorient, max_steps, replicas, seed):
    rng = np.random.default_rng(seed)
    p = np.zeros((replicas, 3))
    sigma = np.sqrt(2.0 * d0 * dt)
    c6 = 6.0 * barrier
    pushed = accel > 0.0
    u = np.zeros((replicas, 3))

    def directions(n):
        v = rng.normal(size=(n, 3))
        return v / np.sqrt((v * v).sum(axis=1))[:, None]

    if pushed:
        u = directions(replicas)
    total = 0.0
    step = 0
    while len(p) and step < max_steps:
        if pushed and reorient and step % reorient == 0:
            u = directions(len(p))
        r2 = np.einsum("ij,ij->i", p, p)
        r = np.sqrt(r2)
        s = r / r_b
        with np.errstate(invalid="ignore", divide="ignore"):
            k = np.where(r2 > 0.0, -(1.0 - s) * c6 * s / r_b / r, 0.0)
        f = k[:, None] * p + accel * u if pushed else k[:, None] * p
        p += f * (d0 * dt) + rng.normal(0.0, sigma, size=p.shape)
        step += 1
        out = np.einsum("ij,ij->i", p, p) >= r_b * r_b
        if out.any():
            total += out.sum() * step * dt
            p = p[~out]
            u = u[~out]
    total += len(p) * max_steps * dt
    return total / replicas


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--replicas", type=int, default=1000)
    ap.add_argument("--barrier", type=float, default=3.0)
    ap.add_argument("--dt", type=float, default=1e-4)
    ap.add_argument("--accel", type=float, default=8.0)
    ap.add_argument("--reorient", type=int, default=50)
    ap.add_argument("--rounds", type=int, default=7)
    common.baseline_argument(ap)
    a = ap.parse_args()
    cores = common.cores()
    max_steps, seed = 10**9, 1
    residence = [a.barrier, 1.0, 1.0, a.dt, max_steps, a.replicas, seed]
    egress = [a.barrier, 1.0, 1.0, a.dt, a.accel, a.reorient, max_steps, a.replicas, seed]
    walks = {
        "residence": ("mean_residence_time", residence, (a.barrier, 1.0, 1.0, a.dt, 0.0, 0)),
        "egress": ("tauramd_egress_time", egress,
                   (a.barrier, 1.0, 1.0, a.dt, a.accel, a.reorient)),
    }

    one = common.TovrikChild(one_cpu=True)
    baseline = common.TovrikChild(path=a.baseline) if a.baseline else None
    pool = None
    if rivals.numba is not None:
        pool = rivals.Pool(cores, seed)
        rivals.warm_up(pool)
    gen, gen_why = common.native_generator_ns()

    print(f"escape walks: {a.replicas} replicas, barrier {a.barrier} kT, r_b 1, d0 1, dt {a.dt}; "
          f"egress with accel {a.accel}, reoriented every {a.reorient} steps; {cores} cores, "
          f"best of {a.rounds} interleaved rounds")
    for label, (fn, args, walk) in walks.items():
        contestants = {"tovrik": lambda fn=fn, args=args: getattr(tovrik, fn)(*args),
                       "tovrik, 1 thread": lambda fn=fn, args=args: one.call(fn, *args)}
        if baseline is not None:
            contestants["baseline tovrik"] = lambda fn=fn, args=args: baseline.call(fn, *args)
        if pool is not None:
            contestants["numba"] = lambda walk=walk: pool.map_chunks(
                rivals.escape_chunk, a.replicas, 8, *walk, max_steps) / a.replicas
        contestants["numpy"] = lambda walk=walk: numpy_escape_time(
            *walk, max_steps, a.replicas, seed)
        contestants["tovrik"]()
        t = common.interleaved(contestants, a.rounds)
        me = t["tovrik"]
        steps = me.value * a.replicas / a.dt  # walk steps of the whole ensemble
        print(f"  {label} ({fn}), {steps / a.replicas:.0f} steps per walk on average:")
        for name, r in t.items():
            threads = 1 if name == "tovrik, 1 thread" else cores
            ratio = "" if name == "tovrik" else f"   tovrik / this {me.best / r.best:5.2f}"
            print(f"    {name:17s}: {r.best * 1e3:8.1f} ms (spread {r.spread:4.2f})  "
                  f"{r.best * 1e9 * threads / steps:6.1f} ns per step per core, CPU "
                  f"{r.best_cpu * 1e9 / steps:6.1f} ns   mean {r.value:.4f}{ratio}")
        speedup = t["tovrik, 1 thread"].best / me.best
        busy = min(c / (w * cores) for w, c in zip(me.times, me.cpu_times))
        print(f"    {cores} threads over 1: {speedup:.2f}x (parallel efficiency "
              f"{speedup / cores:.0%}); the threads were busy at least {busy:.0%} of each call "
              f"(CPU time over wall-clock time x threads; idle threads and other work on the "
              f"machine both lower it)")
    if rivals.numba is None:
        common.missing("numba", *rivals.NUMBA_MISSING)
    if gen is not None:
        print(f"  generator alone (one thread, CPU time): {gen:.2f} ns per variate, "
              f"{3 * gen:.1f} ns per step (three variates)")
    else:
        print(f"  ({gen_why})")
    one.close()
    if baseline is not None:
        print(f"  (baseline: {baseline.file})")
        baseline.close()
    if pool is not None:
        pool.close()


if __name__ == "__main__":
    main()
