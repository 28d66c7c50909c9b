"""tovrik_lab.dask against the one-process call, in one run.

For a large free and a large crowded ensemble (each sized to take about
--seconds in one process on every core), the same ensemble on a
LocalCluster of --workers worker processes (one Dask thread each, tovrik's
pool sized to the cores per worker) with automatic shards: wall times, the
throughput ratio, and a check that the results are the same bits.  Then the
cost of Dask itself: the round trip of one empty task and the per-task cost
of many empty tasks in flight; the client-side combination of shards; a
forest fitted in shards against one fit; and, from the measured figures, a
projection of a 100-node run (10^8 walkers among 10^5 crowders).

    python bench/bench_dask.py [--seconds 70] [--repeats 3] [--workers 2] [--skip-forest]
"""
import argparse
import logging
import math
import os
import resource
import statistics
import time
import warnings

import numpy as np

import tovrik_lab as tl
from tovrik_lab import dask as tld

import distributed


def timed(fn):
    t0 = time.perf_counter()
    value = fn()
    return time.perf_counter() - t0, value


def cpu_seconds():
    """CPU time of this process so far, every thread counted."""
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def cluster_cpu(client):
    """CPU time of this process (client and scheduler) and of every worker."""
    return cpu_seconds() + sum(client.run(cpu_seconds).values())


def measured(client, fn):
    """Wall time, CPU time (here and, with a client, on every worker) and value of fn()."""
    c0 = cluster_cpu(client) if client else cpu_seconds()
    t, value = timed(fn)
    c1 = cluster_cpu(client) if client else cpu_seconds()
    return t, c1 - c0, value


def same_bits(a, b):
    return (np.array_equal(a.values.view(np.uint64), b.values.view(np.uint64))
            and np.float64(a.deff).view(np.uint64) == np.float64(b.deff).view(np.uint64))


def sized(run, seconds):
    """Replicas of `run(replicas)` that take about `seconds` in this process."""
    n = 256
    while True:
        t, _ = timed(lambda: run(n))
        if t > 1.0:
            return max(1, int(n * seconds / t)), t / n
        n *= 4


def ensemble(client, name, args_of, seconds, repeats):
    """Best of `repeats` runs each, alternating (one, cluster, cluster, one, ...)
    so that a change in the machine's load reaches both sides.  Besides wall
    times, the CPU time each side spent: on a machine shared with other jobs
    the wall times move with their load, the CPU times much less."""
    local = getattr(tl, name)
    n, per = sized(lambda r: local(*args_of(r)), seconds)
    runs = {"one": [], "dask": []}
    cpu = {"one": [], "dask": []}
    same = True
    for i in range(repeats):
        order = ("one", "dask") if i % 2 == 0 else ("dask", "one")
        for side in order:
            if side == "one":
                t, c, one = measured(None, lambda: local(*args_of(n)))
            else:
                t, c, dist = measured(client, lambda: getattr(tld, name)(client, *args_of(n)))
            runs[side].append(t)
            cpu[side].append(c)
        same = same and same_bits(one, dist)
    t_one, t_dask = min(runs["one"]), min(runs["dask"])
    c_one, c_dask = min(cpu["one"]), min(cpu["dask"])
    print(f"{name}: {n} replicas, {per * 1e6:.1f} us per replica on {tl.pool_threads()} threads")
    for side, label in (("one", "one process "), ("dask", "LocalCluster")):
        print(f"  {label}  : wall {min(runs[side]):7.2f} s, CPU {min(cpu[side]):7.2f} s   "
              f"(runs: {', '.join(f'{t:.1f}' for t in runs[side])} s wall)")
    print(f"  cluster against one process: throughput {100 * t_one / t_dask:5.1f} % (best wall times), "
          f"CPU cost {100 * c_dask / c_one:5.1f} %   same bits: {same}")
    return t_one / t_dask


def empty_task():
    return None


def task_overhead(client, n_tasks):
    """Round trip of one empty task (median of 30), and the wall time per
    task of `n_tasks` empty tasks submitted at once."""
    trips = []
    for i in range(30):
        t, _ = timed(lambda: client.submit(empty_task, pure=False).result())
        trips.append(t)
    t, _ = timed(lambda: client.gather(client.map(lambda i: i, range(n_tasks), pure=False)))
    return statistics.median(trips), t / n_tasks


def combine_cost(shards, per_shard):
    params = {"d0": 1.0, "dt": 1e-4, "steps": 100, "seed": 0}
    rng = np.random.default_rng(0)
    parts = [tl.DiffusionResult(kind="free", params=params, first=i * per_shard,
                                values=rng.random(per_shard), unstable=np.zeros(per_shard, bool),
                                total=0.0) for i in range(shards)]
    t, _ = timed(lambda: tl.combine(parts))
    return t


def forest(client, n_trees):
    from sklearn.datasets import make_friedman1

    X, y = make_friedman1(n_samples=20000, n_features=10, noise=0.5, random_state=0)
    t_one, c_one, one = measured(None, lambda: tl.ForestRegressor(n_estimators=n_trees, random_state=1).fit(X, y))
    t_dask, c_dask, dist = measured(client, lambda: tld.fit_forest(client, X, y, n_estimators=n_trees,
                                                                   random_state=1))
    same = tl._native.forest_save(dist.forest_) == tl._native.forest_save(one.forest_)
    print(f"forest: {n_trees} trees on 20000 x 10")
    print(f"  one process   : wall {t_one:7.2f} s, CPU {c_one:7.2f} s")
    print(f"  LocalCluster  : wall {t_dask:7.2f} s, CPU {c_dask:7.2f} s")
    print(f"  cluster against one process: throughput {100 * t_one / t_dask:5.1f} %, CPU cost "
          f"{100 * c_dask / c_one:5.1f} %   same trees: {same}")


