"""tovrik_lab.dask against the one-process call, in one run.

For a large free and a large crowded ensemble (each sized to take about
--seconds in one process on every core), the same ensemble on a
LocalCluster of --workers worker processes (one Dask thread each, tovrik's
pool sized to the cores per worker) with automatic shards: wall times, the
throughput ratio, and a check that the results are the same bits.  Then the
cost of Dask itself: the round trip of one empty task and the per-task cost
of many empty tasks in flight; the client-side combination of shards; the
crowded ensemble kept in a checkpoint by the workers and summarised on the
cluster against its values gathered and combined on the client (wall, CPU and
the client's peak memory); what a shard's summary costs on its worker, what
merging summaries costs and how large one is; a forest fitted in shards
against one fit; and, from the measured figures, a projection of 100-node
runs of 10^8 and 10^10 walkers among 10^5 crowders, both ways.

    python bench/bench_dask.py [--seconds 70] [--repeats 3] [--workers 2] [--skip-forest]
                               [--projection-only]
"""
import argparse
import logging
import math
import os
import pickle
import resource
import shutil
import statistics
import tempfile
import time
import tracemalloc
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
    """Round trip of one empty task (median of 30), and the wall time and the
    CPU time of this process (the client and the LocalCluster's scheduler)
    per task of `n_tasks` empty tasks submitted at once."""
    trips = []
    for i in range(30):
        t, _ = timed(lambda: client.submit(empty_task, pure=False).result())
        trips.append(t)
    c0 = cpu_seconds()
    t, _ = timed(lambda: client.gather(client.map(lambda i: i, range(n_tasks), pure=False)))
    return statistics.median(trips), t / n_tasks, (cpu_seconds() - c0) / n_tasks


def cpu_timed(fn):
    """CPU seconds of fn() in this process (a one-thread cost: steadier than
    wall time on a machine shared with other jobs), and its value."""
    c0 = time.process_time()
    value = fn()
    return time.process_time() - c0, value


def combine_cost(shards, per_shard):
    params = {"d0": 1.0, "dt": 1e-4, "steps": 100, "seed": 0}
    rng = np.random.default_rng(0)
    parts = [tl.DiffusionResult(kind="free", params=params, first=i * per_shard,
                                values=rng.random(per_shard), unstable=np.zeros(per_shard, bool),
                                total=0.0) for i in range(shards)]
    return min(cpu_timed(lambda: tl.combine(parts))[0] for _ in range(3))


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


def kept(client, args_of, seconds, repeats):
    """The crowded ensemble on the cluster, its values gathered and combined
    on the client against kept in a checkpoint by the workers and summarised
    on the cluster: wall and CPU times (best of `repeats`, alternating), the
    client's peak of traced memory (numpy's arrays included), same bits."""
    n, _ = sized(lambda r: tl.crowded_diffusion(*args_of(r)), seconds)
    where = tempfile.mkdtemp()
    runs = {"gathered": [], "kept": []}
    counter = iter(range(10**6))

    def call(side):
        if side == "gathered":
            return tld.crowded_diffusion(client, *args_of(n))
        return tld.crowded_diffusion(client, *args_of(n),
                                     checkpoint=os.path.join(where, str(next(counter))))

    results = {}
    for i in range(repeats):
        for side in (("gathered", "kept") if i % 2 == 0 else ("kept", "gathered")):
            t, c, results[side] = measured(client, lambda: call(side))
            runs[side].append((t, c))
    peak = {}
    for side in ("gathered", "kept"):
        tracemalloc.start()
        call(side)
        peak[side] = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
    a, b = results["gathered"], results["kept"]
    same = (np.float64(a.deff).view(np.uint64) == np.float64(b.deff).view(np.uint64)
            and np.float64(a.stderr).view(np.uint64) == np.float64(b.stderr).view(np.uint64))
    print(f"crowded on the cluster, {n} walkers: values gathered vs kept in a checkpoint")
    for side in ("gathered", "kept"):
        t, c = min(runs[side])
        print(f"  {side:9}: wall {t:7.2f} s, CPU {c:7.2f} s, client peak {peak[side] / 2**20:7.2f} MiB")
    print(f"  same estimate and error bits: {same}")
    shutil.rmtree(where)


