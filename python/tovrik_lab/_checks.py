"""Argument checks of the companion: ordinary Python exceptions that name the
argument and its valid range, raised before any work starts."""
from __future__ import annotations

import math
import numbers
import operator
from typing import Any, Optional

import numpy as np

U64_MAX = 2**64 - 1


def real(func: str, name: str, value: Any, what: str, *, positive: bool = False,
         non_negative: bool = False) -> float:
    """`value` as a finite float, or TypeError/ValueError naming `name`."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{func}: {name} ({what}) must be a real number, "
                        f"not {type(value).__name__}")
    v = float(value)
    if not math.isfinite(v):
        raise ValueError(f"{func}: {name} ({what}) must be finite, got {v!r}")
    if positive and not v > 0.0:
        raise ValueError(f"{func}: {name} ({what}) must be positive, got {v!r}")
    if non_negative and not v >= 0.0:
        raise ValueError(f"{func}: {name} ({what}) must be zero or positive, got {v!r}")
    return v


def count(func: str, name: str, value: Any, what: str, *, low: int = 0,
          high: int = U64_MAX) -> int:
    """`value` as an int in [low, high], or TypeError/ValueError naming `name`."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{func}: {name} ({what}) must be an int, not bool")
    try:
        v = operator.index(value)
    except TypeError:
        raise TypeError(f"{func}: {name} ({what}) must be an int, "
                        f"not {type(value).__name__}") from None
    if v < low or v > high:
        raise ValueError(f"{func}: {name} ({what}) must be between {low} and {high}, got {v}")
    return v


def seed(func: str, value: Any) -> int:
    return count(func, "seed", value, "random seed", low=0, high=U64_MAX)


def replica_range(func: str, replicas: Any, first: Any) -> tuple[int, int]:
    """The checked (replicas, first): at least one replica, all below 2^64 - 1."""
    n = count(func, "replicas", replicas, "number of replicas computed by this call", low=1)
    f = count(func, "first", first, "index of the first replica", low=0)
    if f + n > U64_MAX:
        raise ValueError(f"{func}: first + replicas must not exceed {U64_MAX}, "
                         f"got {f} + {n}")
    return n, f


def times(func: str, value: Any, steps: int) -> Optional[np.ndarray]:
    """Recorded step counts: None, or strictly increasing ints in [1, steps].

    Any integer dtype is checked by value: the counts are compared, never
    subtracted (a difference wraps around for unsigned dtypes)."""
    if value is None:
        return None
    arr = np.asarray(value)
    if arr.ndim != 1 or arr.size == 0:
        raise ValueError(f"{func}: times must be a non-empty 1-d sequence of step counts, "
                         f"got shape {arr.shape}")
    if arr.dtype.kind not in "iu" and not (
            arr.dtype.kind == "f" and np.all(np.isfinite(arr)) and np.all(arr == np.round(arr))):
        raise TypeError(f"{func}: times must hold whole step counts, got dtype {arr.dtype}")
    low, high = int(arr.min()), int(arr.max())
    if low < 1 or high > steps:
        raise ValueError(f"{func}: times must lie between 1 and steps = {steps}, "
                         f"got {low} .. {high}")
    out = native_array(arr, np.uint64)
    if np.any(out[1:] <= out[:-1]):
        raise ValueError(f"{func}: times must be strictly increasing")
    return out


def crowder_array(func: str, value: Any) -> np.ndarray:
    """Crowder centres as a C-contiguous (N, 3) float64 array.

    A C-contiguous float64 array is used as it is (no copy); anything else
    (lists of lists or tuples, other real dtypes or orders, a DataFrame with
    three numeric columns) is converted by numpy.  Entries that are not real
    numbers (complex, bool, dates and durations, text, objects) are refused:
    numpy would turn them into coordinates.
    """
    if isinstance(value, (str, bytes)):
        raise TypeError(f"{func}: crowders must be an (N, 3) array of centres, not a string")
    try:
        arr = np.asarray(value)
    except (TypeError, ValueError) as e:
        raise TypeError(f"{func}: crowders must be an (N, 3) array of numbers: {e}") from None
    if arr.dtype.kind not in "iuf" and arr.size:
        raise TypeError(f"{func}: crowders must hold real numbers, got dtype {arr.dtype}")
    arr = native_array(arr)
    if arr.ndim == 1 and arr.size == 0:
        arr = arr.reshape(0, 3)
    if arr.ndim != 2 or arr.shape[1] != 3:
        raise ValueError(f"{func}: crowders must have shape (N, 3), got {arr.shape}")
    if arr.size and not np.isfinite(arr).all():
        bad = int(np.flatnonzero(~np.isfinite(arr).all(axis=1))[0])
        raise ValueError(f"{func}: crowder {bad} is not finite: {arr[bad].tolist()}")
    return arr


def native_array(value: Any, dtype: Any = np.float64) -> np.ndarray:
    """`value` as an array the native module can read from memory: C-contiguous,
    aligned, of `dtype` (the native module takes no other).  Such an array is
    used as it is, without a copy; anything else (another dtype or order, a
    list, a DataFrame, or an array placed at an odd address, as unpickled
    buffers can be) is converted once."""
    return np.require(value, dtype=dtype, requirements=["C", "A"])
