"""One ensemble over a cluster: the four estimators in shards of replicas,
checked on the client, joined by tovrik_lab.combine."""
from __future__ import annotations

import math
import time
import warnings
from typing import Any, Callable, Dict, List, Optional, Tuple, Union

import distributed
import numpy as np
from dask.base import tokenize

from .. import ensembles as _ens
from ..pocket import RadialProfile, dt_warning
from ..results import DiffusionResult, PassageResult, combine, warn_unreliable, with_inputs
from ._common import (Progress, _check_client, _check_progress, _check_shard, _cut, _dask_threads,
                      _engine_failures, _gather, _holding, _input)

#: Seconds of work a shard is sized for when ``shard`` is not given.
SHARD_SECONDS = 3.0
#: Seconds of work of the first shard, whose time on a worker sizes the others.
PILOT_SECONDS = 0.25
#: Most bytes of per-replica results (values, flags, kept series) in one shard.
MAX_SHARD_BYTES = 256 * 2**20


# ---- the four estimators: client-side checks and their cost -----------------------------

# Each estimator is checked on the client by tovrik_lab's own checker, which
# raises exactly what the tovrik_lab function raises for a bad argument,
# before any work.

class _Estimator:
    """One of the four stochastic estimators as the cluster runs it."""

    def __init__(self, name: str, check: Callable[..., Any], step_seconds: float, steps_arg: str):
        self.name = name
        self.check = check
        self.step_seconds = step_seconds  # a generous guess of one step's time on one core
        self.steps_arg = steps_arg

    @property
    def func(self) -> Callable[..., Union[DiffusionResult, PassageResult]]:
        func: Callable[..., Union[DiffusionResult, PassageResult]] = getattr(_ens, self.name)
        return func

    def guess_seconds(self, kwargs: Dict[str, Any]) -> float:
        """A first guess of one replica's time (for passages an upper bound:
        every replica walking to max_steps)."""
        return max(1e-9, self.step_seconds * float(kwargs[self.steps_arg]))

    def replica_bytes(self, kwargs: Dict[str, Any]) -> int:
        t = kwargs.get("times")
        kept = 8 * len(t) if kwargs.get("keep_series") and t is not None else 0
        return 9 + kept


_ESTIMATORS = {e.name: e for e in (
    _Estimator("free_diffusion", _ens.check_free, 25e-9, "steps"),
    _Estimator("crowded_diffusion", _ens.check_crowded, 80e-9, "steps"),
    _Estimator("residence_times", _ens.check_residence, 50e-9, "max_steps"),
    _Estimator("egress_times", _ens.check_egress, 50e-9, "max_steps"),
)}


def _estimator_of(func: Any) -> Optional[_Estimator]:
    for e in _ESTIMATORS.values():
        if func is e.func:
            return e
    return None


# ---- tasks ------------------------------------------------------------------------------

def _shard(name: str, kwargs: Dict[str, Any], crowders: Optional[np.ndarray], first: int,
           replicas: int, keep: Optional[Callable[..., Any]] = None) -> Any:
    """Replicas first .. first+replicas-1 of an ensemble: the tovrik_lab call
    over that range, or what `keep` makes of it (see store.Keep).  The client
    warns about unstable or censored replicas once, for the whole ensemble."""
    args = dict(kwargs)
    if crowders is not None:
        args["crowders"] = crowders
    with warnings.catch_warnings(), _engine_failures():
        warnings.simplefilter("ignore", RuntimeWarning)
        result = _ESTIMATORS[name].func(replicas=replicas, first=first, **args)
        if isinstance(result, DiffusionResult):
            result.crowders = result.radii = None  # the client has them
        return result if keep is None else keep(result)


def _timed_shard(name: str, kwargs: Dict[str, Any], crowders: Optional[np.ndarray], first: int,
                 replicas: int, keep: Optional[Callable[..., Any]] = None) -> Tuple[Any, float]:
    """A shard and the seconds it took on its worker (for sizing the others)."""
    start = time.perf_counter()
    result = _shard(name, kwargs, crowders, first, replicas, keep)
    return result, time.perf_counter() - start


def _plan(remaining: int, per_replica: float, n_threads: int, cap: int) -> int:
    """Shard size for `remaining` replicas of `per_replica` seconds each: about
    SHARD_SECONDS per task, and a whole number of tasks per Dask thread so that
    the workers finish together."""
    work = remaining * per_replica
    waves = max(1, math.ceil(work / (n_threads * SHARD_SECONDS)))
    n_tasks = min(remaining, n_threads * waves)
    return max(1, min(cap, math.ceil(remaining / n_tasks)))


