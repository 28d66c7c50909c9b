"""tovrik_lab on a Dask cluster: one ensemble, a sweep or a forest over many
machines, with the same bits as on one.

Every replica, walker and tree of tovrik owns the random stream fixed by the
seed and its index, and every ensemble sum is formed along a tree fixed by the
replica count alone.  So an ensemble cut into shards of replicas, computed on
any workers in any order and joined by :func:`tovrik_lab.combine`, is bit for
bit the result of one call on one machine; a forest grown in ranges of trees
and merged in tree order predicts bit for bit like one fit.

The functions take a ``distributed.Client`` first and otherwise the arguments
of the matching tovrik_lab function::

    from distributed import Client
    import tovrik_lab as tl
    from tovrik_lab import dask as tld

    client = Client("tcp://scheduler:8786")     # or a LocalCluster, SLURMCluster, ...
    r = tld.crowded_diffusion(client, 1.0, 1e-4, 10_000, 10_000_000, 46.0,
                              tl.cubic_lattice(46.0, 46), 0.5, 1.0, seed=7)
    model = tld.fit_forest(client, X, y, n_estimators=500, random_state=0)
    table = tld.sweep(client, tl.residence_times, params, max_steps=10**7, replicas=2000)

Arguments are checked on the client, by tovrik_lab's own checks, before
anything is sent to the cluster.  Tasks are pure functions of their shard (a
range of replicas or trees), the scattered inputs (crowders, the training
table) and the parameters, and return plain data; nothing is kept in worker
state, so Dask may run a task again (after a worker was lost, say) and get the
same bits.  A failure inside the engine on a worker comes back as
:class:`tovrik_lab.EngineError`.

Each worker process runs tovrik's own thread pool, shared by the tasks it runs
at once: size the pool to the cores the worker process owns (see
:class:`PoolThreads`) and keep few Dask threads per worker (one is enough).
"""
from __future__ import annotations

import contextlib
import inspect
import math
import numbers
import os
import time
import warnings
from typing import Any, Callable, Dict, Iterator, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np

try:
    import distributed
    from dask.base import tokenize
    from distributed.diagnostics.plugin import WorkerPlugin
except ImportError as e:  # pragma: no cover - exercised only without the optional dependency
    raise ImportError("tovrik_lab.dask needs Dask's distributed scheduler: "
                      "pip install 'dask[distributed]' pandas") from e

from . import _native
from . import ensembles as _ens
from ._checks import count, crowder_array, real, replica_range
from ._checks import seed as check_seed
from ._checks import times as check_times
from ._native import EngineError
from .results import DiffusionResult, PassageResult, combine

__all__ = ["PoolThreads", "crowded_diffusion", "egress_times", "fit_forest", "free_diffusion",
           "residence_times", "sweep"]

#: Seconds of work a shard is sized for when ``shard`` is not given.
SHARD_SECONDS = 3.0
#: Seconds of work of the first shard, whose time on a worker sizes the others.
PILOT_SECONDS = 0.25
#: Most bytes of per-replica results (values, flags, kept series) in one shard.
MAX_SHARD_BYTES = 256 * 2**20

Progress = Union[bool, None, Callable[[int, int], Any]]


# ---- engine failures inside tasks ---------------------------------------------------

@contextlib.contextmanager
def _engine_failures() -> Iterator[None]:
    """Turns tovrik's internal failure, which derives from BaseException and
    would take the worker's task thread down with it, into EngineError, which
    Dask hands back to the client like any exception."""
    try:
        yield
    except Exception:
        raise
    except BaseException as e:
        if type(e).__name__ == "InternalFailure" and type(e).__module__ == "tovrik":
            raise EngineError(str(e)) from None
        raise


# ---- the four estimators: client-side checks and their cost -----------------------------

# Each checker takes the arguments of the tovrik_lab function (without the
# client, progress and shard) and returns (keyword arguments for shard calls,
# crowder array or None, replicas, first), raising exactly what the
# tovrik_lab function raises for a bad argument, before any work.