def summary_costs():
    """Per replica, in CPU time: a shard's summary (block sums of its values
    and their squares) and its piece file; per file, in wall time: writing
    and syncing a small one; per task, in CPU time: merging FAN_IN summaries;
    the pickled size of a summary with 20 recorded times."""
    from tovrik_lab import _summary, checkpoint
    from tovrik_lab.dask.store import FAN_IN

    n = 10**6
    times = tl.log_times(100, 20)
    r = tl.free_diffusion(1.0, 1e-4, 100, n, 1, times=times)
    t_sum = min(cpu_timed(lambda: _summary.Summary.of(r))[0] for _ in range(3))
    where = tempfile.mkdtemp()
    t_write = min(cpu_timed(lambda: checkpoint.write_part(where, r))[0] for _ in range(3))
    small = tl.free_diffusion(1.0, 1e-4, 100, 10, 1, times=times)
    # a small file's cost is mostly waiting for the disk: wall time
    t_small = min(timed(lambda: checkpoint.write_part(where, small))[0] for _ in range(5))
    shutil.rmtree(where)
    parts = [_summary.Summary.of(tl.free_diffusion(1.0, 1e-4, 100, 1000, 1, first=1000 * i,
                                                   times=times)) for i in range(FAN_IN)]
    t_merge = min(cpu_timed(lambda: _summary.merge_all(parts))[0] for _ in range(5))
    size = len(pickle.dumps(_summary.merge_all(parts)))
    print(f"summaries: {t_sum / n * 1e9:.1f} ns per replica to summarise a shard, piece file "
          f"{t_write / n * 1e9:.1f} ns per replica ({t_small * 1e3:.1f} ms for a small one), "
          f"{t_merge * 1e3:.2f} ms to merge {FAN_IN}, {size} bytes each (20 times)")
    return {"summary": t_sum / n, "write": t_write / n, "file": t_small,
            "merge": t_merge, "bytes": size}


