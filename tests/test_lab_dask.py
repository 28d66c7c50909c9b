"""tovrik_lab.dask on a LocalCluster of two worker processes (and one of a
single worker): ensembles, sweeps and forests bit for bit their one-machine
results, arguments refused before anything is submitted, engine failures that
come back, a worker killed mid-run (also the only worker, or the only holder
of a call's inputs), Ctrl-C on the client, and results kept on shared storage
(checkpoints written by the workers, summaries merged on the cluster, sweeps
that keep their rows)."""
import concurrent.futures
import logging
import os
import signal
import threading
import time
import warnings

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")
pd = pytest.importorskip("pandas")
pytest.importorskip("sklearn")

import tovrik  # noqa: E402
import tovrik_lab as tl  # noqa: E402
from tovrik_lab import dask as tld  # noqa: E402
from test_lab_checkpoint import part, pieces  # noqa: E402
from test_lab_files import PROFILE, RADII, same  # noqa: E402

LATTICE = tl.cubic_lattice(10.0, 10)
TIMEOUT = 120  # no call here may take longer: a hang fails instead of blocking the suite


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=":0", silence_logs=logging.ERROR) as cluster:
        with distributed.Client(cluster) as c:
            c.register_plugin(tld.PoolThreads(1))
            yield c


@pytest.fixture(scope="module")
def lone_client():
    """A cluster of one worker process, which its nanny restarts when it dies."""
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                  dashboard_address=":0", silence_logs=logging.ERROR) as cluster:
        with distributed.Client(cluster) as c:
            yield c


def bits(a):
    return np.asarray(a, dtype=np.float64).view(np.uint64)


def saved(forest):
    """The saved bytes of a tovrik.Forest: the same for the same trees."""
    return tl._native.forest_save(forest)


def started(fn, *args, **kwargs):
    """The future of fn(*args, **kwargs), run in a daemon thread: a call that
    hangs leaves the thread behind instead of blocking the suite's exit."""
    future = concurrent.futures.Future()

    def run():
        try:
            future.set_result(fn(*args, **kwargs))
        except BaseException as e:
            future.set_exception(e)

    threading.Thread(target=run, daemon=True).start()
    return future


def within(timeout, fn, *args, **kwargs):
    """fn(*args, **kwargs), failing the test if it has not returned in time."""
    return started(fn, *args, **kwargs).result(timeout=timeout)


def same_result(a, b):
    assert type(a) is type(b) and a.kind == b.kind and a.params == b.params and a.first == b.first
    assert np.array_equal(bits(a.values), bits(b.values))
    if isinstance(a, tl.DiffusionResult):
        assert np.array_equal(a.unstable, b.unstable)
        assert bits(a.deff) == bits(b.deff) and bits(a.stderr) == bits(b.stderr)
        if a.times is not None or b.times is not None:
            assert np.array_equal(a.times, b.times)
            assert np.array_equal(bits(a.msd), bits(b.msd))
            assert np.array_equal(bits(a.msd_stderr), bits(b.msd_stderr))
        assert (a.series is None) == (b.series is None)
        if a.series is not None:
            assert np.array_equal(bits(a.series), bits(b.series))
        assert a.excluded_fraction == b.excluded_fraction
        assert (a.starts is None) == (b.starts is None)
        if a.starts is not None:
            assert np.array_equal(bits(a.starts), bits(b.starts))
    else:
        assert np.array_equal(a.escaped, b.escaped)
        assert bits(a.mean) == bits(b.mean) and bits(a.stderr) == bits(b.stderr)


# (name, positional arguments after the client, the tovrik call of the same ensemble)
ENSEMBLES = {
    "free": ("free_diffusion", (1.0, 0.01, 200, 1001, 5),
             lambda: tovrik.free_diffusion_deff(1.0, 0.01, 200, 1001, 5)),
    "crowded": ("crowded_diffusion", (1.0, 1e-4, 300, 801, 10.0, LATTICE, 0.5, 1.0, 5),
                lambda: tovrik.crowded_diffusion_deff(1.0, 1e-4, 300, 801, 10.0, tovrik.cubic_lattice(10.0, 10),
                                                      0.5, 1.0, 5)),
    "residence": ("residence_times", (2.0, 1.0, 1.0, 1e-3, 10**5, 301, 5),
                  lambda: tovrik.mean_residence_time(2.0, 1.0, 1.0, 1e-3, 10**5, 301, 5)),
    "egress": ("egress_times", (2.0, 1.0, 1.0, 1e-3, 2.0, 20, 10**5, 301, 5),
               lambda: tovrik.tauramd_egress_time(2.0, 1.0, 1.0, 1e-3, 2.0, 20, 10**5, 301, 5)),
}


@pytest.mark.parametrize("shard", [None, 64, 1000000])
@pytest.mark.parametrize("name", sorted(ENSEMBLES))
def test_ensemble_on_the_cluster_is_the_one_call_bit_for_bit(client, name, shard):
    func, args, host = ENSEMBLES[name]
    r = within(TIMEOUT, getattr(tld, func), client, *args, shard=shard)
    same_result(r, getattr(tl, func)(*args))
    estimate = r.deff if isinstance(r, tl.DiffusionResult) else r.mean
    assert bits(estimate) == bits(host())


def test_egress_on_the_cluster_takes_its_reorientation_in_time_units(client):
    args = (2.0, 1.0, 1.0, 1e-4, 4.0, None, 10**6, 120, 5)
    r = within(TIMEOUT, tld.egress_times, client, *args, reorient_time=0.02, shard=50)
    same_result(r, tl.egress_times(*args, reorient_time=0.02))
    assert r.params["reorient_steps"] == 200
    with pytest.raises(ValueError, match="exactly one of reorient_steps"):
        tld.egress_times(client, *args)