def _check_free(d0, dt, steps, replicas, seed=0, *, first=0, times=None, keep_series=False):
    F = "free_diffusion"
    d0 = real(F, "d0", d0, "diffusion coefficient", non_negative=True)
    dt = real(F, "dt", dt, "time step", positive=True)
    steps = count(F, "steps", steps, "number of steps per replica", low=1)
    replicas, first = replica_range(F, replicas, first)
    seed = check_seed(F, seed)
    t = check_times(F, times, steps)
    _ens._noise(F, d0, dt)
    if keep_series:
        if t is None:
            raise ValueError(f"{F}: keep_series=True needs times= to record")
        _ens._series_budget(F, replicas, len(t), _ens._host_budget(F, None))
    kwargs = dict(d0=d0, dt=dt, steps=steps, seed=seed, times=t, keep_series=bool(keep_series))
    return kwargs, None, replicas, first


def _check_crowded(d0, dt, steps, replicas, box_l, crowders, sigma, eps, seed=0, *, first=0,
                   times=None, keep_series=False, max_bytes=None):
    F = "crowded_diffusion"
    d0 = real(F, "d0", d0, "diffusion coefficient", non_negative=True)
    dt = real(F, "dt", dt, "time step", positive=True)
    steps = count(F, "steps", steps, "number of steps per walker", low=1)
    replicas, first = replica_range(F, replicas, first)
    box_l = real(F, "box_l", box_l, "box edge", positive=True)
    centres = crowder_array(F, crowders)
    sigma = real(F, "sigma", sigma, "contact distance of the core", non_negative=True)
    eps = real(F, "eps", eps, "core energy in kT", non_negative=True)
    seed = check_seed(F, seed)
    t = check_times(F, times, steps)
    _ens._noise(F, d0, dt)
    budget = _ens._host_budget(F, max_bytes)
    if keep_series:
        if t is None:
            raise ValueError(f"{F}: keep_series=True needs times= to record")
        _ens._series_budget(F, replicas, len(t), budget)
    # The budget of each shard is its worker's own (TOVRIK_MAX_BYTES there)
    # unless the caller set one; it never changes a result.
    kwargs = dict(d0=d0, dt=dt, steps=steps, box_l=box_l, sigma=sigma, eps=eps, seed=seed, times=t,
                  keep_series=bool(keep_series), max_bytes=max_bytes)
    return kwargs, centres, replicas, first


def _check_residence(barrier, r_b, d0, dt, max_steps, replicas, seed=0, *, first=0):
    F = "residence_times"
    barrier = real(F, "barrier", barrier, "barrier height in kT")
    r_b = real(F, "r_b", r_b, "bottleneck radius", positive=True)
    d0 = real(F, "d0", d0, "diffusion coefficient", non_negative=True)
    dt = real(F, "dt", dt, "time step", positive=True)
    max_steps = count(F, "max_steps", max_steps, "largest number of steps of a walk", low=1)
    replicas, first = replica_range(F, replicas, first)
    seed = check_seed(F, seed)
    _ens._noise(F, d0, dt)
    kwargs = dict(barrier=barrier, r_b=r_b, d0=d0, dt=dt, max_steps=max_steps, seed=seed)
    return kwargs, None, replicas, first


def _check_egress(barrier, r_b, d0, dt, accel, reorient_steps, max_steps, replicas, seed=0, *,
                  first=0):
    F = "egress_times"
    barrier = real(F, "barrier", barrier, "barrier height in kT")
    r_b = real(F, "r_b", r_b, "bottleneck radius", positive=True)
    d0 = real(F, "d0", d0, "diffusion coefficient", non_negative=True)
    dt = real(F, "dt", dt, "time step", positive=True)
    accel = real(F, "accel", accel, "random-acceleration magnitude", non_negative=True)
    reorient_steps = count(F, "reorient_steps", reorient_steps, "reorientation period in steps")
    max_steps = count(F, "max_steps", max_steps, "largest number of steps of a walk", low=1)
    replicas, first = replica_range(F, replicas, first)
    seed = check_seed(F, seed)
    _ens._noise(F, d0, dt)
    kwargs = dict(barrier=barrier, r_b=r_b, d0=d0, dt=dt, accel=accel,
                  reorient_steps=reorient_steps, max_steps=max_steps, seed=seed)
    return kwargs, None, replicas, first