def projection(step_ns, trip, per_task, task_cpu, combine_per_replica, costs):
    """100-node runs of 10^8 and 10^10 walkers among 10^5 crowders, 10^4 steps
    each, from the measured cost of one walker step on one core: the values
    gathered and combined on the client, or kept by the workers and their
    summaries merged on the cluster."""
    from tovrik_lab.dask.store import FAN_IN

    nodes, cores, steps = 100, 32, 10**4
    crowders_mb = 1e5 * 24 / 2**20
    print(f"projection: {nodes} nodes x {cores} cores, one worker process per node (pool of "
          f"{cores}), walkers x {steps} steps among 10^5 crowders")
    print(f"  measured    : {step_ns:.1f} ns per walker step per core, {trip * 1e3:.1f} ms round "
          f"trip per task, {per_task * 1e3:.2f} ms scheduler time per task "
          f"({task_cpu * 1e3:.2f} ms of its CPU), "
          f"{combine_per_replica * 1e9:.1f} ns per replica to combine on the client; "
          f"{costs['summary'] * 1e9:.1f} ns per replica to summarise and "
          f"{costs['write'] * 1e9:.1f} ns per replica + {costs['file'] * 1e3:.1f} ms per file "
          f"to keep on a worker, {costs['merge'] * 1e3:.2f} ms per merge of {FAN_IN}")
    for walkers in (10**8, 10**10):
        core_seconds = walkers * steps * step_ns * 1e-9
        node_rate = cores / (steps * step_ns * 1e-9)            # walkers per second per node
        shard = int(tld.SHARD_SECONDS * node_rate)
        tasks = math.ceil(walkers / shard)
        waves = math.ceil(tasks / nodes)
        compute = core_seconds / (nodes * cores)
        fixed = tld.PILOT_SECONDS + waves * trip
        # gathered: 9 bytes per walker into the client at about 1 GB/s, then combined there
        gather = walkers * 9 / 1e9
        combine = walkers * combine_per_replica
        wall_gathered = compute + fixed + max(tasks * per_task - compute, 0.0) + gather + combine
        # kept: each shard summarised and written by its task on the worker (the node's
        # next shard starts after it), summaries merged by a tree of tasks
        merges, level, width = 0, 0, tasks
        while width > 1:
            width = math.ceil(width / FAN_IN)
            merges += width
            level += 1
        keep = waves * (shard * (costs["summary"] + costs["write"]) + costs["file"])
        tree = level * (trip + costs["merge"])
        scheduler = (tasks + merges) * per_task
        wall_kept = compute + fixed + keep + max(scheduler - compute, 0.0) + tree
        print(f"  {walkers:.0e} walkers: {core_seconds / 3600:,.0f} core-hours, {compute:,.0f} s of "
              f"compute per node, {tasks:,} shards of {shard:,} walkers ({waves:,} waves)")
        print(f"    gathered: gather {gather:,.1f} s + combine {combine:,.1f} s on the client; "
              f"efficiency {100 * compute / wall_gathered:.1f} %; client peak "
              f"{walkers * 9 * 2 / 2**30:,.1f} GiB")
        print(f"    kept    : {merges:,} merge tasks in {level} levels ({tree:.2f} s after the last "
              f"shard), keeping {keep:.2f} s per node, scheduler {scheduler:,.0f} s (with the "
              f"compute); efficiency {100 * compute / wall_kept:.1f} %; client holds one summary "
              f"({costs['bytes']} bytes); store {walkers * 9 / 1e9:,.1f} GB in {tasks:,} files")
    print(f"  per worker: {crowders_mb:.1f} MiB of crowders, one engine batch (at most 256 MiB) "
          "and one shard's results")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=70.0)
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--tasks", type=int, default=2000)
    ap.add_argument("--trees", type=int, default=200)
    ap.add_argument("--skip-forest", action="store_true")
    ap.add_argument("--projection-only", action="store_true",
                    help="only what the projection needs: the per-task costs, combining, "
                         "summaries and one walker step")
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
            if not a.projection_only:
                ensemble(client, "free_diffusion", lambda r: (1.0, 0.01, 1000, r, 1), a.seconds,
                         a.repeats)
                ensemble(client, "crowded_diffusion",
                         lambda r: (1.0, 1e-4, 2000, r, 10.0, lattice, 0.5, 1.0, 1), a.seconds,
                         a.repeats)
            trip, per_task, task_cpu = task_overhead(client, a.tasks)
            print(f"per task: {trip * 1e3:.2f} ms round trip of one empty task, "
                  f"{per_task * 1e3:.3f} ms each for {a.tasks} empty tasks in flight "
                  f"({task_cpu * 1e3:.3f} ms of CPU of the client and scheduler)")
            t = combine_cost(100, 10**5)
            print(f"combine: {t:.3f} s of CPU for 100 shards of 10^5 replicas "
                  f"({t / 1e7 * 1e9:.1f} ns per replica)")
            if not a.projection_only:
                kept(client, lambda r: (1.0, 1e-4, 2000, r, 10.0, lattice, 0.5, 1.0, 1),
                     a.seconds, a.repeats)
            if not (a.skip_forest or a.projection_only):
                forest(client, a.trees)
    # One walker step among 10^5 crowders (crowder diameter 0.8, phi = 0.27), on one core.
    with tl.threads(1):
        t = min(cpu_timed(lambda: tl.crowded_diffusion(1.0, 1e-4, 2000, 400, 46.0, big, 0.8, 1.0,
                                                       1))[0] for _ in range(2))
    projection(t / (400 * 2000) * 1e9, trip, per_task, task_cpu,
               combine_cost(10, 10**6) / 1e7, summary_costs())


if __name__ == "__main__":
    main()