def _run(func_name: str, client: Any, args: Tuple[Any, ...], kwargs: Dict[str, Any], shard: Any,
         progress: Progress, checkpoint: Any = None,
         values: Optional[bool] = None) -> Union[DiffusionResult, PassageResult]:
    est = _ESTIMATORS[func_name]
    _check_client(func_name, client)
    shard = _check_shard(func_name, shard, "replicas per task")
    _check_progress(func_name, progress)
    if values is not None and not isinstance(values, bool):
        raise TypeError(f"{func_name}: values must be a bool or None, not {type(values).__name__}")
    checked = est.check(*args, **kwargs)
    if checkpoint is not None or values is False:
        from .store import run
        whole = run(client, est, checked, shard, progress, checkpoint, values)
    else:
        call_kwargs, centres = checked.kwargs, checked.crowders
        replicas, first = checked.replicas, checked.first
        # Everything is checked; from here on the cluster works.
        with _holding(client) as held:
            crowders = None if centres is None else _input(client, held, "crowders", centres)
            results = _shards(client, est, call_kwargs, crowders, [(first, first + replicas)],
                              shard, progress, held, total=replicas)
        whole = with_inputs(combine(results), centres, call_kwargs.get("radii"))
    _warn(func_name, whole)
    return whole


def _shards(client: distributed.Client, est: _Estimator, call_kwargs: Dict[str, Any],
            crowders: Optional[distributed.Future[Any]], ranges: List[Tuple[int, int]],
            shard: Optional[int], progress: Progress, held: List[distributed.Future[Any]], *,
            total: int, done: int = 0, keep: Optional[Callable[..., Any]] = None,
            fetch: bool = True) -> List[Any]:
    """The results of the replica ranges (begin, end) in shards, in order; each
    shard's task returns its result, or what `keep` makes of it.  With
    `fetch` False, the shards' (first, replicas, future or value), without
    waiting.  Progress counts `done` replicas of `total` as finished already."""
    name = est.name
    cap = max(1, MAX_SHARD_BYTES // est.replica_bytes(call_kwargs))
    results: List[Tuple[int, int, Any]] = []
    ranges = [(a, b) for a, b in ranges if a < b]
    if shard is None and ranges:
        # The first shard is sized from a guess and timed on its worker; its
        # time sizes the rest.  A shard too short to time well is followed by
        # a larger one.
        begin, end = ranges[0]
        per = est.guess_seconds(call_kwargs)
        for _ in range(3):
            n = max(1, min(end - begin, cap, int(PILOT_SECONDS / per)))
            timed = client.submit(_timed_shard, name, call_kwargs, crowders, begin, n, keep,
                                  pure=False)
            held.append(timed)
            result, seconds = timed.result()
            results.append((begin, n, result))
            begin += n
            done += n
            per = max(seconds, 1e-6) / n
            if begin >= end or seconds >= PILOT_SECONDS / 4:
                break
        if callable(progress):
            progress(done, total)
        ranges[0] = (begin, end)
        left = sum(b - a for a, b in ranges)
        if left:
            shard = _plan(left, per, _dask_threads(client), cap)
    pieces = [p for a, b in ranges if a < b and shard is not None for p in _cut(a, b, shard)]
    # A task's key is fixed by what it computes: the same shard asked for
    # twice is computed once.
    token = tokenize(name, call_kwargs, None if crowders is None else crowders.key, keep)
    futures = []
    for a, n in pieces:
        futures.append(client.submit(_shard, name, call_kwargs, crowders, a, n, keep,
                                     key=f"{name}-{tokenize(token, a, n)}"))
        held.append(futures[-1])
    if not fetch:
        return results + [(a, n, f) for (a, n), f in zip(pieces, futures)]
    return [r for _, _, r in results] + _gather(client, futures, [n for _, n in pieces], total,
                                                done, progress)


def _warn(func: str, r: Union[DiffusionResult, PassageResult]) -> None:
    if isinstance(r, PassageResult):
        p = r.params
        message = dt_warning(func, p["barrier"], p["r_b"], p["d0"], p["dt"], p.get("profile"))
        if message:
            warnings.warn(message, RuntimeWarning, stacklevel=4)
    warn_unreliable(func, r, stacklevel=4)


_CLUSTER_PARAMS = """
    client : distributed.Client
        The cluster to run on.
    shard : int, optional
        Replicas per task.  By default the first task is timed on its worker
        and the others are sized for about ``SHARD_SECONDS`` (3 s) each, in a
        whole number of waves over the cluster's Dask threads (or the
        ``piece`` of a ``tovrik_lab.Checkpoint``).  Never changes a result.
    progress : bool or callable, optional
        True shows Dask's progress bar over the tasks; a callable receives
        ``(done, total)`` in replicas on the client as tasks finish.
    checkpoint : str, os.PathLike or tovrik_lab.Checkpoint, optional
        A directory that the client and every worker see (shared storage).
        Every worker writes the values of each shard it computed there, one
        file per shard, as soon as it is finished; the same call with the
        same checkpoint computes only the missing shards (on this cluster, or
        on one machine: the layout is that of the ``checkpoint=`` of the
        tovrik_lab functions).  A checkpoint made by a call with other
        arguments is refused with a ValueError naming the first that differs.
    values : bool, optional
        Whether the per-replica values (and flags and kept series) come back
        to the client.  Default: True without a checkpoint, False with one.
        Without them the shards' summaries are merged on the cluster by a
        tree of tasks along the fixed tree of the ensemble, the client
        receives only the estimate, its error, the counts and the recorded
        MSD series (``has_values`` is False), and its memory does not grow
        with the ensemble; ``tovrik_lab.load(checkpoint)`` reads the values
        (which the bootstrap ``ci()`` of passage times resamples)."""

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
    Crowders are sent to the cluster once, as a task that Dask can run again.
    A worker lost mid-run, even the only one or the only holder of the
    crowders, has its tasks run again by Dask, with the same result.  A
    call that dies altogether (the client, or the cluster) keeps, with a
    checkpoint, every shard that was finished."""


def free_diffusion(client: distributed.Client, d0: float, dt: float, steps: int, replicas: int,
                   seed: int = 0, *, first: int = 0, times: Optional[Any] = None,
                   keep_series: bool = False, shard: Optional[int] = None,
                   progress: Progress = False, checkpoint: Any = None,
                   values: Optional[bool] = None) -> DiffusionResult:
    r = _run("free_diffusion", client, (d0, dt, steps, replicas, seed),
             dict(first=first, times=times, keep_series=keep_series), shard, progress,
             checkpoint, values)
    assert isinstance(r, DiffusionResult)
    return r


def crowded_diffusion(client: distributed.Client, d0: float, dt: float, steps: int, replicas: int,
                      box_l: float, crowders: Any, sigma: Optional[float], eps: float,
                      seed: int = 0, *, first: int = 0, times: Optional[Any] = None,
                      keep_series: bool = False, max_bytes: Optional[int] = None,
                      radii: Optional[Any] = None, tracer_radius: float = 0.0,
                      start: str = "origin", return_starts: bool = False,
                      shard: Optional[int] = None, progress: Progress = False,
                      checkpoint: Any = None, values: Optional[bool] = None) -> DiffusionResult:
    r = _run("crowded_diffusion", client,
             (d0, dt, steps, replicas, box_l, crowders, sigma, eps, seed),
             dict(first=first, times=times, keep_series=keep_series, max_bytes=max_bytes,
                  radii=radii, tracer_radius=tracer_radius, start=start,
                  return_starts=return_starts),
             shard, progress, checkpoint, values)
    assert isinstance(r, DiffusionResult)
    return r


def residence_times(client: distributed.Client, barrier: Optional[float], r_b: float, d0: float,
                    dt: float, max_steps: int, replicas: int, seed: int = 0, *, first: int = 0,
                    shard: Optional[int] = None, progress: Progress = False,
                    profile: Optional[RadialProfile] = None, checkpoint: Any = None,
                    values: Optional[bool] = None) -> PassageResult:
    r = _run("residence_times", client, (barrier, r_b, d0, dt, max_steps, replicas, seed),
             dict(first=first, profile=profile), shard, progress, checkpoint, values)
    assert isinstance(r, PassageResult)
    return r


def egress_times(client: distributed.Client, barrier: Optional[float], r_b: float, d0: float,
                 dt: float, accel: float, reorient_steps: Optional[int], max_steps: int,
                 replicas: int, seed: int = 0, *, first: int = 0, shard: Optional[int] = None,
                 progress: Progress = False, reorient_time: Optional[float] = None,
                 profile: Optional[RadialProfile] = None, checkpoint: Any = None,
                 values: Optional[bool] = None) -> PassageResult:
    r = _run("egress_times", client,
             (barrier, r_b, d0, dt, accel, reorient_steps, max_steps, replicas, seed),
             dict(first=first, reorient_time=reorient_time, profile=profile), shard, progress,
             checkpoint, values)
    assert isinstance(r, PassageResult)
    return r


def _cluster_doc(name: str) -> str:
    return (f"``tovrik_lab.{name}`` on a Dask cluster, in shards of replicas.\n\n"
            f"    Takes the client first, then the arguments of :func:`tovrik_lab.{name}`\n"
            f"    (see its documentation), and two of its own.\n\n"
            "    Parameters\n    ----------" + _CLUSTER_PARAMS + "\n" + _CLUSTER_RETURNS + "\n")


for _f in (free_diffusion, crowded_diffusion, residence_times, egress_times):
    _f.__doc__ = _cluster_doc(_f.__name__)
del _f