def projection(step_ns, trip, per_task, combine_per_replica):
    """A 100-node run of 10^8 walkers among 10^5 crowders, 10^4 steps each,
    from the measured cost of one walker step on one core."""
    nodes, cores, walkers, steps = 100, 32, 10**8, 10**4
    core_seconds = walkers * steps * step_ns * 1e-9
    node_rate = cores / (steps * step_ns * 1e-9)            # walkers per second per node
    shard = int(tld.SHARD_SECONDS * node_rate)
    tasks = math.ceil(walkers / shard)
    waves = math.ceil(tasks / nodes)
    compute = core_seconds / (nodes * cores)
    ideal = compute
    # Per node: the pilot (one task alone), each task's round trip; the client
    # receives 9 bytes per walker and combines them.
    gather = walkers * 9 / 1e9                               # at about 1 GB/s into the client
    combine = walkers * combine_per_replica
    scheduler = tasks * per_task
    wall = compute + tld.PILOT_SECONDS + waves * trip + max(scheduler - compute, 0.0) + gather + combine
    crowders_mb = 1e5 * 24 / 2**20
    print("projection: 100 nodes x 32 cores, one worker process per node (pool of 32), "
          "10^8 walkers x 10^4 steps among 10^5 crowders")
    print(f"  measured    : {step_ns:.1f} ns per walker step per core, {trip * 1e3:.1f} ms round trip per "
          f"task, {per_task * 1e3:.2f} ms scheduler time per task, "
          f"{combine_per_replica * 1e9:.1f} ns per replica to combine")
    print(f"  work        : {core_seconds / 3600:.0f} core-hours, {compute:.0f} s of compute per node")
    print(f"  tasks       : {tasks} of {shard} walkers ({waves} waves of one task per node)")
    print(f"  overheads   : pilot {tld.PILOT_SECONDS:.2f} s, round trips {waves * trip:.1f} s, "
          f"scheduler {scheduler:.1f} s (in parallel with compute), gather {gather:.1f} s, "
          f"combine {combine:.1f} s")
    print(f"  efficiency  : {100 * ideal / wall:.1f} %  ({wall:.0f} s wall)")
    print(f"  memory      : per worker {crowders_mb:.1f} MiB of crowders + min(256 MiB, {shard} x 64 B) "
          f"batch + {shard * 9 / 2**20:.1f} MiB of shard results; client {walkers * 9 * 2 / 2**30:.1f} GiB "
          "peak (values and flags, and their combination)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=70.0)
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--tasks", type=int, default=2000)
    ap.add_argument("--trees", type=int, default=200)
    ap.add_argument("--skip-forest", action="store_true")
    a = ap.parse_args()
    warnings.simplefilter("ignore", RuntimeWarning)
    cores = len(os.sched_getaffinity(0))
    per_worker = max(1, cores // a.workers)
    print(f"{cores} cores; one process: tovrik's pool of {tl.pool_threads()} threads; LocalCluster: "
          f"{a.workers} worker processes x 1 Dask thread, pool of {per_worker} each")
    lattice = tl.cubic_lattice(10.0, 10)
    big = tl.cubic_lattice(46.0, 46)  # 97 336 crowders, spacing 1
    with distributed.LocalCluster(n_workers=a.workers, threads_per_worker=1, processes=True,
                                  dashboard_address=":0", silence_logs=logging.ERROR) as cluster:
        with distributed.Client(cluster) as client:
            client.register_plugin(tld.PoolThreads(per_worker))
            client.run(lambda: __import__("tovrik_lab"))  # imports are not part of the run
            ensemble(client, "free_diffusion", lambda r: (1.0, 0.01, 1000, r, 1), a.seconds, a.repeats)
            ensemble(client, "crowded_diffusion",
                     lambda r: (1.0, 1e-4, 2000, r, 10.0, lattice, 0.5, 1.0, 1), a.seconds, a.repeats)
            trip, per_task = task_overhead(client, a.tasks)
            print(f"per task: {trip * 1e3:.2f} ms round trip of one empty task, "
                  f"{per_task * 1e3:.3f} ms each for {a.tasks} empty tasks in flight")
            t = combine_cost(100, 10**5)
            print(f"combine: {t:.3f} s for 100 shards of 10^5 replicas ({t / 1e7 * 1e9:.1f} ns per replica)")
            if not a.skip_forest:
                forest(client, a.trees)
    # One walker step among 10^5 crowders (crowder diameter 0.8, phi = 0.27), on one core.
    with tl.threads(1):
        t, _ = timed(lambda: tl.crowded_diffusion(1.0, 1e-4, 2000, 400, 46.0, big, 0.8, 1.0, 1))
    projection(t / (400 * 2000) * 1e9, trip, per_task, combine_cost(10, 10**6) / 1e7)


if __name__ == "__main__":
    main()
