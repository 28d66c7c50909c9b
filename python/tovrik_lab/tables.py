"""Results as pandas tables: one row per replica, or one per recorded time.

pandas is optional: only these tables need it."""
from __future__ import annotations

from typing import Any, Union

import numpy as np

from ._optional import optional
from .results import DiffusionResult, PassageResult

Result = Union[DiffusionResult, PassageResult]


def pandas(what: str) -> Any:
    return optional("pandas", what, "pandas", "pandas")


def _replica_index(pd: Any, first: int, n: int) -> Any:
    if first + n <= 2**63 - 1:
        return pd.RangeIndex(first, first + n, name="replica")
    return pd.Index(np.arange(first, first + n, dtype=np.uint64), name="replica")


def replica_frame(r: Result) -> Any:
    """One row per replica, indexed by its number."""
    pd = pandas(f"{type(r).__name__}.to_dataframe")
    if isinstance(r, DiffusionResult):
        data = {"sq_displacement": r.values, "unstable": r.unstable}
    else:
        data = {"passage_time": r.values, "escaped": r.escaped}
    return pd.DataFrame(data, index=_replica_index(pd, r.first, r.replicas))


def series_frame(r: DiffusionResult) -> Any:
    """One row per recorded time."""
    pd = pandas("DiffusionResult.series_frame")
    if r.times is None:
        raise ValueError("series_frame: this result recorded no series (give times= to the "
                         "estimator, see tovrik_lab.log_times)")
    return pd.DataFrame({"step": r.times, "t": r.times * float(r.params["dt"]), "msd": r.msd,
                         "msd_stderr": r.msd_stderr, "d_of_t": r.d_of_t, "alpha": r.alpha})