PITTED = np.linspace(0.0, 1.0, 9)


@pytest.mark.parametrize("func,walk", [
    ("residence_times", (1.0, 1.0, 1e-4, 3000, 120, 5)),  # about a third censored
    ("egress_times", (1.0, 1.0, 1e-4, 4.0, 20, 10**6, 120, 5)),
])
def test_escape_walks_in_a_profile_on_the_cluster_are_the_one_call_bit_for_bit(client, func, walk):
    pytest.importorskip("scipy")
    p = tl.RadialProfile(PITTED, 2.0 * PITTED**2 - 0.6 * np.sin(6.0 * PITTED) ** 2)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # dt and censoring
        r = within(TIMEOUT, getattr(tld, func), client, None, *walk, profile=p, shard=35)
        expected = getattr(tl, func)(None, *walk, profile=p)
        same_result(r, expected)
        assert r.params["profile"] == p and bits(r.mfpt) == bits(expected.mfpt)
    with pytest.raises(ValueError, match="r_b must be the profile's last radius"):
        getattr(tld, func)(client, None, 1.5, *walk[1:], profile=p)


@pytest.mark.parametrize("name", ["free", "crowded"])
def test_recorded_series_and_replica_ranges_combine_across_shards(client, name):
    func, args, _ = ENSEMBLES[name]
    times = tl.log_times(args[2], 6)
    r = within(TIMEOUT, getattr(tld, func), client, *args, first=17, times=times, keep_series=True,
               shard=100)
    same_result(r, getattr(tl, func)(*args, first=17, times=times, keep_series=True))
    assert r.first == 17 and r.series.shape == (args[3], len(times))


def test_crowders_of_their_own_radii_from_random_starts_on_the_cluster_are_the_one_call(client):
    # Three crowder sizes and a tracer of its own; each walker starts at its
    # own random point, which must not depend on the shard it runs in.
    radii = 0.3 + 0.1 * (np.arange(len(LATTICE)) % 3)
    args = (1.0, 1e-4, 300, 801, 10.0, LATTICE, None, 1.0, 5)
    kwargs = dict(radii=radii, tracer_radius=0.1, start="random", return_starts=True,
                  first=9, times=[1, 30, 300])
    r = within(TIMEOUT, tld.crowded_diffusion, client, *args, shard=100, **kwargs)
    one = tl.crowded_diffusion(*args, **kwargs)
    same_result(r, one)
    assert r.starts.shape == (801, 3) and r.excluded_fraction is not None


def test_shards_are_tasks_over_both_workers_with_crowders_sent_once(client, monkeypatch):
    submitted = []
    real_submit = client.submit

    def submit(*a, **k):
        submitted.append((a, real_submit(*a, **k)))
        return submitted[-1][1]

    monkeypatch.setattr(client, "scatter",
                        lambda *a, **k: pytest.fail("scattered data are lost with their holder"))
    monkeypatch.setattr(client, "submit", submit)
    crowders = tl.cubic_lattice(10.0, 12)
    args = (1.0, 1e-4, 2000, 240, 10.0, crowders, 0.5, 1.0, 3)
    with distributed.get_task_stream(client) as stream:
        r = within(TIMEOUT, tld.crowded_diffusion, client, *args, shard=20)
    same_result(r, tl.crowded_diffusion(*args))
    # One task carries the crowders; every shard names that task instead of
    # carrying them.
    carriers = [(a, f) for a, f in submitted if isinstance(a[1], np.ndarray)]
    shards = [a for a, _ in submitted if len(a) > 3 and isinstance(a[3], distributed.Future)]
    assert len(carriers) == 1 and np.array_equal(carriers[0][0][1], crowders)
    assert len(shards) == 12 and len(submitted) == 13
    assert {a[3].key for a in shards} == {carriers[0][1].key}
    assert len({t["worker"] for t in stream.data}) == 2


def test_automatic_shards_time_the_first_task_and_fill_the_cluster(client, monkeypatch):
    # 60 000 free replicas of 2 000 steps: the first task is timed, the rest is
    # cut into whole waves over the two workers.
    submitted = []
    real_submit = client.submit
    monkeypatch.setattr(client, "submit", lambda *a, **k: submitted.append(a[4:6]) or real_submit(*a, **k))
    args = (1.0, 0.01, 2000, 60000, 9)
    r = within(TIMEOUT, tld.free_diffusion, client, *args)
    same_result(r, tl.free_diffusion(*args))
    first, rest = submitted[0], submitted[1:]
    assert first[0] == 0 and 1 <= first[1] < 60000
    assert rest and len(rest) % 2 == 0
    assert [a for a, _ in rest] == sorted(a for a, _ in rest)
    assert sum(n for _, n in submitted) == 60000


@pytest.mark.parametrize("func, args, count, message", [
    ("residence_times", (4.0, 1.0, 1.0, 1e-3, 300, 40, 2), "censored",
     "{} of 40 replicas did not escape within max_steps"),
    ("crowded_diffusion", (1.0, 0.002, 50, 40, 10.0, LATTICE, 0.5, 1.0, 2), "n_unstable",
     "{} of 40 walkers were unstable"),
])
def test_unreliable_replicas_are_counted_and_warned_about_once_on_the_client(client, func, args,
                                                                             count, message):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        expected = getattr(tl, func)(*args)
    n = getattr(expected, count)
    assert 0 < n < 40
    with pytest.warns(RuntimeWarning, match=message.format(n)) as seen:
        r = within(TIMEOUT, getattr(tld, func), client, *args, shard=7)
    # (the residence times' dt = 1e-3 also draws the time-step warning, once)
    assert len([w for w in seen if "biases the mean first-passage time" not in str(w.message)]) == 1
    same_result(r, expected)


