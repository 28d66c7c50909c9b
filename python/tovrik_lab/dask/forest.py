"""One forest over a cluster: trees grown in ranges on the workers, merged in
tree order on the client."""
from __future__ import annotations

import math
from typing import Any, Dict, Optional, Tuple

import distributed
import numpy as np
from dask.base import tokenize

from .. import _native
from .._checks import native_array
from ._common import (_check_client, _check_shard, _cut, _dask_threads, _engine_failures, _gather,
                      _holding, _input)


def _grow(x: np.ndarray, y: np.ndarray, weights: Optional[np.ndarray], params: Dict[str, Any], seed: int,
          first: int, n: int) -> Tuple[bytes, np.ndarray]:
    """Trees first .. first+n-1 of the forest: their saved bytes, and each
    tree's share per feature of its decrease of squared error (n x features)."""
    # Arrays from other processes arrive unpickled, possibly at odd addresses.
    plan: _native._ForestTrees = {
        "x": native_array(x), "y": native_array(y), "first": first, "count": n,
        "max_depth": params["max_depth"], "min_split": params["min_split"],
        "mtry": params["mtry"], "seed": seed, "min_leaf": params["min_leaf"],
        "bootstrap": params["bootstrap"], "sample_rows": params["sample_rows"],
        "weights": None if weights is None or weights.dtype != np.uint32 else native_array(weights, np.uint32),
        "real_weights": None if weights is None or weights.dtype == np.uint32 else native_array(weights),
        "max_bins": params["max_bins"], "shares": True}
    with _engine_failures():
        forest, shares = _native.forest_fit_trees(plan)
        assert shares is not None
        return _native.forest_save(forest), shares


def fit_forest(client: distributed.Client, X: Any, y: Any, *, sample_weight: Any = None,
               shard: Optional[int] = None, progress: bool = False, **params: Any) -> Any:
    """Fit a ``tovrik_lab.ForestRegressor`` on a Dask cluster, trees in shards.

    Parameters
    ----------
    client : distributed.Client
        The cluster to run on.
    X : array_like or DataFrame, shape (n_samples, n_features)
    y : array_like, shape (n_samples,)
        The training table and targets, checked on the client as
        ``ForestRegressor.fit`` checks them, and sent to the cluster once, as
        tasks that Dask can run again should every worker holding them be lost.
    sample_weight : array_like, shape (n_samples,), optional
        Weights of the rows (whole or fractional), as ``ForestRegressor.fit``
        takes them.
    shard : int, optional
        Trees per task.  By default about two tasks per Dask thread, and never
        fewer trees than the thread pool of a worker runs at once.
    progress : bool, optional
        Show Dask's progress bar over the tasks.
    **params
        Parameters of ``ForestRegressor`` (``n_estimators``, ``max_depth``,
        ``min_samples_split``, ``min_samples_leaf``, ``max_features``,
        ``bootstrap``, ``max_samples``, ``random_state``, ``oob_score``,
        ``n_jobs``, ``max_bins``).

    Returns
    -------
    ForestRegressor
        Fitted: the trees of ``ForestRegressor(**params).fit(X, y)`` in tree
        order, so its predictions, saved bytes, ``feature_importances_`` and
        out-of-bag predictions are bit for bit those of the one-machine fit
        (the importances are formed from the trees' shares as that fit forms
        them).  With ``random_state=None`` the seed is drawn once on the
        client, so every shard grows trees of one forest.

    Notes
    -----
    Tree ``t`` depends only on the table, the parameters, the seed and ``t``,
    so a shard of trees is a pure task; shards are merged on the client in
    tree order.  ``n_jobs`` applies on the client (prediction, out-of-bag);
    on the workers every tree runs on the worker's own thread pool.
    """

    # The estimator needs scikit-learn, which the rest of this package does not.
    from ..forest import (ForestRegressor, _in_sample, _keep_training, _limited, _seed_of, _set_oob, _thread_count,
                          _weights_of)
    from ..forest import _validate_data  # type: ignore[attr-defined]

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
    weights = _weights_of(sample_weight, X, binned=model.max_bins is not None)
    # The weights the workers take: whole numbers as uint32, real ones as float64.
    sent = weights[0] if weights[1] is None else weights[1]
    fp = model._forest_params(X.shape[1], X.shape[0])
    seed = _seed_of(model.random_state)
    n_threads = _thread_count(model.n_jobs)
    n_trees = fp["n_trees"]
    # Everything is checked; from here on the cluster works.
    with _holding(client) as held:
        x_f, y_f = _input(client, held, "table", X), _input(client, held, "targets", y)
        w_f = None if sent is None else _input(client, held, "weights", sent)
        if shard is None:
            pools = client.run(_native.pool_threads)
            widest = max(pools.values()) if pools else 1
            shard = max(widest, math.ceil(n_trees / (2 * _dask_threads(client))))
        pieces = _cut(0, n_trees, shard)
        futures = []
        for a, n in pieces:
            futures.append(client.submit(
                _grow, x_f, y_f, w_f, fp, seed, a, n,
                key=f"fit_forest-{tokenize(x_f.key, y_f.key, None if w_f is None else w_f.key, fp, seed, a, n)}"))
            held.append(futures[-1])
        grown = _gather(client, futures, [n for _, n in pieces], n_trees, 0, progress)
    # The trees in tree order, and the forest's importances as one fit forms
    # them from its trees' shares.
    parts = tuple(_native.forest_load(payload) for payload, _ in grown)
    model.forest_, model.feature_importances_ = _native.forest_join(
        parts, np.concatenate([shares for _, shares in grown]))
    del parts
    _keep_training(model, X, y, weights, seed, fp)
    if model.oob_score:
        oob = _limited(n_threads, _native.forest_oob, model.forest_, native_array(X), seed, fp["sample_rows"],
                       _in_sample(*weights))
        _set_oob(model, y, oob)
    return model
