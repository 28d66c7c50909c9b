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
range of replicas or trees), the inputs (crowders, the training table) and the
parameters, and return plain data; nothing is kept in worker state, so Dask
may run a task again (after a worker was lost, say) and get the same bits.
The inputs are themselves tasks that carry their data, which Dask runs again
too when every worker holding them is lost.  Ctrl-C on the client cancels the
call's tasks and raises KeyboardInterrupt.  A failure inside the engine on a worker comes back as
:class:`tovrik_lab.EngineError`.

Each worker process runs tovrik's own thread pool, shared by the tasks it runs
at once: size the pool to the cores the worker process owns (see
:class:`PoolThreads`) and keep few Dask threads per worker (one is enough).
"""
try:
    import distributed  # noqa: F401
    import dask.base  # noqa: F401
except ImportError as _missing:  # pragma: no cover - only without the optional dependency
    raise ImportError("tovrik_lab.dask needs Dask's distributed scheduler: "
                      "pip install 'dask[distributed]' pandas") from _missing

from .ensembles import (MAX_SHARD_BYTES, PILOT_SECONDS, SHARD_SECONDS, crowded_diffusion,
                        egress_times, free_diffusion, residence_times)
from .forest import fit_forest
from .pool import PoolThreads
from .sweep import sweep

__all__ = ["MAX_SHARD_BYTES", "PILOT_SECONDS", "PoolThreads", "SHARD_SECONDS",
           "crowded_diffusion", "egress_times", "fit_forest", "free_diffusion", "residence_times",
           "sweep"]