class _Estimator:
    """One of the four stochastic estimators as the cluster runs it."""

    def __init__(self, name: str, check: Callable[..., Any], step_seconds: float, steps_arg: str):
        self.name = name
        self.check = check
        self.step_seconds = step_seconds  # a generous guess of one step's time on one core
        self.steps_arg = steps_arg

    @property
    def func(self) -> Callable[..., Any]:
        return getattr(_ens, self.name)

    def guess_seconds(self, kwargs: Dict[str, Any]) -> float:
        """A first guess of one replica's time (for passages an upper bound:
        every replica walking to max_steps)."""
        return max(1e-9, self.step_seconds * kwargs[self.steps_arg])

    def replica_bytes(self, kwargs: Dict[str, Any]) -> int:
        t = kwargs.get("times")
        kept = 8 * len(t) if kwargs.get("keep_series") and t is not None else 0
        return 9 + kept


_ESTIMATORS = {e.name: e for e in (
    _Estimator("free_diffusion", _check_free, 25e-9, "steps"),
    _Estimator("crowded_diffusion", _check_crowded, 80e-9, "steps"),
    _Estimator("residence_times", _check_residence, 50e-9, "max_steps"),
    _Estimator("egress_times", _check_egress, 50e-9, "max_steps"),
)}


def _estimator_of(func: Any) -> Optional[_Estimator]:
    for e in _ESTIMATORS.values():
        if func is e.func:
            return e
    return None


# ---- tasks ------------------------------------------------------------------------------

def _shard(name: str, kwargs: Dict[str, Any], crowders: Optional[np.ndarray], first: int,
           replicas: int) -> Union[DiffusionResult, PassageResult]:
    """Replicas first .. first+replicas-1 of an ensemble: the tovrik_lab call
    over that range.  The client warns about unstable or censored replicas
    once, for the whole ensemble."""
    args = dict(kwargs)
    if crowders is not None:
        args["crowders"] = crowders
    with warnings.catch_warnings(), _engine_failures():
        warnings.simplefilter("ignore", RuntimeWarning)
        return _ESTIMATORS[name].func(replicas=replicas, first=first, **args)


def _timed_shard(name: str, kwargs: Dict[str, Any], crowders: Optional[np.ndarray], first: int,
                 replicas: int) -> Tuple[Union[DiffusionResult, PassageResult], float]:
    """A shard and the seconds it took on its worker (for sizing the others)."""
    start = time.perf_counter()
    result = _shard(name, kwargs, crowders, first, replicas)
    return result, time.perf_counter() - start


# ---- one ensemble -----------------------------------------------------------------------

def _check_client(func: str, client: Any) -> None:
    if not isinstance(client, distributed.Client):
        raise TypeError(f"{func}: client must be a distributed.Client, not {type(client).__name__}")


def _check_shard(func: str, shard: Any, what: str) -> Optional[int]:
    if shard is None:
        return None
    return count(func, "shard", shard, what, low=1)


def _check_progress(func: str, progress: Any) -> None:
    if not (progress is None or isinstance(progress, bool) or callable(progress)):
        raise TypeError(f"{func}: progress must be a bool or a callable of (done, total), "
                        f"not {type(progress).__name__}")


def _dask_threads(client: distributed.Client) -> int:
    """Tasks the cluster runs at once (at least 1: an adaptive cluster may
    have no worker yet)."""
    return max(1, sum(client.nthreads().values()))


def _cut(begin: int, end: int, size: int) -> List[Tuple[int, int]]:
    return [(a, min(size, end - a)) for a in range(begin, end, size)]


def _plan(remaining: int, per_replica: float, n_threads: int, cap: int) -> int:
    """Shard size for `remaining` replicas of `per_replica` seconds each: about
    SHARD_SECONDS per task, and a whole number of tasks per Dask thread so that
    the workers finish together."""
    work = remaining * per_replica
    waves = max(1, math.ceil(work / (n_threads * SHARD_SECONDS)))
    n_tasks = min(remaining, n_threads * waves)
    return max(1, min(cap, math.ceil(remaining / n_tasks)))