def test_progress_is_reported_in_replicas_or_shown_as_dasks_bar(client, lone_client, capsys):
    # lone_client, made after client, is Dask's default client: the progress
    # follows the client of the call all the same.
    seen = []
    func, args, _ = ENSEMBLES["residence"]
    within(TIMEOUT, tld.residence_times, client, *args, shard=50, progress=lambda d, t: seen.append((d, t)))
    assert seen[-1] == (301, 301) and [d for d, _ in seen] == sorted(d for d, _ in seen)
    assert len(seen) == 7
    capsys.readouterr()
    r = within(TIMEOUT, tld.residence_times, client, *args, shard=50, progress=True)
    assert "100% Completed" in capsys.readouterr().out
    same_result(r, tl.residence_times(*args))


def scheduler_activity(client):
    """The scheduler's count of task transitions, once the tasks of earlier
    calls are all released."""
    deadline = time.monotonic() + 30
    while client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks)):
        assert time.monotonic() < deadline, "tasks of earlier calls are never released"
        time.sleep(0.05)
    return client.run_on_scheduler(lambda dask_scheduler: dask_scheduler.transition_counter)


# A bad argument for each estimator, as tovrik_lab refuses it.
BAD = [
    ("free_diffusion", (-1.0, 0.01, 10, 4), {}),
    ("free_diffusion", (1.0, 0.0, 10, 4), {}),
    ("free_diffusion", (1.0, 0.01, 10, 0), {}),
    ("free_diffusion", (1.0, 0.01, 10, 4, -1), {}),
    ("free_diffusion", (1.0, 0.01, 10, 4), {"times": [5, 3]}),
    ("free_diffusion", (1.0, 0.01, 10, 4), {"times": np.array([5, 3], np.uint64)}),
    ("free_diffusion", (1.0, 0.01, 10, 4), {"keep_series": True}),
    ("free_diffusion", (1e300, 1e300, 10, 4), {}),
    ("free_diffusion", (1.0, 0.01, 10.5, 4), {}),
    ("crowded_diffusion", (1.0, 1e-4, 10, 4, 10.0, [[0.0, 0.0]], 0.5, 1.0), {}),
    ("crowded_diffusion", (1.0, 1e-4, 10, 4, 10.0, [[0.0, np.nan, 0.0]], 0.5, 1.0), {}),
    ("crowded_diffusion", (1.0, 1e-4, 10, 4, -10.0, LATTICE, 0.5, 1.0), {}),
    ("crowded_diffusion", (1.0, 1e-4, 10, 4, 10.0, LATTICE, 0.5, 1.0), {"max_bytes": 63}),
    ("crowded_diffusion", (1.0, 1e-4, 10, 4, 10.0, "lattice", 0.5, 1.0), {}),
    ("crowded_diffusion", (1.0, 1e-4, 10, 4, 10.0, LATTICE + 0j, 0.5, 1.0), {}),
    ("crowded_diffusion", (1.0, 1e-4, 10, 4, 10.0, LATTICE, 0.5, 1.0),
     {"times": np.array([5, 3], np.uint8)}),
    ("crowded_diffusion", (1.0, 1e-4, 10, 4, 10.0, LATTICE, 0.5, 1.0),
     {"radii": np.full(1000, 0.5)}),
    ("crowded_diffusion", (1.0, 1e-4, 10, 4, 10.0, LATTICE, 0.5, 1.0), {"start": "anywhere"}),
    ("residence_times", (2.0, 0.0, 1.0, 1e-3, 100, 4), {}),
    ("residence_times", (2.0, 1.0, 1.0, 1e-3, 0, 4), {}),
    ("residence_times", (2.0, 1.0, 1.0, 1e-3, 100, 4), {"first": 2**64 - 2}),
    ("egress_times", (2.0, 1.0, 1.0, 1e-3, -2.0, 20, 100, 4), {}),
    ("egress_times", (2.0, 1.0, 1.0, 1e-3, 2.0, 1.5, 100, 4), {}),
]


@pytest.mark.parametrize("func, args, kwargs", BAD)
def test_bad_arguments_are_refused_on_the_client_as_tovrik_lab_refuses_them(client, func, args, kwargs):
    with pytest.raises((TypeError, ValueError)) as own:
        getattr(tl, func)(*args, **kwargs)
    before = scheduler_activity(client)
    with pytest.raises(type(own.value)) as refused:
        getattr(tld, func)(client, *args, **kwargs)
    assert str(refused.value) == str(own.value)
    assert scheduler_activity(client) == before  # nothing scattered, nothing submitted


def test_cluster_arguments_are_refused_on_the_client(client):
    before = scheduler_activity(client)
    with pytest.raises(TypeError, match="client must be a distributed.Client"):
        tld.free_diffusion(None, 1.0, 0.01, 10, 4)
    with pytest.raises(ValueError, match="shard"):
        tld.free_diffusion(client, 1.0, 0.01, 10, 4, shard=0)
    with pytest.raises(TypeError, match="progress"):
        tld.free_diffusion(client, 1.0, 0.01, 10, 4, progress="yes")
    with pytest.raises(TypeError, match="n_estimatorz"):
        tld.fit_forest(client, [[0.0]], [0.0], n_estimatorz=3)
    with pytest.raises(ValueError, match="n_estimators"):
        tld.fit_forest(client, [[0.0]], [0.0], n_estimators=0)
    with pytest.raises(ValueError, match="NaN"):
        tld.fit_forest(client, [[np.nan]], [0.0])
    with pytest.raises(ValueError, match=r"row 1: residence_times: r_b \(bottleneck radius\)"):
        tld.sweep(client, tl.residence_times, {"r_b": [1.0, -1.0]}, barrier=1.0, d0=1.0, dt=1e-3,
                  max_steps=100, replicas=4)
    with pytest.raises(TypeError, match="row 0: missing a required argument: 'barrier'"):
        tld.sweep(client, tl.residence_times, [{"barier": 1.0}], r_b=1.0, d0=1.0, dt=1e-3,
                  max_steps=100, replicas=4)
    assert scheduler_activity(client) == before


