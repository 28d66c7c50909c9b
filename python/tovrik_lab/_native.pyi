"""The native part of tovrik_lab.  A run takes one plan (a dict with
exactly the keys of its TypedDict below) and returns its arrays; arrays are
numpy arrays of the stated dtype, C-contiguous and aligned (see
_checks.native_array).  A progress callable receives (done, total)."""
from typing import Any, Callable, Optional, TypedDict, overload

import numpy as np

import tovrik

_Progress = Optional[Callable[[int, int], Any]]
# The partial sums of recorded series: (begin, level uint8, index uint64,
# sums float64 of one row of 2 x times per block).
_Blocks = tuple[int, np.ndarray, np.ndarray, np.ndarray]

class EngineError(Exception): ...

class _FreeRun(TypedDict):
    d0: float
    dt: float
    steps: int
    seed: int
    first: int
    count: int
    times: Optional[np.ndarray]  # uint64
    keep_series: bool
    max_bytes: Optional[int]

class _CrowdedRun(TypedDict):
    d0: float
    dt: float
    steps: int
    box_l: float
    crowders: np.ndarray  # float64, N x 3
    sigma: float
    eps: float
    seed: int
    first: int
    count: int
    times: Optional[np.ndarray]
    keep_series: bool
    max_bytes: Optional[int]
    radii: Optional[np.ndarray]  # float64, one per crowder
    tracer_radius: float
    start: str  # "origin" or "random"

class _EscapeRun(TypedDict):
    barrier: float
    r_b: float
    d0: float
    dt: float
    accel: float
    reorient_steps: int
    max_steps: int
    seed: int
    first: int
    count: int
    profile_knots: Optional[np.ndarray]   # float64, K + 1, the last r_b
    profile_slopes: Optional[np.ndarray]  # float64, K x 3

class _ForestFit(TypedDict):
    x: np.ndarray  # float64, rows x features
    y: np.ndarray  # float64, one per row
    n_trees: int
    max_depth: int
    min_split: int
    mtry: int
    seed: int
    min_leaf: int
    bootstrap: bool
    sample_rows: int
    weights: Optional[np.ndarray]  # uint32, one per row
    real_weights: Optional[np.ndarray]  # float64, one per row (never with weights)
    max_bins: int  # 0: the exact search
    importances: bool
    oob: bool

class _ForestTrees(TypedDict):
    x: np.ndarray
    y: np.ndarray
    first: int
    count: int
    max_depth: int
    min_split: int
    mtry: int
    seed: int
    min_leaf: int
    bootstrap: bool
    sample_rows: int
    weights: Optional[np.ndarray]
    real_weights: Optional[np.ndarray]
    max_bins: int
    shares: bool

# "total", "values" (float64), "flags" (uint8), and for the walks "series"
# (float64, replicas x times, or None) and "blocks" (_Blocks, or None).
def free_run(plan: _FreeRun, progress: _Progress = None) -> dict[str, Any]: ...
def crowded_run(plan: _CrowdedRun, progress: _Progress = None) -> dict[str, Any]: ...
def walk_starts(plan: _CrowdedRun) -> np.ndarray: ...
def escape_run(plan: _EscapeRun, progress: _Progress = None) -> dict[str, Any]: ...
# "positions" (float64, n x 3), "escaped" (bool), "time" (float).
def escape_path_run(plan: _EscapeRun, stride: int) -> dict[str, Any]: ...
def tree_sum(values: np.ndarray, first: int) -> float: ...
def moments(values: np.ndarray, first: int) -> _Blocks: ...
def range_blocks(first: int, count: int) -> tuple[np.ndarray, np.ndarray]: ...
def series_totals(blocks: _Blocks) -> np.ndarray: ...
def series_merge(left: _Blocks, right: _Blocks) -> _Blocks: ...
def cubic_lattice(box_l: float, n: int) -> np.ndarray: ...
def volume_fraction(n_crowders: int, sigma: float, box_l: float) -> float: ...
@overload
def deff(kind: str, total: float, replicas: int, steps: float, dt: float) -> float: ...
@overload
def deff(kind: str, total: np.ndarray, replicas: int, steps: np.ndarray, dt: float) -> np.ndarray: ...
@overload
def mean(total: float, n: int) -> float: ...
@overload
def mean(total: np.ndarray, n: int) -> np.ndarray: ...
@overload
def stderr(total: float, squares: float, n: int) -> float: ...
@overload
def stderr(total: np.ndarray, squares: np.ndarray, n: int) -> np.ndarray: ...
def deff_stderr(total: float, squares: float, replicas: int, steps: float, dt: float) -> float: ...
def unstable_walkers(unstable: int, walkers: int) -> str: ...
def censored_replicas(censored: int, replicas: int) -> str: ...
def forest_fit(plan: _ForestFit) -> tuple[tovrik.Forest, Optional[np.ndarray], Optional[np.ndarray]]: ...
def forest_fit_trees(plan: _ForestTrees) -> tuple[tovrik.Forest, Optional[np.ndarray]]: ...
def forest_predict(forest: tovrik.Forest, x: np.ndarray) -> np.ndarray: ...
def forest_oob(forest: tovrik.Forest, x: np.ndarray, seed: int, sample_rows: int,
               weights: Optional[np.ndarray]) -> np.ndarray: ...
# Per row and tree: the leaf's index within the tree (uint32), or its value
# (float64) with values=True.
def forest_walk(forest: tovrik.Forest, x: np.ndarray, values: bool) -> np.ndarray: ...
# Per tree and training row (uint32): the times the tree's sample holds it.
def forest_sample_counts(seed: int, rows: int, trees: int, bootstrap: bool, sample_rows: int,
                         weights: Optional[np.ndarray]) -> np.ndarray: ...
def forest_save(forest: tovrik.Forest) -> bytes: ...
def forest_load(payload: bytes) -> tovrik.Forest: ...
@overload
def forest_join(forests: tuple[tovrik.Forest, ...], shares: np.ndarray) -> tuple[tovrik.Forest, np.ndarray]: ...
@overload
def forest_join(forests: tuple[tovrik.Forest, ...], shares: None) -> tuple[tovrik.Forest, None]: ...
# "centres" (float64, N x 3), "placed" (int), "fraction" (float), "complete" (bool).
def random_packing(box_l: float, radii: np.ndarray, seed: int, clearance: float,
                   max_failures: int) -> dict[str, Any]: ...
def overlapping_pairs(centres: np.ndarray, radii: np.ndarray, box_l: float,
                      limit: int) -> tuple[int, int, int]: ...
def cover_counts(centres: np.ndarray, radii: np.ndarray, box_l: float,
                 points: np.ndarray) -> np.ndarray: ...
def pool_threads() -> int: ...
def limit_threads(n: int) -> Any: ...