def _gather(client: distributed.Client, futures: List[distributed.Future], sizes: List[int],
            total: int, done: int, progress: Progress) -> List[Any]:
    """The results of `futures` in order; the first failure cancels the rest and
    is raised."""
    try:
        if progress is True:
            distributed.progress(futures)
        elif callable(progress):
            size_of = {f.key: n for f, n in zip(futures, sizes)}
            for f in distributed.as_completed(futures):
                done += size_of[f.key]
                progress(done, total)
        return client.gather(futures)
    except BaseException:
        client.cancel(futures)
        raise


def _run(func_name: str, client: Any, args: tuple, kwargs: dict, shard: Any,
         progress: Progress) -> Union[DiffusionResult, PassageResult]:
    est = _ESTIMATORS[func_name]
    _check_client(func_name, client)
    shard = _check_shard(func_name, shard, "replicas per task")
    _check_progress(func_name, progress)
    call_kwargs, centres, replicas, first = est.check(*args, **kwargs)
    # Everything is checked; from here on the cluster works.
    held: List[distributed.Future] = []  # released however the call ends
    try:
        crowders = None
        if centres is not None:
            crowders = client.scatter(centres, hash=True)
            held.append(crowders)
        results = _shards(client, est, call_kwargs, crowders, first, replicas, shard, progress,
                          held)
    finally:
        for f in held:
            f.release()
    whole = combine(results)
    _warn(func_name, whole)
    return whole


