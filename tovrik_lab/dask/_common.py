"""What every Dask entry point shares: the checks of its own arguments,
engine failures inside tasks, inputs the cluster can recover, and gathering
the results of many tasks."""
from __future__ import annotations

import contextlib
import threading
import uuid
import warnings
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple, Union

import distributed

from .._checks import count
from .._native import EngineError

Progress = Union[bool, None, Callable[[int, int], Any]]


@contextlib.contextmanager
def _engine_failures() -> Iterator[None]:
    """Turns tovrik's internal failure into EngineError.  The internal failure
    derives from BaseException, which a worker does not report as a task's
    error: the task's future would wait forever.  EngineError is an ordinary,
    picklable Exception that Dask hands back to the client."""
    try:
        yield
    except Exception:
        raise
    except BaseException as e:
        if type(e).__name__ == "InternalFailure" and type(e).__module__ == "tovrik":
            raise EngineError(str(e)) from None
        raise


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
    threads: Dict[Any, int] = client.nthreads()
    return max(1, sum(threads.values()))


def _cut(begin: int, end: int, size: int) -> List[Tuple[int, int]]:
    return [(a, min(size, end - a)) for a in range(begin, end, size)]


def _given(data: Any) -> Any:
    return data


# Submitting is serialised so that silencing one of Dask's warnings for our
# own inputs never races with another call of ours in another thread.
_submitting = threading.Lock()


def _input(client: distributed.Client, held: List[distributed.Future[Any]], name: str,
           data: Any) -> distributed.Future[Any]:
    """`data` on the cluster, as the result of a task that carries it (added
    to `held`).

    Scattered data live only on the workers that hold them: when the last of
    them is lost (the only worker, or the only holder) the data are gone and
    every task needing them is cancelled.  A task that carries its data is
    kept by the scheduler and run again wherever it is needed, so a lost
    worker costs a recomputation, never the call.  The price is one copy of
    `data` on the scheduler for as long as the call runs (it goes there
    instead of to a worker, and on to the first worker that needs it; the
    others fetch it from that worker as they would scattered data).

    The key is fresh for every call: a key taken from the content could name
    data that an earlier call on the same client is still releasing."""
    with _submitting, warnings.catch_warnings():
        # Dask warns about a large graph and suggests scattering: here the
        # data are in the graph once, on purpose.
        warnings.filterwarnings("ignore", "Sending large graph", UserWarning)
        future: distributed.Future[Any] = client.submit(_given, data,
                                                        key=f"{name}-{uuid.uuid4().hex}")
    held.append(future)
    return future


def _gather(client: distributed.Client, futures: List[distributed.Future[Any]], sizes: List[int],
            total: int, done: int, progress: Progress) -> List[Any]:
    """The results of `futures` in order; the first failure cancels the rest and
    is raised."""
    try:
        # Dask's bar and as_completed follow by default the last client made,
        # which need not be this one.
        if progress is True:
            scheduler = client.scheduler
            distributed.progress(futures,
                                 scheduler=None if scheduler is None else scheduler.address)
        elif callable(progress):
            size_of = {f.key: n for f, n in zip(futures, sizes)}
            for f in distributed.as_completed(futures, loop=client.loop):
                done += size_of[f.key]
                progress(done, total)
        gathered: List[Any] = client.gather(futures)
        return gathered
    except BaseException:
        client.cancel(futures)
        raise
