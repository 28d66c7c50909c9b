"""Results as pandas tables: one row per replica, or one per recorded time.

pandas is optional: only these tables need it."""
from __future__ import annotations

from typing import Any, Dict, Union

import numpy as np

from ._optional import optional
from .pocket import RadialProfile
from .results import DiffusionResult, PassageResult

Result = Union[DiffusionResult, PassageResult]


def pandas(what: str) -> Any:
    return optional("pandas", what, "pandas", "pandas")


def _replica_numbers(first: int, n: int) -> np.ndarray:
    """Replica numbers first .. first+n-1: int64 where they fit, as most tools
    read them, else uint64."""
    return np.arange(first, first + n, dtype=np.int64 if first + n <= 2**63 - 1 else np.uint64)


def _replica_index(pd: Any, first: int, n: int) -> Any:
    if first + n <= 2**63 - 1:
        return pd.RangeIndex(first, first + n, name="replica")
    return pd.Index(_replica_numbers(first, n), name="replica")


def replica_frame(r: Result) -> Any:
    """One row per replica, indexed by its number."""
    pd = pandas(f"{type(r).__name__}.to_dataframe")
    if isinstance(r, DiffusionResult):
        data = {"sq_displacement": r.values, "unstable": r.unstable}
        if r.starts is not None:
            data.update(x0=r.starts[:, 0], y0=r.starts[:, 1], z0=r.starts[:, 2])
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


def xarray_dataset(r: Result) -> Any:
    """The result as an xarray Dataset: its arrays on the dimensions ``replica``,
    ``time`` and ``crowder``, and its call and estimate as attributes."""
    xr = optional("xarray", f"{type(r).__name__}.to_xarray", "xarray", "xarray")
    from .files import ESTIMATORS, _version

    data: Dict[str, Any] = {}
    coords: Dict[str, Any] = {}
    if r.has_values:
        coords["replica"] = _replica_numbers(r.first, r.replicas)
        if isinstance(r, DiffusionResult):
            data["sq_displacement"] = ("replica", r.values, {"units": "length^2"})
            data["unstable"] = ("replica", r.unstable)
        else:
            data["passage_time"] = ("replica", r.values, {"units": "time"})
            data["escaped"] = ("replica", r.escaped)
    attrs: Dict[str, Any] = {"estimator": ESTIMATORS[r.kind], "kind": r.kind,
                             "first": r.first, "replicas": r.replicas,
                             "tovrik_version": _version()}
    for name, value in r.params.items():
        if isinstance(value, RadialProfile):  # its table, on the dimension profile_point
            data[f"{name}_r"] = (f"{name}_point", value.r, {"units": "length"})
            data[f"{name}_w"] = (f"{name}_point", value.w, {"units": "kT"})
        elif value is not None:  # netCDF attributes cannot be None: absent means None
            attrs[name] = value
    if isinstance(r, DiffusionResult):
        attrs.update(deff=r.deff, stderr=r.stderr, n_unstable=r.n_unstable)
        if r.times is not None:
            coords["step"] = ("time", r.times)
            coords["t"] = ("time", r.times * float(r.params["dt"]), {"units": "time"})
            data["msd"] = ("time", r.msd, {"units": "length^2"})
            data["msd_stderr"] = ("time", r.msd_stderr, {"units": "length^2"})
            data["d_of_t"] = ("time", r.d_of_t, {"units": "length^2/time"})
            data["alpha"] = ("time", r.alpha)
            if r.has_values and r.series is not None:
                data["series"] = (("replica", "time"), r.series, {"units": "length^2"})
        if r.has_values and r.starts is not None:
            data["starts"] = (("replica", "xyz"), r.starts, {"units": "length"})
        if r.crowders is not None:
            data["crowders"] = (("crowder", "xyz"), r.crowders, {"units": "length"})
        if r.radii is not None:
            data["radii"] = ("crowder", r.radii, {"units": "length"})
        if "starts" in data or "crowders" in data:
            coords["xyz"] = ["x", "y", "z"]
        if r.excluded_fraction is not None:
            f = r.excluded_fraction
            attrs.update(excluded_fraction=f.value, excluded_fraction_stderr=f.stderr,
                         excluded_fraction_exact=int(f.exact))
    else:
        attrs.update(mean=r.mean, stderr=r.stderr, censored=r.censored)
    return xr.Dataset(data, coords=coords, attrs=attrs)
