"""free_diffusion_deff against its rivals, in one interleaved run.

The effective diffusion coefficient MSD / (6 t) of R free replicas of N
Euler-Maruyama steps (10 000 x 1 000 by default), computed by:

  * tovrik, on all cores;
  * numba as a skilled user would write it (rivals.py: nogil kernel, one
    Generator(SFC64) per thread, chunks of replicas on a thread pool, compile
    time excluded);
  * numpy, vectorised over the replicas with its default generator;
  * optionally another build of tovrik (--baseline DIR), for before/after.

Each contestant runs once per round, in turn; the table gives the best time,
the spread (median / best) and the ratios tovrik / peer, ns per variate per
core (wall-clock time x cores) and CPU ns per variate (the process's CPU time,
which a machine shared with other work does not inflate), beside the cost of
tovrik's generator alone (the native bench_rng of the test build).  numba is optional (pip install numba).

    PYTHONPATH=build/test/bindings python bench/bench_free.py [--replicas 10000]
        [--steps 1000] [--rounds 5] [--baseline DIR]
"""
import argparse

import numpy as np

import common
import rivals
import tovrik


def numpy_deff(d0, dt, steps, replicas, seed):
    rng = np.random.default_rng(seed)
    pos = np.zeros((replicas, 3))
    sigma = np.sqrt(2.0 * d0 * dt)
    for _ in range(steps):
        pos += rng.normal(0.0, sigma, size=(replicas, 3))
    return (pos * pos).sum(axis=1).mean() / (6.0 * steps * dt)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--replicas", type=int, default=10000)
    ap.add_argument("--steps", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=5)
    common.baseline_argument(ap)
    a = ap.parse_args()
    d0, dt, seed = 1.0, 0.01, 1
    cores = common.cores()
    args = (d0, dt, a.steps, a.replicas, seed)

    contestants = {"tovrik": lambda: tovrik.free_diffusion_deff(*args)}
    baseline = None
    if a.baseline:
        baseline = common.TovrikChild(path=a.baseline)
        contestants["baseline tovrik"] = lambda: baseline.call("free_diffusion_deff", *args)
    pool = None
    if rivals.numba is not None:
        pool = rivals.Pool(cores, seed)
        rivals.warm_up(pool)
        chunk = max(1, a.replicas // (4 * cores))
        contestants["numba"] = lambda: pool.map_chunks(
            rivals.free_chunk, a.replicas, chunk, a.steps, d0, dt) / (6.0 * a.steps * dt * a.replicas)
    contestants["numpy"] = lambda: numpy_deff(*args)

    tovrik.free_diffusion_deff(*args)
    gen_before, gen_why = common.native_generator_ns()
    t = common.interleaved(contestants, a.rounds)
    gen_after, _ = common.native_generator_ns()

    variates = a.replicas * a.steps * 3
    print(f"free diffusion: {a.replicas} replicas x {a.steps} steps; {cores} cores, best of "
          f"{a.rounds} interleaved rounds")
    me = t["tovrik"]
    for name, r in t.items():
        ratio = "" if name == "tovrik" else f"   tovrik / this {me.best / r.best:5.2f}"
        print(f"  {name:16s}: {r.best * 1e3:9.1f} ms (spread {r.spread:4.2f})  "
              f"{r.best * 1e9 * cores / variates:6.2f} ns per variate per core, CPU "
              f"{r.best_cpu * 1e9 / variates:6.2f} ns   D = {r.value:.4f}{ratio}")
    if rivals.numba is None:
        common.missing("numba", *rivals.NUMBA_MISSING)
    if gen_before is not None:
        gen = min(gen_before, gen_after)
        print(f"  generator alone (one thread, CPU time): {gen:.2f} ns per variate; tovrik's walk "
              f"costs {me.best_cpu * 1e9 / variates / gen:.2f}x that in CPU time "
              f"({me.best * 1e9 * cores / variates / gen:.2f}x in wall-clock time per core)")
    else:
        print(f"  ({gen_why})")
    if pool is not None:
        pool.close()
    if baseline is not None:
        print(f"  (baseline: {baseline.file})")
        baseline.close()


if __name__ == "__main__":
    main()
