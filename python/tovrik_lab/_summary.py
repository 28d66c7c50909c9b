"""The summary of a replica range: what its estimate, standard error, counts
and recorded series need, without its per-replica values.

Summaries of adjacent ranges merge into the summary of their union bit for bit
as the values would combine, because every sum in them is held as the sums of
the range's maximal aligned blocks (the blocks of the fixed tree that the
range covers whole) and merged along that tree.  A cluster reduces the
summaries of its shards this way, so that no machine holds every value.
"""
from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Dict, Optional, Sequence, Union

import numpy as np

from . import _native
from ._checks import native_array
from .crowders import VolumeFraction
from .results import Counts, DiffusionResult, PassageResult, SeriesSums

Result = Union[DiffusionResult, PassageResult]


def moments(values: np.ndarray, first: int) -> SeriesSums:
    """The sums of `values` (replicas first ..) and of their squares, per
    maximal aligned block, each formed along the fixed tree."""
    return SeriesSums(*_native.moments(native_array(values), first))


@dataclass(frozen=True, eq=False)
class Summary:
    """A replica range's result without its values: its estimator and
    parameters, the block sums of the values and of their squares, the count
    of flagged replicas (unstable walkers, or replicas that did not escape),
    and the recorded times and series sums."""

    kind: str
    params: Dict[str, Any]
    first: int
    replicas: int
    flagged: int
    moments: SeriesSums
    times: Optional[np.ndarray]
    series_sums: Optional[SeriesSums]
    series_kept: bool
    starts_kept: bool = False
    excluded_fraction: Optional[VolumeFraction] = None

    @classmethod
    def of(cls, r: Result) -> "Summary":
        if isinstance(r, DiffusionResult):
            return cls(r.kind, r.params, r.first, r.replicas, r.n_unstable,
                       moments(r.values, r.first), r.times, r._series_sums, r.series is not None,
                       r.starts is not None, r.excluded_fraction)
        return cls(r.kind, r.params, r.first, r.replicas, r.censored, moments(r.values, r.first),
                   None, None, False)

    def merged(self, right: "Summary") -> "Summary":
        if self.first + self.replicas != right.first:
            raise ValueError(f"summaries of replicas {self.first}..{self.first + self.replicas - 1} "
                             f"and {right.first}..{right.first + right.replicas - 1} do not follow "
                             "one another")
        if self.kind != right.kind or self.params != right.params:
            raise ValueError("summaries of different estimators or arguments")
        series = None
        if self.series_sums is not None and right.series_sums is not None:
            series = self.series_sums.merged(right.series_sums)
        return Summary(self.kind, self.params, self.first, self.replicas + right.replicas,
                       self.flagged + right.flagged, self.moments.merged(right.moments),
                       self.times, series, self.series_kept, self.starts_kept,
                       self.excluded_fraction)

    def result(self, crowders: Optional[np.ndarray], store: Optional[str]) -> Result:
        """The result these sums stand for, holding no per-replica arrays."""
        total, squares = (float(v) for v in self.moments.totals())
        counts = Counts(self.replicas, self.flagged, squares, self.series_kept, self.starts_kept)
        if self.kind in ("free", "crowded"):
            return DiffusionResult(kind=self.kind, params=self.params, first=self.first,
                                   values=None, unstable=None, total=total, times=self.times,
                                   series_sums=self.series_sums, crowders=crowders,
                                   counts=counts, store=store,
                                   excluded_fraction=self.excluded_fraction)
        return PassageResult(kind=self.kind, params=self.params, first=self.first, values=None,
                             escaped=None, total=total, counts=counts, store=store)


def merge_all(parts: Sequence[Summary]) -> Summary:
    """The summary of adjacent ranges, given in replica order."""
    whole = parts[0]
    for p in parts[1:]:
        whole = whole.merged(p)
    return whole