@pytest.fixture
def tiny_budget_on_workers(client):
    # Workers whose environment holds a host budget below one walker.
    client.run(lambda: os.environ.__setitem__("TOVRIK_MAX_BYTES", "32"))
    yield
    client.run(lambda: os.environ.pop("TOVRIK_MAX_BYTES"))


def test_a_failure_on_the_workers_comes_back_and_cancels_the_rest(client, tiny_budget_on_workers):
    # The client's budget is fine; each worker's own budget refuses its shard.
    args = (1.0, 1e-4, 100, 400, 10.0, LATTICE, 0.5, 1.0)
    with pytest.raises(MemoryError, match="exceeds the 32-byte memory budget"):
        within(TIMEOUT, tld.crowded_diffusion, client, *args, shard=50)
    scheduler_activity(client)  # every task is released


def test_internal_failure_of_a_tovrik_function_in_a_sweep_comes_back(client):
    # tovrik's own InternalFailure derives from BaseException; on a worker it
    # comes back to the client as EngineError instead of hanging the future.
    table = pd.DataFrame({"d0": [1.0, -1.0, 2.0]})
    with pytest.raises(tl.EngineError, match="sigma is finite and non-negative"):
        within(TIMEOUT, tld.sweep, client, tovrik.free_diffusion_deff, table, dt=0.01, steps=10,
               replicas=4, progress=False)
    # The cluster goes on working.
    r = within(TIMEOUT, tld.free_diffusion, client, 1.0, 0.01, 10, 4)
    assert bits(r.deff) == bits(tovrik.free_diffusion_deff(1.0, 0.01, 10, 4))


def finished_shards(client):
    """Per worker, the number of finished crowded shards it holds."""
    return client.run_on_scheduler(lambda dask_scheduler: {
        w.address: sum(str(t.key).startswith("crowded_diffusion-") for t in w.has_what)
        for w in dask_scheduler.workers.values()})


def test_a_worker_killed_mid_run_has_its_shards_recomputed_with_the_same_bits(client):
    # 30 shards of about 0.1 s each; the results stay on the workers until the
    # last shard is done, so the killed worker's finished shards are lost too.
    args = (1.0, 1e-4, 20000, 3000, 10.0, LATTICE, 0.5, 1.0, 11)
    expected = tl.crowded_diffusion(*args)
    pids = client.run(os.getpid)
    with distributed.get_task_stream(client) as stream:
        running = started(tld.crowded_diffusion, client, *args, shard=100)
        # Wait until both workers have finished a shard and compute the next,
        # then kill one of them outright.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            busy = [w for w, keys in client.processing().items() if keys]
            if len(busy) == 2 and all(finished_shards(client).get(w) for w in busy):
                break
            time.sleep(0.01)
        assert len(busy) == 2, "the shards never ran on both workers"
        victim = busy[0]
        os.kill(pids[victim], signal.SIGKILL)
        assert not running.done()
        r = running.result(timeout=TIMEOUT)
    same_result(r, expected)
    shards = [t for t in stream.data if str(t["key"]).startswith("crowded_diffusion-")]
    assert len(shards) > 30  # some shards were computed twice
    # The nanny started a new worker in its place, with the pool plugin applied.
    client.wait_for_workers(2, timeout=60)
    assert pids[victim] not in client.run(os.getpid).values()
    assert set(client.run(tl.pool_threads).values()) == {1}


@pytest.fixture(scope="module")
def one_machine():
    """The one-machine results of LOSSES, computed once."""
    return {}


# A call of 30 tasks that a lost worker interrupts: how the cluster runs it,
# how one machine does, the bits compared, and the prefix of its tasks' keys.
FOREST = dict(n_estimators=600, random_state=3)
CROWDED = (1.0, 1e-4, 6000, 3000, 10.0, LATTICE, 0.5, 1.0, 11)


def same_forest(a, b):
    assert saved(a.forest_) == saved(b.forest_)
    assert np.array_equal(bits(a.feature_importances_), bits(b.feature_importances_))


def forest_table():
    from sklearn.datasets import make_friedman1

    return make_friedman1(n_samples=1000, n_features=6, noise=0.5, random_state=0)


LOSSES = {
    "forest": (lambda c: tld.fit_forest(c, *forest_table(), shard=20, **FOREST),
               lambda: tl.ForestRegressor(**FOREST).fit(*forest_table()), same_forest,
               "fit_forest-"),
    "crowded": (lambda c: tld.crowded_diffusion(c, *CROWDED, shard=100),
                lambda: tl.crowded_diffusion(*CROWDED), same_result, "crowded_diffusion-"),
}


def holdings(dask_scheduler, prefix):
    """Per worker, its finished tasks whose keys start with `prefix`; and for
    each input of those tasks, the workers holding it."""
    tasks = [ts for ts in dask_scheduler.tasks.values() if str(ts.key).startswith(prefix)]
    inputs = {d for ts in tasks for d in ts.dependencies}
    finished = {ws.address: sum(str(ts.key).startswith(prefix) for ts in ws.has_what)
                for ws in dask_scheduler.workers.values()}
    return finished, [sorted(ws.address for ws in d.who_has or ()) for d in inputs]