def _shards(client: distributed.Client, est: _Estimator, call_kwargs: Dict[str, Any],
            crowders: Optional[distributed.Future], first: int,
            replicas: int, shard: Optional[int], progress: Progress,
            held: List[distributed.Future]) -> List[Any]:
    """The results of replicas first .. first+replicas-1 in shards, in order."""
    name = est.name
    end = first + replicas
    cap = max(1, MAX_SHARD_BYTES // est.replica_bytes(call_kwargs))
    results: List[Any] = []
    begin = first
    if shard is None:
        # The first shard is sized from a guess and timed on its worker; its
        # time sizes the rest.  A shard too short to time well is followed by
        # a larger one.
        per = est.guess_seconds(call_kwargs)
        for _ in range(3):
            n = max(1, min(end - begin, cap, int(PILOT_SECONDS / per)))
            timed = client.submit(_timed_shard, name, call_kwargs, crowders, begin, n, pure=False)
            held.append(timed)
            result, seconds = timed.result()
            results.append(result)
            begin += n
            per = max(seconds, 1e-6) / n
            if begin >= end or seconds >= PILOT_SECONDS / 4:
                break
        if callable(progress):
            progress(begin - first, replicas)
        if begin < end:
            shard = _plan(end - begin, per, _dask_threads(client), cap)
    pieces = _cut(begin, end, shard) if begin < end and shard is not None else []
    # A task's key is fixed by what it computes: the same shard asked for
    # twice is computed once.
    token = tokenize(name, call_kwargs, None if crowders is None else crowders.key)
    futures = [client.submit(_shard, name, call_kwargs, crowders, a, n,
                             key=f"{name}-{tokenize(token, a, n)}")
               for a, n in pieces]
    held.extend(futures)
    return results + _gather(client, futures, [n for _, n in pieces], replicas, begin - first,
                             progress)


def _warn(func: str, r: Union[DiffusionResult, PassageResult]) -> None:
    if isinstance(r, DiffusionResult) and r.n_unstable:
        warnings.warn(f"{func}: {r.n_unstable} of {r.replicas} walkers were unstable (a "
                      "force-driven step longer than sigma, or a non-finite displacement): the "
                      "time step is too large for this crowder core and the result is "
                      "unreliable", RuntimeWarning, stacklevel=4)
    if isinstance(r, PassageResult) and r.censored:
        warnings.warn(f"{func}: {r.censored} of {r.replicas} replicas did not escape within "
                      "max_steps; their times, and the mean, are lower bounds: raise max_steps",
                      RuntimeWarning, stacklevel=4)


_CLUSTER_PARAMS = """
    client : distributed.Client
        The cluster to run on.
    shard : int, optional
        Replicas per task.  By default the first task is timed on its worker
        and the others are sized for about ``SHARD_SECONDS`` (3 s) each, in a
        whole number of waves over the cluster's Dask threads.  Never changes
        a result.
    progress : bool or callable, optional
        True shows Dask's progress bar over the tasks; a callable receives
        ``(done, total)`` in replicas on the client as tasks finish."""

_CLUSTER_RETURNS = """
    Returns
    -------
    DiffusionResult or PassageResult
        The result of the tovrik_lab function with the same arguments, bit for
        bit: ``values``, flags, the estimate, its standard error and recorded
        series, whatever the shards, workers and threads.

    Raises
    ------
    TypeError, ValueError, MemoryError
        What the tovrik_lab function raises for a bad argument, with its
        message, on the client before anything is sent.
    EngineError
        For a failure inside the engine on a worker (the other tasks are
        cancelled).

    Notes
    -----
    Crowders are scattered to the cluster once.  A worker lost mid-run has
    its tasks run again by Dask, with the same result."""


def free_diffusion(client: distributed.Client, d0: float, dt: float, steps: int, replicas: int,
                   seed: int = 0, *, first: int = 0, times: Optional[Any] = None,
                   keep_series: bool = False, shard: Optional[int] = None,
                   progress: Progress = False) -> DiffusionResult:
    return _run("free_diffusion", client, (d0, dt, steps, replicas, seed),
                dict(first=first, times=times, keep_series=keep_series), shard, progress)


def crowded_diffusion(client: distributed.Client, d0: float, dt: float, steps: int, replicas: int,
                      box_l: float, crowders: Any, sigma: float, eps: float, seed: int = 0, *,
                      first: int = 0, times: Optional[Any] = None, keep_series: bool = False,
                      max_bytes: Optional[int] = None, shard: Optional[int] = None,
                      progress: Progress = False) -> DiffusionResult:
    return _run("crowded_diffusion", client, (d0, dt, steps, replicas, box_l, crowders, sigma, eps, seed),
                dict(first=first, times=times, keep_series=keep_series, max_bytes=max_bytes),
                shard, progress)


def residence_times(client: distributed.Client, barrier: float, r_b: float, d0: float, dt: float,
                    max_steps: int, replicas: int, seed: int = 0, *, first: int = 0,
                    shard: Optional[int] = None, progress: Progress = False) -> PassageResult:
    return _run("residence_times", client, (barrier, r_b, d0, dt, max_steps, replicas, seed),
                dict(first=first), shard, progress)


def egress_times(client: distributed.Client, barrier: float, r_b: float, d0: float, dt: float,
                 accel: float, reorient_steps: int, max_steps: int, replicas: int, seed: int = 0,
                 *, first: int = 0, shard: Optional[int] = None,
                 progress: Progress = False) -> PassageResult:
    return _run("egress_times", client,
                (barrier, r_b, d0, dt, accel, reorient_steps, max_steps, replicas, seed),
                dict(first=first), shard, progress)


def _cluster_doc(name: str) -> str:
    return (f"``tovrik_lab.{name}`` on a Dask cluster, in shards of replicas.\n\n"
            f"    Takes the client first, then the arguments of :func:`tovrik_lab.{name}`\n"
            f"    (see its documentation), and two of its own.\n\n"
            "    Parameters\n    ----------" + _CLUSTER_PARAMS + "\n" + _CLUSTER_RETURNS + "\n")


for _f in (free_diffusion, crowded_diffusion, residence_times, egress_times):
    _f.__doc__ = _cluster_doc(_f.__name__)
del _f


# ---- sweeps -----------------------------------------------------------------------------

def _summary(value: Any) -> Dict[str, Any]:
    """The row of a sweep table for one call's result."""
    if isinstance(value, DiffusionResult):
        return {"estimate": value.deff, "stderr": value.stderr, "unstable": value.n_unstable}
    if isinstance(value, PassageResult):
        return {"estimate": value.mean, "stderr": value.stderr, "censored": value.censored}
    if isinstance(value, numbers.Real) and not isinstance(value, bool):
        return {"estimate": float(value), "stderr": math.nan}
    raise TypeError(f"sweep: the estimator returned {type(value).__name__}, not a tovrik_lab "
                    "result or a number")


def _sweep_row(func: Callable[..., Any], kwargs: Dict[str, Any]) -> Dict[str, Any]:
    """One parameter set: the whole call on one worker, summarised."""
    with warnings.catch_warnings(), _engine_failures():
        warnings.simplefilter("ignore", RuntimeWarning)
        return _summary(func(**kwargs))


def _rows(table: Any) -> Tuple[List[Dict[str, Any]], Any]:
    """The parameter sets of `table` as keyword dicts, and the table as a DataFrame."""
    import pandas as pd

    if isinstance(table, pd.DataFrame):
        frame = table
    elif isinstance(table, Mapping):
        frame = pd.DataFrame(dict(table))
    elif isinstance(table, Sequence) and not isinstance(table, (str, bytes)):
        frame = pd.DataFrame(list(table))
    else:
        raise TypeError("sweep: table must be a pandas DataFrame, a mapping of columns or a "
                        f"sequence of mappings, not {type(table).__name__}")
    for c in frame.columns:
        if not isinstance(c, str):
            raise TypeError(f"sweep: column names must be argument names, got {c!r}")
    rows = [{c: _plain(v) for c, v in zip(frame.columns, values)}
            for values in frame.itertuples(index=False, name=None)]
    return rows, frame


def _plain(v: Any) -> Any:
    """numpy scalars of a table as Python numbers (so that ints stay ints)."""
    if isinstance(v, np.generic):
        return v.item()
    return v


def sweep(client: distributed.Client, func: Callable[..., Any], table: Any, *,
          progress: bool = True, **fixed: Any):
    """Map one estimator over a table of parameter sets, one task per set.

    Parameters
    ----------
    client : distributed.Client
        The cluster to run on.
    func : callable
        The estimator: ``tovrik_lab.free_diffusion``, ``crowded_diffusion``,
        ``residence_times`` or ``egress_times`` (whose arguments are checked
        on the client, row by row, before anything is sent), or any other
        picklable function of keyword arguments returning such a result or a
        number (the functions of ``tovrik``, for example).
    table : pandas.DataFrame, mapping of columns, or sequence of mappings
        One parameter set per row; column names are argument names of `func`.
    progress : bool, optional
        Show Dask's progress bar over the whole sweep (default True).
    **fixed
        Arguments shared by every row (a row's own value takes precedence).
        Arrays such as crowders are scattered to the cluster once.

    Returns
    -------
    pandas.DataFrame
        The table's columns, then ``estimate`` (``deff`` or ``mean``),
        ``stderr`` and, for diffusion, ``unstable`` (walkers whose integration
        went unstable) or, for passage times, ``censored`` (replicas that did
        not escape within ``max_steps``); the table's index.  A function that
        returns a number gets ``stderr`` NaN.

    Raises
    ------
    TypeError, ValueError
        For a bad argument in any row, on the client, naming the row, before
        anything is submitted.
    EngineError
        For a failure inside the engine of any row; the other tasks are
        cancelled.

    Notes
    -----
    Every row runs the whole ensemble of its parameter set on one worker
    (with that worker's thread pool), bit for bit what the function returns
    on one machine.  Rows sharing a seed share their random streams (common
    random numbers, which sharpen differences between rows); give each row its
    own ``seed`` column for independent rows.  For a few very large ensembles
    use the ensemble functions of this module, which split one ensemble over
    the cluster.

    Examples
    --------
    >>> import pandas as pd
    >>> grid = pd.DataFrame({"barrier": [2.0, 3.0, 4.0]})
    >>> table = tld.sweep(client, tl.residence_times, grid, r_b=1.0, d0=1.0,
    ...                   dt=1e-4, max_steps=10**7, replicas=500, seed=1)
    """
    F = "sweep"
    _check_client(F, client)
    if not callable(func):
        raise TypeError(f"{F}: func must be callable, not {type(func).__name__}")
    if not isinstance(progress, bool):
        raise TypeError(f"{F}: progress must be a bool, not {type(progress).__name__}")
    rows, frame = _rows(table)
    est = _estimator_of(func)
    try:
        signature: Optional[inspect.Signature] = inspect.signature(func)
    except (TypeError, ValueError):
        signature = None
    calls: List[Dict[str, Any]] = []
    crowders: List[Optional[np.ndarray]] = []
    for i, row in enumerate(rows):
        kwargs = {**fixed, **row}
        try:
            if signature is not None:
                signature.bind(**kwargs)
            if est is not None:
                kwargs.pop("progress", None)
                call_kwargs, centres, replicas, first = est.check(**kwargs)
                call_kwargs.update(replicas=replicas, first=first)
                kwargs = call_kwargs
                crowders.append(centres)
            else:
                crowders.append(None)
        except (TypeError, ValueError, MemoryError) as e:
            raise type(e)(f"{F}: row {frame.index[i]!r}: {e}") from None
        calls.append(kwargs)
    # Every row is checked; from here on the cluster works.  Equal crowder
    # arrays are scattered once (their key is their hash).
    held: List[distributed.Future] = []  # released however the call ends
    try:
        futures = []
        for kwargs, centres in zip(calls, crowders):
            if centres is not None:
                kwargs["crowders"] = client.scatter(centres, hash=True)
                held.append(kwargs["crowders"])
            key = f"sweep-{getattr(func, '__name__', 'call')}-{tokenize(func, kwargs)}"
            futures.append(client.submit(_sweep_row, func, kwargs, key=key))
            held.append(futures[-1])
        rows_out = _gather(client, futures, [1] * len(futures), len(futures), 0, progress)
    finally:
        for f in held:
            f.release()
    import pandas as pd

    out = pd.DataFrame(rows_out, index=frame.index)
    return pd.concat([frame, out], axis=1)


# ---- forests ------------------------------------------------------------------------------

def _grow(x: np.ndarray, y: np.ndarray, params: Dict[str, int], seed: int, first: int,
          n: int) -> Tuple[bytes, np.ndarray]:
    """Trees first .. first+n-1 of the forest: their saved bytes, and each
    tree's importances (n x features)."""
    x = np.ascontiguousarray(x, dtype=np.float64)
    y = np.ascontiguousarray(y, dtype=np.float64)
    shares = np.zeros((n, x.shape[1]), np.float64)
    with _engine_failures():
        handle = _native.forest_fit_trees(None, x.ctypes.data, x.shape[0], x.shape[1],
                                          x.strides[0] // 8, y.ctypes.data, first, n,
                                          params["max_depth"], params["min_split"],
                                          params["mtry"], seed, shares.ctypes.data)
        return _native.forest_save(None, handle), shares


def fit_forest(client: distributed.Client, X: Any, y: Any, *, shard: Optional[int] = None,
               progress: bool = False, **params: Any):
    """Fit a ``tovrik_lab.ForestRegressor`` on a Dask cluster, trees in shards.

    Parameters
    ----------
    client : distributed.Client
        The cluster to run on.
    X : array_like or DataFrame, shape (n_samples, n_features)
    y : array_like, shape (n_samples,)
        The training table and targets, checked on the client as
        ``ForestRegressor.fit`` checks them, and scattered to the cluster once.
    shard : int, optional
        Trees per task.  By default about two tasks per Dask thread, and never
        fewer trees than the thread pool of a worker runs at once.
    progress : bool, optional
        Show Dask's progress bar over the tasks.
    **params
        Parameters of ``ForestRegressor`` (``n_estimators``, ``max_depth``,
        ``min_samples_split``, ``max_features``, ``random_state``,
        ``oob_score``, ``n_jobs``).

    Returns
    -------
    ForestRegressor
        Fitted: the trees of ``ForestRegressor(**params).fit(X, y)`` in tree
        order, so its predictions, saved bytes and out-of-bag predictions are
        bit for bit those of the one-machine fit.  ``feature_importances_``
        agree with the one-machine fit to rounding (each tree's shares reach
        the client already normalised).  With ``random_state=None`` the seed
        is drawn once on the client, so every shard grows trees of one forest.

    Notes
    -----
    Tree ``t`` depends only on the table, the parameters, the seed and ``t``,
    so a shard of trees is a pure task; shards are merged on the client in
    tree order.  ``n_jobs`` applies on the client (prediction, out-of-bag);
    on the workers every tree runs on the worker's own thread pool.
    """
    from .forest import ForestRegressor, _NativeForest, _seed_of, _thread_count, _validate_data
    from ._threads import threads

    F = "fit_forest"
    _check_client(F, client)
    shard = _check_shard(F, shard, "trees per task")
    if not isinstance(progress, bool):
        raise TypeError(f"{F}: progress must be a bool, not {type(progress).__name__}")
    model = ForestRegressor(**params)
    X, y = _validate_data(model, X, y, dtype=np.float64, order="C", ensure_all_finite=True,
                          y_numeric=True)
    y = np.ascontiguousarray(y, dtype=np.float64)
    if y.ndim != 1:
        raise ValueError(f"y must be one target per row, got an array of shape {y.shape}")
    fp = model._forest_params(X.shape[1])
    seed = _seed_of(model.random_state)
    n_threads = _thread_count(model.n_jobs)
    n_trees = fp["n_trees"]
    # Everything is checked; from here on the cluster works.
    held: List[distributed.Future] = []  # released however the call ends
    try:
        held += client.scatter([X, y], hash=True)
        x_f, y_f = held
        if shard is None:
            pools = client.run(_native.pool_threads)
            widest = max(pools.values()) if pools else 1
            shard = max(widest, math.ceil(n_trees / (2 * _dask_threads(client))))
        pieces = _cut(0, n_trees, shard)
        futures = [client.submit(_grow, x_f, y_f, fp, seed, a, n,
                                 key=f"fit_forest-{tokenize(x_f.key, y_f.key, fp, seed, a, n)}")
                   for a, n in pieces]
        held += futures
        grown = _gather(client, futures, [n for _, n in pieces], n_trees, 0, progress)
    finally:
        for f in held:
            f.release()
    parts = tuple(_native.forest_load(None, payload) for payload, _ in grown)
    model.forest_ = _NativeForest(_native.forest_merge(None, parts))
    del parts
    # The forest's importances, trees in index order: the mean of the trees'
    # shares, normalised to sum 1.
    total = np.zeros(X.shape[1], np.float64)
    for _, shares in grown:
        for row in shares:
            total = total + row
    s = 0.0
    for v in total:
        s += float(v)
    model.feature_importances_ = total / s if s > 0.0 else total
    if model.oob_score:
        from sklearn.metrics import r2_score

        oob = np.empty(X.shape[0], np.float64)
        args = (None, model.forest_._handle, X.ctypes.data, X.shape[0], X.shape[1],
                X.strides[0] // 8, seed, oob.ctypes.data)
        if n_threads is None:
            _native.forest_oob(*args)
        else:
            with threads(n_threads):
                _native.forest_oob(*args)
        has = ~np.isnan(oob)
        if not has.all():
            warnings.warn("Some inputs do not have OOB scores: every tree drew them into its sample. "
                          "oob_score_ is computed over the other rows; use more trees.", UserWarning)
        model.oob_prediction_ = oob
        model.oob_score_ = float(r2_score(y[has], oob[has])) if has.any() else float("nan")
    return model


# ---- the thread pool of every worker ----------------------------------------------------

class PoolThreads(WorkerPlugin):
    """Sizes tovrik's thread pool in every worker process of a cluster.

    Register it once, and it applies to every worker, also to those that join
    later or replace a lost one::

        client.register_plugin(tld.PoolThreads(8))

    Parameters
    ----------
    threads : int
        Threads of tovrik's pool in each worker process: the cores that
        process owns (cores per node divided by worker processes per node).

    Notes
    -----
    tovrik's pool is one per process and shared by every task the worker runs
    at once, so give each worker process few Dask threads (one suffices: a
    task's ensemble or trees already fill the pool) and a pool of its cores.
    The pool is created at a process's first tovrik call, from
    ``TOVRIK_NUM_THREADS``; the plugin sets that variable before, or, on a
    worker whose pool already runs with more threads, holds a limit of
    `threads` for the worker's life.  Setting ``TOVRIK_NUM_THREADS`` in the
    workers' environment does the same.
    """

    name = "tovrik-pool-threads"

    def __init__(self, threads: int) -> None:
        self.threads = count("PoolThreads", "threads", threads, "threads per worker process", low=1)
        self._limit = None

    def setup(self, worker: Any) -> None:
        os.environ["TOVRIK_NUM_THREADS"] = str(self.threads)
        if _native.pool_threads() > self.threads:
            self._limit = _native.limit_threads(self.threads)

    def teardown(self, worker: Any) -> None:
        self._limit = None
