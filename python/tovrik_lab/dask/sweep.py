"""Sweeps: one estimator mapped over a table of parameter sets, one task per set."""
from __future__ import annotations

import inspect
import math
import os
import numbers
import warnings
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple

import distributed
import numpy as np
from dask.base import tokenize

from ..results import DiffusionResult, PassageResult
from ._common import _check_client, _engine_failures, _gather, _holding, _input
from .ensembles import _estimator_of
from .store import row_key, stored_row, stored_sweep_row


def _summary(value: Any) -> Dict[str, Any]:
    """The row of a sweep table for one call's result."""
    if isinstance(value, DiffusionResult):
        return {"estimate": value.deff, "stderr": value.stderr, "unstable": value.n_unstable}
    if isinstance(value, PassageResult):
        lo, hi = value.mfpt_ci()
        return {"estimate": value.mean, "stderr": value.stderr, "censored": value.censored,
                "mfpt": value.mfpt, "mfpt_lo": lo, "mfpt_hi": hi}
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
          progress: bool = True, store: Optional[Any] = None, **fixed: Any) -> Any:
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
    store : str or os.PathLike, optional
        A directory that the client and every worker see, where each finished
        row is kept as soon as its task ends: ``row-<digest>.json`` (the
        function, its arguments and the row) and, for a tovrik_lab result,
        its result file ``row-<digest>.npz`` (see ``tovrik_lab.load``); the
        digest is that of the function and the row's arguments.  The same
        sweep run again reads the finished rows back and computes only the
        others, so a sweep that died resumes, and rows added to the table
        run alone.
    **fixed
        Arguments shared by every row (a row's own value takes precedence).
        Crowder arrays are sent to the cluster once.

    Returns
    -------
    pandas.DataFrame
        The table's columns, then ``estimate`` (``deff`` or ``mean``),
        ``stderr`` and, for diffusion, ``unstable`` (walkers whose integration
        went unstable) or, for passage times, ``censored`` (replicas that did
        not escape within ``max_steps``) and the censoring-aware ``mfpt``
        with its 95 % interval ``mfpt_lo``, ``mfpt_hi`` (``estimate`` is the
        arithmetic mean, a lower bound when replicas are censored); with a
        store, ``file``, the row's result file (None for a function that
        returns a number); the table's index.  A function that returns a
        number gets ``stderr`` NaN.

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
    if store is not None and not isinstance(store, (str, os.PathLike)):
        raise TypeError(f"{F}: store must be a directory (str or os.PathLike), "
                        f"not {type(store).__name__}")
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
                checked = est.check(**kwargs)
                kwargs = dict(checked.kwargs, replicas=checked.replicas, first=checked.first)
                crowders.append(checked.crowders)
            else:
                crowders.append(None)
        except (TypeError, ValueError, MemoryError) as e:
            raise type(e)(f"{F}: row {frame.index[i]!r}: {e}") from None
        calls.append(kwargs)
    # Every row is checked; from here on the cluster works.  Equal crowder
    # arrays are sent once; rows kept in the store are read back instead.
    directory = None if store is None else os.path.abspath(os.fspath(store))
    kept: List[Optional[Dict[str, Any]]] = [None] * len(calls)
    keys: List[str] = []
    if directory is not None:
        os.makedirs(directory, exist_ok=True)
        for i, (kwargs, centres) in enumerate(zip(calls, crowders)):
            given = kwargs if centres is None else dict(kwargs, crowders=centres)
            keys.append(row_key(func, given))
            kept[i] = stored_row(directory, keys[i])
    with _holding(client) as held:
        futures = []
        sent: Dict[str, distributed.Future[Any]] = {}
        for i, (kwargs, centres) in enumerate(zip(calls, crowders)):
            if kept[i] is not None:
                continue
            if centres is not None:
                content = tokenize(centres)
                if content not in sent:
                    sent[content] = _input(client, held, "crowders", centres)
                kwargs["crowders"] = sent[content]
            key = f"sweep-{getattr(func, '__name__', 'call')}-{tokenize(func, kwargs)}"
            if directory is None:
                futures.append(client.submit(_sweep_row, func, kwargs, key=key))
            else:
                futures.append(client.submit(stored_sweep_row, func, kwargs, directory, keys[i],
                                             key=key + "-kept"))
            held.append(futures[-1])
        done = sum(r is not None for r in kept)
        computed = iter(_gather(client, futures, [1] * len(futures), len(calls), done,
                                progress))
    rows_out = [r if r is not None else next(computed) for r in kept]
    import pandas as pd

    out = pd.DataFrame(rows_out, index=frame.index)
    return pd.concat([frame, out], axis=1)