def kill_the_only_holder(client, what, after_kill=lambda: None):
    """Runs LOSSES[what] on `client` and, once one worker has finished some of
    its tasks and holds the only copy of every input, kills that worker
    outright.  Returns the call's result and the killed worker's address."""
    run, _, _, prefix = LOSSES[what]
    pids = client.run(os.getpid)
    running = started(run, client)
    deadline = time.monotonic() + 60
    while True:
        assert not running.done(), running.exception() or "the call ended before any kill"
        assert time.monotonic() < deadline, "no worker ever held the only copy of the inputs"
        finished, holders = client.run_on_scheduler(holdings, prefix=prefix)
        victims = {h[0] for h in holders if len(h) == 1}
        if holders and all(len(h) == 1 for h in holders) and len(victims) == 1:
            victim = victims.pop()
            if finished.get(victim):
                break
        time.sleep(0.005)
    os.kill(pids[victim], signal.SIGKILL)
    after_kill()
    return running.result(timeout=TIMEOUT), victim


def expect(one_machine, what):
    if what not in one_machine:
        one_machine[what] = LOSSES[what][1]()
    return one_machine[what]


@pytest.mark.parametrize("what", sorted(LOSSES))
def test_the_only_worker_killed_mid_call_is_restarted_and_the_call_ends_with_the_same_bits(
        lone_client, one_machine, what):
    before = lone_client.run(os.getpid)
    r, _ = kill_the_only_holder(lone_client, what)
    LOSSES[what][2](r, expect(one_machine, what))
    assert set(lone_client.run(os.getpid).values()).isdisjoint(before.values())  # a new worker


def hold_status(dask_worker, paused):
    """Pauses or resumes a worker: a paused worker is given no task.  Its
    memory monitor, which would resume it, is held off meanwhile."""
    from distributed.core import Status

    memory = dask_worker.memory_manager
    if paused:
        dask_worker.tovrik_pause = memory.memory_pause_fraction
        memory.memory_pause_fraction = False
        dask_worker.status = Status.paused
    elif hasattr(dask_worker, "tovrik_pause"):
        memory.memory_pause_fraction = dask_worker.tovrik_pause
        del dask_worker.tovrik_pause
        dask_worker.status = Status.running


@pytest.mark.parametrize("what", sorted(LOSSES))
def test_the_only_holder_of_the_inputs_killed_mid_call_leaves_the_same_bits(client, one_machine,
                                                                            what):
    # One worker is paused, so the other runs everything and holds the only
    # copy of the inputs when it is killed; the paused one then takes over.
    spare = sorted(client.run(os.getpid))[0]

    def resume():
        client.run(hold_status, paused=False, workers=[spare])

    client.run(hold_status, paused=True, workers=[spare])
    try:
        r, victim = kill_the_only_holder(client, what, after_kill=resume)
    finally:
        resume()
    assert victim != spare
    LOSSES[what][2](r, expect(one_machine, what))
    client.wait_for_workers(2, timeout=60)


INTERRUPTED = """
import logging, signal, traceback, distributed, distributed.gc, tovrik_lab as tl
signal.signal(signal.SIGINT, signal.default_int_handler)  # even if started with SIGINT ignored
from tovrik_lab import dask as tld
# Dask's own teardown of a busy worker may log an error (a heartbeat racing the
# worker's close), Ctrl-C or not: only critical errors are shown.
with distributed.LocalCluster(n_workers=1, threads_per_worker=1, dashboard_address=":0",
                              silence_logs=logging.CRITICAL) as cluster, \\
        distributed.Client(cluster) as client:
    # Dask's scheduler hooks the garbage collector, and a Ctrl-C landing in
    # that hook is lost (reported as unraisable), whatever the call.
    distributed.gc.disable_gc_diagnosis(force=True)
    for last in (False, True):
        try:
            print("ready", flush=True)
            tld.crowded_diffusion(client, 1.0, 1e-4, 10**5, 2000, 10.0, tl.cubic_lattice(10.0, 10),
                                  0.5, 1.0, shard=10)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
            if last:
                raise
            traceback.print_exc()
"""


