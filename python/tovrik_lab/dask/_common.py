"""What every Dask entry point shares: the checks of its own arguments,
engine failures inside tasks, inputs the cluster can recover, and gathering
the results of many tasks."""
from __future__ import annotations

import contextlib
import threading
import time
import uuid
import warnings
from typing import Any, Callable, Dict, Iterator, List, Optional, Set, Tuple, Union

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


@contextlib.contextmanager
def _holding(client: distributed.Client) -> Iterator[List[distributed.Future[Any]]]:
    """A list for the futures of one call, let go however the call ends:
    released once it returned, cancelled when it failed or was interrupted
    (the first failure cancels every other task of the call)."""
    held: List[distributed.Future[Any]] = []
    try:
        yield held
    except BaseException:
        _cancel(client, held)
        raise
    finally:
        for f in held:
            f.release()


#: Longest wait, in seconds, for the scheduler to take a call's graph, or to
#: drop its cancelled tasks.
SCHEDULER_WAIT_SECONDS = 5.0

_States = Dict[Any, Optional[str]]


def _until(client: distributed.Client, futures: List[distributed.Future[Any]],
           done: Callable[[_States], bool]) -> None:
    """Asks the scheduler for the states of `futures` (None for a key it does
    not know) until done(states), for SCHEDULER_WAIT_SECONDS at most.

    The scheduler takes a graph in the background while it goes on reading
    the client's messages, so a message sent right after a submission can
    overtake it.  A scheduler that cannot be asked is not waited for."""
    scheduler = client.scheduler
    if not futures or scheduler is None:
        return
    keys = [f.key for f in futures]
    deadline = time.monotonic() + SCHEDULER_WAIT_SECONDS
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or done(client.sync(scheduler.get_task_status, keys=keys,
                                             callback_timeout=left)):
                return
            time.sleep(0.005)
    except Exception:  # pragma: no cover - a scheduler without the request, or gone
        pass


def _known(states: _States) -> bool:
    return None not in states.values()


def _dropped(states: _States) -> bool:
    return all(s is None for s in states.values())


def _cancel(client: distributed.Client, futures: List[distributed.Future[Any]]) -> None:
    """Cancels `futures`, and waits until the scheduler has dropped them.

    A cancel that overtook the graph (Ctrl-C at the start of a call) would
    cancel nothing and leave the tasks running, so it waits until the
    scheduler knows every key.  The scheduler then reports the cancelled
    keys back: a client closed before that report (a script ended by Ctrl-C)
    makes it log the failed report as a critical error, so the call returns
    only once the tasks are gone."""
    _until(client, futures, _known)
    with contextlib.suppress(Exception):  # a client already closed cancels nothing
        client.cancel(futures)
    _until(client, futures, _dropped)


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
            total: int, done: int, progress: Progress, *, fetch: bool = True) -> List[Any]:
    """The results of `futures` in order (or, when not `fetch`, nothing: the
    futures stay on the cluster); the first failure is raised.

    The futures are waited for one by one, and fetched only once every one has
    finished: Client.gather waits in tasks of its own that an interrupt
    (Ctrl-C) orphans, and each of them then logs "Task exception was never
    retrieved" when the futures are cancelled."""
    if progress is True:
        # Dask's bar waits for the scheduler to know the keys; interrupted
        # then, it leaves an error in the scheduler's log.  Its scheduler is
        # by default the last client's, which need not be this one.
        _until(client, futures, _known)
        scheduler = client.scheduler
        distributed.progress(futures, scheduler=None if scheduler is None else scheduler.address)
    size_of = {f.key: n for f, n in zip(futures, sizes)}
    reported: Set[Any] = set()
    waiting = futures
    while waiting:
        for f in distributed.as_completed(waiting, loop=client.loop):
            if f.status in ("error", "cancelled"):
                f.result()  # raises the task's error, or that it was cancelled
            if f.status == "finished" and callable(progress) and f.key not in reported:
                reported.add(f.key)
                done += size_of[f.key]
                progress(done, total)
        # A result lost with its worker meanwhile is being computed again.
        waiting = [f for f in futures if f.status != "finished"]
    if not fetch:
        return []
    gathered: List[Any] = client.gather(futures)
    return gathered
