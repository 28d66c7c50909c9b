"""The size of tovrik's thread pool in every worker process."""
from __future__ import annotations

import os
from typing import Any

from distributed.diagnostics.plugin import WorkerPlugin

from .. import _native
from .._checks import count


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