def test_ctrl_c_cancels_a_call_with_one_keyboard_interrupt_and_nothing_else(tmp_path):
    # Ctrl-C as a call starts (its tasks being submitted), then during the
    # next call on the same client, while its tasks run; the second one ends
    # the script.  Left alone, every task that Dask's gather waited on logged
    # "Task exception was never retrieved", and a cancel that overtook the
    # graph left the tasks to report to a closed client.
    import subprocess
    import sys

    stderr = tmp_path / "stderr"
    with open(stderr, "w") as err:
        child = subprocess.Popen([sys.executable, "-c", INTERRUPTED], stdout=subprocess.PIPE,
                                 stderr=err, text=True,
                                 env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    watchdog = threading.Timer(TIMEOUT, child.kill)  # a hang fails instead of blocking
    watchdog.start()
    try:
        for wait in (0.0, 0.5):
            assert child.stdout.readline().strip() == "ready", stderr.read_text()
            time.sleep(wait)
            child.send_signal(signal.SIGINT)
            sent = time.monotonic()
            assert child.stdout.readline().strip() == "interrupted", stderr.read_text()
            assert time.monotonic() - sent < 10.0  # the cancel waits for the scheduler
        assert child.wait(timeout=30) == -signal.SIGINT, stderr.read_text()
    finally:
        watchdog.cancel()
        if child.poll() is None:
            child.kill()
            child.wait()
    printed = stderr.read_text()
    assert "never retrieved" not in printed
    tracebacks = printed.split("Traceback (most recent call last)")
    assert tracebacks[0] == "" and len(tracebacks) == 3, printed
    assert all(t.rstrip().endswith("KeyboardInterrupt") for t in tracebacks[1:]), printed


def test_pool_plugin_sizes_every_workers_pool(client):
    assert set(client.run(tl.pool_threads).values()) == {1}
    with pytest.raises(ValueError, match="threads"):
        tld.PoolThreads(0)


def test_sweep_table_is_the_one_machine_calls(client, capsys):
    grid = pd.DataFrame({"barrier": [1.0, 2.0, 6.0], "seed": [1, 2, 3]}, index=["a", "b", "c"])
    fixed = dict(r_b=1.0, d0=1.0, dt=1e-3, max_steps=2000, replicas=60)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        table = within(TIMEOUT, tld.sweep, client, tl.residence_times, grid, **fixed)
        expected = [tl.residence_times(b, seed=s, **fixed) for b, s in zip(grid.barrier, grid.seed)]
    assert list(table.columns) == ["barrier", "seed", "estimate", "stderr", "censored", "mfpt",
                                   "mfpt_lo", "mfpt_hi"]
    assert list(table.index) == ["a", "b", "c"]
    assert np.array_equal(bits(table.estimate), bits([e.mean for e in expected]))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        assert np.array_equal(bits(table.mfpt), bits([e.mfpt for e in expected]))
        assert list(zip(table.mfpt_lo, table.mfpt_hi)) == [e.mfpt_ci() for e in expected]
    assert np.array_equal(bits(table.stderr), bits([e.stderr for e in expected]))
    assert list(table.censored) == [e.censored for e in expected] and table.censored.iloc[2] > 0
    assert "100% Completed" in capsys.readouterr().out  # Dask's bar over the whole sweep


def test_sweep_over_crowder_lattices_and_plain_tovrik_functions(client):
    rows = [{"box_l": 10.0, "crowders": tl.cubic_lattice(10.0, n), "seed": n} for n in (6, 8, 6)]
    fixed = dict(d0=1.0, dt=1e-4, steps=100, replicas=50, sigma=0.5, eps=1.0)
    table = within(TIMEOUT, tld.sweep, client, tl.crowded_diffusion, rows, progress=False, **fixed)
    for row, deff, unstable in zip(rows, table.estimate, table.unstable):
        r = tl.crowded_diffusion(crowders=row["crowders"], box_l=10.0, seed=row["seed"], **fixed)
        assert bits(deff) == bits(r.deff) and unstable == r.n_unstable == 0
    plain = within(TIMEOUT, tld.sweep, client, tovrik.free_diffusion_deff,
                   {"d0": [0.5, 1.0], "seed": [3, 4]}, dt=0.01, steps=50, replicas=20, progress=False)
    assert list(plain.columns) == ["d0", "seed", "estimate", "stderr"]
    assert np.array_equal(bits(plain.estimate), bits([tovrik.free_diffusion_deff(d, 0.01, 50, 20, s)
                                                      for d, s in ((0.5, 3), (1.0, 4))]))
    assert plain.stderr.isna().all()


@pytest.fixture(scope="module")
def friedman():
    from sklearn.datasets import make_friedman1

    X, y = make_friedman1(n_samples=300, n_features=6, noise=0.5, random_state=0)
    return X, y


@pytest.mark.filterwarnings("ignore:Some inputs do not have OOB scores")
@pytest.mark.parametrize("shard, params", [
    (None, dict(n_estimators=12, random_state=4, oob_score=True)),
    (5, dict(n_estimators=12, random_state=4, max_depth=4, max_features="sqrt", oob_score=True)),
    (1, dict(n_estimators=3, random_state=2**64 - 1, min_samples_split=30)),
    (4, dict(n_estimators=9, random_state=6, min_samples_leaf=4, max_samples=0.6, oob_score=True)),
    (2, dict(n_estimators=5, random_state=7, bootstrap=False, max_features=3, min_samples_leaf=0.02)),
    (3, dict(n_estimators=10, random_state=8, max_bins=16, max_features=0.5, oob_score=True)),
])
def test_forest_from_the_cluster_predicts_like_the_one_machine_fit(client, friedman, shard, params):
    X, y = friedman
    model = within(TIMEOUT, tld.fit_forest, client, X, y, shard=shard, **params)
    local = tl.ForestRegressor(**params).fit(X, y)
    assert isinstance(model, tl.ForestRegressor) and model.get_params() == local.get_params()
    assert saved(model.forest_) == saved(local.forest_)
    assert np.array_equal(bits(model.predict(X)), bits(local.predict(X)))
    assert np.array_equal(bits(model.feature_importances_), bits(local.feature_importances_))
    if params.get("oob_score"):
        assert np.array_equal(bits(model.oob_prediction_), bits(local.oob_prediction_))
        assert bits(model.oob_score_) == bits(local.oob_score_)
    assert np.array_equal(model.predict_quantiles(X, [0.1, 0.9]), local.predict_quantiles(X, [0.1, 0.9]))


@pytest.mark.filterwarnings("ignore:Some inputs do not have OOB scores")
@pytest.mark.parametrize("fractional", [False, True])
def test_weighted_forest_from_the_cluster_is_the_one_machine_fit(client, friedman, fractional):
    X, y = friedman
    w = np.random.default_rng(3).integers(0, 4, size=len(y)) * (0.43 if fractional else 1)
    params = dict(n_estimators=8, random_state=5, min_samples_leaf=2, oob_score=True)
    model = within(TIMEOUT, tld.fit_forest, client, X, y, sample_weight=w, shard=3, **params)
    local = tl.ForestRegressor(**params).fit(X, y, sample_weight=w)
    assert saved(model.forest_) == saved(local.forest_)
    assert saved(model.forest_) != saved(tl.ForestRegressor(**params).fit(X, y).forest_)
    assert np.array_equal(bits(model.oob_prediction_), bits(local.oob_prediction_))
    assert np.array_equal(model.predict_quantiles(X, [0.3]), local.predict_quantiles(X, [0.3]))


def test_forest_keeps_feature_names_and_draws_one_seed_for_all_shards(client, friedman, monkeypatch):
    import tovrik_lab.forest

    X, y = friedman
    frame = pd.DataFrame(X, columns=[f"d{i}" for i in range(X.shape[1])])
    drawn = []
    monkeypatch.setattr(tovrik_lab.forest.secrets, "randbits", lambda k: drawn.append(k) or 77)
    model = within(TIMEOUT, tld.fit_forest, client, frame, y, n_estimators=8, shard=3)
    assert drawn == [64] and model.random_state is None
    assert list(model.feature_names_in_) == list(frame.columns)
    local = tl.ForestRegressor(n_estimators=8, random_state=77).fit(X, y)
    assert saved(model.forest_) == saved(local.forest_)


def test_merging_forests_of_different_widths_is_refused():
    a = tl.ForestRegressor(n_estimators=1, random_state=0).fit([[0.0], [1.0]], [0.0, 1.0])
    b = tl.ForestRegressor(n_estimators=1, random_state=0).fit([[0.0, 1.0], [1.0, 0.0]], [0.0, 1.0])
    with pytest.raises(ValueError, match="forest 1 reads 2 features, forest 0 reads 1"):
        tl._native.forest_join((a.forest_, b.forest_), None)


# ---- results kept on shared storage -------------------------------------------------------
#
# The workers write each shard's values into a checkpoint and the shards'
# summaries are merged on the cluster, so only the summary comes back, bit for
# bit the one call; a run resumes the missing shards of a checkpoint begun
# anywhere; sweeps keep their finished rows and skip them when run again.

# name -> (function, positional arguments after the client, keywords)
STORED = {
    "free": ("free_diffusion", (1.0, 0.01, 200, 1001, 5), dict(times=[1, 17, 64, 200])),
    "crowded": ("crowded_diffusion", (1.0, 1e-4, 300, 1001, 10.0, LATTICE, 0.5, 1.0, 5),
                dict(times=[1, 17, 300], keep_series=True)),
    "residence": ("residence_times", (2.0, 1.0, 1.0, 1e-3, 10**5, 301, 5), {}),
    "egress": ("egress_times", (2.0, 1.0, 1.0, 1e-3, 2.0, 20, 10**5, 301, 5), {}),
    "crowded, radii and random starts": (
        "crowded_diffusion", (1.0, 1e-4, 300, 1001, 10.0, LATTICE, None, 1.0, 5),
        dict(times=[1, 17, 300], keep_series=True, radii=RADII, tracer_radius=0.05,
             start="random", return_starts=True)),
    "residence in a profile": ("residence_times", (None, 1.0, 1.0, 1e-3, 300, 301, 21),
                               dict(profile=PROFILE)),  # most replicas censored
}


def summary_is(r, whole):
    """`r` holds no values, and every number it holds is the bits of `whole`'s."""
    assert not r.has_values and r.replicas == whole.replicas and r.first == whole.first
    assert r.params == whole.params and bits(r.stderr) == bits(whole.stderr)
    if isinstance(whole, tl.PassageResult):
        assert bits(r.mean) == bits(whole.mean) and r.censored == whole.censored
        return
    assert r.excluded_fraction == whole.excluded_fraction
    assert bits(r.deff) == bits(whole.deff) and r.n_unstable == whole.n_unstable
    for name in ("msd", "msd_stderr", "d_of_t", "alpha"):
        assert np.array_equal(bits(getattr(r, name)), bits(getattr(whole, name))), name


@pytest.mark.parametrize("name", sorted(STORED))
def test_shards_written_by_the_workers_and_summarised_on_the_cluster(client, name, tmp_path):
    func, args, kwargs = STORED[name]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # censored replicas, on purpose
        whole = getattr(tl, func)(*args, **kwargs)
        reports = []
        r = getattr(tld, func)(client, *args, **kwargs, shard=50, checkpoint=tmp_path,
                               progress=lambda d, t: reports.append((d, t)))
    summary_is(r, whole)
    n = whole.replicas
    assert reports[-1] == (n, n)
    # one file per shard, written by the workers: the values stay there
    assert sorted(pieces(tmp_path)) == [part(a, min(a + 50, n)) for a in range(0, n, 50)]
    kept = {"crowded": ("values", "series", "starts"), "residence": ("values", "mfpt", "koff")}
    for attribute in kept.get(whole.kind, ("values",)):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            if getattr(whole, attribute) is None:
                continue
            with pytest.raises(AttributeError, match=f"stay in the checkpoint '{tmp_path}'"):
                getattr(r, attribute)
    with pytest.raises(ValueError, match="holds only its summary"):
        tl.combine([r])
    if whole.kind == "crowded":
        assert np.array_equal(r.crowders, LATTICE)
        assert (r.radii is None) == (whole.radii is None)
    same(tl.load(tmp_path), whole)
    if "profile" in whole.params:  # the workers wrote and read it through the call file
        assert tl.load(tmp_path).params["profile"] == PROFILE
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            assert bits(tl.load(tmp_path).mfpt) == bits(whole.mfpt)
    # the values come back on request, from the pieces the workers wrote
    same(getattr(tld, func)(client, *args, **kwargs, checkpoint=tmp_path, values=True), whole)


def test_values_not_kept_without_a_checkpoint(client):
    func, args, kwargs = STORED["residence"]
    whole = tl.residence_times(*args)
    # one call right after another, their shards cut elsewhere: the merges of
    # the second are its own, whatever the first left on the scheduler
    for shard in (40, 70, 40):
        r = tld.residence_times(client, *args, shard=shard, values=False)
        summary_is(r, whole)
    assert "values not kept" in repr(r)
    with pytest.raises(AttributeError, match=r"not kept \(values=False without a checkpoint\)"):
        r.escaped


def test_a_cluster_resumes_a_checkpoint_begun_on_one_machine(client, tmp_path):
    func, args, kwargs = STORED["crowded"]
    whole = tl.crowded_diffusion(*args, **kwargs)
    tl.crowded_diffusion(*args, **kwargs, checkpoint=tl.Checkpoint(tmp_path, piece=100))
    for a in (200, 700, 1000):
        os.remove(tmp_path / part(a, min(a + 100, 1001)))
    kept = pieces(tmp_path)
    r = tld.crowded_diffusion(client, *args, **kwargs, checkpoint=tl.Checkpoint(tmp_path, piece=100),
                              values=True)
    same(r, whole)
    now = pieces(tmp_path)
    assert set(now) - set(kept) == {part(200, 300), part(700, 800), part(1000, 1001)}
    assert {k: now[k] for k in kept} == kept
    # finished: the summary is reduced from the stored pieces, nothing is computed
    summary_is(tld.crowded_diffusion(client, *args, **kwargs, checkpoint=tmp_path), whole)
    assert pieces(tmp_path) == now


def test_cluster_checkpoints_are_checked_on_the_client(client, tmp_path):
    func, args, kwargs = STORED["free"]
    tld.free_diffusion(client, *args, **kwargs, shard=500, checkpoint=tmp_path)
    files = pieces(tmp_path)
    with pytest.raises(ValueError, match="made with other arguments: seed was 5, now 6"):
        tld.free_diffusion(client, *args[:4], 6, **kwargs, checkpoint=tmp_path)
    with pytest.raises(TypeError, match="values must be a bool or None"):
        tld.free_diffusion(client, *args, values="no")
    assert pieces(tmp_path) == files


def test_a_sweep_keeps_its_finished_rows_and_skips_them_when_run_again(client, tmp_path):
    grid = pd.DataFrame({"barrier": [1.0, 2.0, 3.0], "seed": [1, 2, 3]})
    fixed = dict(r_b=1.0, d0=1.0, dt=1e-3, max_steps=10**5, replicas=50, progress=False)
    plain = tld.sweep(client, tl.residence_times, grid, **fixed)
    table = tld.sweep(client, tl.residence_times, grid, store=tmp_path, **fixed)
    assert list(table.columns) == list(plain.columns) + ["file"]
    assert table.drop(columns="file").equals(plain)
    for row, file in zip(grid.itertuples(), table.file):
        same(tl.load(file), tl.residence_times(row.barrier, seed=row.seed, **fixed))

    def files():
        return {p.name: p.stat().st_mtime_ns for p in tmp_path.iterdir()}

    before = files()
    lost = os.path.basename(table.file[1])[:-4]
    os.remove(tmp_path / f"{lost}.json")  # the row is unfinished without it
    bigger = pd.concat([grid, pd.DataFrame({"barrier": [4.0], "seed": [4]})], ignore_index=True)
    again = tld.sweep(client, tl.residence_times, bigger, store=tmp_path, **fixed)
    assert again.drop(columns="file").equals(
        tld.sweep(client, tl.residence_times, bigger, **fixed))
    after = files()
    # the kept rows were read back, untouched; the lost one and the new one were run
    assert {k: after[k] for k in before if not k.startswith(lost)} == \
        {k: v for k, v in before.items() if not k.startswith(lost)}
    assert len(set(after) - set(before)) == 2 and f"{lost}.json" in after
    assert bits(again.estimate[3]) == bits(tl.residence_times(4.0, seed=4, **fixed).mean)


def test_kept_rows_of_censored_passages_and_profiles_read_back_with_their_mfpt(client, tmp_path):
    # Two profiles with the same r_b and barrier (the same repr), one pitted:
    # each is a row of its own, and rows read back keep mfpt and its interval.
    pitted = tl.RadialProfile(PROFILE.r, PROFILE.w + [0.0, -1.0, 0.5, 0.0])
    grid = pd.DataFrame({"profile": [PROFILE, pitted, PROFILE], "seed": [1, 1, 2]})
    fixed = dict(barrier=None, r_b=1.0, d0=1.0, dt=1e-3, max_steps=300, replicas=60,
                 progress=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        table = tld.sweep(client, tl.residence_times, grid, store=tmp_path, **fixed)
        again = tld.sweep(client, tl.residence_times, grid, store=tmp_path, **fixed)
        expected = [tl.residence_times(profile=p, seed=s, **fixed)
                    for p, s in zip(grid.profile, grid.seed)]
        truth = [(e.mfpt, *e.mfpt_ci()) for e in expected]
    assert len({f for f in table.file}) == 3 and min(table.censored) > 0
    for kept in (table, again):
        assert [tuple(row) for row in kept[["mfpt", "mfpt_lo", "mfpt_hi"]].itertuples(
            index=False)] == truth
    assert bits(again.estimate[1]) == bits(expected[1].mean) != bits(expected[0].mean)
    assert tl.load(again.file[1]).params["profile"] == pitted
